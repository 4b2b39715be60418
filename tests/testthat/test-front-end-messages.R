# What a user sees when the data or an argument is at fault: data without a
# single trial, and messages that name the argument or the rows at fault and
# say what to do.

d <- simulate_visits(nclust = 20, seed = 3)
d$prop <- d$y / d$n

test_that("data without a single trial stop with an error that names the cause", {
  none <- transform(d, y = 0, n = 0)
  cases <- list(
    list("every weight 0, proportion response",
         quote(quibra(prop ~ x, data = d, id = id, weights = n * 0)),
         "every value of 'weights' is 0, so the data hold no trials: .*give at least one row a positive weight"),
    list("every weight 0, 0/1 response",
         quote(quibra(I(y > 0) ~ x, data = d, id = id, weights = rep(0, nrow(d)))),
         "every value of 'weights' is 0"),
    list("every weight 0, with starting values",
         quote(quibra(prop ~ x, data = d, id = id, weights = n * 0, start = c(0, 0, 0))),
         "every value of 'weights' is 0"),
    list("cbind response of zeros",
         quote(quibra(cbind(y, n - y) ~ x, data = none, id = id)),
         paste0("every row of the response cbind\\(successes, failures\\) has 0 successes",
                " and 0 failures, so the data hold no trials: check the counts")),
    list("a subset of rows without trials",
         quote(quibra(cbind(y, n - y) ~ x, data = rbind(d, none), id = id,
                      subset = seq_len(2 * nrow(d)) > nrow(d))),
         "has 0 successes and 0 failures"))
  for (case in cases) {
    err <- tryCatch(eval(case[[2]]), error = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), case[[3]], info = case[[1]])
    expect_null(conditionCall(err), info = case[[1]])
  }
})

test_that("rows without trials among others are fitted as if they were left out", {
  some <- d
  some$n[1:10] <- 0
  some$prop[1:10] <- 0
  with_zeros <- quibra(prop ~ x, data = some, id = id, weights = n, model = "conditional")
  without <- quibra(prop ~ x, data = some[-(1:10), ], id = id, weights = n,
                    model = "conditional")
  expect_true(with_zeros$converged)
  expect_equal(coef(with_zeros), coef(without), tolerance = 1e-6)
})

with_value <- function(column, rows, value) {
  bad <- d
  bad[[column]][rows] <- value
  bad
}
fit_counts <- function(data, ...)
  quibra(cbind(y, n - y) ~ x, data = data, id = id, model = "conditional", ...)
fit_proportions <- function(data, ...)
  quibra(prop ~ x, data = data, id = id, weights = n, model = "conditional", ...)

# Each message names the argument or the rows at fault, then what to do.
messages <- list(
  list("Inf count", quote(fit_counts(with_value("y", 4, Inf))),
       "in the response, row 4: correct them or leave those rows out with 'subset'"),
  list("negative count", quote(fit_counts(with_value("y", c(2, 9), -1))),
       "negative success counts in the response, rows 2, 9: .*0 or more"),
  list("more successes than trials", quote(fit_counts(with_value("y", 5, 9))),
       "negative failure counts in the response, row 5: .*more successes than trials"),
  list("fractional counts", quote(fit_counts(with_value("y", 1:8, 0.5))),
       "whole numbers, not so in rows 1, 2, 3, 4, 5, and 3 more: give cbind\\(successes, failures\\) as counts"),
  list("row names of the data",
       quote(fit_counts(`row.names<-`(with_value("y", 3, -2), paste0("visit", seq_len(nrow(d)))))),
       "row visit3"),
  list("negative weights", quote(fit_proportions(with_value("n", 6, -2))),
       "negative values in 'weights' \\(the numbers of trials\\), row 6: give 0 or more trials"),
  list("fractional weights", quote(fit_proportions(with_value("n", 6, 2.5))),
       "'weights' \\(the numbers of trials\\) must be whole numbers, not so in row 6"),
  list("non-finite weights", quote(fit_proportions(with_value("n", 7, Inf))),
       "non-finite values in 'weights', row 7: 'weights' gives the number of trials"),
  list("negative proportion", quote(fit_proportions(with_value("prop", 3, -0.5))),
       "negative proportions in the response, row 3: a proportion response lies between 0 and 1"),
  list("proportion above 1", quote(fit_proportions(with_value("prop", 3, 1.5))),
       "proportions above 1 in the response, row 3: .*give counts as cbind"),
  list("successes not whole", quote(fit_proportions(with_value("prop", 3, 0.3))),
       "response x 'weights', must be whole numbers, not so in row 3"),
  list("three-level factor", quote(quibra(factor(pmin(y, 2)) ~ x, data = d, id = id)),
       "recode it to two levels"),
  list("character response", quote(quibra(as.character(y) ~ x, data = d, id = id)),
       "not character: give 0/1 values, a two-level factor"),
  list("missing column", quote(quibra(cbind(y, n - y) ~ x + dose, data = d, id = id)),
       "'formula' names a variable not found in 'data': 'dose'; correct the name or add the column to 'data'"),
  list("missing columns", quote(fit_counts(d, sd_formula = ~ site + ward)),
       "'sd_formula' names variables not found in 'data': 'site', 'ward'; correct the names or add the columns"),
  list("missing values", quote(fit_counts(with_value("x", 4, NA), na.action = na.pass)),
       "missing values left after 'na.action' in 'x': .*na.action = na.omit"),
  list("no rows", quote(quibra(cbind(y, n - y) ~ x, data = d, id = id, subset = x > 100)),
       "no observations: .*check 'subset'"),
  list("offset in formula",
       quote(quibra(cbind(y, n - y) ~ x + offset(x), data = d, id = id)),
       "offset\\(\\) terms are not supported: remove the offset\\(\\) from 'formula'$"),
  list("offset in sd_formula",
       quote(fit_counts(d, sd_formula = ~ offset(x))),
       "remove the offset\\(\\) from 'sd_formula'$"),
  list("SD design without columns", quote(fit_counts(d, sd_formula = ~ 0)),
       "'sd_formula' gives the SD model no columns: .*~ 1 for one SD in every cluster"),
  list("mean design without columns", quote(quibra(cbind(y, n - y) ~ 0, data = d, id = id)),
       "'formula' gives the mean model no columns: .*response ~ 1 for an intercept only"),
  list("Inf covariate", quote(fit_counts(with_value("x", 4, Inf))),
       "column 'x': correct the Inf or NaN values, or leave their rows out with 'subset'"),
  list("rank-deficient design", quote(quibra(cbind(y, n - y) ~ x + I(2 * x), data = d, id = id)),
       "linearly dependent on the other columns; drop the redundant terms from 'formula'")
)

for (case in messages) {
  test_that(paste("message:", case[[1]]), {
    expect_error(eval(case[[2]]), case[[3]])
  })
}
