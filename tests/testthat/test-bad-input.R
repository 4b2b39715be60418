# Every bad input stops with a message that names what is wrong, before
# the library sees it: the library would only reject the argument block, or
# stop the fit, with a message about its own vectors.

d <- simulate_visits(nclust = 20, seed = 2)
d$prop <- d$y / d$n
with_value <- function(column, row, value) {
  bad <- d
  bad[[column]][row] <- value
  bad
}
fit_counts <- function(data, ...)
  quibra(cbind(y, n - y) ~ x, data = data, id = id, model = "conditional", ...)

errors <- list(
  list("NA left by na.pass", quote(fit_counts(with_value("x", 4, NA), na.action = na.pass)),
       "missing values left after 'na.action' in 'x'"),
  list("NA refused by na.fail", quote(fit_counts(with_value("y", 4, NA), na.action = na.fail)),
       "missing values"),
  list("Inf covariate", quote(fit_counts(with_value("x", 4, Inf))),
       "non-finite values in the mean model design \\('formula'\\), column 'x'"),
  list("Inf in the SD design", quote(quibra(cbind(y, n - y) ~ 1, data = with_value("x", 2, -Inf),
                                          id = id, sd_formula = ~ x)),
       "non-finite values in the SD model design \\('sd_formula'\\)"),
  list("Inf count", quote(fit_counts(with_value("y", 4, Inf))),
       "non-finite values \\(Inf or NaN\\) in the response"),
  list("negative count", quote(fit_counts(with_value("y", 4, -1))),
       "negative success counts"),
  list("fractional count", quote(fit_counts(with_value("y", 4, 0.5))),
       "whole numbers"),
  list("more successes than trials", quote(fit_counts(with_value("y", 4, 9))),
       "negative failure counts .* more successes than trials"),
  list("proportion above 1", quote(quibra(prop ~ x, data = with_value("prop", 4, 1.5),
                                          id = id, weights = n)),
       "proportions above 1"),
  list("fractional trials", quote(quibra(prop ~ x, data = with_value("n", 4, 2.5),
                                         id = id, weights = n)),
       "'weights' \\(the numbers of trials\\) must be whole numbers"),
  list("proportion without trials", quote(quibra(prop ~ x, data = d, id = id)),
       "needs the numbers of trials in 'weights'"),
  list("counts in a vector", quote(quibra(y ~ x, data = d, id = id)),
       "must hold 0/1 values"),
  list("three-level factor response",
       quote(quibra(factor(pmin(y, 2)) ~ x, data = d, id = id)),
       "two levels .* not 3: '0', '1', '2'"),
  list("empty data frame", quote(fit_counts(d[0, ])),
       "no observations"),
  list("data frame with no columns", quote(fit_counts(data.frame())),
       "'formula' names variables not found in 'data': 'y', 'n', 'x'"),
  list("formula names a missing column", quote(quibra(cbind(y, n - y) ~ x + dose, data = d, id = id)),
       "'formula' names a variable not found in 'data': 'dose'"),
  list("sd_formula names a missing column", quote(fit_counts(d, sd_formula = ~ site)),
       "'sd_formula' names a variable not found in 'data': 'site'"),
  list("id names a missing column", quote(quibra(cbind(y, n - y) ~ x, data = d, id = patient)),
       "'id' names a variable not found in 'data': 'patient'"),
  list("id not given", quote(quibra(cbind(y, n - y) ~ x, data = d)),
       "'id' is missing"),
  list("id empty", quote(quibra(cbind(y, n - y) ~ x, data = d, id = "")),
       "'id' is empty"),
  list("id of the wrong length", quote(quibra(cbind(y, n - y) ~ x, data = d, id = 1:3)),
       "variable lengths differ"),
  list("weights of the wrong length", quote(quibra(prop ~ x, data = d, id = id, weights = 1:3)),
       "variable lengths differ"),
  list("nquad 7", quote(fit_counts(d, nquad = 7)),
       "'nquad' must be one of 3, 5, 10, 20, 50, not 7"),
  list("nquad 0", quote(fit_counts(d, nquad = 0)), "'nquad' must be one of"),
  list("nquad as text", quote(fit_counts(d, nquad = "20")), "'nquad' must be one of"),
  list("negative lambda", quote(fit_counts(d, lambda = -1)), "'lambda' must be"),
  list("zero tol", quote(fit_counts(d, tol = 0)), "'tol' must be"),
  list("fractional maxiter", quote(fit_counts(d, maxiter = 2.5)), "'maxiter' must be"),
  list("rank-deficient mean design",
       quote(quibra(cbind(y, n - y) ~ x + I(2 * x), data = d, id = id)),
       "mean model design \\('formula'\\) is rank deficient: 'I\\(2 \\* x\\)'"),
  list("rank-deficient SD design",
       quote(quibra(cbind(y, n - y) ~ x, data = transform(d, g2 = group), id = id,
                    sd_formula = ~ group + g2)),
       "SD model design \\('sd_formula'\\) is rank deficient"),
  list("SD design without columns", quote(fit_counts(d, sd_formula = ~ 0)),
       "'sd_formula' gives the SD model no columns"),
  list("two-sided sd_formula", quote(fit_counts(d, sd_formula = y ~ group)),
       "'sd_formula' must be a one-sided formula"),
  list("start of the wrong length", quote(fit_counts(d, start = c(0, 0))),
       "'start' must hold 3 values"),
  list("cbind response with weights",
       quote(quibra(cbind(y, n - y) ~ x, data = d, id = id, weights = n)),
       "'weights' are not used with a cbind")
)

for (case in errors) {
  test_that(paste("bad input:", case[[1]]), {
    expect_error(eval(case[[2]]), case[[3]])
  })
}

warnings <- list(
  list("one cluster", quote(quibra(cbind(y, n - y) ~ x, data = d[d$id == 1, ], id = id,
                                   model = "conditional", maxiter = 5)),
       "only one cluster: the random-intercept SD is not identifiable"),
  list("one observation of one trial per cluster",
       quote(quibra(I(y > 0) ~ x, data = d[!duplicated(d$id), ], id = id,
                    model = "conditional", maxiter = 5)),
       "every cluster holds one observation of one trial"),
  list("no convergence", quote(fit_counts(d, maxiter = 2)),
       "did not converge in 2 iterations")
)

for (case in warnings) {
  test_that(paste("warning:", case[[1]]), {
    caught <- character()
    fit <- withCallingHandlers(eval(case[[2]]), warning = function(w) {
      caught <<- c(caught, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_match(caught, case[[3]], all = FALSE)
    expect_s3_class(fit, "quibra")
  })
}

test_that("one observation per cluster with several trials identifies the SD", {
  single <- d[!duplicated(d$id), ]
  single$n <- 8
  single$y <- pmin(single$y * 3, 8)
  expect_no_warning(quibra(cbind(y, n - y) ~ 1, data = single, id = id,
                           model = "conditional"))
})

test_that("a fit that does not converge has no logLik and no covariance", {
  fit <- suppressWarnings(fit_counts(d, maxiter = 2))
  expect_false(fit$converged)
  expect_identical(fit$iterations, 2L)
  expect_true(is.na(logLik(fit)))
  expect_true(all(is.na(vcov(fit))))
  expect_output(print(summary(fit)), "NOT converged")
})

test_that("a fit that the library refuses stops with an R error", {
  # Clusters whose number disagrees with the runs of identifiers: the
  # library rejects the argument block and reports no iterations.
  X <- cbind(1, d$x)
  Z <- matrix(1, nrow(d), 1)
  clusters <- quibra:::cluster_runs(d$id)
  clusters$nclust <- clusters$nclust - 1L
  settings <- quibra:::check_settings(20, 0, 1e-6, 50, FALSE)
  expect_error(
    suppressMessages(quibra:::call_library(list(y = d$y, n = d$n), X, Z, clusters,
                                           list(beta = c(0, 0), alpha = 0),
                                           "conditional", settings)),
    "the compiled fit stopped without results")
})

test_that("a fit that stops on a flat likelihood says its standard errors are unavailable", {
  # Every observation a success: the Newton steps vanish where the
  # likelihood is flat to double precision, and the information there is
  # singular.
  d <- data.frame(id = rep(1:20, each = 4), s = 2, f = 0)
  expect_warning(fit <- quibra(cbind(s, f) ~ 1, data = d, id = id, model = "conditional",
                               nquad = 10, start = c(0, 0)),
                 "information is singular")
  expect_true(fit$converged)
  expect_true(any(!is.finite(vcov(fit))))
})
