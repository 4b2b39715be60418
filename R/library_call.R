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
  if (!dir.create(scratch, showWarnings = FALSE))
    stop(sprintf(paste("cannot create a scratch directory for the fit's trace",
                       "file in tempdir() (%s): make that directory writable,",
                       "or point TMPDIR at one that is, before R starts"),
                 tempdir()), call. = FALSE)
  home <- setwd(scratch)
  on.exit({ setwd(home); unlink(scratch, recursive = TRUE) }, add = TRUE)

  out <- .C("quibra",
            cluster_id = as.double(clusters$index[o]),
            y = as.double(counts$y[o]), n = as.double(counts$n[o]),
            X = as.double(Xo), beta = as.double(theta0$beta),
            Z = as.double(Z[o, , drop = FALSE]), alpha = as.double(theta0$alpha),
            model = model_code[[model]], eta = as.double(eta0),
            dims = as.integer(c(p, q, settings$nquad, length(o),
                                clusters$nclust)),
            lambda = settings$lambda, logL = as.double(0),
            maxiter = settings$maxiter, tol = settings$tol,
            covariance = as.double(numeric(npar * npar)),
            beta_aux = as.double(theta0$beta),
            PACKAGE = "quibra")
  out$trace <- if (settings$trace && file.exists("VUX2.out"))
    readLines("VUX2.out") else NULL
  if (out$maxiter == 0L)
    stop(paste("the compiled fit stopped without results: it rejected its",
               "arguments or met an internal error (see the message above for",
               "the cause); if that message does not point to the data or an",
               "argument, please report it with a reproducible example"),
         call. = FALSE)
  out
}

# Per-observation results of the library come in cluster order; put them
# back in the caller's row order.
caller_order <- function(values, order) {
  result <- numeric(length(order))
  result[order] <- values
  result
}
