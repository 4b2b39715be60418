# The checks of the designs made without a QR decomposition of the whole
# design, which must decide as that decomposition decides.

# The aliased columns that R's QR decomposition finds, the reference.
qr_aliased <- function(M) {
  d <- qr(M)
  aliased <- logical(ncol(M))
  if (d$rank < ncol(M)) aliased[d$pivot[-seq_len(d$rank)]] <- TRUE
  aliased
}

test_that("the rank test on the cross-product decides as the QR decomposition", {
  set.seed(11)
  n <- 400
  x <- rnorm(n); u <- rnorm(n)
  g <- gl(4, n / 4)
  designs <- list(
    well_conditioned = cbind(1, x, u),
    exact_copy = cbind(1, x, 2 * x, u),
    dummies_and_intercept = cbind(1, model.matrix(~ 0 + g)),
    # Dependent within rounding: the QR decomposition drops it.
    within_rounding = cbind(1, x, x + 1e-12 * u),
    # Nearly dependent but kept by the QR decomposition: the cross-product
    # alone cannot tell, and the decomposition is asked.
    nearly_dependent = cbind(1, x, x + 1e-6 * u),
    large_mean = cbind(1, 100 + x),
    all_zero_column = cbind(1, x, 0))
  for (name in names(designs)) {
    M <- designs[[name]]
    colnames(M) <- paste0("c", seq_len(ncol(M)))
    expect_identical(unname(quibra:::check_design(M, "formula", "mean model", TRUE)),
                     qr_aliased(M), info = name)
  }
  # The cross-product settles the clear cases by itself.
  expect_true(quibra:::clearly_full_rank(designs$well_conditioned))
  expect_true(quibra:::clearly_full_rank(designs$large_mean))
  for (name in c("exact_copy", "dummies_and_intercept", "within_rounding",
                 "nearly_dependent", "all_zero_column"))
    expect_false(quibra:::clearly_full_rank(designs[[name]]), info = name)
})

test_that("the designs carry no row names and model.matrix() gives the frame's", {
  frame <- simulate_visits(40, seed = 4, trials = 1, sizes = 3:5)
  expect_warning(fit <- quibra(y ~ x, frame, id = id, sd_formula = ~ group, subset = x > -1),
                 "boundary")
  kept <- rownames(frame)[frame$x > -1]
  expect_null(rownames(quibra:::fit_design(fit, "mean")))
  expect_null(rownames(quibra:::fit_design(fit, "sd")))
  expect_identical(rownames(model.matrix(fit)), kept)
  expect_identical(rownames(model.matrix(fit, component = "sd")), kept)
  expect_identical(names(predict(fit)), kept)
})

test_that("a call for the likelihood alone gives the full call's summaries", {
  fit <- quibra(cbind(y, n - y) ~ x, simulate_visits(40, seed = 8), id = id,
                model = "conditional")
  counts <- list(y = fit$y, n = fit$n)
  clusters <- quibra:::cluster_runs(fit$cluster)
  theta <- list(beta = unname(fit$coefficients), alpha = unname(fit$sd_coefficients))
  settings <- list(quadrature = "adaptive", nquad = 21L, steps = "newton", maxiter = 0L,
                   tol = 1e-6, lambda = 0, trace = FALSE, published = FALSE, threads = 1L)
  call <- function(summary_only) {
    settings$summary_only <- summary_only
    quibra:::call_library(counts, quibra:::fit_design(fit, "mean"),
                          quibra:::fit_design(fit, "sd"), NULL, clusters, theta,
                          "conditional", settings)
  }
  full <- call(FALSE); brief <- call(TRUE)
  for (k in c("logL", "covariance", "information_pd"))
    expect_identical(brief[[k]], full[[k]], info = k)
  expect_equal(brief$score_sum, colSums(matrix(full$cluster_scores, ncol = 3L)),
               tolerance = 1e-10)
  expect_length(full$fitted, length(fit$y))
  for (k in c("fitted", "sd", "ranef_mean", "ranef_sd", "cluster_scores"))
    expect_length(brief[[k]], 0L)
})

test_that("a fit keeps no designs and rebuilds those it estimated from its frame", {
  frame <- simulate_visits(50, seed = 7, sizes = 2:4)
  frame$dose <- factor(sample(c("lo", "mid", "hi"), nrow(frame), replace = TRUE))
  frame$twice <- 2 * frame$x
  frame$x[c(3, 11)] <- NA
  cases <- list(
    list(formula = cbind(y, n - y) ~ x + dose, sd_formula = ~ 1),
    list(formula = cbind(y, n - y) ~ x * group, sd_formula = ~ group),
    # An aliased column in each design, left out of both.
    list(formula = cbind(y, n - y) ~ x + twice + dose,
         sd_formula = ~ group + I(2 * (group == "b"))),
    list(formula = cbind(y, n - y) ~ 0 + dose + x, sd_formula = ~ dose))
  for (case in cases) {
    fit <- quibra(case$formula, frame, id = id, sd_formula = case$sd_formula,
                  model = "marginal")
    expect_null(fit[["X"]])
    expect_null(fit[["Z"]])
    kept <- frame[!is.na(frame$x), ]
    X <- model.matrix(case$formula, kept)[, names(fit$coefficients), drop = FALSE]
    Z <- model.matrix(case$sd_formula, kept)[, names(fit$sd_coefficients), drop = FALSE]
    dimnames(X) <- list(NULL, colnames(X)); dimnames(Z) <- list(NULL, colnames(Z))
    # Another contrasts option after the fit leaves its designs as they were.
    old <- options(contrasts = c("contr.sum", "contr.poly"))
    mean_design <- quibra:::fit_design(fit, "mean")
    sd_design <- quibra:::fit_design(fit, "sd")
    options(old)
    expect_equal(mean_design, X, ignore_attr = c("assign", "contrasts"))
    expect_equal(sd_design, Z, ignore_attr = c("assign", "contrasts"))
    # The marginalized model's linear predictor, which the fit computed from
    # the design it passed to the library.
    expect_identical(drop(mean_design %*% fit$coefficients), fit$linear.predictors)
  }
})

test_that("the conditional model's predictors at b = 0 are made from the rebuilt design and the offset", {
  frame <- simulate_visits(40, seed = 9, sizes = 2:4)
  frame$exposure <- seq(-0.2, 0.2, length.out = nrow(frame))
  fit <- quibra(cbind(y, n - y) ~ x + group + offset(exposure), frame, id = id,
                model = "conditional")
  expect_null(fit[["conditional.predictors"]])
  made <- quibra:::conditional_predictors(fit)
  X <- model.matrix(~ x + group, frame)
  expect_equal(made, drop(X %*% fit$coefficients) + frame$exposure, ignore_attr = TRUE,
               tolerance = 1e-14)
  expect_identical(unname(predict(fit, conditional = TRUE)), made)
})
