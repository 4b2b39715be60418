# Simulated clustered binomial data and an independent evaluation of the
# model's log-likelihood, for the tests of the quibra() front end.

# nclust clusters of 'sizes' observations; x a covariate, group a two-level
# factor with random-intercept SD sd[1] in "a" and sd[2] in "b"; n trials
# drawn from 'trials'.  Simulated from the conditional model.  The one
# simulator of the tests: simulate_clusters() hands its data to the entry
# point.
simulate_visits <- function(nclust = 60, seed = 1, beta = c(-0.3, 0.7),
                            sd = c(0.8, 1.6), trials = 1:3, sizes = 2:6) {
  set.seed(seed)
  m <- sample(sizes, nclust, replace = TRUE)
  id <- rep(seq_len(nclust), m)
  group <- factor(c("a", "b")[rep(seq_len(nclust) %% 2 + 1, m)])
  x <- rnorm(length(id))
  b <- rnorm(nclust)[id]
  n <- sample(trials, length(id), replace = TRUE)
  y <- rbinom(length(id), n, plogis(beta[1] + beta[2] * x + sd[as.integer(group)] * b))
  data.frame(id = id, x = x, group = group, y = y, n = n)
}

# The marginal success probability E plogis(eta + sigma b), b ~ N(0, 1), by
# adaptive integration.
integrated_mean <- function(eta, sigma)
  integrate(function(b) plogis(eta + sigma * b) * dnorm(b), -Inf, Inf,
            rel.tol = 1e-12)$value

# The conditional intercept whose integrated mean is mu.
integrated_intercept <- function(mu, sigma)
  uniroot(function(e) integrated_mean(e, sigma) - mu, qlogis(mu) + c(-1, 1),
          extendInt = "upX", tol = 1e-12)$root

# The binomial log-likelihood, coefficients included, of the model with
# mean design X, SD design Z and parameters beta, alpha, each cluster's
# integral over its random intercept done by integrate().
integrated_loglik <- function(beta, alpha, X, Z, y, n, id, model) {
  lin <- drop(X %*% beta)
  sigma <- exp(drop(Z %*% alpha))
  eta <- if (model == "conditional") lin else
    mapply(integrated_intercept, plogis(lin), sigma)
  cluster_loglik <- function(rows) {
    integrand <- function(b) vapply(b, function(bb)
      exp(sum(dbinom(y[rows], n[rows], plogis(eta[rows] + sigma[rows] * bb),
                     log = TRUE))), 0) * dnorm(b)
    log(integrate(integrand, -Inf, Inf, rel.tol = 1e-12)$value)
  }
  sum(vapply(split(seq_along(y), id), cluster_loglik, 0))
}

# Runs code in a fresh directory and returns the files it left there.
files_left_by <- function(code) {
  dir <- tempfile("quibra-wd-")
  dir.create(dir)
  home <- setwd(dir)
  on.exit({ setwd(home); unlink(dir, recursive = TRUE) })
  force(code)
  list.files(dir, all.files = TRUE, no.. = TRUE)
}

# 'x' with its k-th name replaced.
replace_names <- function(x, k, name) {
  names(x)[k] <- name
  x
}
