# One call of the compiled fit.  The library wants every cluster's rows
# together, in one run, with whole-number identifiers.  Both paths write a
# trace only where they are told, and only with trace = TRUE: a temporary
# file, read back and removed.

model_code <- c(marginal = 1L, conditional = 2L)

# The library stops a fit when R has an interrupt or a time limit pending;
# its cancellation hook keeps the condition that R raised, and it is raised
# again here, once the library has returned and released everything.
raise_caught <- function(condition) {
  if (inherits(condition, "interrupt")) {
    signalCondition(condition)
    invokeRestart("abort")
  }
  if (inherits(condition, "condition")) stop(condition)
  stop("the fit was interrupted", call. = FALSE)
}

# R raises a time limit of setTimeLimit() as an error wherever it notices
# it, and only once: a handler that stands in a value for a failed
# computation passes that error on instead of swallowing it, which would
# let the fit run on without a limit.
or_value <- function(value) function(e) if (is_time_limit(e)) stop(e) else value

is_time_limit <- function(e)
  conditionMessage(e) %in% gettext(c("reached elapsed time limit", "reached CPU time limit",
                                     "reached session elapsed time limit",
                                     "reached session CPU time limit"), domain = "R")

# The published entry point serves the fixed rule with half steps, unless
# there is an offset, which only the modern one takes; settings$published
# FALSE sends such a fit to the modern one.
published_entry <- function(settings, offset)
  settings$published && serves_published(settings$quadrature, settings$steps, offset)

# A vector or matrix of the caller's rows in the library's (cluster) order,
# as doubles (a matrix stays one); rows already in that order, or all of
# one value, are handed over as they are, without a copy.
in_library_order <- function(v, clusters) {
  if (!clusters$in_order && !all_equal_values(v)) {
    o <- clusters$order
    v <- if (is.matrix(v)) v[o, , drop = FALSE] else v[o]
  }
  if (!is.double(v)) storage.mode(v) <- "double"
  v
}

# Rows of a vector in the library's order, of the type they have: the
# modern entry point reads integer identifiers, counts and trials as they
# are.
in_library_rows <- function(v, clusters)
  if (clusters$in_order || all_equal_values(v)) v else v[clusters$order]

# Whether every element is the same (a column of ones, the trials of 0/1
# data), which any order of the rows leaves as it is: min() and max() tell
# without a copy, at once for a constant vector.
all_equal_values <- function(v)
  length(v) > 0L && is.numeric(v) && isTRUE(min(v) == max(v))

# The cluster identifiers as the modern entry point reads them, in its
# order: any vector whose runs of equal values are the clusters.  Rows
# already in order hand over the cluster variable itself, others the
# clusters' numbers.  Made once by with_library_identifiers() for the
# several calls of one fit, or here.
library_identifiers <- function(clusters) {
  if (!is.null(clusters$library_id)) return(clusters$library_id)
  if (clusters$in_order && !is.null(clusters$id)) return(clusters$id)
  in_library_rows(cluster_index(clusters), clusters)
}

with_library_identifiers <- function(clusters) {
  clusters$library_id <- library_identifiers(clusters)
  clusters
}

# Rows out of order put in the library's order once for the several calls
# of one fit to the same data (the check of the adaptive rule and its
# refits), not once a call; rows in order are the caller's own anyway.
# The copies live as long as the clusters record that holds them.
with_library_rows <- function(clusters, counts, parts) {
  if (clusters$in_order || !is.null(clusters$library_rows)) return(clusters)
  clusters$library_rows <- list(
    X = in_library_order(parts$X, clusters), Z = in_library_order(parts$Z, clusters),
    offset = if (is.null(parts$offset)) NULL else in_library_order(parts$offset, clusters),
    y = in_library_rows(counts$y, clusters), n = in_library_rows(counts$n, clusters),
    source = list(X = parts$X, Z = parts$Z, offset = parts$offset, y = counts$y, n = counts$n))
  clusters
}

# v in the library's order: the copy that with_library_rows() made of that
# very vector where there is one, else made now by reorder(v).
cached_rows <- function(v, name, clusters, reorder) {
  kept <- clusters$library_rows
  if (!is.null(kept) && identical(kept$source[[name]], v)) kept[[name]] else reorder(v)
}

call_library <- function(counts, X, Z, offset, clusters, theta0, model, settings) {
  if (published_entry(settings, offset))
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
                          settings$maxiter,
                          # 0: the library's choice, max(nquad, 20).
                          if (is.null(settings$deconvolution_points)) 0L
                          else settings$deconvolution_points,
                          thread_count(settings),
                          if (isTRUE(theta0$logistic)) 2L else 0L,
                          # 1: the log-likelihood, the sum of the scores and the covariance
                          # only, without the per-row results.
                          if (isTRUE(settings$summary_only)) 1L else 0L,
                          # 1: no per-row SDs, which one SD for every row
                          # makes from alpha (assemble_fit).
                          if (one_sd_design(Z)) 1L else 0L,
                          # 1: model 1's marginal means are left to R, which
                          # makes them from the linear predictors
                          # (with_marginal_means).
                          if (isTRUE(settings$means_by_host)) 1L else 0L))
  rows <- function(v, name) cached_rows(v, name, clusters,
                                        function(v) in_library_order(v, clusters))
  as_is <- function(v, name) cached_rows(v, name, clusters,
                                         function(v) in_library_rows(v, clusters))
  use_vector_math_option()
  out <- .Call(C_qb_r_fit, model_code[[model]],
               as.integer(c(p, q, length(o), clusters$nclust)),
               library_identifiers(clusters), as_is(counts$y, "y"), as_is(counts$n, "n"),
               rows(X, "X"), rows(Z, "Z"), if (is.null(offset)) NULL else rows(offset, "offset"),
               as.double(theta0$beta), as.double(theta0$alpha),
               # Model 1's starting conditional intercepts, already in the
               # library's order (those a fit returned), or none.
               if (is.null(theta0$eta)) NULL else as.double(theta0$eta), options,
               as.double(c(settings$tol, settings$lambda)), trace_file,
               if (is.null(settings$fixed)) NULL else as.integer(settings$fixed))
  if (!is.null(out$interrupt) || out$status == status_code[["interrupted"]])
    raise_caught(out$interrupt)
  if (out$status == status_code[["rejected"]] || out$status == status_code[["library_error"]])
    stop(paste("the compiled fit stopped without results: it rejected its",
               "arguments or met an internal error (see the message above)"),
         call. = FALSE)
  if (one_sd_design(Z)) out["sd"] <- list(NULL)
  if (isTRUE(settings$means_by_host) && model == "marginal") out["fitted"] <- list(NULL)
  out$converged <- out$status %in% status_code[c("converged", "boundary")]
  out$maxiter <- out$iterations
  out$tol <- out$last_step
  if (!out$information_pd && out$status != status_code[["boundary"]])
    out$covariance[] <- NA_real_
  out$trace <- if (!is.null(trace_file) && file.exists(trace_file))
    readLines(trace_file) else NULL
  out
}

# An SD design of one column of ones (sd_formula = ~ 1): every row's SD is
# exp(alpha), 0 at the boundary (alpha = -Inf), and a vector of them need
# not be held while the library runs.
one_sd_design <- function(Z)
  ncol(Z) == 1L && nrow(Z) > 0L && min(Z) == 1 && max(Z) == 1

# The published entry point, bit for bit: the fixed rule and half steps.
call_published <- function(counts, X, Z, clusters, theta0, model, settings) {
  o <- clusters$order
  p <- ncol(X); q <- ncol(Z); npar <- p + q
  Xo <- in_library_order(X, clusters)
  # Model 1 starts its conditional intercepts at the marginal logits;
  # model 2 does not read them.
  eta0 <- drop(Xo %*% theta0$beta)

  # The published entry point takes its trace file from a process-wide
  # setting of the library: a temporary file with trace = TRUE, none
  # otherwise; the library's default ("VUX2.out" in the working directory,
  # for a direct call of the entry point) is put back after the call.
  trace_file <- if (settings$trace) tempfile("quibra-trace-", fileext = ".out") else NULL
  .Call(C_qb_r_set_trace, trace_file)
  on.exit(.Call(C_qb_r_set_trace, "VUX2.out"), add = TRUE)
  if (!is.null(trace_file)) on.exit(unlink(trace_file), add = TRUE)
  # The published entry point takes its thread count from a process-wide
  # setting of the library, which is put back after the call.
  previous_threads <- .Call(C_qb_r_set_threads, thread_count(settings))
  on.exit(.Call(C_qb_r_set_threads, previous_threads), add = TRUE)

  .Call(C_qb_r_watch_interrupts, TRUE)
  on.exit(.Call(C_qb_r_watch_interrupts, FALSE), add = TRUE)
  block <- list(
    cluster_id = in_library_order(cluster_index(clusters), clusters),
    y = as.double(in_library_order(counts$y, clusters)),
    n = as.double(in_library_order(counts$n, clusters)),
    X = as.double(Xo), beta = as.double(theta0$beta),
    Z = as.double(in_library_order(Z, clusters)), alpha = as.double(theta0$alpha),
    model = model_code[[model]], eta = as.double(eta0),
    dims = as.integer(c(p, q, settings$nquad, length(o), clusters$nclust)),
    lambda = as.double(settings$lambda), logL = as.double(0),
    maxiter = as.integer(settings$maxiter), tol = as.double(settings$tol),
    covariance = as.double(numeric(npar * npar)),
    beta_aux = as.double(theta0$beta))
  out <- run_fit(block)
  caught <- .Call(C_qb_r_watch_interrupts, FALSE)
  if (!is.null(caught)) raise_caught(caught)
  failures <- .Call(C_qb_r_last_failures)
  out$trace <- if (!is.null(trace_file))
    if (file.exists(trace_file)) readLines(trace_file) else character()
  if (out$maxiter == 0L)
    stop(paste("the compiled fit stopped without results: it rejected its",
               "arguments or met an internal error (see the message above for",
               "the cause); if that message does not point to the data or an",
               "argument, please report it with a reproducible example"),
         call. = FALSE)
  out$converged <- is.finite(out$tol) && out$tol < settings$tol
  out$status <- if (out$converged) status_code[["converged"]] else status_code[["limit"]]
  out$deconvolution_failures <- as.integer(failures[[1L]])
  out$mode_failures <- 0L
  out$diverging <- integer(npar)
  out
}

# The threads of the cluster passes: 0 asks the library for every core the
# process may run on; a fit made without the setting takes one.  Under
# R CMD check, which sets _R_CHECK_LIMIT_CORES_ and allows two cores at
# most, a fit runs on at most two threads, whatever it asked for.
thread_count <- function(settings) {
  threads <- if (is.null(settings$threads)) 1L else as.integer(settings$threads)
  if (cores_limited() && (threads == 0L || threads > 2L)) 2L else threads
}

# Whether R CMD check limits the cores: _R_CHECK_LIMIT_CORES_ set to
# anything but "false", as the parallel package reads it.
cores_limited <- function() {
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  nzchar(limit) && tolower(limit) != "false"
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

# Model 1's linear predictors X beta + offset and its marginal means, in
# the caller's order, made once the library has been called for the last
# time, from the caller's design: the fit's calls leave them to R
# (settings$means_by_host).  The design is not needed after them, and a
# large one is let go before the means are made, so that it, the results
# and both vectors are never held at once: release() drops the caller's
# last reference to it (and to its copy in the library's order), leaving
# the design without rows, for the names.  Both are formed as the library's
# passes form them (the sum accumulated in column order, the antilogit).
# The design comes from design(), so that no argument of this function
# holds it: the caller's, or its rows in the library's order, with the
# offset in the same order and 'order' the rows' places in the caller's.
with_marginal_means <- function(out, design, offset, release, order = NULL) {
  X <- design()
  if (!is.double(X)) storage.mode(X) <- "double"
  out$marginal_logits <- .Call(C_qb_r_marginal_logits, X, as.double(out$beta),
                               if (is.null(offset)) NULL else as.double(offset),
                               if (is.null(order)) NULL else as.integer(order))
  rm(X)
  release()
  invisible(gc(verbose = FALSE))
  out$marginal_means <- .Call(C_qb_r_marginal_means, out$marginal_logits)
  out
}

# The rows from which a fit is lean with its memory: model 1's means are
# made by R (with_marginal_means), and a design the fit is done with is
# collected at once.  Both cost tens of milliseconds at a million rows
# (R's collection, the means on one thread, where the library's passes
# form them on every core), which a small fit would notice; from this many
# rows on the design's memory, a third of the whole call's, matters more.
lean_rows <- 2^20

is_large <- function(rows) rows >= lean_rows

# Per-observation results of the library come in cluster order; put them
# back in the caller's row order (rows already in that order are the
# library's vector itself).
caller_order <- function(values, order) {
  if (!is.unsorted(order)) return(values)
  result <- numeric(length(order))
  result[order] <- values
  result
}

# The variant of the vector maths of the default path's passes:
# options(quibra.vector_math = "scalar") asks for the scalar functions (the
# same last bits as a build without vector routines), "widest" (the
# default) for the widest this processor runs.
use_vector_math_option <- function() {
  invisible(.Call(C_qb_r_vector_math, getOption("quibra.vector_math", "widest")))
}
