# tidy(), glance() and augment() of broom and broom.mixed on quibra fits.

skip_if_not_installed("generics")

broom_data <- simulate_visits(nclust = 40, seed = 91)

test_that("tidy gives the fixed effects and the SD with their errors and intervals", {
  fit <- quibra(cbind(y, n - y) ~ x, data = broom_data, id = id, model = "conditional")
  se <- sqrt(diag(vcov(fit)))
  t <- generics::tidy(fit, conf.int = TRUE)
  expect_identical(t$effect, c("fixed", "fixed", "ran_pars"))
  expect_identical(t$term, c("(Intercept)", "x", "sd__(Intercept)"))
  expect_identical(t$group, c(NA, NA, "id"))
  expect_equal(t$estimate, unname(c(fit$coefficients, exp(fit$sd_coefficients))))
  sd <- exp(fit$sd_coefficients[[1]])
  expect_equal(t$std.error, unname(c(se[1:2], sd * se[3])))
  expect_equal(t$statistic[1:2], unname(fit$coefficients / se[1:2]))
  expect_equal(t$p.value[1:2], unname(2 * pnorm(-abs(fit$coefficients / se[1:2]))))
  expect_true(is.na(t$p.value[3]))
  wald <- confint(fit)
  expect_equal(t$conf.low, unname(c(wald[1:2, 1], exp(wald[3, 1]))))
  expect_equal(t$conf.high, unname(c(wald[1:2, 2], exp(wald[3, 2]))))
  # Profile intervals and another level.
  tp <- generics::tidy(fit, effects = "fixed", conf.int = TRUE, conf.level = 0.9,
                       conf.method = "profile")
  expect_equal(tp$conf.low, unname(confint(fit, 1:2, level = 0.9, method = "profile")[, 1]))
  # Odds ratios: the estimates and limits exponentiated, the SE by the delta method.
  te <- generics::tidy(fit, effects = "fixed", conf.int = TRUE, exponentiate = TRUE)
  expect_equal(te$estimate, unname(exp(fit$coefficients)))
  expect_equal(te$std.error, unname(exp(fit$coefficients) * se[1:2]))
  expect_equal(te$conf.high, unname(exp(wald[1:2, 2])))
  expect_error(generics::tidy(fit, effects = "random"), "should be one of")
})

test_that("an SD model with covariates is tidied on the log scale; ran_vals are ranef()", {
  fit <- quibra(cbind(y, n - y) ~ x, data = broom_data, id = id, sd_formula = ~ group)
  t <- generics::tidy(fit, effects = c("ran_pars", "ran_vals"))
  pars <- t[t$effect == "ran_pars", ]
  expect_identical(pars$term, c("log_sd__(Intercept)", "log_sd__groupb"))
  expect_equal(pars$estimate, unname(fit$sd_coefficients))
  expect_equal(pars$std.error, unname(sqrt(diag(vcov(fit)))[3:4]))
  # The contrast of the groups' log SDs is tested, the level log SD = 0 is
  # not, as in summary().
  s <- summary(fit)$sd_coefficients
  expect_equal(pars$statistic, unname(s[, "z value"]))
  expect_equal(pars$p.value, unname(s[, "Pr(>|z|)"]))
  expect_true(is.na(pars$p.value[1]) && is.finite(pars$p.value[2]))
  vals <- t[t$effect == "ran_vals", ]
  re <- ranef(fit)
  expect_identical(vals$level, rownames(re))
  expect_equal(vals$estimate, re$intercept)
  expect_equal(vals$std.error, re$intercept_sd)
  expect_identical(unique(vals$group), "id")
})

test_that("glance gives the fit's likelihood and sizes", {
  fit <- quibra(cbind(y, n - y) ~ x, data = broom_data, id = id)
  g <- generics::glance(fit)
  expect_identical(nrow(g), 1L)
  expect_equal(g$logLik, c(logLik(fit)))
  expect_equal(g$AIC, AIC(fit))
  expect_equal(g$BIC, BIC(fit))
  expect_equal(g$deviance, -2 * c(logLik(fit)))
  expect_identical(g$nobs, nobs(fit))
  expect_identical(g$clusters, 40L)
  expect_true(g$converged)
})

test_that("augment adds the predictions and residuals to the data or to new data", {
  d <- broom_data
  d$x[7] <- NA
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, model = "conditional")
  a <- generics::augment(fit)
  expect_identical(nrow(a), nrow(d) - 1L)
  expect_equal(a$.fitted, unname(predict(fit)))
  expect_equal(a$.resid, unname(residuals(fit)))
  expect_equal(a$x, d$x[-7])
  # The original data, with the row that na.action left out removed.
  r <- generics::augment(fit, data = d, type.predict = "response", type.residuals = "pearson")
  expect_equal(r$.fitted, unname(fitted(fit)))
  expect_equal(r$.resid, unname(residuals(fit, "pearson")))
  expect_equal(r$id, d$id[-7])
  s <- generics::augment(fit, se_fit = TRUE)
  expect_equal(s$.se.fit, unname(predict(fit, se.fit = TRUE)$se.fit))
  # New data: predictions only, a typical cluster's on request.
  new <- d[c(3, 9, 1), ]
  n <- generics::augment(fit, newdata = new, conditional = TRUE)
  expect_equal(n$.fitted, unname(predict(fit, new, conditional = TRUE)))
  expect_false(".resid" %in% names(n))
  expect_error(generics::augment(fit, data = d[1:5, ]), "'data' has 5 rows")
})

test_that("broom and broom.mixed reach the same methods", {
  skip_if_not_installed("broom.mixed")
  skip_if_not_installed("broom")
  fit <- quibra(cbind(y, n - y) ~ x, data = broom_data, id = id)
  expect_identical(broom.mixed::tidy(fit, effects = "ran_pars"),
                   generics::tidy(fit, effects = "ran_pars"))
  expect_identical(broom::glance(fit), generics::glance(fit))
})
