# The compiled entry point called as R calls it, checked against an
# independent evaluation of the conditional model's likelihood.

test_that("a converged conditional fit maximises the independent log-likelihood", {
  for (q in 1:2) {
    d <- simulate_clusters(150, q = q, seed = 10 + q)
    r <- host_call(d, beta = c(0, 0), alpha = rep(0, q), model = 2L)
    expect_gt(r$maxiter, 15)
    expect_lt(r$tol, 1e-6)
    theta <- c(r$beta, r$alpha)
    ll <- independent_loglik(theta, d, model = 2)
    # logL is evaluated half a (tiny) step before the returned estimates.
    expect_equal(r$logL, ll, tolerance = 1e-7)
    grad <- numDeriv::grad(independent_loglik, theta, d = d, model = 2)
    hess <- numDeriv::hessian(independent_loglik, theta, d = d, model = 2)
    # At convergence the Newton step from the estimates is below the
    # tolerance on dmax.
    expect_lt(max(abs(solve(-hess, grad))), 1e-5)
    expect_equal(r$cov_matrix, solve(-hess), tolerance = 1e-4)
  }
})

test_that("the ridge enters the score and the covariance", {
  d <- simulate_clusters(80, q = 1, seed = 3)
  lambda <- 2
  r <- host_call(d, beta = c(0, 0), alpha = 0, lambda = lambda)
  expect_lt(r$tol, 1e-6)
  theta <- c(r$beta, r$alpha)
  penalised <- function(th) independent_loglik(th, d) - lambda / 2 * sum(th^2)
  hess <- numDeriv::hessian(independent_loglik, theta, d = d)
  step <- solve(-hess + lambda * diag(3), numDeriv::grad(penalised, theta))
  expect_lt(max(abs(step)), 1e-5)
  expect_equal(r$cov_matrix, solve(-hess + lambda * diag(3)), tolerance = 1e-4)
})

test_that("the returned eta is the marginal logit of the quadrature average", {
  d <- simulate_clusters(60, q = 2, seed = 4)
  r <- host_call(d, beta = c(0, 0), alpha = c(0, 0), nquad = 10L, maxiter = 3L)
  # eta comes from the last pass, which ran before the last half step: it
  # is not reproducible from the returned estimates, but its shape is.
  expect_length(r$eta, length(d$y))
  expect_true(all(is.finite(r$eta)))
  r2 <- host_call(d, beta = c(0, 0), alpha = c(0, 0), nquad = 10L, maxiter = 200L)
  rule <- gh_rule(10)
  # After convergence the last step is below 1e-6, so the eta of the last
  # pass matches the estimates to that order.
  lin <- drop(d$X %*% r2$beta); sigma <- exp(drop(d$Z %*% r2$alpha))
  f <- drop(plogis(outer(lin, rep(1, 10)) + outer(sigma, rule$nodes)) %*% rule$weights)
  expect_equal(r2$eta, qlogis(f), tolerance = 1e-5)
})

test_that("a fit stopped at the limit leaves logL and covariance as passed", {
  d <- simulate_clusters(30, seed = 5)
  r <- host_call(d, beta = c(0, 0), alpha = 0, maxiter = 2L, logL = 17, covariance = rep(3, 9))
  expect_identical(r$maxiter, 2L)
  expect_gte(r$tol, 1e-6)
  expect_identical(r$logL, 17)
  expect_identical(r$covariance, rep(3, 9))
})

test_that("a rejected argument block writes only maxiter = 0", {
  d <- simulate_clusters(10, seed = 7)
  d$id[d$id == 10] <- 1   # the last run keeps its own cluster...
  r <- host_call(d, beta = c(0.1, 0.2), alpha = 0.3)
  expect_gt(r$maxiter, 0) # ...since clusters are runs
  d2 <- simulate_clusters(10, seed = 7)
  d2$id <- sample(d2$id)  # interleaved: more runs than clusters
  msg <- capture.output(r2 <- host_call(d2, beta = c(0.1, 0.2), alpha = 0.3, nclust = 10L),
                        type = "message")
  expect_length(msg, 1)
  expect_match(msg, "^quibra: cluster_id has [0-9]+ runs of equal identifiers but nclust is 10;")
  expect_identical(r2$maxiter, 0L)
  expect_identical(r2$beta, c(0.1, 0.2))
  expect_identical(r2$alpha, 0.3)
})

test_that("inside R an unsupported rule is a rejected block, before any trace", {
  d <- simulate_clusters(5, seed = 8)
  msg <- capture.output(
    out <- capture.output(r <- host_call(d, beta = c(0, 0), alpha = 0, nquad = 7L)),
    type = "message")
  expect_identical(r$maxiter, 0L)
  expect_identical(r$beta, c(0, 0))
  expect_identical(r$trace, character())
  expect_identical(out, character())
  expect_identical(msg, paste("quibra: nquad (dims[2]) must be 3, 5, 10, 20 or 50, the sizes",
                              "of the Gauss-Hermite rules the library carries, not 7."))
  # The session goes on, and so does the next fit.
  expect_gt(host_call(d, beta = c(0, 0), alpha = 0, nquad = 5L)$maxiter, 0L)
})
