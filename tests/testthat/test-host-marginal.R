# The marginalized model through the compiled entry point, checked against
# properties of the mathematics rather than of the code.

test_that("a converged marginalized fit maximises the independent log-likelihood", {
  d <- simulate_clusters(150, q = 2, seed = 21)
  r <- host_call(d, beta = c(0, 0), alpha = c(0, 0), model = 1L,
                 eta = drop(d$X %*% c(0, 0)))
  expect_gt(r$maxiter, 15)
  expect_lt(r$tol, 1e-6)
  theta <- c(r$beta, r$alpha)
  expect_equal(r$logL, independent_loglik(theta, d, model = 1), tolerance = 1e-7)
  grad <- numDeriv::grad(independent_loglik, theta, d = d, model = 1)
  hess <- numDeriv::hessian(independent_loglik, theta, d = d, model = 1)
  expect_lt(max(abs(solve(-hess, grad))), 1e-5)
  expect_equal(r$cov_matrix, solve(-hess), tolerance = 1e-4)
  # eta returns the conditional intercepts of the last pass.
  rule <- gh_rule(20)
  sigma <- exp(drop(d$Z %*% r$alpha))
  expected <- deconvolve_all(plogis(drop(d$X %*% r$beta)), sigma, rule)
  expect_equal(r$eta, expected, tolerance = 1e-5)
})

test_that("with one factor in X both parameterisations reach the same maximum", {
  set.seed(22)
  nclust <- 120
  m <- sample(3:7, nclust, replace = TRUE)
  id <- rep(seq_len(nclust), m)
  arm <- rep(sample(1:3, nclust, replace = TRUE), m)   # a cluster-level factor
  X <- outer(arm, 1:3, "==") * 1
  n <- sample(1:5, length(id), replace = TRUE)
  b <- rnorm(nclust)[id] * 1.2
  y <- rbinom(length(id), n, plogis(c(-1, 0, 0.7)[arm] + b))
  d <- list(id = id, y = y, n = n, X = X, Z = matrix(1, length(id), 1))
  cond <- host_call(d, beta = rep(0, 3), alpha = 0, model = 2L)
  marg <- host_call(d, beta = rep(0, 3), alpha = 0, model = 1L, eta = rep(0, length(id)))
  expect_lt(cond$tol, 1e-6)
  expect_lt(marg$tol, 1e-6)
  expect_equal(marg$logL, cond$logL, tolerance = 1e-8)
  expect_equal(marg$alpha, cond$alpha, tolerance = 1e-4)
  rule <- gh_rule(20)
  sigma <- exp(cond$alpha)
  averaged <- sapply(cond$beta, function(b) sum(rule$weights * plogis(b + sigma * rule$nodes)))
  expect_equal(marg$beta, qlogis(averaged), tolerance = 1e-4)
})

test_that("a marginal mean beyond the weight sum fails its deconvolution but not the fit", {
  d <- simulate_clusters(20, q = 1, seed = 23)
  # One observation whose marginal logit is far beyond the reach of the
  # 5-point rule: its deconvolution fails in every pass.
  d$X <- cbind(d$X, c(1, rep(0, length(d$y) - 1)))
  r <- host_call(d, beta = c(0, 0, 25), alpha = 0, model = 1L, nquad = 5L, maxiter = 2L,
                 eta = c(3, rep(0, length(d$y) - 1)))
  expect_identical(r$maxiter, 2L)
  errors <- grep("^ERROR:  deconvolve_GH\\(\\) $", r$trace)
  expect_length(errors, 2)   # one per pass
  rec <- r$trace[errors[1] + 0:3]
  expect_identical(rec[2], "        cluster = 0, subject = 0 ")
  expect_match(rec[3], "^        mu = 1\\.000000, eta = ")
  expect_identical(rec[4], "        derivatives set to 0 for this cycle")
  # The record follows the pass marker directly.
  expect_identical(r$trace[errors[1] - 1], " start ")
  # The failed observation keeps its starting intercept throughout.
  expect_identical(r$eta[1], 3)
})
