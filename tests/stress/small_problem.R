# The small problem of the stress scripts, and one fit of it through the
# package's .C entry point.  Forty clusters of 3 to 6 observations,
# X = (1, x), Z = (1, group); each model converges to tol 1e-8 in a few
# dozen iterations, so a fit runs through the observed information and the
# covariance.

set.seed(20240611)
m <- sample(3:6, 40, replace = TRUE)
id <- rep(seq_along(m), m)
group <- rep(seq_along(m) %% 2, m)
x <- rnorm(length(id))
trials <- sample(1:4, length(id), replace = TRUE)
b <- rnorm(length(m))[id] * exp(-0.2 + 0.6 * group)
y <- rbinom(length(id), trials, plogis(-0.4 + 0.8 * x + b))
X <- cbind(1, x)
Z <- cbind(1, group)
p <- ncol(X); q <- ncol(Z); npar <- p + q

fit <- function(model) {
  .C("quibra",
     cluster_id = as.double(id), y = as.double(y), n = as.double(trials),
     X = as.double(X), beta = c(0, 0), Z = as.double(Z), alpha = c(0, 0),
     model = as.integer(model), eta = rep(0, length(y)),
     dims = as.integer(c(p, q, 10L, length(y), length(m))),
     lambda = 0, logL = 0, maxiter = 100L, tol = 1e-8,
     covariance = rep(0, npar * npar), beta_aux = c(0, 0),
     PACKAGE = "quibra")
}

# Stops unless the fit converged after the iterations of the observed
# information (iteration 16 on).
check_converged <- function(r) {
  if (r$maxiter < 17L || !(r$tol < 1e-8))
    stop(sprintf("the model %d fit did not run as expected (maxiter %d, tol %g)",
                 r$model, r$maxiter, r$tol))
  invisible(r)
}
