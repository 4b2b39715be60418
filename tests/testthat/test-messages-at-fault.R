# Messages that name what is at fault: a design column too large to fit
# with, starting values beyond the range of exp(), and arguments that a
# method does not use.

d <- simulate_visits(nclust = 30, seed = 7)
fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, model = "conditional")

fit_error <- function(...) {
  err <- tryCatch(quibra(cbind(y, n - y) ~ x, id = id, ...), error = identity)
  expect_s3_class(err, "error")
  expect_null(conditionCall(err))
  conditionMessage(err)
}

test_that("a design column too large to fit with is named, on both paths", {
  huge <- d
  huge$x[5] <- 1e300
  for (path in list(list(), list(quadrature = "fixed", steps = "half"))) {
    msg <- do.call(fit_error, c(list(data = huge), path))
    expect_match(msg, "model matrix of 'formula' .* up to 1e\\+300 .* the column 'x':", info = msg)
    expect_no_match(msg, "start|NA", info = msg)
  }
  # Values just inside the limit are fitted.
  inside <- d
  inside$x <- d$x * 1e150
  expect_s3_class(suppressWarnings(quibra(cbind(y, n - y) ~ x, data = inside, id = id,
                                          model = "conditional", maxiter = 5)), "quibra")
})

test_that("a start beyond the range of exp() names the starting values at fault", {
  cases <- list(
    list(c(1e300, 0, 0), "linear predictor at 1e\\+300, .* of '\\(Intercept\\)';"),
    list(c(0, -1e300, 0), "linear predictor at .*e\\+300, .* value of 'x';"),
    list(c(1e300, 1e300, 0), "linear predictor at .* values of '\\(Intercept\\)', 'x';"),
    list(c(0, 0, 800), "log SD at 800, beyond 709.8 .* value of 'sd:\\(Intercept\\)';"))
  for (case in cases) for (path in list(list(), list(quadrature = "fixed", steps = "half"))) {
    msg <- do.call(fit_error, c(list(data = d, start = case[[1]]), path))
    expect_match(msg, paste0("^'start' puts the ", case[[2]]), info = msg)
  }
  # A log SD far below 0 starts at the boundary, which the fit leaves; a
  # start of a few hundred on the logit scale is kept.
  low <- quibra(cbind(y, n - y) ~ x, data = d, id = id, model = "conditional",
                start = c(unname(coef(fit)[1:2]), -1e300))
  expect_equal(coef(low), coef(fit), tolerance = 1e-5)
  far <- suppressWarnings(quibra(cbind(y, n - y) ~ x, data = d, id = id,
                                 model = "conditional", start = c(300, 0, 0), maxiter = 3))
  expect_identical(far$start$beta, c(300, 0))
})

test_that("methods given an argument they do not use say so and name it", {
  nd <- d[1:5, ]
  cases <- list(
    list(quote(fitted(fit, newdata = nd)), quote(fitted(fit)),
         "^fitted\\(\\) does not use the argument 'newdata' and ignores it: .*predict\\(object, newdata, type = \"response\"\\)$"),
    list(quote(residuals(fit, newdata = nd)), quote(residuals(fit)),
         "^residuals\\(\\) does not use the argument 'newdata' and ignores it: .*predict\\("),
    list(quote(ranef(fit, newdata = nd)), quote(ranef(fit)),
         "^ranef\\(\\) does not use the argument 'newdata' and ignores it: .*clusters of the fit"),
    list(quote(residuals(fit, "pearson", FALSE, nd, level = 2)), quote(residuals(fit, "pearson")),
         "^residuals\\(\\) does not use the arguments an unnamed argument, 'level' and ignores them$"),
    list(quote(weights(fit, newdata = nd)), quote(weights(fit)),
         "^weights\\(\\) does not use the argument 'newdata' and ignores it$"),
    # A user of summary(robust = TRUE) or of sandwich's arguments would
    # otherwise get the model covariance without a word.
    list(quote(vcov(fit, robust = TRUE)), quote(vcov(fit)),
         "^vcov\\(\\) does not use the argument 'robust' and ignores it: .*type = \"robust\""),
    list(quote(confint(fit, type = "robust")), quote(confint(fit)),
         "^confint\\(\\) does not use the argument 'type' and ignores it: .*robust = TRUE"),
    list(quote(coef(fit, type = "sd")), quote(coef(fit)),
         "^coef\\(\\) does not use the argument 'type' and ignores it$"),
    list(quote(logLik(fit, REML = TRUE)), quote(logLik(fit)),
         "^logLik\\(\\) does not use the argument 'REML' and ignores it$"),
    list(quote(nobs(fit, use.fallback = TRUE)), quote(nobs(fit)),
         "^nobs\\(\\) does not use the argument 'use.fallback' and ignores it$"),
    list(quote(simulate(fit, seed = 1, newdata = nd)), quote(simulate(fit, seed = 1)),
         "^simulate\\(\\) does not use the argument 'newdata' and ignores it: .*own rows"))
  for (case in cases) {
    expect_warning(value <- eval(case[[1]]), case[[3]], info = deparse(case[[1]]))
    # the result is the usual one
    expect_identical(value, eval(case[[2]]), info = deparse(case[[1]]))
  }
  # The arguments they use raise no warning.
  expect_silent(residuals(fit, type = "pearson", conditional = TRUE))
  expect_silent(weights(fit, type = "working"))
  expect_silent(fitted(fit))
  expect_silent(ranef(fit))
  expect_silent(vcov(fit, type = "robust", complete = FALSE))
  expect_silent(confint(fit, "x", level = 0.9))
  expect_silent(logLik(fit, constants = FALSE))
  expect_silent(simulate(fit, 2, seed = 3))
})

test_that("a choice or level out of range names its argument", {
  cases <- list(
    list(quote(vcov(fit, type = "sandwich")), "^'type' must be one of \"model\", \"robust\", not \"sandwich\"$"),
    list(quote(predict(fit, type = "terms")), "^'type' must be one of \"link\", \"response\", not \"terms\"$"),
    list(quote(predict(fit, interval = "prediction")), "^'interval' must be one of .*\"prediction\"$"),
    list(quote(residuals(fit, type = 2)), "^'type' must be one of \"deviance\", .*, not 2$"),
    list(quote(confint(fit, method = "boot")), "^'method' must be one of \"wald\", \"profile\""),
    list(quote(confint(fit, level = 2)), "^'level' must be one number between 0 and 1, not 2$"),
    list(quote(confint(fit, level = c(0.9, 0.95))), "^'level' must be one number .*c\\(0.9, 0.95\\)$"),
    list(quote(quibra(cbind(y, n - y) ~ x, data = d, id = id, model = "population")),
         "^'model' must be one of \"marginal\", \"conditional\", not \"population\"$"),
    list(quote(quibra(cbind(y, n - y) ~ x, data = d, id = id, steps = c("half", "newton"))),
         "^'steps' must be one of"))
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), case[[2]], info = deparse(case[[1]]))
  }
  # Abbreviations and the defaults are taken as match.arg() takes them.
  expect_identical(vcov(fit, type = "rob"), vcov(fit, type = "robust"))
  expect_identical(predict(fit, type = "resp"), predict(fit, type = "response"))
  expect_identical(confint(fit, method = "w"), confint(fit))
})
