# The reported log-likelihood is the binomial one, coefficients included,
# and agrees with an independent evaluation by adaptive integration.

d <- simulate_visits(nclust = 60, seed = 1)
X <- cbind(1, d$x)
Z <- cbind(1, d$group == "b")

for (model in c("conditional", "marginal")) {
  test_that(paste("logLik of the", model, "model agrees with integrate()"), {
    # The default fit integrates by the adaptive 50-point rule, whose error is
    # negligible for these clusters, and evaluates logL at the returned
    # estimates: it agrees with integrate() to about 1e-13 (the bound leaves
    # room for integrate()'s own error).
    fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group,
                  model = model, nquad = 50)
    theta <- coef(fit)
    exact <- integrated_loglik(theta[1:2], theta[3:4], X, Z, d$y, d$n, d$id, model)
    expect_lt(abs(c(logLik(fit)) - exact), 1e-8)
    expect_equal(c(logLik(fit)) - fit$loglik_kernel, sum(lchoose(d$n, d$y)))
    expect_identical(attr(logLik(fit), "df"), 4L)
    expect_identical(attr(logLik(fit), "nobs"), nrow(d))
    expect_lt(abs(AIC(fit) - (-2 * exact + 8)), 2e-8)
    expect_lt(abs(BIC(fit) - (-2 * exact + 4 * log(nrow(d)))), 2e-8)
  })
}

test_that("the fit is at the maximum of the integrated likelihood", {
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group,
                model = "conditional", nquad = 50)
  at <- function(theta)
    integrated_loglik(theta[1:2], theta[3:4], X, Z, d$y, d$n, d$id, "conditional")
  best <- at(coef(fit))
  for (k in 1:4) {
    nudge <- replace(numeric(4), k, 0.02)
    expect_lt(at(coef(fit) + nudge), best)
    expect_lt(at(coef(fit) - nudge), best)
  }
})

test_that("rows without trials carry no information", {
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, model = "conditional")
  padded <- rbind(d, transform(d[1:5, ], y = 0, n = 0, x = 3))
  again <- quibra(cbind(y, n - y) ~ x, data = padded, id = id, model = "conditional")
  expect_equal(coef(again), coef(fit), tolerance = 1e-7)
  expect_equal(c(logLik(again)), c(logLik(fit)), tolerance = 1e-10)
  expect_identical(nobs(again), nobs(fit))
})
