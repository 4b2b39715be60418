# The cluster-robust covariance: the clusters' scores against numDeriv on a
# cluster likelihood written here, and the agreement with the sandwich
# package.

# The log-likelihood of every cluster (binomial coefficients left out) at
# theta = (beta, alpha), each integral over the random intercept by
# integrate(); the marginalized model's conditional intercepts deconvolved
# by Newton's method with the rule that defines the fit's model (statmod's
# Gauss-Hermite rule with the fit's deconvolution_points: with SDs near 2 a
# 20-point deconvolution moves the scores by 1e-3 from a 40-point one).
cluster_logliks <- function(theta, fit) {
  p <- ncol(quibra:::fit_design(fit, "mean"))
  lin <- drop(quibra:::fit_design(fit, "mean") %*% theta[seq_len(p)])
  sigma <- exp(drop(quibra:::fit_design(fit, "sd") %*% theta[-seq_len(p)]))
  eta <- if (fit$parameterisation == "conditional") lin
         else deconvolve_all(plogis(lin), sigma, gh_rule(fit$deconvolution_points))
  rows <- split(seq_along(fit$y), fit$cluster)
  vapply(rows, function(r) {
    y <- fit$y[r]; n <- fit$n[r]; e <- eta[r]; s <- sigma[r]
    log_lik <- function(b) sum(y * plogis(e + s * b, log.p = TRUE) +
                               (n - y) * plogis(-(e + s * b), log.p = TRUE))
    peak <- optimize(log_lik, c(-10, 10), maximum = TRUE)$objective
    peak + log(integrate(function(b) vapply(b, function(bb) exp(log_lik(bb) - peak), 0) *
                           dnorm(b), -Inf, Inf, rel.tol = 1e-12)$value)
  }, 0)
}

robust_data <- simulate_visits(nclust = 30, seed = 51)

evaluated_scores <- function(fit) quibra:::cluster_evaluation(fit)$scores

for (model in c("conditional", "marginal")) {
  test_that(paste("the robust covariance comes from the clusters' scores,", model, "model"), {
    skip_if_not_installed("numDeriv")
    fit <- quibra(cbind(y, n - y) ~ x, data = robust_data, id = id,
                  sd_formula = ~ group, model = model, nquad = 20)
    U <- numDeriv::jacobian(cluster_logliks, coef(fit), fit = fit)
    # The scores vanish together at the maximum.
    expect_lt(max(abs(colSums(U))), 1e-4)
    expect_equal(unname(fit$cluster_scores), U, tolerance = 1e-6)
    V <- vcov(fit)
    robust <- vcov(fit, type = "robust")
    expect_equal(unname(robust), V %*% crossprod(U) %*% V, tolerance = 1e-6,
                 ignore_attr = TRUE)
    expect_identical(dimnames(robust), dimnames(V))
    expect_false(isTRUE(all.equal(robust, V, tolerance = 1e-3)))
    expect_equal(summary(fit, robust = TRUE)$coefficients[, "Std. Error"],
                 sqrt(diag(robust))[1:2])
    expect_equal(summary(fit, robust = TRUE)$sd_coefficients[, "Std. Error"],
                 unname(sqrt(diag(robust))[3:4]), ignore_attr = TRUE)
  })
}

test_that("a published-path fit evaluates its scores at its estimates for the robust covariance", {
  # The same fixed rule with Newton steps, by the modern path, stores its scores.
  newton <- quibra(cbind(y, n - y) ~ x, data = robust_data, id = id, sd_formula = ~ group,
                   quadrature = "fixed", nquad = 50)
  published <- quibra(cbind(y, n - y) ~ x, data = robust_data, id = id,
                      sd_formula = ~ group, quadrature = "fixed", steps = "half", nquad = 50)
  expect_null(published$cluster_scores)
  expect_false(is.null(newton$cluster_scores))
  expect_equal(coef(published), coef(newton), tolerance = 1e-6)
  expect_equal(unname(evaluated_scores(published)), newton$cluster_scores, tolerance = 1e-5)
  expect_equal(vcov(published, type = "robust"), vcov(newton, type = "robust"),
               tolerance = 1e-5)
})

test_that("sandwich's estimators give the robust covariance", {
  skip_if_not_installed("sandwich")
  fit <- quibra(cbind(y, n - y) ~ x, data = robust_data, id = id, sd_formula = ~ group)
  robust <- vcov(fit, type = "robust")
  U <- sandwich::estfun(fit)
  expect_identical(dim(U), c(fit$nclust, 4L))
  expect_identical(dimnames(U), list(as.character(1:30), names(coef(fit))))
  expect_equal(sandwich::bread(fit), 30 * vcov(fit))
  expect_equal(sandwich::sandwich(fit), robust, tolerance = 1e-12)
  expect_equal(sandwich::vcovCL(fit, cadjust = FALSE), robust, tolerance = 1e-12)
  # vcovCL's default adjustment for G clusters, G / (G - 1).
  expect_equal(sandwich::vcovCL(fit), 30 / 29 * robust, tolerance = 1e-12)
})

test_that("summary(robust = TRUE) says so and vcov refuses an unknown type", {
  fit <- quibra(cbind(y, n - y) ~ x, data = robust_data, id = id)
  expect_output(print(summary(fit, robust = TRUE)), "cluster-robust")
  expect_false(any(grepl("cluster-robust", capture.output(print(summary(fit))))))
  expect_error(vcov(fit, type = "sandwich"), "^.type. must be one of")
  expect_error(summary(fit, robust = "yes"), "'robust' must be TRUE or FALSE")
})
