# The model frame, designs, formulas and terms of a fit, and update().

d <- simulate_visits(nclust = 40, seed = 21)
d$dose <- factor(sample(c("low", "mid", "high"), nrow(d), replace = TRUE))

test_that("model.frame is the fit's frame, rows and variables of both formulas and id", {
  fit <- quibra(cbind(y, n - y) ~ x + dose, data = d, id = id, sd_formula = ~ group,
                subset = x > -1.5)
  mf <- model.frame(fit)
  kept <- d[d$x > -1.5, ]
  expect_s3_class(mf, "data.frame")
  expect_identical(row.names(mf), row.names(kept))
  expect_identical(mf$x, kept$x)
  expect_identical(mf$group, kept$group)
  expect_identical(mf$id, kept$id)
  expect_identical(unname(mf[[1L]][, 1L]), kept$y)
  expect_identical(fit$parameterisation, "marginal")
  # Other data through the fit's call, as for lm and glm.
  expect_identical(nrow(model.frame(fit, data = d[1:30, ])), sum(d$x[1:30] > -1.5))
})

test_that("model.matrix gives the mean and the SD designs", {
  fit <- quibra(cbind(y, n - y) ~ x + dose, data = d, id = id,
                sd_formula = ~ group + x)
  X <- model.matrix(~ x + dose, d)
  Z <- model.matrix(~ group + x, d)
  expect_equal(model.matrix(fit), X)
  expect_identical(model.matrix(fit), model.matrix(fit, component = "mean"))
  expect_equal(model.matrix(fit, component = "sd"), Z)
  expect_identical(colnames(model.matrix(fit)), names(fit$coefficients))
  expect_error(model.matrix(fit, component = "random"), "should be one of")
})

test_that("formula and terms give the mean model's, or the SD model's on request", {
  fit <- quibra(cbind(y, n - y) ~ x * group, data = d, id = id, sd_formula = ~ dose)
  expect_equal(formula(fit), cbind(y, n - y) ~ x * group, ignore_attr = TRUE)
  expect_equal(formula(fit, component = "sd"), ~ dose, ignore_attr = TRUE)
  expect_identical(attr(terms(fit), "term.labels"), c("x", "group", "x:group"))
  expect_identical(attr(terms(fit, component = "sd"), "term.labels"), "dose")
  expect_identical(attr(terms(fit), "response"), 1L)
})

test_that("update() refits with a changed formula, SD formula or model", {
  fit <- quibra(cbind(y, n - y) ~ x + dose, data = d, id = id, sd_formula = ~ group)
  fewer <- update(fit, . ~ . - dose)
  direct <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group)
  expect_identical(coef(fewer), coef(direct))
  expect_identical(coef(update(fit, sd_formula = ~ 1)),
                   coef(quibra(cbind(y, n - y) ~ x + dose, data = d, id = id)))
  conditional <- update(fit, model = "conditional")
  expect_identical(conditional$parameterisation, "conditional")
  expect_identical(model.frame(conditional), model.frame(fit))
})
