# How R reaches the compiled code: through registered routines only, with
# the argument block checked against its dimensions before the call.

test_that("R reaches the library only through its registered routines", {
  dll <- getLoadedDLLs()[["quibra"]]
  expect_false(is.null(dll))
  expect_false(dll[["dynamicLookup"]])
  routines <- getDLLRegisteredRoutines(dll)
  expect_identical(names(routines$.C), "quibra")
  expect_identical(routines$.C$quibra$numParameters, 16L)
  expect_setequal(names(routines$.Call),
                  c("gh_rule", "gh_deconvolve", "gh_solve_intercept", "gh_average",
                    "qb_r_status_codes", "qb_r_deconvolution_points", "qb_r_published_entry",
                    "qb_r_fit", "qb_r_marginal_logits", "qb_r_marginal_means",
                    "qb_r_cross_product",
                    "qb_r_watch_interrupts", "qb_r_set_threads", "qb_r_set_trace",
                    "qb_r_last_failures", "qb_r_cancel_after", "qb_r_cluster_runs",
                    "qb_r_constant_vector", "qb_r_vector_math",
                    "qb_r_shard_new", "qb_r_shard_configure", "qb_r_shard_pass",
                    "qb_r_shard_fact", "qb_r_shard_results", "qb_r_shard_return_memory",
                    "qb_r_shard_fit",
                    "qb_r_fit_nested"))
  expect_s3_class(quibra:::C_quibra, "NativeSymbolInfo")
  # The toolkit's names stay exported for C clients but are not R routines.
  for (name in c("create_matrix", "get_GH_z", "split", "logit"))
    expect_false(is.loaded(name, PACKAGE = "quibra"), info = name)
})

# A valid argument block of the entry point for a small conditional fit.
valid_block <- function() {
  d <- simulate_clusters(20, seed = 3)
  nobs <- length(d$y)
  list(cluster_id = as.double(d$id), y = as.double(d$y), n = as.double(d$n),
       X = as.double(d$X), beta = c(0, 0), Z = as.double(d$Z), alpha = 0,
       model = 2L, eta = numeric(nobs),
       dims = as.integer(c(2, 1, 5, nobs, 20)), lambda = 0, logL = 0,
       maxiter = 200L, tol = 1e-6, covariance = numeric(9), beta_aux = c(0, 0))
}

in_scratch <- function(expr) {
  scratch <- tempfile("quibra-load-"); dir.create(scratch); old <- setwd(scratch)
  on.exit({ setwd(old); unlink(scratch, recursive = TRUE) })
  expr
}

test_that("a block that matches its dimensions is fitted", {
  out <- in_scratch(quibra:::run_fit(valid_block()))
  expect_gt(out$maxiter, 0L)
  expect_lt(out$tol, 1e-6)
  expect_true(all(is.finite(out$covariance)))
})

test_that("a vector shorter or longer than dims says is an R error, not a crash", {
  cases <- list(
    list("covariance", 8L, "'covariance' has 8 elements, not 9"),
    list("eta", 3L, "'eta' has 3 elements, not"),
    list("X", 1L, "'X' has 1 elements, not"),
    list("alpha", 2L, "'alpha' has 2 elements, not 1"),
    list("beta_aux", 0L, "'beta_aux' has 0 elements, not 2"))
  for (case in cases) {
    block <- valid_block()
    block[[case[[1]]]] <- rep(0, case[[2]])
    expect_error(quibra:::run_fit(block), case[[3]], fixed = TRUE, info = case[[1]])
  }
  block <- valid_block()
  block$dims[4] <- block$dims[4] + 1L
  expect_error(quibra:::run_fit(block), "'y' has", fixed = TRUE)
  block <- valid_block()
  block$dims <- block$dims[1:4]
  expect_error(quibra:::run_fit(block), "'dims' must hold five")
  block <- valid_block()
  block$tol <- NULL
  expect_error(quibra:::run_fit(block), "lacks 'tol'")
})

test_that("a vector of the wrong storage mode is refused by the registration", {
  block <- valid_block()
  block$model <- 2   # a double where the library reads an int
  expect_error(quibra:::run_fit(block), "wrong type for argument 8")
  block <- valid_block()
  block$y <- as.integer(block$y)
  expect_error(quibra:::run_fit(block), "wrong type for argument 2")
})
