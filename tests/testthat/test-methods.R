# The accessors of a fit and its predictions.

d <- simulate_visits(nclust = 60, seed = 4)

test_that("coef, vcov and confint name the mean and the SD parameters", {
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group)
  expected <- c("(Intercept)", "x", "sd:(Intercept)", "sd:groupb")
  expect_identical(names(coef(fit)), expected)
  expect_identical(dimnames(vcov(fit)), list(expected, expected))
  expect_true(isSymmetric(vcov(fit)))
  expect_true(all(eigen(vcov(fit))$values > 0))
  ci <- confint(fit, level = 0.9)
  expect_identical(dimnames(ci), list(expected, c("5 %", "95 %")))
  expect_equal(ci[, 2] - coef(fit), qnorm(0.95) * sqrt(diag(vcov(fit))))
  expect_identical(confint(fit, "sd:groupb"), confint(fit)["sd:groupb", , drop = FALSE])
  expect_identical(confint(fit, 2), confint(fit)["x", , drop = FALSE])
  expect_error(confint(fit, "dose"), "'parm' names no parameter")
})

test_that("summary tables hold estimate, SE, z and p for both models", {
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group,
                model = "conditional")
  s <- summary(fit)
  se <- sqrt(diag(vcov(fit)))
  expect_equal(s$coefficients[, "Std. Error"], se[1:2])
  # The contrast of the SD model is tested; log SD = 0 (SD = 1) is not.
  expect_equal(unname(s$sd_coefficients[, "Std. Error"]), unname(se[3:4]))
  expect_equal(s$sd_coefficients["groupb", "z value"], unname(fit$sd_coefficients[2] / se[4]))
  expect_equal(s$sd_coefficients["groupb", "Pr(>|z|)"],
               2 * pnorm(-abs(s$sd_coefficients["groupb", "z value"])))
  expect_true(all(is.na(s$sd_coefficients["(Intercept)", c("z value", "Pr(>|z|)")])))
  expect_identical(rownames(s$sd_coefficients), c("(Intercept)", "groupb"))
  out <- capture.output(print(s))
  expect_match(out, "Conditional random-intercept", all = FALSE)
  expect_match(out, "SD model \\(log SD", all = FALSE)
  expect_match(out, sprintf("Converged in %d iterations", fit$iterations), all = FALSE)
  expect_output(print(fit), "60 clusters")
})

test_that("marginal predictions of the marginalized model are plogis(X beta)", {
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group)
  new <- data.frame(x = c(-1, 0, 2), group = factor(c("a", "b", "b")))
  link <- coef(fit)[1] + coef(fit)[2] * new$x
  expect_equal(unname(predict(fit, new)), unname(link))
  expect_equal(unname(predict(fit, new, type = "response")), unname(plogis(link)))
  expect_equal(unname(predict(fit, type = "response")), unname(fitted(fit)))
  # The conditional intercept is the one whose average over the random
  # intercept gives back the marginal probability.
  eta <- predict(fit, new, conditional = TRUE)
  sigma <- sd_intercept(fit, new)
  for (i in seq_along(eta))
    expect_equal(integrated_mean(eta[[i]], sigma[[i]]), plogis(link[i]), tolerance = 1e-7)
  alpha <- unname(fit$sd_coefficients)
  expect_equal(unname(sigma), exp(c(alpha[1], sum(alpha), sum(alpha))))
  # On the data of the fit: the library's conditional intercepts.
  expect_equal(predict(fit, d, conditional = TRUE), predict(fit, conditional = TRUE),
               tolerance = 1e-6)
})

test_that("marginal predictions of the conditional model average over the random intercept", {
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group,
                model = "conditional")
  new <- data.frame(x = c(-1, 0, 2), group = factor(c("a", "b", "a")))
  xb <- coef(fit)[1] + coef(fit)[2] * new$x
  sigma <- sd_intercept(fit, new)
  averaged <- mapply(integrated_mean, xb, sigma)
  # The 20-point rule against adaptive integration.
  expect_equal(unname(predict(fit, new, type = "response")), averaged, tolerance = 1e-6)
  expect_equal(unname(predict(fit, new, conditional = TRUE)), unname(xb))
  # The fitted values come from the library's own average.
  expect_equal(predict(fit, d, type = "response"), fitted(fit), tolerance = 1e-6)
  expect_false(isTRUE(all.equal(unname(fitted(fit)), plogis(unname(predict(fit, conditional = TRUE))))))
})

# On the published path a fit stopped after k iterations holds the
# parameters at which the library evaluated the returned intercepts and
# logits of the fit stopped after k + 1: predictions at the first must give
# back those of the second.  (The default path evaluates them at its own
# estimates; its test is with the adaptive rule's.)
fits_k_and_next <- function(model, k = 5) {
  fit <- function(maxiter)
    suppressWarnings(quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group,
                            model = model, maxiter = maxiter, quadrature = "fixed",
                            steps = "half"))
  list(k = fit(k), next_one = fit(k + 1))
}

test_that("predictions on the data of the fit give back the library's own numbers", {
  conditional <- fits_k_and_next("conditional")
  expect_equal(unname(predict(conditional$k, d)),
               conditional$next_one$linear.predictors, tolerance = 1e-12)
  expect_equal(predict(conditional$k, d, type = "response"),
               fitted(conditional$next_one), tolerance = 1e-12)

  marginal <- fits_k_and_next("marginal")
  at <- marginal$k
  mu <- plogis(drop(quibra:::fit_design(at, "mean") %*% at$coefficients))
  sigma <- exp(drop(quibra:::fit_design(at, "sd") %*% at$sd_coefficients))
  # Started where the fit started that iteration's deconvolutions.
  eta <- quibra:::conditional_intercept(mu, sigma, quibra:::hermite_rule(at$nquad),
                                        start = quibra:::conditional_predictors(at))
  expect_equal(eta, quibra:::conditional_predictors(marginal$next_one), tolerance = 1e-12)
  # Started at the marginal logits instead, it stops within the step
  # tolerance of the same root.
  expect_equal(unname(predict(at, d, conditional = TRUE)),
               quibra:::conditional_predictors(marginal$next_one), tolerance = 1e-9)
})

test_that("the rules of the predictions are the library's stored ones", {
  rule <- quibra:::hermite_rule(5)
  expect_identical(rule$nodes, -rev(rule$nodes))
  expect_identical(rule$nodes[3], 0)
  # The stored 3- to 20-point weights sum to 0.99999999261, not 1.
  expect_equal(sum(rule$weights), 0.99999999261, tolerance = 1e-11)
  expect_identical(lengths(lapply(c(3, 5, 10, 20, 50), quibra:::hermite_rule)),
                   rep(2L, 5))
  expect_identical(length(quibra:::hermite_rule(50)$nodes), 50L)
  expect_error(quibra:::hermite_rule(7), "3, 5, 10, 20 and 50 points, not 7")
  expect_error(.Call(quibra:::C_gh_rule, 5L, 2L), "'kind' must be 0 .* or 1")
  # The computed rules of the modern path: any size from 1 to 100, weights
  # summing to 1, and the stored nodes to 13 digits.
  computed <- quibra:::hermite_rule(20, kind = 1L)
  expect_equal(sum(computed$weights), 1, tolerance = 1e-14)
  expect_equal(computed$nodes, quibra:::hermite_rule(20)$nodes, tolerance = 1e-13)
  expect_identical(quibra:::hermite_rule(1, kind = 1L), list(nodes = 0, weights = 1))
  expect_error(quibra:::hermite_rule(101, kind = 1L), "1 to 100 points, not 101")
})

test_that("conditional intercepts of the extreme, the missing and the unreachable", {
  rule <- quibra:::hermite_rule(5)
  eta <- quibra:::conditional_intercept(c(0, 1, NA, 0.3, 0.3), c(1, 1, 1, NA, 0.8), rule)
  expect_identical(eta[1:4], c(-Inf, Inf, NA, NA))
  expect_equal(quibra:::average_probability(eta[5], 0.8, rule), 0.3, tolerance = 1e-10)
  expect_identical(quibra:::conditional_intercept(numeric(), 1, rule), numeric())
  # Started far from the root, the plain Newton iteration runs away.
  expect_warning(far <- quibra:::conditional_intercept(0.3, 0.8, rule, start = 5),
                 "could not be found")
  expect_identical(far, NA_real_)
  expect_error(.Call(quibra:::C_gh_deconvolve, 0.3, c(0.8, 1), 0, rule$nodes, rule$weights),
               "same length")
})

test_that("the rule average and its slopes are the library's, in both node forms", {
  published <- quibra:::hermite_rule(20)
  modern <- quibra:::hermite_rule(20, kind = 1L)
  modern$modern <- TRUE
  integral <- function(f) integrate(function(b) f(b) * dnorm(b), -Inf, Inf,
                                    rel.tol = 1e-12)$value
  cases <- data.frame(eta = c(-1.2, 0.4, 2.5), sigma = c(0.3, 1.1, 0.7))
  for (rule in list(published, modern)) {
    sums <- quibra:::rule_average(cases$eta, cases$sigma, rule)
    for (i in seq_len(nrow(cases))) {
      e <- cases$eta[i]; s <- cases$sigma[i]
      expect_equal(sums$A[i], integral(function(b) plogis(e + s * b)), tolerance = 1e-7)
      expect_equal(sums$M[i], integral(function(b) dlogis(e + s * b)), tolerance = 1e-7)
      expect_lt(abs(sums$S[i] - integral(function(b) b * dlogis(e + s * b))), 1e-7)
    }
    expect_equal(sums$A + sums$B, rep(sum(rule$weights), 3), tolerance = 1e-15)
  }
  # Far in the upper tail 1 - p is lost to rounding in the published form
  # and kept to full relative accuracy in the modern one: for large eta the
  # average of 1/(1 + e^(eta + sigma b)) is exp(-eta + sigma^2 / 2).
  far_modern <- quibra:::rule_average(60, 0.5, modern)
  expect_equal(far_modern$B, exp(-60 + 0.125), tolerance = 1e-10)
  expect_identical(quibra:::rule_average(60, 0.5, published)$B, 0)
  expect_identical(quibra:::average_probability(800, 0.5, published), sum(published$weights))
  # The modern average is normalised, as the fits' marginal means are.
  expect_identical(quibra:::average_probability(0.4, 1.1, modern),
                   with(quibra:::rule_average(0.4, 1.1, modern), A / (A + B)))
  expect_identical(quibra:::average_probability(c(NA, 0), c(1, NA), modern), c(NA_real_, NA_real_))
  expect_error(.Call(quibra:::C_gh_average, c(0, 1), 1, modern$nodes, modern$weights, TRUE),
               "same length")
  expect_error(.Call(quibra:::C_gh_average, 0, 1, modern$nodes, modern$weights, NA),
               "TRUE or FALSE")
})

test_that("the status codes, the deconvolution rule and the published entry are the library's", {
  expect_identical(quibra:::status_code,
                   .Call(quibra:::C_qb_r_status_codes))
  expect_identical(unname(quibra:::status_code), 0:9)
  expect_identical(names(quibra:::status_code)[c(1, 2, 8, 10)],
                   c("converged", "limit", "boundary", "interrupted"))
  expect_identical(c(quibra:::library_deconvolution_points("fixed", 5L),
                     quibra:::library_deconvolution_points("adaptive", 10L),
                     quibra:::library_deconvolution_points("adaptive", 43L)), c(5L, 20L, 43L))
  expect_true(quibra:::serves_published("fixed", "half"))
  expect_false(quibra:::serves_published("fixed", "half", offset = rep(0, 3)))
  expect_false(quibra:::serves_published("fixed", "newton"))
  expect_false(quibra:::serves_published("adaptive", "half"))
  # A fit reports its status by the library's name, and its rule's size.
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, nquad = 10)
  expect_identical(fit$status, "converged")
  expect_identical(fit$deconvolution_points, 20L)
})

test_that("predictions on new data take the factor levels of the fit", {
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group)
  only_b <- data.frame(x = 1, group = "b")
  expect_equal(unname(sd_intercept(fit, only_b)), exp(sum(fit$sd_coefficients)))
  expect_error(predict(fit, data.frame(x = 1, group = "c")), "new level")
  with_na <- data.frame(x = c(1, NA), group = "a")
  expect_true(is.na(predict(fit, with_na)[2]))
  expect_length(predict(fit, with_na, na.action = na.omit), 1)
})

test_that("the trace of the fit is kept on request, and no file is left behind", {
  for (published in c(TRUE, FALSE)) {
    quadrature <- if (published) "fixed" else "adaptive"
    steps <- if (published) "half" else "newton"
    left <- files_left_by({
      plain <- quibra(cbind(y, n - y) ~ x, data = d, id = id, quadrature = quadrature,
                      steps = steps)
      traced <- quibra(cbind(y, n - y) ~ x, data = d, id = id, quadrature = quadrature,
                       steps = steps, trace = TRUE)
    })
    expect_identical(left, character())
    expect_null(plain$trace)
    expect_identical(coef(traced), coef(plain))
    if (published) {
      expect_identical(traced$trace[2], sprintf(" p = 2, q = 1, nobs = %d, nclust = 60", nrow(d)))
      expect_identical(sum(traced$trace == " start "), traced$iterations)
      expect_identical(tail(traced$trace, 1), "[1]")
    } else {
      expect_match(traced$trace[1], sprintf("p = 2, q = 1, nobs = %d, nclust = 60", nrow(d)))
      # One record per iteration and one for the point it ends at.
      expect_identical(sum(grepl("^iteration ", traced$trace)), traced$iterations + 1L)
      expect_match(tail(traced$trace, 1), sprintf("^end: converged after %d iterations",
                                                  traced$iterations))
    }
  }
  expect_output(print(traced),
                sprintf("Trace of the iterations: traced\\$trace \\(%d lines\\)",
                        length(traced$trace)))
  expect_false(any(grepl("Trace", capture.output(print(plain)))))
})

test_that("print, summary and nobs count the rows with trials, and say so", {
  padded <- rbind(d, transform(d[1:3, ], y = 0, n = 0))
  fit <- quibra(cbind(y, n - y) ~ x, data = padded, id = id)
  expect_identical(nobs(fit), nrow(d))
  line <- sprintf(paste("%d observations in 60 clusters of id \\(not counted: 3 rows",
                        "with no trials, which carry no information\\)"), nrow(d))
  expect_output(print(fit), line)
  expect_output(print(summary(fit)), line)
  expect_identical(summary(fit)$nobs, nobs(fit))
  expect_identical(attr(logLik(fit), "nobs"), nobs(fit))
  sizes <- range(table(d$id))
  expect_output(print(summary(fit)), sprintf("Clusters of %d to %d observations", sizes[1], sizes[2]))
  plain <- quibra(cbind(y, n - y) ~ x, data = d, id = id)
  expect_false(any(grepl("not counted", capture.output(print(plain), print(summary(plain))))))
})

test_that("start values are taken as given", {
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, model = "conditional")
  from_list <- quibra(cbind(y, n - y) ~ x, data = d, id = id, model = "conditional",
                      start = list(beta = coef(fit)[1:2], alpha = coef(fit)[3]))
  from_vector <- quibra(cbind(y, n - y) ~ x, data = d, id = id, model = "conditional",
                        start = coef(fit))
  expect_identical(coef(from_list), coef(from_vector))
  expect_lt(from_list$iterations, fit$iterations)
  expect_equal(coef(from_list), coef(fit), tolerance = 1e-6)
})

test_that("a ridge pulls the estimates toward zero", {
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id)
  ridged <- quibra(cbind(y, n - y) ~ x, data = d, id = id, lambda = 50)
  expect_lt(sum(coef(ridged)^2), sum(coef(fit)^2))
  expect_match(capture.output(print(summary(ridged))), "ridge lambda = 50", all = FALSE)
})
