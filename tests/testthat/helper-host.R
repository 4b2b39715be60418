# The host's side of the compiled entry point, for tests that call it
# directly, and an independent evaluation of the model's log-likelihood.

# One call of the entry point with the sixteen vectors in their storage
# modes; returns the overwritten vectors.  Runs in a scratch directory so
# that the trace file stays out of the way; its text is returned too.
host_call <- function(d, beta, alpha, model = 2L, nquad = 20L, lambda = 0,
                      tol = 1e-6, maxiter = 200L, eta = NULL, nclust = NULL,
                      logL = -12345, covariance = NULL,
                      package = "quibra") {
  p <- ncol(d$X); q <- ncol(d$Z); npar <- p + q
  nobs <- length(d$y)
  if (is.null(eta)) eta <- rep(0, nobs)
  if (is.null(covariance)) covariance <- rep(-777, npar * npar)
  if (is.null(nclust)) nclust <- if (nobs == 0) 0L else sum(c(TRUE, diff(d$id) != 0))
  scratch <- tempfile("quibra-host-"); dir.create(scratch); old <- setwd(scratch)
  on.exit({ setwd(old); unlink(scratch, recursive = TRUE) })
  r <- .C("quibra",
          cluster_id = as.double(d$id), y = as.double(d$y), n = as.double(d$n),
          X = as.double(d$X), beta = as.double(beta), Z = as.double(d$Z),
          alpha = as.double(alpha), model = as.integer(model),
          eta = as.double(eta),
          dims = as.integer(c(p, q, nquad, nobs, nclust)),
          lambda = as.double(lambda), logL = as.double(logL),
          maxiter = as.integer(maxiter), tol = as.double(tol),
          covariance = as.double(covariance), beta_aux = as.double(beta),
          PACKAGE = package)
  r$trace <- if (file.exists("VUX2.out")) readLines("VUX2.out") else character()
  r$cov_matrix <- matrix(r$covariance, npar, npar)
  r
}

# Data of simulate_visits() as the entry point takes them: nclust clusters
# of 3 to 8 observations of 1 to 4 trials, X = (1, x), and Z = (1) with one
# random-intercept SD or Z = (1, group b) with an SD per group.
simulate_clusters <- function(nclust, q = 1, seed = 1) {
  d <- simulate_visits(nclust, seed, beta = c(-0.4, 0.8),
                       sd = if (q == 1) c(0.8, 0.8) else c(0.8, 1.5),
                       trials = 1:4, sizes = 3:8)
  group <- as.integer(d$group == "b")
  Z <- if (q == 1) matrix(1, nrow(d), 1) else cbind(1, group)
  list(id = d$id, y = d$y, n = d$n, X = cbind(1, d$x), Z = Z, x = d$x, group = group)
}

gh_rule <- function(nquad) statmod::gauss.quad.prob(nquad, dist = "normal")

# log of sum_k w_k exp(a_k) per row, without underflow.
log_sum_w_exp <- function(a, w) {
  top <- apply(a, 1, max)
  top + log(drop(exp(a - top) %*% w))
}

# The conditional intercept eta with sum_k w_k plogis(eta + sigma z_k) = mu,
# by Newton's method to full precision, for every observation at once.
deconvolve_all <- function(mu, sigma, rule) {
  eta <- qlogis(mu)
  for (it in 1:100) {
    P <- plogis(outer(eta, rep(1, length(rule$nodes))) + outer(sigma, rule$nodes))
    g <- drop(P %*% rule$weights)
    dg <- drop((P * (1 - P)) %*% rule$weights)
    step <- (g - mu) / dg
    eta <- eta - step
    if (max(abs(step)) < 1e-13) break
  }
  eta
}

# The log-likelihood of the model, without binomial coefficients, from its
# definition: conditional (model 2) or marginalized (model 1).
independent_loglik <- function(theta, d, nquad = 20, model = 2) {
  p <- ncol(d$X)
  beta <- theta[seq_len(p)]; alpha <- theta[-seq_len(p)]
  rule <- gh_rule(nquad)
  lin <- drop(d$X %*% beta)
  sigma <- exp(drop(d$Z %*% alpha))
  eta <- if (model == 2) lin else deconvolve_all(plogis(lin), sigma, rule)
  X <- outer(eta, rep(1, nquad)) + outer(sigma, rule$nodes)
  ll <- d$y * plogis(X, log.p = TRUE) + (d$n - d$y) * plogis(-X, log.p = TRUE)
  per_cluster <- rowsum(ll, d$id, reorder = FALSE)
  sum(log_sum_w_exp(per_cluster, rule$weights))
}
