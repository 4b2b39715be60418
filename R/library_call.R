# One call of the compiled fit.  The library wants every cluster's rows
# together, in one run, with whole-number identifiers.  The published path
# (fixed rule, half steps) writes its trace "VUX2.out" into the current
# directory, so its call runs in a scratch directory of its own that is
# removed afterwards; the modern path writes a trace only where it is told.

model_code <- c(marginal = 1L, conditional = 2L)

# How a fit ended, as the library reports it.
status_code <- c(converged = 0L, limit = 1L, rejected = 2L, library_error = 3L,
                 failures = 4L, not_pd = 5L, no_ascent = 6L)

call_library <- function(counts, X, Z, offset, clusters, theta0, model, settings) {
  if (settings$published && is.null(offset))
    return(call_published(counts, X, Z, clusters, theta0, model, settings))
  call_modern(counts, X, Z, offset, clusters, theta0, model, settings)
}

# The modern entry point: adaptive or fixed rule, Newton or half steps, every
# result at the returned estimates.
call_modern <- function(counts, X, Z, offset, clusters, theta0, model, settings) {
  o <- clusters$order
  p <- ncol(X); q <- ncol(Z)
  trace_file <- if (settings$trace) tempfile("quibra-trace-", fileext = ".txt") else NULL
  if (!is.null(trace_file)) on.exit(unlink(trace_file), add = TRUE)
  options <- as.integer(c(if (settings$quadrature == "adaptive") 0L else 1L,
                          settings$nquad, if (settings$steps == "newton") 0L else 1L,
                          settings$maxiter, 0L, thread_count(settings)))
  out <- .Call("qb_r_fit", model_code[[model]],
               as.integer(c(p, q, length(o), clusters$nclust)),
               as.double(clusters$index[o]), as.double(counts$y[o]),
               as.double(counts$n[o]), as.double(X[o, , drop = FALSE]),
               as.double(Z[o, , drop = FALSE]),
               if (is.null(offset)) NULL else as.double(offset[o]),
               as.double(theta0$beta), as.double(theta0$alpha), NULL, options,
               as.double(c(settings$tol, settings$lambda)), trace_file,
               PACKAGE = "quibra")
  if (out$status == status_code[["rejected"]] || out$status == status_code[["library_error"]])
    stop(paste("the compiled fit stopped without results: it rejected its",
               "arguments or met an internal error (see the message above)"),
         call. = FALSE)
  out$converged <- out$status == status_code[["converged"]]
  out$maxiter <- out$iterations
  out$tol <- out$last_step
  if (!out$information_pd) out$covariance[] <- NA_real_
  out$trace <- if (!is.null(trace_file) && file.exists(trace_file))
    readLines(trace_file) else NULL
  out
}

# The published entry point, bit for bit: the fixed rule and half steps.
call_published <- function(counts, X, Z, clusters, theta0, model, settings) {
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
  # The published entry point takes its thread count from a process-wide
  # setting of the library, which is put back after the call.
  previous_threads <- .Call("qb_r_set_threads", thread_count(settings),
                            PACKAGE = "quibra")
  on.exit(.Call("qb_r_set_threads", previous_threads, PACKAGE = "quibra"),
          add = TRUE)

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
  trace <- if (file.exists("VUX2.out")) readLines("VUX2.out") else character()
  out$trace <- if (settings$trace) trace else NULL
  if (out$maxiter == 0L)
    stop(paste("the compiled fit stopped without results: it rejected its",
               "arguments or met an internal error (see the message above for",
               "the cause); if that message does not point to the data or an",
               "argument, please report it with a reproducible example"),
         call. = FALSE)
  out$converged <- is.finite(out$tol) && out$tol < settings$tol
  out$status <- if (out$converged) status_code[["converged"]] else status_code[["limit"]]
  out$deconvolution_failures <- failures_in_last_pass(trace)
  out$mode_failures <- 0L
  out
}

# The threads of the cluster passes: 0 asks the library for every core the
# process may run on; a fit made without the setting takes one.
thread_count <- function(settings) {
  if (is.null(settings$threads)) 1L else as.integer(settings$threads)
}

# The published path records each failed deconvolution in its trace, within
# the iteration's pass; the count of the last pass.
failures_in_last_pass <- function(trace) {
  starts <- which(trace == " start ")
  if (!length(starts)) return(0L)
  sum(trace[max(starts):length(trace)] == "ERROR:  deconvolve_GH() ")
}

# Per-observation results of the library come in cluster order; put them
# back in the caller's row order.
caller_order <- function(values, order) {
  result <- numeric(length(order))
  result[order] <- values
  result
}
