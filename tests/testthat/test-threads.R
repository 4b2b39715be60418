# The threads argument: a fit gives the same bits, and the same trace, on any
# number of threads, on the default and the published path and with both
# models; wrong values are refused; the published path's process-wide
# thread setting is put back after the fit.

thread_visits <- simulate_visits(nclust = 400, seed = 11)

# What a user reads from a fit (everything but the call, which names the
# threads).
fit_results <- function(fit) {
  fit[c("coefficients", "sd_coefficients", "vcov", "loglik", "converged", "iterations",
        "last_step", "status", "deconvolution_failures", "mode_failures",
        "linear.predictors", "conditional.predictors", "fitted.values", "sd",
        "cluster_scores", "ranef_mean", "ranef_sd", "trace")]
}

fit_on <- function(threads, ...) {
  suppressWarnings(quibra(cbind(y, n - y) ~ x, data = thread_visits, id = id,
                          sd_formula = ~ group, trace = TRUE, threads = threads, ...))
}

thread_cases <- list(
  list(name = "marginal, adaptive, Newton", model = "marginal"),
  list(name = "conditional, adaptive, Newton", model = "conditional"),
  list(name = "marginal, fixed, half (published)", model = "marginal",
       quadrature = "fixed", steps = "half", nquad = 10),
  list(name = "conditional, fixed, half (published)", model = "conditional",
       quadrature = "fixed", steps = "half", nquad = 10),
  list(name = "conditional, fixed, Newton", model = "conditional",
       quadrature = "fixed", nquad = 10),
  # A far start: deconvolutions of marginal means near 1 fail in the first
  # iterations, and the trace records each one.
  list(name = "marginal, published, failed deconvolutions", model = "marginal",
       quadrature = "fixed", steps = "half", nquad = 5, maxiter = 18,
       start = c(9, 6, 0, 0))
)

test_that("every result and the trace are identical on 1, 2, 3 and 8 threads", {
  for (case in thread_cases) {
    args <- case[setdiff(names(case), "name")]
    serial <- do.call(fit_on, c(list(threads = 1), args))
    expect_gt(length(serial$trace), 10)
    if (grepl("failed", case$name))
      expect_gt(sum(serial$trace == "ERROR:  deconvolve_GH() "), 10)
    for (threads in c(2, 3, 8))
      expect_identical(fit_results(do.call(fit_on, c(list(threads = threads), args))),
                       fit_results(serial), info = paste(case$name, threads, "threads"))
  }
})

test_that("the default takes every core, or the quibra.threads option", {
  serial <- fit_on(1)
  expect_identical(fit_results(suppressWarnings(
    quibra(cbind(y, n - y) ~ x, data = thread_visits, id = id, sd_formula = ~ group,
           trace = TRUE))), fit_results(serial))
  old <- options(quibra.threads = -1)
  on.exit(options(old))
  expect_error(quibra(cbind(y, n - y) ~ x, data = thread_visits, id = id),
               "'threads' must be one whole number from 0")
})

test_that("threads must be one whole number from 0 to 1024", {
  for (bad in list(-1, 2.5, NA, c(1, 2), "2", Inf, 1025))
    expect_error(quibra(cbind(y, n - y) ~ x, data = thread_visits, id = id, threads = bad),
                 "'threads' must be one whole number", info = format(bad))
})

test_that("a published fit puts the library's thread setting back", {
  before <- .Call("qb_r_set_threads", 1L, PACKAGE = "quibra")
  fit_on(4, quadrature = "fixed", steps = "half", nquad = 10)
  expect_identical(.Call("qb_r_set_threads", before, PACKAGE = "quibra"), 1L)
})

test_that("under R CMD check a fit runs on at most two threads", {
  # _R_CHECK_LIMIT_CORES_ as R CMD check sets it ("" for unset), the
  # threads asked for, and the threads handed to the library (0: every core).
  cases <- list(
    list(limit = "", threads = 0L, used = 0L),
    list(limit = "", threads = 8L, used = 8L),
    list(limit = "TRUE", threads = 0L, used = 2L),
    list(limit = "TRUE", threads = 8L, used = 2L),
    list(limit = "TRUE", threads = 2L, used = 2L),
    list(limit = "TRUE", threads = 1L, used = 1L),
    list(limit = "warn", threads = 0L, used = 2L),
    list(limit = "false", threads = 0L, used = 0L),
    list(limit = "FALSE", threads = 8L, used = 8L))
  old <- Sys.getenv("_R_CHECK_LIMIT_CORES_", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
          else Sys.setenv(`_R_CHECK_LIMIT_CORES_` = old))
  for (case in cases) {
    if (nzchar(case$limit)) Sys.setenv(`_R_CHECK_LIMIT_CORES_` = case$limit)
    else Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
    settings <- quibra:::check_settings(20, "adaptive", "newton", 0, 1e-6, 200, FALSE,
                                        case$threads)
    expect_identical(quibra:::thread_count(settings), case$used,
                     info = paste(case$limit, case$threads))
  }
})

test_that("the quibra.vector_math option chooses the passes' arithmetic", {
  old <- options(quibra.vector_math = NULL)
  on.exit({
    options(old)
    quibra:::use_vector_math_option()
  })
  widest <- fit_on(1, model = "conditional")
  options(quibra.vector_math = "scalar")
  scalar <- fit_on(1, model = "conditional")
  expect_identical(.Call(quibra:::C_qb_r_vector_math, NULL), "scalar")
  # The scalar functions are the same on every thread count too.
  expect_identical(fit_results(fit_on(3, model = "conditional")), fit_results(scalar))
  # Either variant is accurate to a few units of the last place.
  expect_equal(coef(scalar), coef(widest), tolerance = 1e-12)
  expect_equal(scalar$loglik, widest$loglik, tolerance = 1e-12)
  # The published path keeps libm's functions whatever the option says.
  published <- function() fit_on(1, model = "marginal", quadrature = "fixed",
                                 steps = "half", nquad = 10)
  options(quibra.vector_math = "widest")
  expect_identical(fit_results(published()),
                   { options(quibra.vector_math = "scalar"); fit_results(published()) })
  options(quibra.vector_math = "simd")
  expect_error(fit_on(1), "'quibra.vector_math' must be one of .* not \"simd\"")
})
