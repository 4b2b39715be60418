# insight and performance see a binomial model with a random intercept per
# cluster: its grouping variable, its variance components on the latent
# scale, Nakagawa's R^2 and the ICC; Tjur's R^2 for the marginalized model.

skip_if_not_installed("insight")

perf_data <- simulate_visits(nclust = 80, seed = 101, sd = c(1.1, 1.1), trials = 1,
                             sizes = 4:8)

test_that("insight finds the cluster variable and the binomial family", {
  fit <- quibra(y ~ x, data = perf_data, id = id, model = "conditional")
  info <- insight::model_info(fit)
  expect_true(info$is_mixed)
  expect_true(info$is_binomial)
  expect_true(info$is_logit)
  expect_identical(insight::find_random(fit), list(random = "id"))
  expect_identical(insight::n_grouplevels(fit)$N_levels, 80L)
  v <- insight::get_variance(fit)
  expect_equal(v$var.fixed, var(drop(quibra:::fit_design(fit, "mean") %*% fit$coefficients)))
  expect_equal(v$var.random, exp(2 * fit$sd_coefficients[[1]]))
  expect_equal(v$var.distribution, pi^2 / 3)
  expect_equal(insight::get_variance(fit, "random"), v$var.random)
})

test_that("r2 and icc of the conditional model are Nakagawa's, computed independently", {
  skip_if_not_installed("performance")
  fit <- quibra(cbind(y, n - y) ~ x, data = simulate_visits(nclust = 60, seed = 102),
                id = id, sd_formula = ~ group, model = "conditional")
  fixed <- var(drop(quibra:::fit_design(fit, "mean") %*% fit$coefficients))
  # The random-intercept variance averaged over the rows.
  sigma2 <- exp(2 * drop(quibra:::fit_design(fit, "sd") %*% fit$sd_coefficients))
  random <- mean(sigma2)
  total <- fixed + random + pi^2 / 3
  r2 <- performance::r2(fit)
  expect_equal(unname(r2$R2_marginal), fixed / total)
  expect_equal(unname(r2$R2_conditional), (fixed + random) / total)
  expect_lt(unname(r2$R2_conditional), 0.99)
  icc <- performance::icc(fit)
  expect_equal(icc$ICC_adjusted, random / (random + pi^2 / 3))
  expect_equal(icc$ICC_unadjusted, random / total)
})

test_that("the conditional model's r2 agrees with glmer's", {
  skip_if_not_installed("performance")
  skip_if_not_installed("lme4")
  fit <- quibra(y ~ x, data = perf_data, id = id, model = "conditional")
  peer <- lme4::glmer(y ~ x + (1 | id), data = perf_data, family = binomial, nAGQ = 20)
  mine <- performance::r2(fit)
  theirs <- performance::r2(peer)
  expect_equal(unname(mine$R2_conditional), unname(theirs$R2_conditional), tolerance = 1e-3)
  expect_equal(unname(mine$R2_marginal), unname(theirs$R2_marginal), tolerance = 1e-3)
})

test_that("the marginalized model's r2 is Tjur's, on the population-averaged probabilities", {
  skip_if_not_installed("performance")
  fit <- quibra(y ~ x, data = perf_data, id = id)
  mu <- fitted(fit)
  tjur <- mean(mu[perf_data$y == 1]) - mean(mu[perf_data$y == 0])
  r2 <- performance::r2(fit)
  expect_equal(unname(r2$R2_Tjur), tjur)
  expect_lt(tjur, 0.5)
  expect_match(paste(capture.output(print(r2)), collapse = "\n"), "Tjur's R2")
  # Counts: each trial counted once.
  counts <- quibra(cbind(y, n - y) ~ x, data = simulate_visits(nclust = 40, seed = 103),
                   id = id)
  mu <- fitted(counts)
  expected <- sum(counts$y * mu) / sum(counts$y) -
              sum((counts$n - counts$y) * mu) / sum(counts$n - counts$y)
  expect_equal(unname(performance::r2(counts)$R2_Tjur), expected)
})

test_that("model_performance gives glmer's indices for the conditional model, Tjur's for the other", {
  skip_if_not_installed("performance")
  skip_if_not_installed("lme4")
  fit <- quibra(y ~ x, data = perf_data, id = id, model = "conditional")
  peer <- lme4::glmer(y ~ x + (1 | id), data = perf_data, family = binomial, nAGQ = 20)
  mine <- performance::model_performance(fit)
  theirs <- performance::model_performance(peer)
  expect_s3_class(mine, "performance_model")
  columns <- c("AIC", "AICc", "BIC", "R2_conditional", "R2_marginal", "ICC", "Sigma")
  expect_identical(names(mine), columns)
  expect_equal(unlist(mine), unlist(theirs[columns]), tolerance = 1e-3)
  k <- 3; n <- nobs(fit)
  expect_equal(mine$AICc, AIC(fit) + 2 * k * (k + 1) / (n - k - 1))
  expect_equal(mine$ICC, performance::icc(fit)$ICC_adjusted)

  marginal <- quibra(y ~ x, data = perf_data, id = id)
  m <- performance::model_performance(marginal, metrics = c("AIC", "R2"))
  expect_identical(names(m), c("AIC", "R2_Tjur"))
  expect_equal(m$R2_Tjur, unname(performance::r2(marginal)$R2_Tjur))
  expect_error(performance::model_performance(fit, metrics = "RMSE"), "not 'RMSE'")
  expect_error(performance::check_model(fit), "plot\\(fit\\) draws the diagnostics")
})
