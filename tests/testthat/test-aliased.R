# Columns of either design that are linear combinations of others: left out
# of the fit, their coefficients NA, as glm reports them.

d <- simulate_visits(nclust = 40, seed = 12)
d$x2 <- 2 * d$x - 1                     # aliased with the intercept and x
d$g2 <- d$group                         # aliased with group in the SD model

# Each case: a fit with an aliased column and the same model without it.
cases <- list(
  list(name = "mean, marginal", model = "marginal",
       with = list(formula = cbind(y, n - y) ~ x + x2, sd_formula = ~ group),
       without = list(formula = cbind(y, n - y) ~ x, sd_formula = ~ group),
       aliased = "x2"),
  list(name = "mean, conditional", model = "conditional",
       with = list(formula = cbind(y, n - y) ~ x + x2, sd_formula = ~ 1),
       without = list(formula = cbind(y, n - y) ~ x, sd_formula = ~ 1),
       aliased = "x2"),
  list(name = "SD, marginal", model = "marginal",
       with = list(formula = cbind(y, n - y) ~ x, sd_formula = ~ group + g2),
       without = list(formula = cbind(y, n - y) ~ x, sd_formula = ~ group),
       aliased = "sd:g2b"),
  list(name = "SD, conditional", model = "conditional",
       with = list(formula = cbind(y, n - y) ~ x, sd_formula = ~ group + g2),
       without = list(formula = cbind(y, n - y) ~ x, sd_formula = ~ group),
       aliased = "sd:g2b"))

fit_case <- function(design, model, ...)
  quibra(design$formula, data = d, id = id, sd_formula = design$sd_formula, model = model, ...)

test_that("an aliased column gets an NA coefficient and otherwise the fit without it", {
  for (case in cases) for (path in c("default", "published")) {
    extra <- if (path == "published") list(quadrature = "fixed", steps = "half", nquad = 20)
             else list()
    with <- suppressWarnings(do.call(fit_case, c(list(case$with, case$model), extra)))
    without <- suppressWarnings(do.call(fit_case, c(list(case$without, case$model), extra)))
    info <- paste(case$name, path)
    estimates <- coef(with)
    expect_true(is.na(estimates[[case$aliased]]), info = info)
    expect_identical(names(estimates)[!is.na(estimates)], names(coef(without)), info = info)
    # The same reduced design reaches the library: the same bits.
    expect_identical(estimates[!is.na(estimates)], coef(without), info = info)
    expect_identical(c(logLik(with)), c(logLik(without)), info = info)
    expect_identical(attr(logLik(with), "df"), length(coef(without)), info = info)
    expect_identical(df.residual(with), df.residual(without), info = info)
    V <- vcov(with)
    expect_true(all(is.na(V[case$aliased, ])) && all(is.na(V[, case$aliased])), info = info)
    keep <- names(coef(without))
    expect_identical(V[keep, keep], vcov(without), info = info)
    expect_identical(fitted(with), fitted(without), info = info)
  }
})

test_that("methods of a fit with aliased columns work on the estimated ones", {
  with <- quibra(cbind(y, n - y) ~ x + x2, data = d, id = id, sd_formula = ~ group)
  without <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group)
  new <- data.frame(x = c(-1, 0.5), x2 = c(-3, 0), group = factor(c("a", "b")))
  expect_equal(predict(with, new, se.fit = TRUE), predict(without, new, se.fit = TRUE))
  ci <- confint(with)
  expect_true(all(is.na(ci["x2", ])))
  expect_equal(ci[rownames(ci) != "x2", ], confint(without))
  profiled <- confint(with, c("x", "x2"), method = "profile")
  expect_equal(profiled["x", ], confint(without, "x", method = "profile")["x", ])
  expect_true(all(is.na(profiled["x2", ])))
  expect_equal(vcov(with, type = "robust")[-3, -3], vcov(without, type = "robust"))
  # An aliased column adds no parameter: no test.
  expect_warning(table <- anova(without, update(without, . ~ . + x2)),
                 "same number of parameters")
  expect_identical(table$Chisq[2], NA_real_)
  # coef() of the fit starts a refit, its NA left out.
  expect_identical(coef(update(with, start = coef(with))), coef(with))
  s <- summary(with)
  expect_true(all(is.na(s$coefficients["x2", ])))
  expect_output(print(s), "(1 not defined because of singularities)", fixed = TRUE)
})

test_that("alias() gives the aliased columns in terms of the estimated ones", {
  mean_alias <- alias(fit_case(cases[[1]]$with, "marginal"))
  expect_equal(mean_alias$Complete, matrix(c(-1, 2), 1, dimnames = list("x2", c("(Intercept)", "x"))))
  expect_null(mean_alias$SD)
  sd_alias <- alias(fit_case(cases[[3]]$with, "marginal"))
  expect_equal(sd_alias$SD, matrix(c(0, 1), 1, dimnames = list("g2b", c("(Intercept)", "groupb"))))
  expect_null(sd_alias$Complete)
  expect_identical(names(alias(fit_case(cases[[1]]$without, "marginal"))), "Model")
})

test_that("singular.ok = FALSE keeps the error, naming the columns", {
  expect_error(fit_case(cases[[1]]$with, "marginal", singular.ok = FALSE),
               "rank deficient: 'x2' is linearly dependent")
  expect_error(fit_case(cases[[3]]$with, "marginal", singular.ok = FALSE),
               "SD model design \\('sd_formula'\\) is rank deficient: 'g2b'")
})
