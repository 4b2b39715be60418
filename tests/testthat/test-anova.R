# Likelihood-ratio tests between nested fits on the bundled data.

test_that("anova tests a site-dependent SD against one SD", {
  one_sd <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
                   id = patient, nquad = 10)
  by_site <- update(one_sd, sd_formula = ~ site)
  table <- anova(one_sd, by_site)
  expect_s3_class(table, "anova")
  expect_identical(rownames(table), c("one_sd", "by_site"))
  expect_identical(table$npar, c(5L, 6L))
  statistic <- 2 * (c(logLik(by_site)) - c(logLik(one_sd)))
  expect_gt(statistic, 0)
  expect_equal(table$Chisq[2], statistic)
  expect_equal(table$Df[2], 1L)
  expect_equal(table$`Pr(>Chisq)`[2], pchisq(statistic, 1, lower.tail = FALSE))
  # The data were simulated with SDs 0.7 and 2.0.
  expect_lt(table$`Pr(>Chisq)`[2], 1e-4)
  expect_equal(table$AIC, c(AIC(one_sd), AIC(by_site)))
  # The order of the arguments does not matter.
  expect_equal(anova(by_site, one_sd)$Chisq, table$Chisq)
})

test_that("anova refuses fits that cannot be nested", {
  d <- simulate_visits(nclust = 30, seed = 8)
  marginal <- quibra(cbind(y, n - y) ~ x, data = d, id = id)
  conditional <- update(marginal, model = "conditional")
  fewer <- update(marginal, subset = id > 1)
  expect_error(anova(marginal, conditional), "one parameterisation")
  expect_error(anova(marginal, fewer), "same observations")
  expect_error(anova(marginal), "two or more quibra fits")
  expect_error(anova(marginal, lm(y ~ x, d)), "must be a quibra fit")
})

test_that("anova labels fits by argument names, variable names or formulas", {
  d <- simulate_visits(nclust = 30, seed = 8)
  small <- quibra(cbind(y, n - y) ~ x, data = d, id = id)
  table <- anova(small, update(small, sd_formula = ~ group))
  expect_identical(rownames(table), c("small", "x | sd ~ group"))
  expect_identical(rownames(anova(small, larger = update(small, . ~ . + group))),
                   c("small", "larger"))
  expect_warning(twice <- anova(update(small, sd_formula = ~ group),
                                update(small, sd_formula = ~ group), small),
                 "same number of parameters")
  expect_identical(rownames(twice), c("small", "x | sd ~ group", "x | sd ~ group 1"))
  expect_match(attr(table, "heading")[2], "x | sd ~ group: cbind(y, n - y) ~ x, sd_formula ~group",
               fixed = TRUE)
})

test_that("anova warns and gives no test for fits of equal size or not nested", {
  d <- simulate_visits(nclust = 30, seed = 8)
  d$w <- rnorm(nrow(d))
  base <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group)
  same_size <- update(base, . ~ w)
  expect_warning(table <- anova(base, same_size), "same number of parameters")
  expect_true(all(is.na(table$Chisq)) && all(is.na(table$`Pr(>Chisq)`)))
  # More parameters, but the SD design of 'base' is not within its own.
  other <- update(base, . ~ x + w, sd_formula = ~ 1 + w)
  expect_warning(table <- anova(base, other), "not nested")
  expect_true(is.na(table$Chisq[2]) && is.na(table$Df[2]))
  expect_equal(table$logLik, c(c(logLik(base)), c(logLik(other))))
  # Nesting is a matter of the designs, not of the terms' names.
  curved <- update(base, . ~ poly(x, 2))
  expect_no_warning(table <- anova(base, curved))
  expect_equal(table$Chisq[2], 2 * (c(logLik(curved)) - c(logLik(base))))
  expect_identical(table$Df[2], 1L)
})

test_that("stats::anova dispatches to the method and evaluates each argument once", {
  d <- simulate_visits(nclust = 30, seed = 8)
  fits_made <- 0L
  fit_counting <- function(...) {
    fits_made <<- fits_made + 1L
    quibra(cbind(y, n - y) ~ x, data = d, id = id, ...)
  }
  table <- stats::anova(fit_counting(), fit_counting(sd_formula = ~ group))
  expect_identical(fits_made, 2L)
  expect_s3_class(table, "anova")
  expect_identical(rownames(table), c("x | sd ~ 1", "x | sd ~ group"))
  expect_equal(table$Chisq[2], 2 * diff(table$logLik))
  # Against a glm, given after the fit: one evaluation each as well.
  glm_made <- 0L
  glm_counting <- function() {
    glm_made <<- glm_made + 1L
    glm(cbind(y, n - y) ~ x, data = d, family = binomial)
  }
  fits_made <- 0L
  expect_s3_class(stats::anova(fit_counting(), glm_counting()), "anova")
  expect_identical(c(fits_made, glm_made), c(1L, 1L))
})

test_that("anova(fit, glm) tests SD = 0 with the boundary-corrected p-value", {
  d <- simulate_visits(nclust = 30, seed = 8)
  # 20 points, so that the fit's log-likelihood matches the integral to 1e-8.
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, model = "conditional", nquad = 20)
  no_re <- glm(cbind(y, n - y) ~ x, data = d, family = binomial)
  # By hand: glm's binomial log-likelihood and quibra's by integration, both
  # with the binomial coefficients.
  glm_ll <- sum(dbinom(d$y, d$n, fitted(no_re), log = TRUE))
  quibra_ll <- integrated_loglik(fit$coefficients, fit$sd_coefficients, quibra:::fit_design(fit, "mean"), quibra:::fit_design(fit, "sd"),
                                 d$y, d$n, d$id, "conditional")
  statistic <- 2 * (quibra_ll - glm_ll)
  table <- anova(fit, no_re)
  expect_identical(rownames(table), c("no_re", "fit"))
  expect_equal(table$logLik, c(glm_ll, quibra_ll), tolerance = 1e-8)
  expect_equal(table$Chisq[2], statistic, tolerance = 1e-6)
  expect_equal(table$`Pr(>Chisq)`[2], 0.5 * pchisq(statistic, 1, lower.tail = FALSE),
               tolerance = 1e-6)
  expect_gt(statistic, 3)  # the SDs of the simulation are 0.8 and 1.6
  expect_equal(table$npar, c(2, 3))
  heading <- paste(attr(table, "heading"), collapse = "")
  expect_match(heading, "50:50 mixture")
  expect_match(heading, "fit: cbind(y, n - y) ~ x, sd_formula ~1", fixed = TRUE)
  # A glm written inline is labelled by its formula.
  inline <- anova(fit, glm(cbind(y, n - y) ~ x, data = d, family = binomial))
  expect_identical(rownames(inline), c("x | no random intercept", "fit"))
  expect_error(anova(update(fit, sd_formula = ~ group), no_re),
               "one random-intercept SD")
})

test_that("a larger fit that ends below a smaller one it contains is an error", {
  d <- simulate_visits(nclust = 40, seed = 8)
  small <- quibra(cbind(y, n - y) ~ x, data = d, id = id)
  # One Newton step from a poor start, declared converged by a loose
  # tolerance: a fit short of its maximum.
  short <- suppressWarnings(update(small, sd_formula = ~ group, maxiter = 1, tol = 10,
                                   start = c(0, 0, 2, 0)))
  expect_true(short$converged)
  expect_lt(c(logLik(short)), c(logLik(small)))
  expect_error(anova(small, short),
               "'short' \\(4 parameters\\) has a smaller log-likelihood .* than 'small'.*did not reach its maximum")
  # Once refitted to its maximum the statistic is a test again.
  refit <- update(short, maxiter = 200, tol = 1e-6)
  expect_gte(anova(small, refit)$Chisq[2], 0)
})

test_that("library(quibra) masks no function of stats, nlme or lme4", {
  skip_if_not_installed("lme4")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressPackageStartupMessages({library(stats); library(nlme); library(lme4)})",
    "msg <- character()",
    "withCallingHandlers(library(quibra), message = function(m) {",
    "  msg <<- c(msg, conditionMessage(m)); invokeRestart('muffleMessage') })",
    "mine <- conflicts(detail = TRUE)[['package:quibra']]",
    "other <- setdiff(search(), 'package:quibra')",
    "differs <- vapply(mine, function(name) {",
    "  where <- Filter(function(p) exists(name, where = p, inherits = FALSE), other)",
    "  !all(vapply(where, function(p) identical(get(name, pos = p), get(name, 'package:quibra')), TRUE))",
    "}, TRUE)",
    "cat(sprintf('messages:%d\\n', length(msg)))",
    "cat('masks:', mine[differs], '\\n')",
    "cat('anova:', environmentName(environment(anova)), '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_match(out, "^messages:0$", all = FALSE)
  expect_match(out, "^masks: *$", all = FALSE)
  expect_match(out, "^anova: stats $", all = FALSE)
  expect_false(exists("anova", envir = asNamespace("quibra"), inherits = FALSE))
})

test_that("lmtest::lrtest labels the fits with both formulas", {
  skip_if_not_installed("lmtest")
  d <- simulate_visits(nclust = 30, seed = 8)
  small <- quibra(cbind(y, n - y) ~ x, data = d, id = id)
  by_group <- update(small, sd_formula = ~ group)
  table <- lmtest::lrtest(small, by_group)
  expect_match(attr(table, "heading"), "Model 1: cbind(y, n - y) ~ x, sd_formula ~1",
               fixed = TRUE, all = FALSE)
  expect_match(attr(table, "heading"), "Model 2: cbind(y, n - y) ~ x, sd_formula ~group",
               fixed = TRUE, all = FALSE)
  expect_equal(table$Chisq[2], anova(small, by_group)$Chisq[2])
  # A model given as a formula is fitted by update(), which finds the data
  # of a fit made inside a function.
  without_x <- lmtest::lrtest(small, . ~ . - x)
  expect_match(attr(without_x, "heading"), "Model 2: cbind(y, n - y) ~ 1, sd_formula ~1",
               fixed = TRUE, all = FALSE)
  expect_equal(without_x$LogLik[2], c(logLik(update(small, . ~ . - x))))
})

test_that("extractAIC gives the number of parameters and the AIC", {
  d <- simulate_visits(nclust = 30, seed = 8)
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group)
  expect_equal(extractAIC(fit), c(4, AIC(fit)))
  expect_equal(extractAIC(fit, k = log(nobs(fit))), c(4, BIC(fit)))
})

test_that("drop1 refits without each term and tests it by likelihood ratio", {
  d <- simulate_visits(nclust = 50, seed = 9)
  d$dose <- factor(sample(c("low", "mid", "high"), nrow(d), replace = TRUE))
  fit <- quibra(cbind(y, n - y) ~ x + dose, data = d, id = id, sd_formula = ~ group)
  without_x <- quibra(cbind(y, n - y) ~ dose, data = d, id = id, sd_formula = ~ group)
  without_dose <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group)
  table <- drop1(fit)
  expect_s3_class(table, "anova")
  expect_identical(rownames(table), c("<none>", "x", "dose"))
  expect_identical(table$Df, c(NA, 1L, 2L))
  expect_equal(table$Deviance, -2 * c(c(logLik(fit)), c(logLik(without_x)),
                                       c(logLik(without_dose))))
  expect_equal(table$AIC, c(AIC(fit), AIC(without_x), AIC(without_dose)))
  lrt <- 2 * (c(logLik(fit)) - c(logLik(without_dose)))
  expect_equal(table$LRT[3], lrt)
  expect_equal(table$`Pr(>Chi)`[3], pchisq(lrt, 2, lower.tail = FALSE))
  expect_lt(table$`Pr(>Chi)`[2], 1e-4)
  expect_identical(rownames(drop1(fit, ~ dose)), c("<none>", "dose"))
  expect_identical(names(drop1(fit, test = "none")), c("Df", "Deviance", "AIC"))
  expect_error(drop1(fit, "site"), "does not have: 'site'")
  # Terms within an interaction stay.
  both <- quibra(cbind(y, n - y) ~ x * group, data = d, id = id)
  expect_identical(rownames(drop1(both)), c("<none>", "x:group"))
  # Missing values in a dropped variable would change the rows.
  gappy <- d
  gappy$x[3] <- NA
  partial <- quibra(cbind(y, n - y) ~ x + dose, data = gappy, id = id)
  expect_error(drop1(partial, "x"), "other rows")
})

test_that("drop1 finds the data of a fit made inside a function", {
  fit_locally <- function() {
    local_data <- simulate_visits(nclust = 30, seed = 10)
    quibra(cbind(y, n - y) ~ x, data = local_data, id = id)
  }
  fit <- fit_locally()
  expect_identical(rownames(drop1(fit)), c("<none>", "x"))
})
