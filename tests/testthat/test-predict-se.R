# Standard errors and confidence intervals of predictions, against the delta
# method with the derivatives of an independent prediction (adaptive
# integration in place of the fit's quadrature) taken by numDeriv.

d <- simulate_visits(nclust = 80, seed = 31)
new <- data.frame(x = c(-1.5, 0, 0.7, 2), group = factor(c("a", "b", "a", "b")))

# The prediction for 'new' as a function of the parameters (beta, alpha).
independent_link <- function(theta, model, conditional) {
  xb <- theta[1] + theta[2] * new$x
  sigma <- exp(theta[3] + theta[4] * (new$group == "b"))
  if (model == "marginal") {
    if (!conditional) return(xb)
    return(mapply(integrated_intercept, plogis(xb), sigma))
  }
  if (conditional) return(xb)
  qlogis(mapply(integrated_mean, xb, sigma))
}

cases <- expand.grid(model = c("marginal", "conditional"),
                     conditional = c(FALSE, TRUE), stringsAsFactors = FALSE)

for (k in seq_len(nrow(cases))) {
  model <- cases$model[k]; conditional <- cases$conditional[k]
  test_that(sprintf("se.fit is the delta method, %s model, conditional = %s",
                    model, conditional), {
    skip_if_not_installed("numDeriv")
    # 50 points: the quadrature error of the prediction is then negligible.
    fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group,
                  model = model, nquad = 50)
    V <- vcov(fit)
    delta_se <- function(f) {
      J <- numDeriv::jacobian(f, unname(coef(fit)))
      sqrt(diag(J %*% V %*% t(J)))
    }
    link <- predict(fit, new, conditional = conditional, se.fit = TRUE)
    expect_equal(unname(link$fit),
                 independent_link(unname(coef(fit)), model, conditional), tolerance = 1e-6)
    expect_equal(unname(link$se.fit),
                 delta_se(function(th) independent_link(th, model, conditional)),
                 tolerance = 1e-5)
    response <- predict(fit, new, type = "response", conditional = conditional,
                        se.fit = TRUE)
    expect_equal(unname(response$se.fit),
                 delta_se(function(th) plogis(independent_link(th, model, conditional))),
                 tolerance = 1e-5)
    expect_identical(response$fit, plogis(link$fit))
    expect_identical(response$residual.scale, 1)
    # The data of the fit: the library's predictions, the same derivatives.
    own <- predict(fit, conditional = conditional, se.fit = TRUE)
    again <- predict(fit, d, conditional = conditional, se.fit = TRUE)
    expect_equal(own$se.fit, again$se.fit, tolerance = 1e-6)
    expect_identical(own$fit, predict(fit, conditional = conditional))
  })
}

test_that("X beta has the standard error of a linear combination", {
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group)
  X <- cbind(1, new$x)
  expected <- sqrt(diag(X %*% vcov(fit)[1:2, 1:2] %*% t(X)))
  expect_equal(unname(predict(fit, new, se.fit = TRUE)$se.fit), expected)
})

test_that("confidence intervals are formed on the logit scale", {
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group,
                model = "conditional")
  link <- predict(fit, new, se.fit = TRUE)
  z <- qnorm(0.95)
  ci <- predict(fit, new, interval = "confidence", level = 0.9)
  expect_identical(colnames(ci), c("fit", "lwr", "upr"))
  expect_identical(rownames(ci), as.character(1:4))
  expect_equal(ci[, "lwr"], link$fit - z * link$se.fit)
  expect_equal(ci[, "upr"], link$fit + z * link$se.fit)
  p <- predict(fit, new, type = "response", interval = "confidence", level = 0.9,
               se.fit = TRUE)
  expect_equal(p$fit[, "lwr"], plogis(ci[, "lwr"]))
  expect_equal(p$fit[, "upr"], plogis(ci[, "upr"]))
  expect_true(all(p$fit[, "lwr"] < p$fit[, "fit"] & p$fit[, "fit"] < p$fit[, "upr"]))
  expect_error(predict(fit, new, interval = "confidence", level = 95), "'level'")
  expect_error(predict(fit, new, se.fit = "yes"), "'se.fit' must be TRUE or FALSE")
})

test_that("standard errors are padded like the predictions", {
  gappy <- d
  gappy$x[7] <- NA
  fit <- quibra(cbind(y, n - y) ~ x, data = gappy, id = id, na.action = na.exclude)
  own <- predict(fit, se.fit = TRUE, type = "response")
  expect_length(own$se.fit, nrow(gappy))
  expect_true(is.na(own$se.fit[7]) && is.na(own$fit[7]))
  withna <- predict(fit, data.frame(x = c(1, NA)), se.fit = TRUE, interval = "confidence")
  expect_identical(dim(withna$fit), c(2L, 3L))
  expect_true(all(is.na(withna$fit[2, ])) && is.na(withna$se.fit[2]))
  expect_false(anyNA(withna$fit[1, ]))
})

test_that("predictions for new data add the fit's offset, as on the fit's own rows", {
  d$shift <- 0.4 * d$x^2
  fits <- list(
    formula = function(model) quibra(cbind(y, n - y) ~ x + offset(shift), data = d,
                                     id = id, model = model),
    argument = function(model) quibra(cbind(y, n - y) ~ x, data = d, id = id,
                                      offset = shift, model = model))
  for (form in names(fits)) for (model in c("marginal", "conditional")) {
    fit <- fits[[form]](model)
    for (conditional in c(FALSE, TRUE)) {
      own <- predict(fit, conditional = conditional)
      again <- predict(fit, newdata = d, conditional = conditional)
      expect_equal(unname(again), unname(own), tolerance = 1e-10,
                   info = paste(form, model, conditional))
    }
    # The offset moves the model's own logit by itself: the marginal logit
    # of the marginalized model, the conditional one of the conditional.
    at <- data.frame(x = c(0.5, 0.5), shift = c(0, 1.5))
    p <- predict(fit, newdata = at, conditional = model == "conditional")
    expect_equal(p[[2]] - p[[1]], 1.5, tolerance = 1e-12, info = paste(form, model))
  }
})
