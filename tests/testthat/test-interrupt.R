# A long fit stops at a time limit (as at an interrupt) within a fraction of
# a second, R raises the condition, and the session's next fit is as in a
# fresh session.

slow_data <- function() {
  set.seed(7)
  nclust <- 20; m <- 250
  d <- data.frame(id = rep(seq_len(nclust), each = m), x = rnorm(nclust * m))
  d$y <- rbinom(nrow(d), 1, plogis(-0.3 + 0.5 * d$x + 1.5 * rnorm(nclust)[d$id]))
  d
}

# About 0.05 s per iteration: with an unreachable tol, 200 iterations take
# some 10 s.
slow_fit <- function(d, ...)
  quibra(y ~ x, data = d, id = id, nquad = 100, maxiter = 200, tol = 1e-300, ...)

short_fit <- function(d) quibra(y ~ x, data = d[d$id <= 10, ], id = id)

time_limited <- function(expr) {
  started <- proc.time()[["elapsed"]]
  message <- tryCatch({
    setTimeLimit(elapsed = 1, transient = TRUE)
    force(expr)
    "finished"
  }, error = function(e) conditionMessage(e), finally = setTimeLimit())
  list(message = message, seconds = proc.time()[["elapsed"]] - started)
}

test_that("setTimeLimit() stops a long fit within 2 seconds, and the next fit is sound", {
  d <- slow_data()
  for (path in list(list(), list(quadrature = "fixed", steps = "half", nquad = 50))) {
    run <- if (length(path)) time_limited(
      quibra(y ~ x, data = d, id = id, quadrature = "fixed", steps = "half", nquad = 50,
             maxiter = 4000, tol = 1e-300))
    else time_limited(slow_fit(d))
    expect_match(run$message, "elapsed time limit")
    expect_lt(run$seconds, 2)
  }
  after <- short_fit(d)
  fresh_file <- tempfile(fileext = ".rds")
  data_file <- tempfile(fileext = ".rds")
  saveRDS(d, data_file)
  script <- sprintf(paste("library(quibra); d <- readRDS('%s');",
                          "f <- quibra(y ~ x, data = d[d$id <= 10, ], id = id);",
                          "saveRDS(list(coef = coef(f), sd = f$sd_coefficients,",
                          "vcov = vcov(f), logLik = c(logLik(f))), '%s')"),
                    data_file, fresh_file)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(script)),
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
                    stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  fresh <- readRDS(fresh_file)
  expect_identical(coef(after), fresh$coef)
  expect_identical(after$sd_coefficients, fresh$sd)
  expect_identical(vcov(after), fresh$vcov)
  expect_identical(c(logLik(after)), fresh$logLik)
})

test_that("an interrupt reaches the caller's handler after the fit has stopped", {
  d <- slow_data()
  caught <- "none"
  started <- proc.time()[["elapsed"]]
  # A user interrupt, signalled to this process shortly after the fit starts.
  skip_on_os("windows")
  tryCatch({
    system(sprintf("(sleep 0.5; kill -INT %d) >/dev/null 2>&1 &", Sys.getpid()))
    slow_fit(d)
  }, interrupt = function(e) caught <<- "interrupt")
  expect_identical(caught, "interrupt")
  expect_lt(proc.time()[["elapsed"]] - started, 2)
  expect_identical(short_fit(d)$status, "converged")
})
