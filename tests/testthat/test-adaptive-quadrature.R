# The default fit (adaptive quadrature, Newton steps) against an independent
# likelihood on clusters with many observations or many trials, where the
# fixed rule centred at 0 fails, and against glmer where glmer fits the
# same model.

large_cases <- list(
  list(name = "40 clusters of 300 binary observations, SD 1.5",
       data = function() simulate_large(40, 300, sd = c(1.5, 1.5), seed = 11),
       model = "conditional", sd_formula = ~ 1),
  list(name = "60 clusters of 5 observations of 1,000 trials, SD 2",
       data = function() simulate_large(60, 5, trials = 1000, sd = c(2, 2), seed = 12),
       model = "conditional", sd_formula = ~ 1),
  list(name = "clusters of 200 to 5,000 binary observations, SDs 0.3 and 3",
       data = function() simulate_large(12, c(200, 5000, 800, 2000), sd = c(0.3, 3),
                                        seed = 13),
       model = "conditional", sd_formula = ~ group),
  list(name = "marginalized, 24 clusters of 250 binary observations, SDs 0.5 and 2.5",
       data = function() simulate_large(24, 250, sd = c(0.5, 2.5), seed = 14,
                                        marginal = TRUE, binary_x = TRUE),
       model = "marginal", sd_formula = ~ group),
  list(name = "marginalized, 30 clusters of 4 observations of 2,000 trials, SD 1",
       data = function() simulate_large(30, 4, trials = 2000, sd = c(1, 1), seed = 15,
                                        marginal = TRUE, binary_x = TRUE),
       model = "marginal", sd_formula = ~ 1)
)

for (case in large_cases) {
  test_that(paste("the default fit is at the maximum of the likelihood:", case$name), {
    d <- case$data()
    fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = case$sd_formula,
                  model = case$model)
    expect_true(fit$converged)
    expect_identical(fit$status, "converged")
    exact <- robust_loglik(fit$coefficients, fit$sd_coefficients, quibra:::fit_design(fit, "mean"), quibra:::fit_design(fit, "sd"), d$y, d$n,
                           d$id, case$model)
    expect_lt(abs(c(logLik(fit)) - exact), 0.01)
    expect_lt(max(abs(step_in_se(fit, d, case$model))), 0.01)
  })
}

test_that("the fixed rule is far off on large clusters, and says so", {
  d <- simulate_large(60, 5, trials = 1000, sd = c(2, 2), seed = 12)
  caught <- character()
  fixed <- withCallingHandlers(
    quibra(cbind(y, n - y) ~ x, data = d, id = id, model = "conditional",
           quadrature = "fixed", nquad = 20),
    warning = function(w) {
      caught <<- c(caught, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_match(caught, "fixed Gauss-Hermite rule is unreliable for these data", all = FALSE)
  # The warning's two log-likelihoods are on logLik()'s scale: the fixed one
  # is the fit's own, the adaptive one the independent value at the estimates.
  stated <- as.numeric(regmatches(caught[1], gregexpr("-?[0-9]+\\.[0-9]+", caught[1]))[[1]][1:2])
  exact <- robust_loglik(fixed$coefficients, fixed$sd_coefficients, quibra:::fit_design(fixed, "mean"), quibra:::fit_design(fixed, "sd"),
                         d$y, d$n, d$id, "conditional")
  expect_gt(abs(c(logLik(fixed)) - exact), 1)
  expect_lt(max(abs(stated - c(c(logLik(fixed)), exact))), 1e-3)
  adaptive <- quibra(cbind(y, n - y) ~ x, data = d, id = id, model = "conditional")
  expect_gt(c(logLik(adaptive)), c(logLik(fixed)) + 1)
})

test_that("on small clusters the adaptive and the fixed rule agree", {
  d <- simulate_visits(nclust = 80, seed = 21, sd = c(0.4, 0.6))
  for (model in c("conditional", "marginal")) {
    fits <- lapply(c("adaptive", "fixed"), function(rule)
      quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group, model = model,
             quadrature = rule, nquad = 20))
    expect_lt(max(abs(coef(fits[[1]]) - coef(fits[[2]]))), 1e-4)
  }
})

test_that("a large-cluster conditional fit agrees with glmer(nAGQ = 25)", {
  skip_if_not_installed("lme4")
  d <- simulate_large(40, 300, sd = c(1.5, 1.5), seed = 11)
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, model = "conditional")
  peer <- lme4::glmer(cbind(y, n - y) ~ x + (1 | id), data = d, family = binomial,
                      nAGQ = 25,
                      control = lme4::glmerControl(optimizer = "bobyqa",
                                                   optCtrl = list(rhoend = 1e-12)))
  se <- sqrt(diag(vcov(fit)))
  reference <- c(lme4::fixef(peer), log(lme4::getME(peer, "theta")))
  expect_lt(max(abs(coef(fit) - reference) / se), 0.02)
  expect_equal(unname(se[1:2]), unname(sqrt(diag(as.matrix(vcov(peer))))), tolerance = 0.02)
  expect_lt(abs(c(logLik(fit)) - c(logLik(peer))), 1e-3)
})

test_that("nquad = 1 is the Laplace approximation, as glmer's nAGQ = 1", {
  skip_if_not_installed("lme4")
  d <- simulate_visits(nclust = 120, seed = 22, sd = c(1.2, 1.2), trials = 1)
  # One point is what the user asked for; the rule's check says it is coarse.
  expect_warning(fit <- quibra(y ~ x, data = d, id = id, model = "conditional", nquad = 1),
                 "rule of 1 point is not accurate enough")
  peer <- lme4::glmer(y ~ x + (1 | id), data = d, family = binomial, nAGQ = 1,
                      control = lme4::glmerControl(optimizer = "bobyqa",
                                                   optCtrl = list(rhoend = 1e-12)))
  reference <- c(lme4::fixef(peer), log(lme4::getME(peer, "theta")))
  expect_lt(max(abs(coef(fit) - reference) / sqrt(diag(vcov(fit)))), 0.02)
  # The Laplace approximation written out: the log integrand at each
  # cluster's mode, plus log sqrt(2 pi) and minus half the log of minus its
  # curvature there.
  laplace <- function(theta) {
    eta <- theta[1] + theta[2] * d$x
    s <- exp(theta[3])
    sum(vapply(split(seq_len(nrow(d)), d$id), function(r) {
      h <- function(b) sum(dbinom(d$y[r], 1, plogis(eta[r] + s * b), log = TRUE)) +
        dnorm(b, log = TRUE)
      top <- optimize(h, c(-20, 20), maximum = TRUE, tol = 1e-12)
      p <- plogis(eta[r] + s * top$maximum)
      top$objective + 0.5 * log(2 * pi) - 0.5 * log(sum(p * (1 - p)) * s^2 + 1)
    }, 0))
  }
  ours <- c(fit$coefficients, fit$sd_coefficients)
  expect_lt(abs(c(logLik(fit)) - laplace(ours)), 1e-6)
  # At its maximum: glmer's estimates give a lower Laplace value.
  expect_gt(laplace(ours), laplace(reference) - 1e-9)
  # The Laplace value differs from the accurate one on these small clusters.
  accurate <- quibra(y ~ x, data = d, id = id, model = "conditional")
  expect_gt(abs(c(logLik(fit)) - c(logLik(accurate))), 1e-3)
})

test_that("an offset enters the conditional logit as glmer's does", {
  skip_if_not_installed("lme4")
  d <- simulate_visits(nclust = 100, seed = 23, sd = c(1, 1))
  set.seed(4)
  d$exposure <- runif(nrow(d), -1, 1)
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, model = "conditional",
                offset = exposure, nquad = 20)
  peer <- lme4::glmer(cbind(y, n - y) ~ x + (1 | id), data = d, family = binomial,
                      nAGQ = 20, offset = exposure,
                      control = lme4::glmerControl(optimizer = "bobyqa",
                                                   optCtrl = list(rhoend = 1e-12)))
  reference <- c(lme4::fixef(peer), log(lme4::getME(peer, "theta")))
  expect_lt(max(abs(coef(fit) - reference) / sqrt(diag(vcov(fit)))), 0.02)
  in_formula <- quibra(cbind(y, n - y) ~ x + offset(exposure), data = d, id = id,
                       model = "conditional", nquad = 20)
  expect_equal(coef(in_formula), coef(fit), tolerance = 1e-8)
  exact <- robust_loglik(fit$coefficients, fit$sd_coefficients, quibra:::fit_design(fit, "mean"), quibra:::fit_design(fit, "sd"), d$y, d$n,
                         d$id, "conditional", offset = d$exposure)
  expect_lt(abs(c(logLik(fit)) - exact), 1e-4)
  expect_equal(unname(quibra:::conditional_predictors(fit)),
               unname(drop(quibra:::fit_design(fit, "mean") %*% fit$coefficients) + d$exposure))
})

test_that("a constant offset in the marginalized model moves only the intercept", {
  d <- simulate_visits(nclust = 60, seed = 24)
  plain <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group)
  shifted <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group,
                    offset = rep(0.75, nrow(d)))
  expect_equal(unname(coef(shifted)), unname(coef(plain) - c(0.75, 0, 0, 0)),
               tolerance = 1e-6)
  expect_equal(c(logLik(shifted)), c(logLik(plain)), tolerance = 1e-9)
  expect_equal(fitted(shifted), fitted(plain), tolerance = 1e-7)
})

test_that("quadrature = 'fixed', steps = 'half' is the published algorithm, bit for bit", {
  d <- simulate_visits(nclust = 50, seed = 25)
  for (model in c("conditional", "marginal")) {
    fit <- suppressWarnings(quibra(cbind(y, n - y) ~ x, data = d, id = id,
                                   sd_formula = ~ group, model = model,
                                   quadrature = "fixed", steps = "half", nquad = 10))
    X <- quibra:::fit_design(fit, "mean"); Z <- quibra:::fit_design(fit, "sd")
    o <- order(fit$cluster)
    direct <- host_call(list(id = fit$cluster[o], y = d$y[o], n = d$n[o],
                             X = X[o, , drop = FALSE], Z = Z[o, , drop = FALSE]),
                        beta = fit$start$beta, alpha = fit$start$alpha,
                        model = if (model == "marginal") 1L else 2L, nquad = 10L,
                        eta = drop(X[o, , drop = FALSE] %*% fit$start$beta))
    expect_identical(unname(fit$coefficients), direct$beta)
    expect_identical(unname(fit$sd_coefficients), direct$alpha)
    expect_identical(fit$loglik_kernel, direct$logL)
    expect_identical(fit$iterations, direct$maxiter)
  }
})

test_that("the default path takes few iterations and evaluates everything at its estimates", {
  d <- simulate_visits(nclust = 100, seed = 26)
  for (model in c("conditional", "marginal")) {
    modern <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group,
                     model = model, nquad = 20)
    published <- suppressWarnings(quibra(cbind(y, n - y) ~ x, data = d, id = id,
                                         sd_formula = ~ group, model = model,
                                         quadrature = "fixed", steps = "half"))
    expect_lt(modern$iterations, 10L)
    expect_gt(published$iterations, modern$iterations)
    exact <- robust_loglik(modern$coefficients, modern$sd_coefficients, quibra:::fit_design(modern, "mean"), quibra:::fit_design(modern, "sd"),
                           d$y, d$n, d$id, model)
    expect_lt(abs(c(logLik(modern)) - exact), 1e-4)
  }
})

test_that("predictions on new data use the rule the fit used, for any number of points", {
  d <- simulate_visits(nclust = 40, seed = 27)
  for (model in c("conditional", "marginal")) {
    fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group,
                  model = model, nquad = 7)
    expect_equal(unname(predict(fit, newdata = d, type = "response")),
                 unname(fitted(fit)), tolerance = 1e-10)
    expect_equal(unname(predict(fit, newdata = d, conditional = TRUE)),
                 unname(quibra:::conditional_predictors(fit)), tolerance = 1e-9)
  }
})

test_that("a parameter held fixed stays at its start and the others are profiled", {
  d <- simulate_visits(nclust = 60, seed = 28)
  full <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group, nquad = 20)
  without_x <- quibra(cbind(y, n - y) ~ 1, data = d, id = id, sd_formula = ~ group,
                      nquad = 20)
  X <- quibra:::fit_design(full, "mean"); Z <- quibra:::fit_design(full, "sd")
  clusters <- quibra:::cluster_runs(d$id)
  settings <- quibra:::check_settings(20, "adaptive", "newton", 0, 1e-8, 100, FALSE)
  settings$fixed <- c(0L, 1L, 0L, 0L)
  start <- list(beta = c(0, 0), alpha = c(0, 0))
  out <- quibra:::call_library(list(y = d$y, n = d$n), X, Z, NULL, clusters, start,
                               "marginal", settings)
  expect_true(out$converged)
  expect_identical(out$beta[2], 0)
  # Holding the slope at 0 is the model without x.
  expect_equal(c(out$beta[1], out$alpha),
               unname(c(without_x$coefficients, without_x$sd_coefficients)), tolerance = 1e-5)
  expect_lt(abs(out$logL - without_x$loglik_kernel), 1e-8)
  cov <- matrix(out$covariance, 4)
  expect_true(all(is.na(cov[2, ])) && all(is.na(cov[, 2])))
  expect_equal(cov[-2, -2], unname(vcov(without_x)), tolerance = 1e-5)
})
