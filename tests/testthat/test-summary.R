# summary(): the random-intercept SD on its own scale, the cluster variable,
# and the log-likelihood's binomial constants.

d <- simulate_visits(nclust = 40, seed = 21)

test_that("one SD is shown with exp of its log-scale Wald interval, and no test", {
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id)
  for (robust in c(FALSE, TRUE)) {
    s <- summary(fit, robust = robust, level = 0.9)
    alpha <- fit$sd_coefficients[[1]]
    se <- sqrt(vcov(fit, type = if (robust) "robust" else "model")["sd:(Intercept)",
                                                                    "sd:(Intercept)"])
    expect_equal(unname(s$sd_scale[1, ]), exp(alpha + c(0, -1, 1) * qnorm(0.95) * se),
                 info = paste("robust", robust))
    expect_identical(colnames(s$sd_scale), c("SD", "5 %", "95 %"))
  }
  out <- capture.output(print(summary(fit)))
  sd_part <- out[grep("^Random-intercept SD", out):length(out)]
  expect_false(any(grepl("z value|Pr\\(>", sd_part)))
  expect_match(out, "Random-intercept SD of id, 95% Wald interval from the log scale",
               fixed = TRUE, all = FALSE)
  expect_match(out, "anova(fit, glm_fit)", fixed = TRUE, all = FALSE)
  expect_match(out, "40 observations|observations in 40 clusters of id", all = FALSE)
})

test_that("an SD model with groups tests the contrasts and shows each group's SD", {
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group,
                model = "conditional")
  s <- summary(fit)
  V <- vcov(fit)[c("sd:(Intercept)", "sd:groupb"), c("sd:(Intercept)", "sd:groupb")]
  alpha <- fit$sd_coefficients
  rows <- rbind(a = c(1, 0), b = c(1, 1))
  centre <- drop(rows %*% alpha)
  half <- qnorm(0.975) * sqrt(diag(rows %*% V %*% t(rows)))
  expect_identical(rownames(s$sd_scale), c("group = a", "group = b"))
  expect_equal(unname(s$sd_scale), unname(exp(cbind(centre, centre - half, centre + half))))
  expect_false(is.na(s$sd_coefficients["groupb", "Pr(>|z|)"]))
  expect_true(is.na(s$sd_coefficients["(Intercept)", "Pr(>|z|)"]))
  # A continuous SD covariate has too many distinct rows: the range.
  many <- summary(update(fit, sd_formula = ~ x))
  expect_null(many$sd_scale)
  expect_output(print(many), "Random-intercept SDs range from")
})

test_that("the cluster variable is named, however it was given", {
  d$clinic <- d$id
  by_name <- quibra(cbind(y, n - y) ~ x, data = d, id = "clinic")
  by_call <- quibra(cbind(y, n - y) ~ x, data = d, id = factor(clinic))
  expect_identical(by_name$id_name, "clinic")
  expect_identical(by_call$id_name, "factor(clinic)")
  expect_output(print(summary(by_name)), "observations in 40 clusters of clinic")
  expect_output(print(by_call), "observations in 40 clusters of factor\\(clinic\\)")
})

test_that("logLik(constants = FALSE) leaves out the binomial coefficients", {
  # 20 points, so that the fit's log-likelihood matches the integral to 1e-8.
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, model = "conditional", nquad = 20)
  kernel <- c(logLik(fit, constants = FALSE))
  integrated <- integrated_loglik(fit$coefficients, fit$sd_coefficients, quibra:::fit_design(fit, "mean"), quibra:::fit_design(fit, "sd"),
                                  d$y, d$n, d$id, "conditional")
  expect_equal(c(logLik(fit)), integrated, tolerance = 1e-8)
  expect_equal(kernel, integrated - sum(lchoose(d$n, d$y)), tolerance = 1e-8)
  expect_gt(sum(lchoose(d$n, d$y)), 1)
  expect_identical(attr(logLik(fit, constants = FALSE), "df"), 3L)
  expect_error(logLik(fit, constants = NA), "'constants' must be TRUE or FALSE")
  out <- capture.output(print(summary(fit)))
  expect_match(out, sprintf("logLik(fit, constants = FALSE) = %s",
                            format(kernel, digits = 6)), fixed = TRUE, all = FALSE)
  # For 0/1 responses there are no constants, and no line about them.
  binary <- quibra(y > 0 ~ x, data = d, id = id)
  expect_identical(c(logLik(binary, constants = FALSE)), c(logLik(binary)))
  expect_false(any(grepl("binomial coefficients", capture.output(print(summary(binary))))))
})

test_that("glmer's log-likelihood of counts: with, then relative to the saturated model", {
  skip_if_not_installed("lme4")
  saturated <- sum(dbinom(d$y, d$n, d$y / d$n, log = TRUE))
  for (points in c(1, 20)) {
    fit_at <- function() quibra(cbind(y, n - y) ~ x, data = d, id = id,
                                model = "conditional", nquad = points)
    if (points == 1) expect_warning(fit <- fit_at(), "rule of 1 point is not accurate enough")
    else fit <- fit_at()
    peer <- suppressMessages(lme4::glmer(cbind(y, n - y) ~ x + (1 | id), data = d,
                                         family = binomial, nAGQ = points))
    # The Laplace fit reports the binomial coefficients, the adaptive one
    # the log-likelihood relative to the saturated model.
    expected <- if (points == 1) c(logLik(fit)) else c(logLik(fit)) - saturated
    expect_equal(c(logLik(peer)), expected, tolerance = 1e-6, info = paste(points, "points"))
  }
})

test_that("the distinct rows of an SD design are those of duplicated()", {
  set.seed(3)
  g <- factor(sample(c("a", "b", "c"), 200, TRUE)); h <- factor(sample(1:2, 200, TRUE))
  designs <- list(interaction = model.matrix(~ g * h), additive = model.matrix(~ g + h),
                  one_column = model.matrix(~ 1, data.frame(g)),
                  continuous = model.matrix(~ rnorm(200)))
  for (name in names(designs)) {
    M <- designs[[name]]
    expected <- as.vector(!duplicated(M))
    found <- quibra:::distinct_rows(M, 10L)
    if (sum(expected) > 10L) expect_null(found, info = name)
    else expect_identical(found, expected, info = name)
  }
})
