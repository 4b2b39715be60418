# Clusters with many observations or many trials, and an independent
# log-likelihood that stays accurate where each cluster's integrand is a
# narrow peak far from b = 0.

# nclust clusters of m observations (m a vector to vary the sizes) with
# 'trials' trials each; x a covariate, group a two-level factor whose
# random-intercept SD is sd[1] ("a") or sd[2] ("b").  Simulated from the
# conditional model, or from the marginalized one when marginal = TRUE
# (the conditional intercepts then come from integrated_intercept()).
simulate_large <- function(nclust, m, trials = 1, sd = c(1, 1), beta = c(-0.3, 0.5),
                           seed = 1, marginal = FALSE, binary_x = FALSE) {
  set.seed(seed)
  m <- rep_len(m, nclust)
  id <- rep(seq_len(nclust), m)
  group <- factor(c("a", "b")[rep(seq_len(nclust) %% 2 + 1, m)], levels = c("a", "b"))
  x <- if (binary_x) rbinom(length(id), 1, 0.5) else rnorm(length(id))
  sigma <- sd[as.integer(group)]
  lin <- beta[1] + beta[2] * x
  if (marginal) {
    key <- paste(lin, sigma)
    first <- !duplicated(key)
    solved <- mapply(integrated_intercept, plogis(lin[first]), sigma[first])
    lin <- solved[match(key, key[first])]
  }
  b <- rnorm(nclust)[id]
  y <- rbinom(length(id), trials, plogis(lin + sigma * b))
  data.frame(id = id, x = x, group = group, y = y, n = trials)
}

# log of the integral over b of exp(h(b)), h concave with its mode in
# (-40, 40): the mode by golden section, the curvature there by a central
# difference, then integrate() of exp(h - h(mode)) over the mode +- 40
# posterior SDs.
log_integral <- function(h) {
  # Far out, a logistic probability rounds to 0 or 1 and h to -Inf.
  finite_h <- function(b) { v <- h(b); if (is.finite(v)) v else -1e300 }
  mode <- optimize(finite_h, c(-40, 40), maximum = TRUE, tol = 1e-10)$maximum
  top <- h(mode)
  step <- 1e-4
  curvature <- -(h(mode + step) - 2 * top + h(mode - step)) / step^2
  s <- 1 / sqrt(max(curvature, 1e-8))
  f <- function(b) exp(vapply(b, h, 0) - top)
  top + log(integrate(f, mode - 40 * s, mode + 40 * s, rel.tol = 1e-11,
                      subdivisions = 1000L)$value)
}

# The binomial log-likelihood, coefficients included, by log_integral() per
# cluster.  Model "marginal" deconvolves each distinct (logit, SD) pair once.
robust_loglik <- function(beta, alpha, X, Z, y, n, id, model, offset = 0) {
  lin <- drop(X %*% beta) + offset
  sigma <- exp(drop(Z %*% alpha))
  eta <- lin
  if (model == "marginal") {
    key <- paste(lin, sigma)
    first <- !duplicated(key)
    solved <- mapply(integrated_intercept, plogis(lin[first]), sigma[first])
    eta <- solved[match(key, key[first])]
  }
  cluster <- function(rows) {
    yr <- y[rows]; nr <- n[rows]; er <- eta[rows]; sr <- sigma[rows]
    log_integral(function(b) sum(dbinom(yr, nr, plogis(er + sr * b), log = TRUE)) +
                   dnorm(b, log = TRUE))
  }
  sum(vapply(split(seq_along(y), id), cluster, 0))
}

# The Newton step that the independent log-likelihood asks for at the
# fit's estimates, in units of their standard errors: the gradient by
# central differences, premultiplied by the fit's covariance.
step_in_se <- function(fit, data, model, h = 1e-4) {
  X <- quibra:::fit_design(fit, "mean"); Z <- quibra:::fit_design(fit, "sd")
  theta <- c(fit$coefficients, fit$sd_coefficients)
  p <- ncol(X)
  at <- function(t) robust_loglik(t[seq_len(p)], t[-seq_len(p)], X, Z, fit$y, fit$n,
                                  fit$cluster, model)
  gradient <- vapply(seq_along(theta), function(k) {
    e <- replace(numeric(length(theta)), k, h)
    (at(theta + e) - at(theta - e)) / (2 * h)
  }, 0)
  drop(vcov(fit) %*% gradient) / sqrt(diag(vcov(fit)))
}
