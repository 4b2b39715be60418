# The stored benchmark figures that the vignette's speed plot reads, and the
# choice of its series from whatever rows the file holds.

speed_code <- function() {
  env <- new.env()
  sys.source(system.file("benchmarks", "speed_plot.R", package = "quibra"), envir = env)
  env
}

test_that("the stored figures have the columns and the series the plot draws", {
  speed <- read.csv(system.file("benchmarks", "speed.csv", package = "quibra"))
  expect_true(all(c("clusters", "model", "method", "threads", "seconds") %in% names(speed)))
  expect_true(all(speed$model %in% c("conditional", "marginal")))
  series <- speed_code()$speed_series(speed)
  labels <- vapply(Filter(Negate(is.null), series), function(s) s$label[1], "")
  expect_true(any(grepl("quibra default, 1 thread", labels, fixed = TRUE)))
  expect_true(any(grepl("^quibra default, [0-9]+ threads$", labels)))
})

test_that("the series are picked from partial figures, whatever form the threads take", {
  speed <- data.frame(
    clusters = c(2000, 20000, 2000, 20000, 2000, 20000, 20000),
    model = c("conditional", "conditional", "conditional", "conditional", "marginal",
              "marginal", "conditional"),
    method = c("quibra default", "quibra default", "quibra default", "quibra default",
               "geeglm exchangeable", "geeglm exchangeable", "glmer nAGQ=20"),
    threads = c("1", "1", "all (12)", "all (12)", "1", "1", "1"),
    seconds = c(0.2, 2, 0.05, NA, 0.1, 1, 40))
  series <- speed_code()$speed_series(speed)
  held <- Filter(Negate(is.null), series)
  labels <- vapply(held, function(s) s$label[1], "")
  expect_setequal(labels, c("quibra default, 12 threads", "quibra default, 1 thread",
                            "lme4::glmer, nAGQ = 20", "geepack::geeglm (exchangeable)"))
  all_threads <- held[[which(labels == "quibra default, 12 threads")]]
  expect_equal(all_threads$clusters, 2000)  # the row without a time is left out
  one <- held[[which(labels == "quibra default, 1 thread")]]
  expect_equal(one$seconds, c(0.2, 2))
  # Nothing to draw is a message in the plot, not an error.
  pdf(NULL)
  on.exit(dev.off())
  expect_null(speed_code()$speed_plot(speed[0, ]))
  expect_s3_class(speed_code()$speed_plot(speed), "data.frame")
})

test_that("a fit that did not converge is marked, not drawn as a timing", {
  speed <- data.frame(
    clusters = c(2000, 20000, 200000, 2000, 20000, 200000),
    model = "conditional",
    method = rep(c("quibra default", "glmer nAGQ=20"), each = 3),
    threads = 1, seconds = c(0.04, 0.4, 4, 2.6, 35, 50),
    converged = c(TRUE, TRUE, TRUE, TRUE, TRUE, FALSE))
  code <- speed_code()
  held <- Filter(Negate(is.null), code$speed_series(speed))
  peer <- held[[which(vapply(held, function(s) s$label[1], "") == "lme4::glmer, nAGQ = 20")]]
  expect_equal(peer$clusters, c(2000, 20000))
  expect_equal(code$failed_fits(speed)$clusters, 200000)
  # Figures without the column: every timed fit is drawn.
  expect_equal(nrow(code$failed_fits(speed[, names(speed) != "converged"])), 0)
  pdf(NULL)
  on.exit(dev.off())
  expect_s3_class(code$speed_plot(speed), "data.frame")
})

test_that("the stored figures say which fits converged", {
  speed <- read.csv(system.file("benchmarks", "speed.csv", package = "quibra"))
  expect_true(all(c("converged", "loglik", "note") %in% names(speed)))
  timed <- is.finite(speed$seconds)
  expect_false(anyNA(speed$converged[timed]))
  # glmer's fit of 200,000 clusters failed: its log-likelihood is not finite.
  glmer_large <- speed$method == "glmer nAGQ=20" & speed$clusters == 200000
  expect_false(speed$converged[glmer_large])
  expect_match(speed$note[glmer_large], "Gradient contains NAs")
})
