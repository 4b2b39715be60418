# A fit stops at a time limit or an interrupt, R raises the condition, and
# the session's next fit is as in a fresh session.  Interrupts are driven
# by the cancellation hook's countdown (a test-only routine), which stops a
# fit at a chosen call of the hook whatever the machine's speed; the fits
# under a time limit are sized from a measured iteration time, so that they
# would run for seconds.

cancel_after <- function(n, interrupt = FALSE)
  .Call(quibra:::C_qb_r_cancel_after, as.integer(n), interrupt)

slow_data <- function(nclust = 300, m = 20) {
  set.seed(7)
  d <- data.frame(id = rep(seq_len(nclust), each = m), x = rnorm(nclust * m),
                  z = rnorm(nclust * m))
  d$y <- rbinom(nrow(d), 1, plogis(-0.3 + 0.5 * d$x + 1.5 * rnorm(nclust)[d$id]))
  d
}

# Four threads, or two under R CMD check, whose policy allows no more.
many_threads <- if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) 2L else 4L

paths <- list(default = list(nquad = 50),
              published = list(quadrature = "fixed", steps = "half", nquad = 50))

fit_on <- function(path, d, threads, maxiter)
  do.call(quibra, c(list(y ~ x + z, data = d, id = "id", maxiter = maxiter, tol = 1e-300,
                         threads = threads), path))

short_fit <- function(d) quibra(y ~ x, data = d[d$id <= 10, ], id = "id", threads = 1)

elapsed <- function(expr) {
  started <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - started
}

# Data whose every iteration is long: ten covariates, so that each
# observation's share of a pass is some thirty times that of one covariate.
wide_data <- function(nclust, m = 20, p = 10) {
  set.seed(11)
  n <- nclust * m
  X <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  d <- data.frame(id = rep(seq_len(nclust), each = m), X)
  d$y <- rbinom(n, 1, plogis(-0.3 + 0.4 * X[, 1] + 1.2 * rnorm(nclust)[d$id]))
  d
}
wide_formula <- reformulate(paste0("x", 1:10), "y")

wide_fit <- function(path, d, threads, maxiter)
  do.call(quibra, c(list(wide_formula, data = d, id = "id", maxiter = maxiter,
                         tol = 1e-300, threads = threads), path))

# The seconds of one iteration on one thread: the time of 12 iterations
# less that of 2.
iteration_seconds <- function(path, d) {
  quiet <- function(k) elapsed(suppressWarnings(wide_fit(path, d, 1L, k)))
  max((quiet(12) - quiet(2)) / 10, 1e-4)
}

test_that("a time limit is not taken for a failed computation", {
  limit <- tryCatch({
    setTimeLimit(elapsed = 0.05, transient = TRUE)
    repeat sum(1:10)
  }, error = function(e) e, finally = setTimeLimit())
  expect_true(quibra:::is_time_limit(limit))
  expect_error(quibra:::or_value(NULL)(limit), conditionMessage(limit), fixed = TRUE)
  expect_null(quibra:::or_value(NULL)(simpleError("not positive definite")))
})

test_that("the countdown of the hook stops fits on every path and thread count", {
  d <- slow_data(100)
  reference <- short_fit(d)
  for (name in names(paths)) for (threads in c(1L, many_threads)) {
    what <- sprintf("%s path, %d threads", name, threads)
    cancel_after(2)
    expect_error(fit_on(paths[[name]], d, threads, 10000), "the fit was interrupted",
                 info = what)
    # The fit stopped at the hook's third call, and the countdown is spent.
    expect_identical(cancel_after(-1), 3, info = what)
    after <- short_fit(d)
    expect_identical(coef(after), coef(reference), info = what)
    expect_identical(vcov(after), vcov(reference), info = what)
  }
})

test_that("an interrupt reaches the caller's handler after the fit has stopped", {
  skip_on_os("windows")
  d <- slow_data(100)
  reference <- short_fit(d)
  for (name in names(paths)) {
    caught <- "none"
    cancel_after(1, interrupt = TRUE)
    tryCatch(fit_on(paths[[name]], d, 1L, 10000),
             interrupt = function(e) caught <<- "interrupt")
    expect_identical(caught, "interrupt", info = name)
    expect_identical(coef(short_fit(d)), coef(reference), info = name)
  }
})

test_that("setTimeLimit() stops a fit of seconds within a second, and the next fit is sound", {
  d <- slow_data()
  reference <- short_fit(d)
  base <- wide_data(200)
  limit <- 0.5
  for (name in names(paths)) {
    # Clusters enough for one iteration, on one thread, to take a quarter of
    # a second, so that the limit falls within the fit's passes while R's
    # own preparation of the data (the model frame, the logistic start, the
    # copies of the published entry's arguments, none of which asks for
    # interrupts) stays a small part of the limit even on a loaded machine;
    # 100 iterations are then more than 3 seconds on any number of threads.
    nclust <- ceiling(200 * 0.25 / iteration_seconds(paths[[name]], base))
    big <- wide_data(min(nclust, 6000))
    for (threads in c(1L, many_threads)) {
      what <- sprintf("%s path, %d threads", name, threads)
      message <- "finished"
      took <- elapsed(tryCatch({
        setTimeLimit(elapsed = limit, transient = TRUE)
        wide_fit(paths[[name]], big, threads, 100)
      }, error = function(e) message <<- conditionMessage(e), finally = setTimeLimit()))
      expect_match(message, "elapsed time limit", info = what)
      # Stopped within a second of the limit's expiry.
      expect_lt(took - limit, 1, label = what)
      expect_identical(coef(short_fit(d)), coef(reference), info = what)
    }
  }

  # The fit after the stopped ones is that of a fresh session.
  after <- short_fit(d)
  fresh_file <- tempfile(fileext = ".rds")
  data_file <- tempfile(fileext = ".rds")
  saveRDS(d, data_file)
  script <- sprintf(paste("library(quibra); d <- readRDS('%s');",
                          "f <- quibra(y ~ x, data = d[d$id <= 10, ], id = 'id', threads = 1);",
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
