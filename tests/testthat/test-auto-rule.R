# The adaptive rule's number of points, checked at the estimates against a
# larger rule, and chosen by nquad = "auto".

# Clusters of one to three binary observations with a large SD: each
# cluster's integrand is a one-sided ramp that a rule of 20 points gets
# wrong by far more than 0.01 in the log-likelihood.
ramp_data <- local({
  set.seed(61)
  nclust <- 800L
  m <- sample(1:3, nclust, TRUE)
  id <- rep(seq_len(nclust), m)
  x <- rnorm(length(id))
  y <- rbinom(length(id), 1, plogis(-0.5 + 0.7 * x + rnorm(nclust, 0, 4.5)[id]))
  data.frame(y, x, id)
})

# Clusters of ten binary observations with SD 0.5: a few points suffice.
easy_data <- local({
  set.seed(62)
  id <- rep(1:80, each = 10)
  x <- rnorm(800)
  y <- rbinom(800, 1, plogis(0.2 + 0.5 * x + rnorm(80, 0, 0.5)[id]))
  data.frame(y, x, id)
})

test_that("the automatic rule matches a 100-point fit where 20 points do not", {
  for (model in c("conditional", "marginal")) {
    reference <- quibra(y ~ x, ramp_data, id = id, model = model, nquad = 100)
    auto <- quibra(y ~ x, ramp_data, id = id, model = model)
    expect_identical(auto$rule$requested, "auto")
    expect_true(auto$rule$settled)
    expect_gt(auto$nquad, 20L)
    expect_equal(auto$status, "converged")
    expect_lt(abs(c(logLik(auto)) - c(logLik(reference))), 0.01)
    expect_equal(coef(auto), coef(reference), tolerance = 0.01)
    # The fit's rule is the one it reports: its refits agree with it.
    expect_equal(auto$rule$points, auto$nquad)
    expect_warning(fixed20 <- quibra(y ~ x, ramp_data, id = id, model = model, nquad = 20),
                   "adaptive rule of 20 points is not accurate enough")
    expect_gt(abs(c(logLik(fixed20)) - c(logLik(reference))), 0.01)
    expect_false(fixed20$rule$settled)
    expect_identical(fixed20$nquad, 20L)
  }
})

test_that("easy data settle at the first rule, and a given rule that passes is silent", {
  auto <- expect_silent(quibra(y ~ x, easy_data, id = id))
  expect_identical(auto$nquad, 10L)
  expect_true(auto$rule$settled)
  expect_identical(auto$rule$against, 21L)
  expect_lte(abs(auto$rule$loglik_change), 0.01)
  reference <- quibra(y ~ x, easy_data, id = id, nquad = 50)
  expect_lt(abs(c(logLik(auto)) - c(logLik(reference))), 0.01)
  given <- expect_silent(quibra(y ~ x, easy_data, id = id, nquad = 7))
  expect_identical(given$rule$requested, 7L)
  expect_identical(given$rule$against, 15L)
})

test_that("the largest rule is compared with the one before it, and warns when it differs", {
  fit <- quibra(y ~ x, easy_data, id = id, nquad = 100)
  expect_identical(fit$rule$against, 87L)
  expect_true(fit$rule$settled)
  rule <- list(points = 100L, against = 87L, loglik_change = 0.5, step_se = 0.2,
               settled = FALSE, requested = "auto")
  expect_warning(quibra:::warn_unsettled_rule(rule), "even 100 points do not settle")
  expect_silent(quibra:::warn_unsettled_rule(modifyList(rule, list(settled = TRUE))))
})

test_that("print and summary name the rule used", {
  fit <- quibra(y ~ x, easy_data, id = id)
  expect_output(print(fit), "Adaptive rule: 10 points \\(chosen\\); 21 points change")
  expect_output(print(summary(fit)), "Adaptive rule: 10 points \\(chosen\\)")
  expect_output(print(summary(quibra(y ~ x, easy_data, id = id, nquad = 7))),
                "Adaptive rule: 7 points \\(given\\)")
})

test_that("the fixed rule keeps 20 points and its own check", {
  published <- quibra(y ~ x, easy_data, id = id, quadrature = "fixed", steps = "half")
  explicit <- quibra(y ~ x, easy_data, id = id, quadrature = "fixed", steps = "half",
                     nquad = 20)
  expect_identical(published$nquad, 20L)
  expect_null(published$rule)
  expect_identical(coef(published), coef(explicit))
  expect_identical(published$vcov, explicit$vcov)
  expect_identical(c(logLik(published)), c(logLik(explicit)))
})

test_that("nquad takes \"auto\" or a number, and nothing else", {
  cases <- list(list("nquad = 'Auto'", "Auto", "adaptive", "'nquad' must be a whole number from 1"),
                list("two values", c(10, 20), "adaptive", "'nquad' must be a whole number"),
                list("auto twice", c("auto", "auto"), "adaptive", "'nquad' must be"),
                list("fixed 7", 7, "fixed", "one of 3, 5, 10, 20, 50"))
  for (case in cases)
    expect_error(quibra(y ~ x, easy_data, id = id, nquad = case[[2]], quadrature = case[[3]]),
                 case[[4]], info = case[[1]])
})

test_that("a boundary fit is not checked: every rule is exact at SD 0", {
  set.seed(63)
  d <- data.frame(y = rbinom(400, 1, 0.4), id = rep(1:100, each = 4))
  fit <- suppressWarnings(quibra(y ~ 1, d, id = id))
  skip_if_not(identical(fit$status, "boundary"))
  expect_identical(fit$nquad, 10L)
  expect_true(is.na(fit$rule$settled))
  expect_output(print(fit), "not checked")
})

test_that("at a partial boundary the rule is checked for the SDs that remain", {
  # Clusters of one to three binary observations; those of level b carry an
  # SD of 5 (a ramp that 10 points get wrong by more than 1 in log L), those
  # of level a none, and the fit holds their SD at 0.
  set.seed(2)
  nclust <- 2000L
  id <- rep(seq_len(nclust), sample(1:3, nclust, TRUE))
  g <- factor(ifelse(id %% 2 == 0, "b", "a"))
  x <- rnorm(length(id))
  y <- rbinom(length(id), 1, plogis(0.3 + 0.5 * x + ifelse(g == "a", 0, 5) * rnorm(nclust)[id]))
  d <- data.frame(y, x, g, id)
  for (sd_formula in list(~ g, ~ 0 + g)) {
    fit <- function(...) suppressWarnings(quibra(y ~ x, d, id = id, sd_formula = sd_formula,
                                                 model = "conditional", ...))
    reference <- fit(nquad = 100)
    auto <- fit()
    messages <- character()
    given <- withCallingHandlers(
      quibra(y ~ x, d, id = id, sd_formula = sd_formula, model = "conditional", nquad = 10),
      warning = function(w) {
        messages <<- c(messages, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    expect_identical(auto$status, "boundary")
    expect_true(all(auto$sd[g == "a"] == 0) && all(auto$sd[g == "b"] > 4))
    expect_true(auto$rule$settled)
    expect_gt(auto$nquad, 10L)
    expect_lt(abs(c(logLik(auto)) - c(logLik(reference))), 0.01)
    expect_equal(coef(auto)[1:2], coef(reference)[1:2], tolerance = 1e-3)
    expect_gt(abs(c(logLik(given)) - c(logLik(reference))), 0.5)
    expect_false(given$rule$settled)
    expect_true(any(grepl("adaptive rule of 10 points is not accurate enough", messages)))
  }
})
