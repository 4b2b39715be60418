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
fit_proportions <- function(data, ...)
  quibra(prop ~ x, data = data, id = id, weights = n, model = "conditional", ...)

errors <- list(
  list("NA left by na.pass", quote(fit_counts(with_value("x", 4, NA), na.action = na.pass)),
       "missing values left after 'na.action' in 'x': .*na.action = na.omit"),
  list("NA refused by na.fail", quote(fit_counts(with_value("y", 4, NA), na.action = na.fail)),
       "missing values"),
  list("Inf covariate", quote(fit_counts(with_value("x", 4, Inf))),
       paste("non-finite values in the mean model design \\('formula'\\), column 'x':",
             "correct the Inf or NaN values, or leave their rows out with 'subset'")),
  list("Inf in the SD design", quote(quibra(cbind(y, n - y) ~ 1, data = with_value("x", 2, -Inf),
                                          id = id, sd_formula = ~ x)),
       "non-finite values in the SD model design \\('sd_formula'\\)"),
  list("Inf count", quote(fit_counts(with_value("y", 4, Inf))),
       paste("non-finite values \\(Inf or NaN\\) in the response, row 4: correct them",
             "or leave those rows out with 'subset'")),
  list("negative count", quote(fit_counts(with_value("y", 4, -1))),
       "negative success counts in the response, row 4: .*0 or more"),
  list("fractional count", quote(fit_counts(with_value("y", 4, 0.5))),
       "whole numbers, not so in row 4: give cbind\\(successes, failures\\) as counts"),
  list("more successes than trials", quote(fit_counts(with_value("y", 4, 9))),
       "negative failure counts in the response, row 4: .* more successes than trials"),
  list("proportion above 1", quote(quibra(prop ~ x, data = with_value("prop", 4, 1.5),
                                          id = id, weights = n)),
       "proportions above 1 in the response, row 4: .*give counts as cbind"),
  list("fractional trials", quote(quibra(prop ~ x, data = with_value("n", 4, 2.5),
                                         id = id, weights = n)),
       "'weights' \\(the numbers of trials\\) must be whole numbers, not so in row 4"),
  list("proportion without trials", quote(quibra(prop ~ x, data = d, id = id)),
       "needs the numbers of trials in 'weights'"),
  list("counts in a vector", quote(quibra(y ~ x, data = d, id = id)),
       "must hold 0/1 values"),
  list("three-level factor response",
       quote(quibra(factor(pmin(y, 2)) ~ x, data = d, id = id)),
       "two levels .* not 3: '0', '1', '2'; recode it to two levels"),
  list("empty data frame", quote(fit_counts(d[0, ])),
       "no observations: .*check 'subset'"),
  list("data frame with no columns", quote(fit_counts(data.frame())),
       paste("'formula' names variables not found in 'data': 'y', 'n', 'x'; correct the",
             "names or add the columns to 'data'")),
  list("formula names a missing column", quote(quibra(cbind(y, n - y) ~ x + dose, data = d, id = id)),
       paste("'formula' names a variable not found in 'data': 'dose'; correct the name",
             "or add the column to 'data'")),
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
  list("nquad 7 with the fixed rule", quote(fit_counts(d, nquad = 7, quadrature = "fixed")),
       "'nquad' must be one of 3, 5, 10, 20, 50 with quadrature = \"fixed\", not 7"),
  list("nquad 0", quote(fit_counts(d, nquad = 0)),
       "'nquad' must be a whole number from 1 .* to 100"),
  list("nquad 101", quote(fit_counts(d, nquad = 101)), "from 1 .* to 100 .* not 101"),
  list("nquad 2.5", quote(fit_counts(d, nquad = 2.5)), "whole number"),
  list("nquad as text", quote(fit_counts(d, nquad = "20")), "'nquad' must be"),
  list("unknown quadrature", quote(fit_counts(d, quadrature = "gauss")), "^.quadrature. must be one of"),
  list("unknown steps", quote(fit_counts(d, steps = "full")), "^.steps. must be one of"),
  list("offset of the wrong length", quote(fit_counts(d, offset = 1:3)),
       "variable lengths differ|'offset' must be a numeric vector"),
  list("offset in the SD model", quote(quibra(cbind(y, n - y) ~ x, data = d, id = id,
                                              sd_formula = ~ offset(x))),
       "offset\\(\\) terms are not supported in 'sd_formula'"),
  list("negative lambda", quote(fit_counts(d, lambda = -1)), "'lambda' must be"),
  list("zero tol", quote(fit_counts(d, tol = 0)), "'tol' must be"),
  list("fractional maxiter", quote(fit_counts(d, maxiter = 2.5)), "'maxiter' must be"),
  list("rank-deficient mean design",
       quote(quibra(cbind(y, n - y) ~ x + I(2 * x), data = d, id = id, singular.ok = FALSE)),
       paste("mean model design \\('formula'\\) is rank deficient: 'I\\(2 \\* x\\)' is",
             "linearly dependent on the other columns; drop the redundant terms from 'formula'")),
  list("rank-deficient SD design",
       quote(quibra(cbind(y, n - y) ~ x, data = transform(d, g2 = group), id = id,
                    sd_formula = ~ group + g2, singular.ok = FALSE)),
       "SD model design \\('sd_formula'\\) is rank deficient: 'g2b' is linearly dependent"),
  list("all-zero column, named",
       quote(quibra(cbind(y, n - y) ~ x + z, data = transform(d, z = 0), id = id,
                    singular.ok = FALSE)),
       "rank deficient: 'z' \\(all zeros\\) is linearly dependent"),
  list("only an all-zero column",
       quote(quibra(cbind(y, n - y) ~ 0 + z, data = transform(d, z = 0), id = id)),
       "mean model design \\('formula'\\) has no column to fit: 'z' \\(all zeros\\)"),
  list("singular.ok not a flag", quote(fit_counts(d, singular.ok = NA)),
       "'singular.ok' must be TRUE or FALSE"),
  list("SD design without columns", quote(fit_counts(d, sd_formula = ~ 0)),
       "'sd_formula' gives the SD model no columns: .*~ 1 for one SD in every cluster"),
  list("two-sided sd_formula", quote(fit_counts(d, sd_formula = y ~ group)),
       "'sd_formula' must be a one-sided formula"),
  list("start of the wrong length", quote(fit_counts(d, start = c(0, 0))),
       "'start' must hold 3 values"),
  list("cbind response with weights",
       quote(quibra(cbind(y, n - y) ~ x, data = d, id = id, weights = n)),
       "'weights' are not used with a cbind"),
  list("fractional counts", quote(fit_counts(with_value("y", 1:8, 0.5))),
       "whole numbers, not so in rows 1, 2, 3, 4, 5, and 3 more: give cbind\\(successes, failures\\) as counts"),
  list("row names of the data",
       quote(fit_counts(`row.names<-`(with_value("y", 3, -2), paste0("visit", seq_len(nrow(d)))))),
       "row visit3"),
  list("negative weights", quote(fit_proportions(with_value("n", 6, -2))),
       "negative values in 'weights' \\(the numbers of trials\\), row 6: give 0 or more trials"),
  list("non-finite weights", quote(fit_proportions(with_value("n", 7, Inf))),
       "non-finite values in 'weights', row 7: 'weights' gives the number of trials"),
  list("negative proportion", quote(fit_proportions(with_value("prop", 3, -0.5))),
       "negative proportions in the response, row 3: a proportion response lies between 0 and 1"),
  list("successes not whole", quote(fit_proportions(with_value("prop", 3, 0.3))),
       "response x 'weights', must be whole numbers, not so in row 3"),
  list("character response", quote(quibra(as.character(y) ~ x, data = d, id = id)),
       "not character: give 0/1 values, a two-level factor"),
  list("missing columns", quote(fit_counts(d, sd_formula = ~ site + ward)),
       "'sd_formula' names variables not found in 'data': 'site', 'ward'; correct the names or add the columns"),
  list("mean design without columns", quote(quibra(cbind(y, n - y) ~ 0, data = d, id = id)),
       "'formula' gives the mean model no columns: .*response ~ 1 for an intercept only")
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

test_that("the published path leaves logLik and the covariance out without convergence", {
  fit <- suppressWarnings(fit_counts(d, maxiter = 2, quadrature = "fixed", steps = "half"))
  expect_false(fit$converged)
  expect_identical(fit$iterations, 2L)
  expect_true(is.na(logLik(fit)))
  expect_true(all(is.na(vcov(fit))))
  expect_output(print(summary(fit)), "NOT converged")
})

test_that("the modern path evaluates logLik at the estimates it returns, converged or not", {
  fit <- suppressWarnings(fit_counts(d, maxiter = 1, nquad = 20))
  expect_false(fit$converged)
  expect_identical(fit$status, "limit")
  expect_identical(fit$iterations, 1L)
  X <- cbind(1, d$x)
  exact <- integrated_loglik(fit$coefficients, fit$sd_coefficients, X, matrix(1, nrow(d), 1),
                             d$y, d$n, d$id, "conditional")
  expect_lt(abs(c(logLik(fit)) - exact), 1e-6)
  expect_output(print(summary(fit)), "NOT converged")
})

test_that("a fit that the library refuses stops with an R error", {
  # Clusters whose number disagrees with the runs of identifiers: the
  # library rejects the argument block and reports no iterations.
  X <- cbind(1, d$x)
  Z <- matrix(1, nrow(d), 1)
  clusters <- quibra:::cluster_runs(d$id)
  clusters$nclust <- clusters$nclust - 1L
  for (published in c(TRUE, FALSE)) {
    settings <- quibra:::check_settings(20, "fixed", if (published) "half" else "newton",
                                        0, 1e-6, 50, FALSE)
    expect_identical(settings$published, published)
    expect_error(
      suppressMessages(quibra:::call_library(list(y = d$y, n = d$n), X, Z, NULL, clusters,
                                             list(beta = c(0, 0), alpha = 0),
                                             "conditional", settings)),
      "the compiled fit stopped without results")
  }
})

test_that("a fit that stops on a flat likelihood says its standard errors are unavailable", {
  # Every observation a success: the Newton steps vanish where the
  # likelihood is flat to double precision, and the information there is
  # singular.
  d <- data.frame(id = rep(1:20, each = 4), s = 2, f = 0)
  caught <- character()
  fit <- withCallingHandlers(
    quibra(cbind(s, f) ~ 1, data = d, id = id, model = "conditional", nquad = 10,
           start = c(0, 0), quadrature = "fixed", steps = "half"),
    warning = function(w) {
      caught <<- c(caught, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_match(caught, "information is singular", all = FALSE)
  expect_true(fit$converged)
  expect_true(any(!is.finite(vcov(fit))))
})
