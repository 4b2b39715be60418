# The published path writes its trace only when asked to, never into the
# working directory, and counts its failed deconvolutions without it.

trace_visits <- simulate_visits(nclust = 400, seed = 11)

# A far start: deconvolutions of marginal means near 1 fail in the first
# iterations.
far_fit <- function(trace, maxiter = 2, threads = 1)
  suppressWarnings(quibra(cbind(y, n - y) ~ x, data = trace_visits, id = id,
                          sd_formula = ~ group, quadrature = "fixed", steps = "half",
                          nquad = 5, maxiter = maxiter, start = c(9, 6, 0, 0),
                          trace = trace, threads = threads))

# The failure records of the trace's last pass.
failures_in_last_pass <- function(trace) {
  last <- max(which(trace == " start "))
  sum(trace[last:length(trace)] == "ERROR:  deconvolve_GH() ")
}

test_that("failed deconvolutions are counted with the trace off, as the trace records them", {
  for (maxiter in c(2, 18)) {
    traced <- far_fit(TRUE, maxiter = maxiter)
    expect_gt(failures_in_last_pass(traced$trace), 0)
    expect_identical(traced$deconvolution_failures, failures_in_last_pass(traced$trace))
    for (threads in c(1, 4)) {
      quiet <- far_fit(FALSE, maxiter = maxiter, threads = threads)
      expect_null(quiet$trace)
      expect_identical(quiet$deconvolution_failures, traced$deconvolution_failures)
      expect_identical(coef(quiet), coef(traced))
    }
  }
})

test_that("the published fit leaves no file and never changes the working directory", {
  moves <- new.env()
  moves$n <- 0
  count <- function() moves$n <- moves$n + 1
  suppressMessages(trace("setwd", bquote(.(count)()), print = FALSE, where = baseenv()))
  on.exit(suppressMessages(untrace("setwd", where = baseenv())))
  temporary <- list.files(tempdir(), all.files = TRUE)
  # files_left_by() itself moves into a directory of its own and back.
  left <- files_left_by({
    before <- moves$n
    far_fit(FALSE)
    far_fit(TRUE)
    expect_identical(moves$n, before)
  })
  expect_identical(left, character())
  expect_identical(list.files(tempdir(), all.files = TRUE), temporary)
})

test_that("a direct call of the entry point still writes VUX2.out in the working directory", {
  far_fit(FALSE)   # the front end puts the library's default back
  block <- list(cluster_id = as.double(rep(1:20, each = 3)), y = as.double(rep(0:2, 20)),
                n = rep(2, 60), X = rep(1, 60), beta = 0, Z = rep(1, 60), alpha = 0,
                model = 2L, eta = numeric(60), dims = c(1L, 1L, 5L, 60L, 20L), lambda = 0,
                logL = 0, maxiter = 3L, tol = 1e-6, covariance = numeric(4), beta_aux = 0)
  left <- files_left_by(quibra:::run_fit(block))
  expect_identical(left, "VUX2.out")
})
