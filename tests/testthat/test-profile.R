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
  d <- list(id = fit$cluster, y = fit$y, n = fit$n, X = quibra:::fit_design(fit, "mean"), Z = quibra:::fit_design(fit, "sd"))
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

test_that("a log SD whose profile stays below the cut-off down to SD 0 has the lower limit -Inf", {
  # Little heterogeneity: the likelihood ratio against the glm (SD 0) is 2.3,
  # so the profile flattens below the cut-off as the log SD goes to -Inf and
  # the interval of the SD reaches 0.
  d <- simulate_visits(nclust = 40, seed = 62, sd = c(0.6, 0.6))
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id)
  flat <- glm(cbind(y, n - y) ~ x, data = d, family = binomial)
  expect_lt(2 * (c(logLik(fit)) - c(logLik(flat))), qchisq(0.95, 1))
  expect_silent(ci <- confint(fit, "sd:(Intercept)", method = "profile"))
  expect_identical(ci[[1]], -Inf)
  expect_true(is.finite(ci[2]) && ci[2] > coef(fit)[["sd:(Intercept)"]])
  # At the 50% level the glm is outside the interval: a finite lower limit.
  half <- confint(fit, "sd:(Intercept)", level = 0.5, method = "profile")
  expect_true(is.finite(half[1]) && half[1] < coef(fit)[["sd:(Intercept)"]])
})

test_that("a profile that flattens above the cut-off of an SD model with covariates is NA, with a warning", {
  d <- simulate_visits(nclust = 60, seed = 111, sd = c(0.3, 1.5))
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group)
  expect_warning(ci <- confint(fit, "sd:(Intercept)", method = "profile"),
                 "stays below the cut-off on the lower side.*lower limit is NA")
  expect_true(is.na(ci[1]))
  expect_gt(ci[2], coef(fit)[["sd:(Intercept)"]])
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
  expect_error(confint(fit, method = "bootstrap"), "^.method. must be one of")
})

test_that("confint of a profile is confint(method = \"profile\"), at its level and others", {
  for (model in c("conditional", "marginal")) {
    fit <- quibra(cbind(y, n - y) ~ x, data = profile_data, id = id, model = model)
    pr <- profile(fit)
    expect_s3_class(pr, "profile.quibra")
    expect_identical(confint(pr), confint(fit, method = "profile"), info = model)
    expect_identical(confint(pr, "x", level = 0.8),
                     confint(fit, "x", level = 0.8, method = "profile"), info = model)
    # The profile's points: the statistic 0 at the estimate, the cut-off at the limits.
    x <- pr$profiles$x
    expect_equal(x$points$statistic[x$points$value == coef(fit)[["x"]]], 0)
    expect_equal(x$points$statistic[x$points$value %in% x$limits], rep(qchisq(0.95, 1), 2),
                 tolerance = 1e-6)
    expect_true(all(diff(x$points$statistic[x$points$value >= coef(fit)[["x"]]]) > 0))
  }
  expect_error(profile(fit, which = "z"), "names no parameter")
  expect_error(profile(fit, which = 7), "by name or by position")
  expect_output(print(profile(fit, "x")), "Profile likelihood of 1 parameter")
})

test_that("at a boundary fit the profile limits come from the likelihood at and off SD 0", {
  d <- boundary_data()
  fit <- suppressWarnings(quibra(y ~ x, data = d, id = id, model = "conditional"))
  expect_identical(fit$status, "boundary")
  ci <- confint(fit, method = "profile")
  flat <- glm(y ~ x, data = d, family = binomial)
  top <- c(logLik(flat))
  expect_equal(c(logLik(fit)), top, tolerance = 1e-8)
  for (limit in ci["x", ]) {
    # x held at the limit: the best of the fit with an offset and of the glm.
    held <- suppressWarnings(quibra(y ~ 1, data = d, id = id, model = "conditional",
                                    offset = limit * x))
    held_glm <- glm(y ~ 1, data = d, family = binomial, offset = limit * x)
    held_ll <- max(c(logLik(held)), c(logLik(held_glm)))
    expect_equal(2 * (top - held_ll), qchisq(0.95, 1), tolerance = 1e-5)
  }
  # The SD's interval starts at 0; its upper limit by an independent likelihood.
  expect_identical(ci["sd:(Intercept)", 1], -Inf)
  upper <- ci["sd:(Intercept)", 2]
  expect_true(is.finite(upper))
  dd <- list(id = fit$cluster, y = fit$y, n = fit$n, X = quibra:::fit_design(fit, "mean"), Z = quibra:::fit_design(fit, "sd"))
  profile <- optim(coef(flat), function(beta) -independent_loglik(c(beta, upper), dd, nquad = 50),
                   method = "BFGS", control = list(reltol = 1e-14))
  expect_equal(2 * (top + profile$value), qchisq(0.95, 1), tolerance = 1e-4)
  # The marginalized model at the same boundary.
  marginal <- suppressWarnings(quibra(y ~ x, data = d, id = id))
  expect_identical(marginal$status, "boundary")
  mci <- confint(marginal, method = "profile")
  expect_identical(mci["sd:(Intercept)", 1], -Inf)
  expect_true(all(is.finite(mci[1:2, ])))
})
