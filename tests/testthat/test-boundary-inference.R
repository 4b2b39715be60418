# Inference at a fit whose random-intercept SD is estimated at 0: the model
# there is the ordinary logistic regression, and its covariance, its
# cluster sandwich and its prediction SEs are glm's, computed here from the
# glm fit.  Refits that start from the fit's infinite SD coefficient.

no_variation <- function(nclust = 100, m = 5, seed = 4) {
  set.seed(seed)
  id <- rep(seq_len(nclust), each = m)
  x <- rnorm(length(id))
  y <- rbinom(length(id), 1, plogis(-0.3 + 0.5 * x))
  data.frame(id = id, x = x, y = y, g = factor(rep(c("a", "b"), length.out = length(id))))
}

d <- no_variation()
peer <- glm(y ~ x, binomial, d, control = glm.control(epsilon = 1e-14, maxit = 100))
beta <- c("(Intercept)", "x")

# glm's cluster sandwich: bread its covariance, meat the sum over clusters
# of the outer products of the cluster's summed scores x (y - mu); no
# small-sample factor (vcov(type = "robust") has none, vcovCL() multiplies
# by G / (G - 1)).
glm_cluster_sandwich <- function(fit, cluster) {
  scores <- rowsum(model.matrix(fit) * (fit$y - fitted(fit)), cluster)
  vcov(fit) %*% crossprod(scores) %*% vcov(fit)
}
reference_robust <- glm_cluster_sandwich(peer, d$id)
G <- length(unique(d$id))
new <- data.frame(x = c(-1.5, 0, 2), g = factor(c("a", "b", "a"), levels = c("a", "b")))

for (model in c("marginal", "conditional")) {
  test_that(sprintf("%s model at the SD boundary: glm's covariance, sandwich and SEs", model), {
    fit <- suppressWarnings(quibra(y ~ x, data = d, id = id, model = model))
    expect_identical(fit$status, "boundary")
    expect_equal(vcov(fit)[beta, beta], vcov(peer), tolerance = 1e-6, ignore_attr = TRUE)
    robust <- vcov(fit, type = "robust")
    expect_equal(robust[beta, beta], reference_robust, tolerance = 1e-6, ignore_attr = TRUE)
    expect_true(all(is.na(robust["sd:(Intercept)", ])))
    table <- summary(fit, robust = TRUE)$coefficients
    expect_equal(unname(table[, "Std. Error"]), sqrt(diag(reference_robust)),
                 tolerance = 1e-6, ignore_attr = TRUE)
    clustered <- sandwich::vcovCL(fit)
    expect_equal(clustered[beta, beta], reference_robust * G / (G - 1), tolerance = 1e-6,
                 ignore_attr = TRUE)
    expect_equal(unname(clustered["sd:(Intercept)", ]), c(0, 0, 0))
    for (type in c("link", "response")) {
      ours <- predict(fit, new, type = type, se.fit = TRUE)
      theirs <- predict(peer, new, type = type, se.fit = TRUE)
      expect_equal(unname(ours$fit), unname(theirs$fit), tolerance = 1e-6)
      expect_equal(unname(ours$se.fit), unname(theirs$se.fit), tolerance = 1e-6)
    }
    ci <- predict(fit, new, interval = "confidence")
    expect_true(all(is.finite(ci)))
  })
}

test_that("the fixed rule fits data without between-cluster variation", {
  for (model in c("marginal", "conditional")) {
    run <- tryCatch(withCallingHandlers(
      quibra(y ~ x, data = d, id = id, model = model, quadrature = "fixed"),
      warning = function(w) {
        expect_match(conditionMessage(w), "SD is estimated at 0")
        invokeRestart("muffleWarning")
      }), error = function(e) e)
    expect_s3_class(run, "quibra")
    expect_identical(run$status, "boundary")
    expect_equal(unname(coef(run)[beta]), unname(coef(peer)), tolerance = 1e-6)
    expect_equal(c(logLik(run)), c(logLik(peer)), tolerance = 1e-6)
  }
})

test_that("refits start from the boundary fit's infinite SD coefficient", {
  fit <- suppressWarnings(quibra(y ~ x, data = d, id = id, model = "conditional"))
  expect_identical(unname(fit$sd_coefficients), -Inf)
  at_fit <- quibra:::refit_from(fit, coef(fit), maxiter = 0L)
  expect_equal(at_fit$logL, fit$loglik_kernel, tolerance = 1e-12)
  # With the intercept and the SD held (SD 0), the slope is glm's with the
  # intercept as an offset.
  held <- coef(fit)
  held[["(Intercept)"]] <- held[["(Intercept)"]] + 0.2
  refit <- quibra:::refit_from(fit, held, fixed = c(1L, 0L, 1L))
  offset_peer <- glm(y ~ 0 + x, binomial, d, offset = rep(held[["(Intercept)"]], nrow(d)),
                     control = glm.control(epsilon = 1e-14))
  expect_identical(refit$status, 0L)
  expect_equal(refit$beta[2], unname(coef(offset_peer)), tolerance = 1e-6)
  expect_equal(refit$logL, c(logLik(offset_peer)), tolerance = 1e-8)
})

test_that("every SD at 0 under ~ 0 + g: the logistic fit, both coefficients at -Inf", {
  for (sd_formula in list(~ 0 + g, ~ g)) {
    fit <- suppressWarnings(quibra(y ~ x, data = d, id = id, sd_formula = sd_formula))
    expect_identical(fit$status, "boundary")
    expect_equal(c(logLik(fit)), c(logLik(peer)), tolerance = 1e-10)
    expect_true(all(fit$sd == 0))
    expect_true(all(is.infinite(fit$sd_coefficients[1])))
    expect_equal(vcov(fit, type = "robust")[beta, beta], reference_robust, tolerance = 1e-6,
                 ignore_attr = TRUE)
    expect_equal(unname(predict(fit, new, se.fit = TRUE)$se.fit),
                 unname(predict(peer, new, se.fit = TRUE)$se.fit), tolerance = 1e-6)
  }
  fit <- suppressWarnings(quibra(y ~ x, data = d, id = id, sd_formula = ~ 0 + g))
  expect_identical(unname(fit$sd_coefficients), c(-Inf, -Inf))
})

test_that("~ 0 + g started at the edge restarts inside when the SDs are not 0", {
  set.seed(7)
  v <- no_variation(nclust = 80, m = 4, seed = 7)
  v$y <- rbinom(nrow(v), 1, plogis(-0.3 + 0.5 * v$x + 1.2 * rnorm(80)[v$id]))
  reference <- quibra(y ~ x, data = v, id = id)
  fit <- suppressWarnings(quibra(y ~ x, data = v, id = id, sd_formula = ~ 0 + g,
                                 start = list(beta = unname(coef(reference)[1:2]),
                                              alpha = c(-12, -12))))
  expect_true(fit$status %in% c("converged", "boundary"))
  expect_gt(c(logLik(fit)), c(logLik(reference)) - 1e-6)
})
