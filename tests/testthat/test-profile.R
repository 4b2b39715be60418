# Profile-likelihood intervals: at each limit the likelihood-ratio statistic
# of the parameter, computed here by other means, is the chi-squared cut-off.

profile_data <- simulate_visits(nclust = 60, seed = 61)

for (model in c("conditional", "marginal")) {
  test_that(paste("a slope's profile limits are where the LRT of an offset fit hits the cut-off,",
                  model, "model"), {
    fit <- quibra(cbind(y, n - y) ~ x, data = profile_data, id = id,
                  sd_formula = ~ group, model = model)
    for (level in c(0.95, 0.8)) {
      ci <- confint(fit, "x", level = level, method = "profile")
      expect_identical(dimnames(ci), dimnames(confint(fit, "x", level = level)))
      for (limit in ci) {
        # The slope held at the limit: the model without x, offset by limit * x.
        held <- quibra(cbind(y, n - y) ~ 1, data = profile_data, id = id,
                       sd_formula = ~ group, model = model, offset = limit * x)
        expect_equal(2 * (c(logLik(fit)) - c(logLik(held))), qchisq(level, 1),
                     tolerance = 1e-6, info = paste(model, level))
      }
      # Near, but not at, the Wald limits.
      wald <- confint(fit, "x", level = level)
      expect_lt(max(abs(ci - wald)), 0.1 * diff(wald[1, ]))
      expect_gt(max(abs(ci - wald)), 1e-4)
    }
  })
}

test_that("the profile limits of a log SD match an independent likelihood maximised by optim", {
  fit <- quibra(cbind(y, n - y) ~ x, data = profile_data, id = id, model = "conditional",
                nquad = 20)
  ci <- confint(fit, "sd:(Intercept)", method = "profile")
  d <- list(id = fit$cluster, y = fit$y, n = fit$n, X = fit$X, Z = fit$Z)
  # Without binomial coefficients, 50-point Gauss-Hermite rule centred at 0
  # (exact enough for these small clusters).
  loglik <- function(beta, alpha) independent_loglik(c(beta, alpha), d, nquad = 50)
  top <- optim(coef(fit), function(t) -loglik(t[1:2], t[3]), method = "BFGS",
               control = list(reltol = 1e-14))
  for (alpha in ci) {
    profile <- optim(coef(fit)[1:2], function(beta) -loglik(beta, alpha), method = "BFGS",
                     control = list(reltol = 1e-14))
    expect_equal(2 * (profile$value - top$value), qchisq(0.95, 1), tolerance = 1e-4)
  }
  expect_lt(ci[1], coef(fit)[["sd:(Intercept)"]])
  expect_gt(ci[2], coef(fit)[["sd:(Intercept)"]])
})

test_that("a profile that stays below the cut-off gives NA with a warning", {
  # Little heterogeneity: the likelihood ratio against the glm (SD 0) is 2.3,
  # so the profile flattens below the cut-off as the log SD goes to -Inf.
  d <- simulate_visits(nclust = 40, seed = 62, sd = c(0.6, 0.6))
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id)
  flat <- glm(cbind(y, n - y) ~ x, data = d, family = binomial)
  expect_lt(2 * (c(logLik(fit)) - c(logLik(flat))), qchisq(0.95, 1))
  # Far out, the statistic is that of the glm.
  statistic <- sprintf("%.3g", 2 * (c(logLik(fit)) - c(logLik(flat))))
  expect_warning(ci <- confint(fit, "sd:(Intercept)", method = "profile"),
                 paste0("stays below the cut-off on the lower side: the likelihood-ratio ",
                        "statistic is ", statistic, " of 3.84 .*limit is NA"))
  expect_true(is.na(ci[1]))
  expect_true(is.finite(ci[2]) && ci[2] > coef(fit)[["sd:(Intercept)"]])
})

test_that("profile intervals take parameters by name or position, and a published fit", {
  fit <- quibra(cbind(y, n - y) ~ x, data = profile_data, id = id, sd_formula = ~ group)
  by_position <- confint(fit, 1:2, method = "profile")
  expect_identical(rownames(by_position), c("(Intercept)", "x"))
  expect_equal(by_position["x", ], confint(fit, "x", method = "profile")["x", ])
  published <- quibra(cbind(y, n - y) ~ x, data = profile_data, id = id,
                      sd_formula = ~ group, quadrature = "fixed", steps = "half", nquad = 50)
  expect_equal(confint(published, "x", method = "profile"),
               confint(update(published, steps = "newton"), "x", method = "profile"),
               tolerance = 1e-6)
  expect_error(confint(fit, "z", method = "profile"), "names no parameter")
  expect_error(confint(fit, method = "bootstrap"), "should be one of")
})
