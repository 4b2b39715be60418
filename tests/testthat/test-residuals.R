# Residuals, weights, deviance and the glm-like accessors, against glm's own
# computations at the same fitted probabilities: a glm with no coefficients
# and the fit's marginal logits as offset has exactly those probabilities.

d <- simulate_visits(nclust = 50, seed = 11)
d$n[c(3, 40)] <- 0; d$y[c(3, 40)] <- 0
d$prop <- ifelse(d$n > 0, d$y / pmax(d$n, 1), 0)
binary <- simulate_visits(nclust = 50, seed = 12, trials = 1)

glm_at <- function(fit, formula, data, weights = NULL) {
  data$eta_fit <- predict(fit)
  data$w_fit <- weights
  f <- update(formula, . ~ 0 + offset(eta_fit))
  if (is.null(weights)) glm(f, family = binomial, data = data)
  else glm(f, family = binomial, data = data, weights = w_fit)
}

forms <- list(
  list(label = "cbind(successes, failures)", formula = cbind(y, n - y) ~ x,
       data = d, weights = NULL),
  list(label = "proportion with weights", formula = prop ~ x, data = d,
       weights = d$n),
  list(label = "0/1 response", formula = y ~ x, data = binary, weights = NULL))

for (form in forms) for (model in c("marginal", "conditional")) {
  test_that(paste("residuals are glm's for a", form$label, "response,", model, "model"), {
    data <- form$data
    data$w <- form$weights
    fit <- if (is.null(form$weights))
      quibra(form$formula, data = data, id = id, sd_formula = ~ group, model = model)
    else quibra(form$formula, data = data, id = id, sd_formula = ~ group,
                model = model, weights = w)
    peer <- glm_at(fit, form$formula, data, form$weights)
    expect_equal(unname(fitted(peer)), unname(fitted(fit)), tolerance = 1e-12)
    for (type in c("deviance", "pearson", "response", "working"))
      expect_equal(residuals(fit, type), residuals(peer, type), tolerance = 1e-10,
                   info = type)
    expect_identical(resid(fit), residuals(fit, "deviance"))
    expect_equal(weights(fit), weights(peer), tolerance = 1e-12)
    expect_equal(weights(fit, "working"), weights(peer, "working"), tolerance = 1e-10)
  })
}

test_that("residuals follow glm's binomial formulas, rows without trials included", {
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group)
  mu <- unname(fitted(fit))
  n <- d$n
  p <- d$prop
  unit_deviance <- 2 * n * (ifelse(p > 0, p * log(p / mu), 0) +
                            ifelse(p < 1, (1 - p) * log((1 - p) / (1 - mu)), 0))
  expect_equal(unname(residuals(fit, "response")), p - mu)
  expect_equal(unname(residuals(fit, "pearson")), (p - mu) * sqrt(n / (mu * (1 - mu))))
  expect_equal(unname(residuals(fit, "working")), (p - mu) / (mu * (1 - mu)))
  expect_equal(unname(residuals(fit)), sign(p - mu) * sqrt(unit_deviance))
  # A row with no trials has no Pearson or deviance residual to speak of.
  expect_identical(unname(residuals(fit, "pearson")[c(3, 40)]), c(0, 0))
  expect_identical(unname(residuals(fit)[c(3, 40)]), c(0, 0))
  expect_identical(names(residuals(fit)), row.names(d))
})

test_that("residuals and weights are padded for rows dropped by na.exclude", {
  gappy <- d
  gappy$x[c(5, 9)] <- NA
  fit <- quibra(cbind(y, n - y) ~ x, data = gappy, id = id, na.action = na.exclude)
  omitted <- quibra(cbind(y, n - y) ~ x, data = gappy, id = id, na.action = na.omit)
  for (type in c("deviance", "pearson", "response", "working")) {
    r <- residuals(fit, type)
    expect_length(r, nrow(gappy))
    expect_true(all(is.na(r[c(5, 9)])))
    expect_identical(r[-c(5, 9)], residuals(omitted, type))
  }
  expect_length(residuals(omitted), nrow(gappy) - 2)
  expect_true(all(is.na(weights(fit)[c(5, 9)])))
})

test_that("an unknown residual type is refused", {
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id)
  expect_error(residuals(fit, type = "partial"), "^.type. must be one of")
})

test_that("deviance is -2 logLik, with nobs - npar residual df and the logit family", {
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group,
                model = "conditional")
  expect_equal(deviance(fit), -2 * c(logLik(fit)))
  # Not glm's deviance at the fitted probabilities: the random intercept
  # makes the observations of a cluster dependent.
  expect_false(isTRUE(all.equal(deviance(fit), sum(residuals(fit)^2))))
  expect_identical(df.residual(fit), nrow(d) - 2L - 4L)
  expect_identical(family(fit)$family, "binomial")
  expect_identical(family(fit)$link, "logit")
  expect_equal(family(fit)$linkinv(predict(fit)), fitted(fit))
})
