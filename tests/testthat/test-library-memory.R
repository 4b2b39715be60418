# The library keeps its records in the vectors it returns and in buffers of
# the call: what a call for the likelihood alone does not return, it does
# not keep, and R's own vectors are only read.

d <- simulate_visits(nclust = 40, seed = 12, trials = 1)
d$y <- as.integer(d$y)
d$id <- as.integer(d$id)
X <- cbind(1, d$x)
Z <- matrix(1, nrow(d), 1L)

# model 1 at (beta, alpha), evaluated only (maxiter 0), from the intercepts
# eta, returning everything or the likelihood, scores and covariance alone.
evaluate <- function(eta, summary_only)
  .Call(quibra:::C_qb_r_fit, 1L, c(2L, 1L, nrow(d), 40L), d$id, d$y,
        rep.int(1L, nrow(d)), X, Z, NULL, c(-0.2, 0.6), log(0.9), eta,
        c(0L, 21L, 0L, 0L, 0L, 2L, 0L, as.integer(summary_only), 0L),
        c(1e-6, 0), NULL, NULL)

test_that("a call for the likelihood alone works in its starting intercepts without returning them", {
  first <- evaluate(NULL, FALSE)
  start <- first$eta + 0.01
  kept <- start + 0
  full <- evaluate(start, FALSE)
  summary <- evaluate(start, TRUE)
  # R's vector of starting intercepts is only read, by either call.
  expect_identical(start, kept)
  expect_length(summary$eta, 0L)
  expect_length(summary$fitted, 0L)
  expect_length(summary$ranef_mean, 0L)
  for (name in c("logL", "covariance", "cluster_scores", "information_pd", "status"))
    expect_identical(summary[[name]], full[[name]], info = name)
  # The full call returns the intercepts it solved for, not its start.
  expect_false(identical(full$eta, start))
  expect_equal(full$eta, first$eta, tolerance = 1e-10)
})

test_that("integer data with a missing count reach the library as doubles and are refused", {
  y <- d$y
  y[4] <- NA_integer_
  message <- capture.output(
    out <- .Call(quibra:::C_qb_r_fit, 2L, c(2L, 1L, nrow(d), 40L), d$id, y,
                 rep.int(1L, nrow(d)), X, Z, NULL, c(0, 0), 0, NULL,
                 c(0L, 10L, 0L, 5L, 0L, 1L, 0L), c(1e-6, 0), NULL, NULL),
    type = "message")
  expect_identical(out$status, quibra:::status_code[["rejected"]])
  expect_match(message, "^quibra_fit: y\\[3\\] = [-a-z]+ is not a whole number of successes\\.$")
})
