# The library keeps its records in the vectors it returns and in buffers of
# the call: what a call for the likelihood alone does not return, it does
# not keep, and R's own vectors are only read.

d <- simulate_visits(nclust = 40, seed = 12, trials = 1)
d$y <- as.integer(d$y)
d$id <- as.integer(d$id)
X <- cbind(1, d$x)
Z <- matrix(1, nrow(d), 1L)

# model 1 at (beta, alpha), evaluated only (maxiter 0), from the intercepts
# eta, returning everything or the likelihood, the scores' sum and the
# covariance alone.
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
  for (name in c("logL", "covariance", "information_pd", "status"))
    expect_identical(summary[[name]], full[[name]], info = name)
  # The clusters' scores come summed, by the library's own sum, away from
  # the maximum (where they would sum to nearly 0).
  expect_length(summary$cluster_scores, 0L)
  expect_length(full$score_sum, 0L)
  total <- colSums(matrix(full$cluster_scores, ncol = 3L))
  expect_gt(max(abs(total)), 0.1)
  expect_equal(summary$score_sum, total, tolerance = 1e-12)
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

test_that("rows kept in the library's order serve only the vectors they were made from", {
  ids <- c(3L, 1L, 3L, 2L, 1L)
  clusters <- quibra:::cluster_runs(ids)
  X <- cbind(1, c(0.1, 0.2, 0.3, 0.4, 0.5))
  parts <- list(X = X, Z = matrix(1, 5L, 1L), offset = NULL)
  counts <- list(y = c(1L, 0L, 1L, 1L, 0L), n = rep(2L, 5L))
  kept <- quibra:::with_library_rows(clusters, counts, parts)
  o <- clusters$order
  expect_identical(kept$library_rows$X, X[o, ])
  expect_identical(kept$library_rows$y, counts$y[o])
  reorder <- function(v) v[o, , drop = FALSE]
  expect_identical(quibra:::cached_rows(X, "X", kept, reorder), X[o, ])
  # Another design with the same clusters is put in order itself.
  other <- X * 2
  expect_identical(quibra:::cached_rows(other, "X", kept, reorder), other[o, ])
  # Rows in order need no copies.
  sorted <- quibra:::cluster_runs(sort(ids))
  expect_null(quibra:::with_library_rows(sorted, counts, parts)$library_rows)
})

test_that("a fit to shuffled rows is the fit to the rows in cluster order, bit for bit", {
  shuffled <- d[sample(nrow(d)), ]
  sorted <- shuffled[order(shuffled$id), ]
  for (model in c("marginal", "conditional")) {
    a <- quibra(y ~ x, data = shuffled, id = id, model = model)
    b <- quibra(y ~ x, data = sorted, id = id, model = model)
    back <- order(order(shuffled$id))
    expect_identical(coef(a), coef(b))
    expect_identical(a$rule, b$rule)
    expect_identical(unname(fitted(a)), unname(fitted(b))[back])
  }
})
