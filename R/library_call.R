# One call of the compiled fit.  The library wants every cluster's rows
# together, in one run, with whole-number identifiers; it writes its trace
# "VUX2.out" into the current directory, so the call runs in a scratch
# directory of its own that is removed afterwards.

model_code <- c(marginal = 1L, conditional = 2L)

call_library <- function(counts, X, Z, clusters, theta0, model, settings) {
  o <- clusters$order
  p <- ncol(X); q <- ncol(Z); npar <- p + q
  Xo <- X[o, , drop = FALSE]
  # Model 1 starts its conditional intercepts at the marginal logits;
  # model 2 does not read them.
  eta0 <- drop(Xo %*% theta0$beta)

  scratch <- tempfile("quibra-fit-")
  if (!dir.create(scratch))
    stop("cannot create a scratch directory for the fit's trace file",
         call. = FALSE)
  home <- setwd(scratch)
  on.exit({ setwd(home); unlink(scratch, recursive = TRUE) }, add = TRUE)

  block <- list(
    cluster_id = as.double(clusters$index[o]),
    y = as.double(counts$y[o]), n = as.double(counts$n[o]),
    X = as.double(Xo), beta = as.double(theta0$beta),
    Z = as.double(Z[o, , drop = FALSE]), alpha = as.double(theta0$alpha),
    model = model_code[[model]], eta = as.double(eta0),
    dims = as.integer(c(p, q, settings$nquad, length(o), clusters$nclust)),
    lambda = as.double(settings$lambda), logL = as.double(0),
    maxiter = as.integer(settings$maxiter), tol = as.double(settings$tol),
    covariance = as.double(numeric(npar * npar)),
    beta_aux = as.double(theta0$beta))
  out <- run_fit(block)
  out$trace <- if (settings$trace && file.exists("VUX2.out"))
    readLines("VUX2.out") else NULL
  if (out$maxiter == 0L)
    stop(paste("the compiled fit stopped without results: it rejected its",
               "arguments or met an internal error (see the message above)"),
         call. = FALSE)
  out
}

# The library reads and writes every vector of the block to the length that
# dims gives it: a shorter vector would be read or written past its end.  R
# checks the storage modes against the registration; the lengths are
# checked here.
block_lengths <- function(dims) {
  dims <- as.double(dims)   # products beyond the integer range stay exact
  p <- dims[[1L]]; q <- dims[[2L]]; nobs <- dims[[4L]]; npar <- p + q
  c(cluster_id = nobs, y = nobs, n = nobs, X = nobs * p, beta = p,
    Z = nobs * q, alpha = q, model = 1, eta = nobs, dims = 5, lambda = 1,
    logL = 1, maxiter = 1, tol = 1, covariance = npar * npar, beta_aux = p)
}

check_block <- function(block) {
  dims <- block$dims
  if (length(dims) != 5L || anyNA(dims) || any(dims < 0L))
    stop("'dims' must hold five non-negative integers (p, q, nquad, nobs, nclust)",
         call. = FALSE)
  want <- block_lengths(dims)
  missing_names <- setdiff(names(want), names(block))
  if (length(missing_names))
    stop(sprintf("the fit's argument block lacks %s",
                 paste(sQuote(missing_names, FALSE), collapse = ", ")), call. = FALSE)
  have <- lengths(block[names(want)])
  bad <- which(have != want)
  if (length(bad))
    stop(sprintf("the fit's vectors do not match 'dims' = (%s): %s",
                 paste(dims, collapse = ", "),
                 paste(sprintf("'%s' has %d elements, not %d", names(want)[bad],
                               have[bad], as.integer(want[bad])),
                       collapse = "; ")), call. = FALSE)
  invisible(block)
}

# One call of the registered entry point with a checked argument block;
# returns the block as the library left it.
run_fit <- function(block) {
  check_block(block)
  with(block, .C(C_quibra, cluster_id = cluster_id, y = y, n = n, X = X,
                 beta = beta, Z = Z, alpha = alpha, model = model, eta = eta,
                 dims = dims, lambda = lambda, logL = logL, maxiter = maxiter,
                 tol = tol, covariance = covariance, beta_aux = beta_aux))
}

# Per-observation results of the library come in cluster order; put them
# back in the caller's row order.
caller_order <- function(values, order) {
  result <- numeric(length(order))
  result[order] <- values
  result
}
