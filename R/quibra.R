# The user's entry point: a model formula in, a "quibra" fit out.
#
# The work is split in four stages, each in its own file: the model frame and
# the design matrices (frame.R), the binomial counts (response.R), the call
# of the compiled fit (library_call.R) and the assembly of the fit object
# below.

quibra <- function(formula, data, id, sd_formula = ~ 1, weights,
                   model = c("marginal", "conditional"), nquad = 20,
                   lambda = 0, start = NULL, tol = 1e-6, maxiter = 200,
                   subset, na.action, trace = FALSE) {
  call <- match.call()
  model <- match.arg(model)
  settings <- check_settings(nquad, lambda, tol, maxiter, trace)
  if (missing(formula) || !inherits(formula, "formula") || length(formula) != 3L)
    stop("'formula' must be a two-sided formula: response ~ terms", call. = FALSE)
  if (!inherits(sd_formula, "formula") || length(sd_formula) != 2L)
    stop("'sd_formula' must be a one-sided formula such as ~ 1 or ~ group",
         call. = FALSE)
  if (missing(id))
    stop("'id' is missing: name the variable that identifies the clusters",
         call. = FALSE)
  if (missing(data)) data <- environment(formula)

  id_expr <- cluster_expression(substitute(id), data, parent.frame())
  frame_call <- call[c(1L, match(c("data", "subset", "weights", "na.action"),
                                 names(call), 0L))]
  parts <- model_parts(formula, sd_formula, id_expr, data, frame_call,
                       parent.frame())
  counts <- binomial_counts(parts$response, parts$weights)
  clusters <- cluster_runs(parts$id)
  warn_unidentified(clusters, counts)

  theta0 <- starting_values(start, parts$X, parts$Z, counts)
  out <- call_library(counts, parts$X, parts$Z, clusters, theta0,
                      model, settings)
  fit <- assemble_fit(out, parts, counts, clusters, theta0, model, settings)
  fit$call <- call
  if (!fit$converged)
    warning(sprintf(paste("quibra() did not converge in %d iterations:",
                          "the last Newton step was %.3g, not below tol = %g;",
                          "estimates are unreliable and logLik/vcov are NA"),
                    fit$iterations, fit$last_step, settings$tol), call. = FALSE)
  else if (any(!is.finite(fit$vcov)))
    warning(paste("the information is singular at the estimates (the likelihood is",
                  "flat there, e.g. with clusters of all successes or all failures",
                  "or a very large random-intercept SD): standard errors are not",
                  "available"), call. = FALSE)
  fit
}

# The numerical settings, checked before anything reaches the library, so
# that an error names the R argument at fault.
check_settings <- function(nquad, lambda, tol, maxiter, trace) {
  is_number <- function(x) is.numeric(x) && length(x) == 1L && !is.na(x)
  if (!is_number(nquad) || !(nquad %in% quadrature_sizes))
    stop(sprintf("'nquad' must be one of %s, not %s",
                 paste(quadrature_sizes, collapse = ", "),
                 paste(format(nquad), collapse = " ")), call. = FALSE)
  if (!is_number(lambda) || !is.finite(lambda) || lambda < 0)
    stop("'lambda' must be one finite number >= 0", call. = FALSE)
  if (!is_number(tol) || !is.finite(tol) || tol <= 0)
    stop("'tol' must be one finite number > 0", call. = FALSE)
  if (!is_number(maxiter) || !is.finite(maxiter) || maxiter < 1 ||
      maxiter != round(maxiter) || maxiter > .Machine$integer.max)
    stop("'maxiter' must be one whole number >= 1", call. = FALSE)
  if (!is.logical(trace) || length(trace) != 1L || is.na(trace))
    stop("'trace' must be TRUE or FALSE", call. = FALSE)
  list(nquad = as.integer(nquad), lambda = as.double(lambda),
       tol = as.double(tol), maxiter = as.integer(maxiter), trace = trace)
}

# The Gauss-Hermite rules that the library carries.
quadrature_sizes <- c(3L, 5L, 10L, 20L, 50L)

# Clusters as runs: observations are ordered stably by cluster, clusters by
# the sorted distinct identifiers, so that a shuffled data set gives the same
# partition.  'order' maps the caller's rows to the library's order.
cluster_runs <- function(id) {
  if (is.factor(id)) id <- as.character(id)
  levels <- sort(unique(id), method = "radix")
  index <- match(id, levels)
  order <- order(index, method = "radix")
  list(index = index, order = order, nclust = length(levels),
       sizes = tabulate(index, length(levels)))
}

# The random-intercept SD is not identified from one cluster, nor from
# clusters that each hold a single Bernoulli trial.
warn_unidentified <- function(clusters, counts) {
  if (clusters$nclust == 1L)
    warning(paste("the data hold only one cluster: the random-intercept SD",
                  "is not identifiable"), call. = FALSE)
  else if (all(clusters$sizes == 1L) && all(counts$n <= 1))
    warning(paste("every cluster holds one observation of one trial: the",
                  "random-intercept SD is not identifiable"), call. = FALSE)
}

# beta from the ordinary logistic regression, alpha = 0 (every SD 1), unless
# the caller gives them.
starting_values <- function(start, X, Z, counts) {
  p <- ncol(X); q <- ncol(Z)
  if (is.null(start)) {
    glm0 <- suppressWarnings(stats::glm.fit(
      X, cbind(counts$y, counts$n - counts$y), family = stats::binomial()))
    beta <- unname(glm0$coefficients)
    if (any(!is.finite(beta))) beta <- numeric(p)
    return(list(beta = beta, alpha = numeric(q)))
  }
  if (is.list(start)) {
    beta <- start$beta; alpha <- start$alpha
  } else if (is.numeric(start) && length(start) == p + q) {
    beta <- start[seq_len(p)]; alpha <- start[p + seq_len(q)]
  } else {
    beta <- NULL; alpha <- NULL
  }
  if (!is.numeric(beta) || length(beta) != p || !is.numeric(alpha) ||
      length(alpha) != q)
    stop(sprintf(paste("'start' must hold %d values (%d for the mean model,",
                       "then %d for the SD model), or be a list with",
                       "components beta and alpha of these lengths"),
                 p + q, p, q), call. = FALSE)
  if (any(!is.finite(c(beta, alpha))))
    stop("'start' holds non-finite values", call. = FALSE)
  list(beta = as.double(unname(beta)), alpha = as.double(unname(alpha)))
}
