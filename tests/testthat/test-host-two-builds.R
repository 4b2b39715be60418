# The R build and the CMake build compile the same sources with the same
# arithmetic flags: a fit must come out of both bit for bit, trace included.

test_that("the package's library and the C library fit identically", {
  lib <- Sys.getenv("QUIBRA_CMAKE_LIB")
  skip_if(lib == "" || !file.exists(lib), "the CMake build of the library is not at hand")
  dll <- dyn.load(lib, local = TRUE)
  on.exit(dyn.unload(lib))
  cmake_name <- dll[["name"]]
  for (model in 1:2) {
    d <- simulate_clusters(40, q = 2, seed = 40 + model)
    args <- list(d, beta = c(0, 0), alpha = c(0, 0), model = model, nquad = 10L,
                 eta = rep(0, length(d$y)))
    from_package <- do.call(host_call, args)
    from_cmake <- do.call(host_call, c(args, package = cmake_name))
    expect_identical(from_cmake[c("beta", "alpha", "eta", "logL", "maxiter", "tol", "covariance")],
                     from_package[c("beta", "alpha", "eta", "logL", "maxiter", "tol", "covariance")])
    expect_identical(from_cmake$trace, from_package$trace)
  }
})
