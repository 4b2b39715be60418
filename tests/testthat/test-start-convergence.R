# Default starts that reach the maximum, a convergence test free of the
# parameters' scales, and the information used away from the maximum.

# A million trials per row and an SD of 0.05 (marginalized model): from
# an SD of 1 the iteration crawls.
large_totals <- local({
  set.seed(71)
  id <- rep(1:40, each = 4)
  x <- rnorm(160)
  n <- rep(1e6, 160)
  y <- rbinom(160, n, plogis(-1 + 0.3 * x + rnorm(40, 0, 0.05)[id]))
  data.frame(y, n, x, id)
})

test_that("large binomial totals with a small SD converge at the maximum from the default start", {
  for (model in c("marginal", "conditional")) {
    fit <- quibra(cbind(y, n - y) ~ x, data = large_totals, id = id, model = model,
                  nquad = 20)
    truth <- quibra(cbind(y, n - y) ~ x, data = large_totals, id = id, model = model,
                    nquad = 20, start = c(-1, 0.3, log(0.05)))
    expect_identical(fit$status, "converged")
    expect_lte(fit$iterations, 6L)
    expect_equal(c(logLik(fit)), c(logLik(truth)), tolerance = 1e-9)
    expect_equal(coef(fit), coef(truth), tolerance = 1e-5)
    expect_lt(exp(fit$sd_coefficients), 0.1)
  }
})

# SD 15 with 60 clusters of 5 binary observations: the intercept's
# standard error is large, and so is the rounding of its step.
large_sd <- local({
  set.seed(3)
  id <- rep(1:60, each = 5)
  x <- rnorm(300)
  y <- rbinom(300, 1, plogis(0.5 + x + rnorm(60, 0, 15)[id]))
  data.frame(y, x, id)
})

# The log-likelihood by R's integrate(), cluster by cluster.
integrated <- function(beta, sd, d) {
  eta <- beta[1] + beta[2] * d$x
  sum(vapply(split(seq_len(nrow(d)), d$id), function(rows) {
    f <- function(b) vapply(b, function(bb)
      exp(sum(dbinom(d$y[rows], 1, plogis(eta[rows] + sd * bb), log = TRUE))), 0) * dnorm(b)
    log(integrate(f, -Inf, Inf, rel.tol = 1e-10)$value)
  }, 0))
}

test_that("a fit at a large SD ends converged at the maximum", {
  fit <- quibra(y ~ x, data = large_sd, id = id, model = "conditional")
  expect_identical(fit$status, "converged")
  expect_lt(fit$last_step, 1e-6)
  reference <- quibra(y ~ x, data = large_sd, id = id, model = "conditional", nquad = 100)
  expect_identical(reference$status, "converged")
  expect_lt(abs(c(logLik(fit)) - c(logLik(reference))), 0.01)
  exact <- integrated(coef(reference), exp(reference$sd_coefficients), large_sd)
  expect_lt(abs(c(logLik(reference)) - exact), 1e-3)
  expect_gt(exp(fit$sd_coefficients), 5)
})

test_that("the convergence test does not depend on the scale of a covariate", {
  scaled <- transform(large_sd, x = x * 1e-6)
  a <- quibra(y ~ x, data = large_sd, id = id, model = "conditional", nquad = 63)
  b <- quibra(y ~ x, data = scaled, id = id, model = "conditional", nquad = 63)
  expect_identical(a$status, "converged")
  expect_identical(b$status, a$status)
  expect_equal(c(logLik(b)), c(logLik(a)), tolerance = 1e-8)
  expect_equal(coef(b)[["x"]] * 1e-6, coef(a)[["x"]], tolerance = 1e-5)
})

# Four clusters of 2,000 binary observations, an SD for each of two
# groups: the outer product of four cluster scores is a poor information,
# and its steps crawl (200 iterations without converging).
huge_clusters <- local({
  set.seed(4)
  id <- rep(1:4, each = 2000)
  g <- factor(rep(c("a", "b", "a", "b"), each = 2000))
  x <- rnorm(8000)
  b <- rnorm(4)[id] * ifelse(g == "a", 0.5, 1.5)
  y <- rbinom(8000, 1, plogis(-0.3 + 0.5 * x + b))
  data.frame(y, x, id, g)
})

test_that("a few huge clusters with an SD model converge in few iterations", {
  fit <- quibra(y ~ x, data = huge_clusters, id = id, sd_formula = ~ g,
                model = "conditional", nquad = 20)
  expect_identical(fit$status, "converged")
  expect_lte(fit$iterations, 8L)
  again <- quibra(y ~ x, data = huge_clusters, id = id, sd_formula = ~ g,
                  model = "conditional", nquad = 20, start = coef(fit))
  expect_equal(c(logLik(again)), c(logLik(fit)), tolerance = 1e-10)
  expect_lte(again$iterations, 1L)
})
