# Data without a single trial: an error that names the argument or the
# response at fault and says what to do, not a failure inside glm.fit; and
# rows without trials among others, which are fitted as if left out.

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
