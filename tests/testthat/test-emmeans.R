# emmeans on quibra fits: marginal means are the fit's predictions at the
# grid, contrasts and trends are linear functions of the estimates.

skip_if_not_installed("emmeans")

emm_data <- simulate_visits(nclust = 50, seed = 81)
emm_data$arm <- factor(c("control", "treated")[1 + (emm_data$id %% 3 == 0)])

emm_fit <- function(model, sd_formula = ~ 1)
  quibra(cbind(y, n - y) ~ x * arm, data = emm_data, id = id, sd_formula = sd_formula,
         model = model)

# The grid as a data frame, with the SD model's variable.
grid_frame <- function(e, group = "a") {
  g <- as.data.frame(e)[c("x", "arm")]
  g$group <- group
  g
}

test_that("marginal means are the predictions at the grid, on both scales", {
  # The marginalized model: the marginal logit; the conditional model: a
  # typical cluster's (b = 0), or with population = TRUE the population average.
  cases <- list(list(model = "marginal", population = NULL, conditional = FALSE),
                list(model = "conditional", population = NULL, conditional = TRUE),
                list(model = "conditional", population = TRUE, conditional = FALSE))
  for (case in cases) {
    fit <- emm_fit(case$model, ~ group)
    args <- list(fit, ~ arm | x, at = list(x = c(-1, 0.5)))
    if (!is.null(case$population)) args$population <- case$population
    e <- do.call(emmeans::emmeans, args)
    # With population = TRUE the SD model's factor is in the grid: one level.
    if (isTRUE(case$population)) {
      args$at$group <- "b"
      e <- do.call(emmeans::emmeans, args)
    }
    info <- paste(case$model, format(case$population))
    s <- summary(e)
    expected <- predict(fit, grid_frame(e, "b"), conditional = case$conditional, se.fit = TRUE)
    expect_equal(s$emmean, unname(expected$fit), tolerance = 1e-10, info = info)
    expect_equal(s$SE, unname(expected$se.fit), tolerance = 1e-8, info = info)
    r <- summary(e, type = "response")
    expect_equal(r$prob, unname(predict(fit, grid_frame(e, "b"), type = "response",
                                        conditional = case$conditional)),
                 tolerance = 1e-10, info = info)
  }
})

test_that("a typical cluster's and the population's means differ in the conditional model", {
  fit <- emm_fit("conditional")
  typical <- summary(emmeans::emmeans(fit, ~ arm, at = list(x = 1)), type = "response")$prob
  population <- summary(emmeans::emmeans(fit, ~ arm, at = list(x = 1), population = TRUE),
                        type = "response")$prob
  # Averaging over the random intercept pulls the probabilities towards 1/2.
  expect_true(all(abs(population - 0.5) < abs(typical - 0.5)))
  expect_error(emmeans::emmeans(emm_fit("marginal"), ~ arm, population = FALSE),
               "coefficients of a marginalized fit describe the population-averaged")
})

test_that("contrasts and trends are the hand computations from coef and vcov", {
  for (model in c("marginal", "conditional")) {
    fit <- emm_fit(model)
    beta <- fit$coefficients
    V <- vcov(fit)[names(beta), names(beta)]
    # treated - control at x = 0.5: the arm effect plus half the interaction.
    L <- c(0, 0, 1, 0.5)
    contrast <- summary(emmeans::contrast(emmeans::emmeans(fit, ~ arm, at = list(x = 0.5)),
                                          list(treated_minus_control = c(-1, 1))))
    expect_equal(contrast$estimate, sum(L * beta), tolerance = 1e-10, info = model)
    expect_equal(contrast$SE, sqrt(drop(L %*% V %*% L)), tolerance = 1e-8, info = model)
    # The slope of x in each arm, on the link scale.
    trend <- summary(emmeans::emtrends(fit, ~ arm, var = "x"))
    expect_equal(trend$x.trend, unname(c(beta["x"], beta["x"] + beta["x:armtreated"])),
                 tolerance = 1e-6, info = model)
    L2 <- rbind(c(0, 1, 0, 0), c(0, 1, 0, 1))
    expect_equal(trend$SE, sqrt(diag(L2 %*% V %*% t(L2))), tolerance = 1e-5, info = model)
  }
})

test_that("population-averaged contrasts and trends follow the population predictions", {
  fit <- emm_fit("conditional", ~ group)
  at <- list(x = 0.3, group = "a")
  e <- emmeans::emmeans(fit, ~ arm, at = at, population = TRUE, regrid = "response")
  difference <- summary(emmeans::contrast(e, list(d = c(-1, 1))))$estimate
  p <- predict(fit, data.frame(x = 0.3, arm = c("control", "treated"), group = "a"),
               type = "response")
  expect_equal(difference, unname(p[2] - p[1]), tolerance = 1e-10)
  # The slope of the population-averaged logit in x, by a central difference.
  trend <- summary(emmeans::emtrends(fit, ~ arm, var = "x", at = at, population = TRUE))
  h <- 1e-4
  logit_at <- function(x) predict(fit, data.frame(x = x, arm = c("control", "treated"),
                                                  group = "a"))
  expect_equal(trend$x.trend, unname((logit_at(0.3 + h) - logit_at(0.3 - h)) / (2 * h)),
               tolerance = 1e-4)
  # Smaller than the slope of a typical cluster: attenuation.
  expect_true(all(abs(trend$x.trend) <
                  abs(summary(emmeans::emtrends(fit, ~ arm, var = "x"))$x.trend)))
})
