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
