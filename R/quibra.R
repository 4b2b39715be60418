# The user's entry point: a model formula in, a "quibra" fit out.
#
# The work is split in four stages, each in its own file: the model frame and
# the design matrices (frame.R), the binomial counts (response.R), the call
# of the compiled fit (library_call.R) and the assembly of the fit object
# (fit_object.R); the checks of the settings and the warnings about the fit
# are below.

quibra <- function(formula, data, id, sd_formula = ~ 1, weights,
                   model = c("marginal", "conditional"), nquad = "auto",
                   quadrature = c("adaptive", "fixed"), steps = c("newton", "half"),
                   offset, lambda = 0, start = NULL, tol = 1e-6, maxiter = 200,
                   subset, na.action, trace = FALSE,
                   threads = getOption("quibra.threads", 0L),
                   singular.ok = TRUE) {
  call <- match.call()
  model <- match_choice(model, "model")
  quadrature <- match_choice(quadrature, "quadrature")
  steps <- match_choice(steps, "steps")
  settings <- check_settings(nquad, quadrature, steps, lambda, tol, maxiter, trace,
                             threads)
  if (missing(formula) || !inherits(formula, "formula") || length(formula) != 3L)
    stop("'formula' must be a two-sided formula: response ~ terms", call. = FALSE)
  # The grouping: 'id', or (1 | group) terms in the formula (levels.R).
  grouping <- grouping_levels(formula, if (missing(id)) NULL else substitute(id),
                              parent.frame())
  formula <- grouping$formula
  if (missing(id) && is.null(grouping$levels))
    stop("'id' is missing: name the variable that identifies the clusters",
         call. = FALSE)
  if (!missing(data) && inherits(data, "quibra_shards")) {
    if (length(grouping$levels) == 2L)
      stop("three-level fits are not available on sharded data: fit them in one process",
           call. = FALSE)
    if (!inherits(sd_formula, "formula") || length(sd_formula) != 2L)
      stop("'sd_formula' must be a one-sided formula such as ~ 1 or ~ group",
           call. = FALSE)
    id_expr <- cluster_expression(if (is.null(grouping$levels)) substitute(id)
                                  else grouping$levels[[1L]], data$prototype, parent.frame())
    check_flag(singular.ok, "singular.ok")
    frame_args <- as.list(call)[intersect(c("subset", "weights", "na.action", "offset"),
                                          names(call))]
    return(sharded_quibra(call, formula, data, id_expr, sd_formula, model, settings, start,
                          singular.ok, frame_args))
  }
  if (missing(data)) data <- environment(formula)
  frame_call <- call[c(1L, match(c("data", "subset", "weights", "na.action",
                                   "offset"), names(call), 0L))]
  check_flag(singular.ok, "singular.ok")
  if (length(grouping$levels) != 2L &&
      (!inherits(sd_formula, "formula") || length(sd_formula) != 2L))
    stop("'sd_formula' must be a one-sided formula such as ~ 1 or ~ group",
         call. = FALSE)
  if (length(grouping$levels) == 2L)
    return(fit_three_level(call, formula, grouping$levels, data, sd_formula, model,
                           settings, start, frame_call, parent.frame(), singular.ok))
  id_expr <- cluster_expression(if (is.null(grouping$levels)) substitute(id)
                                else grouping$levels[[1L]], data, parent.frame())
  parts <- model_parts(formula, sd_formula, id_expr, data, frame_call,
                       parent.frame(), singular.ok)
  start <- without_aliased(start, parts$aliased)
  check_design_scale(parts$X, "formula")
  check_design_scale(parts$Z, "sd_formula")
  counts <- binomial_counts(parts$response, parts$weights)
  clusters <- cluster_runs(parts$id, with_index = FALSE)
  warn_unidentified(clusters, counts)
  clusters <- with_library_identifiers(clusters)

  theta0 <- starting_values(start, parts$X, parts$Z, counts,
                            in_library = !published_entry(settings, parts$offset))
  # A large fit by the adaptive rule is lean with its memory (lean_rows):
  # nothing reads the caller's design after the library's last call.
  lean <- settings$quadrature == "adaptive" && !published_entry(settings, parts$offset) &&
    is_large(nrow(parts$X))
  # Shuffled rows in the library's order once for all the modern entry
  # point's calls of the fit.
  if (!published_entry(settings, parts$offset)) {
    clusters <- with_library_rows(clusters, counts, parts)
    # The library reads the rows in its order only, model 1's predictors
    # are made from them too, and the caller's design goes, but for its
    # names.
    if (lean && !is.null(clusters$library_rows)) {
      parts$X <- clusters$library_rows$source$X <- parts$X[0L, , drop = FALSE]
      invisible(gc(verbose = FALSE))
    }
  }
  # Model 1's marginal means are made by R after the last call of the
  # library (with_marginal_means).
  lean_means <- lean && model == "marginal"
  settings$means_by_host <- lean_means
  out <- call_library(counts, parts$X, parts$Z, parts$offset, clusters, theta0,
                      model, settings)
  if (settings$quadrature == "adaptive") {
    first_start_beta <- out$start_beta
    out <- settle_rule(out, theta0, counts, parts, clusters, model, settings)
    out$start_beta <- first_start_beta
    settings$nquad <- out$rule$points
  }
  settings$means_by_host <- NULL
  if (lean_means) {
    in_order <- is.null(clusters$library_rows)
    out <- with_marginal_means(
      out, function() if (in_order) parts$X else clusters$library_rows$X,
      if (in_order) parts$offset else clusters$library_rows$offset,
      function() {
        parts$X <<- parts$X[0L, , drop = FALSE]
        clusters$library_rows <<- NULL
      }, order = if (in_order) NULL else clusters$order)
  }
  # The rows in the library's order go before the results are put back in
  # the caller's order, each a copy.
  if (!is.null(clusters$library_rows)) {
    clusters$library_rows <- NULL
    if (lean) invisible(gc(verbose = FALSE))
  }
  if (isTRUE(theta0$logistic)) theta0 <- list(beta = out$start_beta, alpha = theta0$alpha)
  fit <- assemble_fit(out, parts, counts, clusters, theta0, model, settings)
  fit$call <- call
  warn_about_fit(fit, out, settings)
  if (settings$quadrature == "adaptive") warn_unsettled_rule(out$rule)
  if (settings$quadrature == "fixed" && all(is.finite(fit$coefficients)))
    check_fixed_rule(fit, counts, parts, clusters, model, settings)
  fit
}

# The information matrix sums products of two design values: a column with
# values beyond the square root of the largest double overflows it, and no
# fit can be made.  The columns at fault are named.
check_design_scale <- function(M, formula_name) {
  if (!nrow(M) || !ncol(M)) return(invisible())
  limit <- sqrt(.Machine$double.xmax)
  # min() and max() read the whole matrix without a copy; the columns are
  # looked at one by one only when some value is too large.
  if (max(-min(M), max(M)) <= limit) return(invisible())
  largest <- vapply(seq_len(ncol(M)), function(j) max(abs(range(M[, j]))), 0)
  fault <- which(!(largest <= limit))
  if (!length(fault)) return(invisible())
  stop(sprintf(paste("the model matrix of '%s' holds values too large to fit with,",
                     "up to %s in absolute value, in %s %s: beyond %s their products",
                     "overflow the information matrix; rescale %s (e.g. divide by a",
                     "power of 10)"),
               formula_name, format(max(largest[fault]), digits = 3),
               if (length(fault) > 1L) "the columns" else "the column",
               paste(sQuote(colnames(M)[fault], FALSE), collapse = ", "),
               format(limit, digits = 3), if (length(fault) > 1L) "them" else "it"),
       call. = FALSE)
}

# What a fit that did not end cleanly tells the user, and what to try.
warn_about_fit <- function(fit, out, settings) {
  if (out$status == status_code[["boundary"]]) warn_boundary(fit)
  if (out$status == status_code[["separation"]] || any_saturated(fit))
    warn_separation(fit)
  if (out$status != status_code[["separation"]] &&
      (out$deconvolution_failures > 0L || out$mode_failures > 0L))
    warning(sprintf(paste("the last pass of the fit had %d failed deconvolutions",
                          "of a marginal mean and %d clusters whose mode search failed:",
                          "the estimates are unreliable; try other starting values",
                          "('start'), quadrature = \"adaptive\" or more points ('nquad')"),
                    out$deconvolution_failures, out$mode_failures), call. = FALSE)
  if (out$status == status_code[["limit"]])
    warning(sprintf(paste("quibra() did not converge in %d iterations:",
                          "the last Newton step was %.3g%s, not below tol = %g;",
                          "estimates are unreliable%s; raise 'maxiter' or give other",
                          "starting values ('start')"),
                    fit$iterations, fit$last_step,
                    if (settings$published) "" else " (largest component in standard errors)",
                    settings$tol,
                    if (settings$published) " and logLik/vcov are NA" else ""),
            call. = FALSE)
  else if (out$status == status_code[["no_ascent"]])
    warning(sprintf(paste("quibra() stopped after %d iterations: no step along the",
                          "Newton direction increased the log-likelihood (last step",
                          "%.3g, tol = %g); the estimates may not be at the maximum;",
                          "try other starting values ('start')"),
                    fit$iterations, fit$last_step, settings$tol), call. = FALSE)
  else if (out$status == status_code[["failures"]] && out$deconvolution_failures == 0L &&
           out$mode_failures == 0L)
    warning(paste("the log-likelihood is not finite at the estimates: the fit is",
                  "unusable; try other starting values ('start')"), call. = FALSE)
  else if (out$status == status_code[["not_pd"]] ||
           fit$converged && out$status != status_code[["boundary"]] &&
           length(attr(fit$vcov, "unavailable")))
    warning(paste("the information is singular or not positive definite at the",
                  "estimates (the likelihood is flat there, e.g. with clusters of all",
                  "successes or all failures, a random-intercept SD at 0 or a very",
                  "large one): standard errors are not available",
                  unavailable_names(fit)), call. = FALSE)
  else warn_unavailable_se(fit, out)
}

unavailable_names <- function(fit) {
  bad <- attr(fit$vcov, "unavailable")
  if (length(bad)) sprintf("for %s", paste(sQuote(bad, FALSE), collapse = ", ")) else ""
}

# The SD at 0: the fit is that of the model without the random intercept.
warn_boundary <- function(fit) {
  one_sd <- all(fit$sd[fit$n > 0] == 0)
  warning(paste0("the random-intercept SD is estimated at 0 (boundary): ",
                 if (one_sd)
                   paste("the clusters vary no more than binomial variation explains,",
                         "and the fit is the ordinary logistic regression (glm), whose",
                         "coefficients and standard errors it reports; the SD has no",
                         "standard error there: test it with anova(this_fit, glm_fit),",
                         "whose p-value is corrected for the boundary, or fit the model",
                         "without random intercept")
                 else
                   sprintf(paste("the SD runs to 0 for some observations and the",
                                 "SD-model coefficients %s run off to -Inf or +Inf;",
                                 "they have no standard errors, the mean model's are",
                                 "those of the model with those SDs at 0; simplify",
                                 "'sd_formula'"),
                           paste(sQuote(fit$diverging, FALSE), collapse = ", "))),
          call. = FALSE)
}

# glm's test for fitted probabilities at 0 or 1, and a whole cluster whose
# fitted probabilities are its observed proportions of 0 or 1.
any_saturated <- function(fit) {
  eps <- 10 * .Machine$double.eps
  # Mostly every fitted probability is well inside (0, 1), which min() and
  # max() tell without a copy (range() would copy the vector and its names).
  mu <- fit$fitted.values
  lo <- suppressWarnings(min(mu)); hi <- suppressWarnings(max(mu))
  if (is.finite(lo) && is.finite(hi) && lo >= 1e-10 && hi <= 1 - 1e-10) return(FALSE)
  keep <- fit$n > 0
  mu <- fit$fitted.values[keep]
  if (any(!is.finite(mu) | mu < eps | mu > 1 - eps)) return(TRUE)
  at_edge <- (mu < 1e-10 & fit$y[keep] == 0) | (mu > 1 - 1e-10 & fit$y[keep] == fit$n[keep])
  if (!any(at_edge)) return(FALSE)
  # A cluster all of whose kept observations are at the edge.
  cluster <- fit$cluster[keep]
  kept <- tabulate(cluster, fit$nclust)
  any(kept > 0L & tabulate(cluster[at_edge], fit$nclust) == kept)
}

warn_separation <- function(fit) {
  running <- fit$diverging
  if (!length(running)) {
    estimates <- estimated_coef(fit)
    running <- names(estimates)[which(abs(estimates) > 15)]
  }
  warning(paste0("fitted probabilities numerically 0 or 1 occurred",
                 if (length(running))
                   sprintf(paste(": the estimates of %s run off to infinity (separation:",
                                 "a covariate or a cluster predicts its responses",
                                 "perfectly); their values and standard errors are",
                                 "meaningless; remove or merge the separating terms, or",
                                 "use a ridge penalty ('lambda')"),
                           paste(sQuote(running, FALSE), collapse = ", "))
                 else ""),
          call. = FALSE)
}

# Variances that were negative or not finite are NA; say which.
warn_unavailable_se <- function(fit, out) {
  bad <- attr(fit$vcov, "unavailable")
  if (out$status == status_code[["boundary"]])
    bad <- setdiff(bad, paste0("sd:", names(fit$sd_coefficients)))
  if (length(bad))
    warning(sprintf(paste("the variance of %s is negative or not finite: its",
                          "standard error is NA"),
                    paste(sQuote(bad, FALSE), collapse = ", ")), call. = FALSE)
}

# The fixed rule centred at 0 misses the likelihood of a cluster whose
# integrand is a narrow peak away from 0 (many observations or many trials
# per cluster).  At the estimates it is compared with the adaptive rule.
check_fixed_rule <- function(fit, counts, parts, clusters, model, settings) {
  # A boundary fit's infinite SD coefficients go in as the finite
  # coefficients that give the same fit (refit.R).
  theta <- list(beta = unname(fit$coefficients),
                alpha = unname(library_alpha(fit, fit$sd_coefficients)))
  at <- function(quadrature, nquad) {
    s <- settings
    s$quadrature <- quadrature; s$nquad <- nquad; s$published <- FALSE
    s$maxiter <- 0L; s$trace <- FALSE; s$summary_only <- TRUE
    call_library(counts, parts$X, parts$Z, parts$offset, clusters, theta, model, s)$logL
  }
  # With the binomial coefficients, as logLik() reports it.
  constants <- binomial_constants(counts)
  fixed <- at("fixed", settings$nquad) + constants
  adaptive <- at("adaptive", max(settings$nquad, 20L)) + constants
  warn_unreliable_fixed_rule(fixed, adaptive)
}

# The warning of a fixed rule whose log-likelihood at the estimates, fixed,
# is more than 0.01 from the adaptive rule's, adaptive.
warn_unreliable_fixed_rule <- function(fixed, adaptive) {
  if (is.finite(fixed) && is.finite(adaptive) && abs(fixed - adaptive) <= 0.01) return()
  warning(sprintf(paste("the fixed Gauss-Hermite rule is unreliable for these data:",
                        "at the estimates its log-likelihood (%.3f) differs from that",
                        "of the adaptive rule (%.3f) by more than 0.01, as it does",
                        "when clusters hold many observations or many trials; refit",
                        "with quadrature = \"adaptive\" (the default)"),
                  fixed, adaptive), call. = FALSE)
}

# The numerical settings, checked before anything reaches the library, so
# that an error names the R argument at fault.
check_settings <- function(nquad, quadrature, steps, lambda, tol, maxiter, trace,
                           threads = 1L) {
  is_number <- function(x) is.numeric(x) && length(x) == 1L && !is.na(x)
  # "auto": the adaptive rule chooses its points (see settle_rule); the
  # fixed rule takes its 20 points.
  auto <- identical(nquad, "auto")
  if (auto) nquad <- if (quadrature == "fixed") 20L else first_auto_points
  if (quadrature == "fixed") {
    if (!is_number(nquad) || !(nquad %in% quadrature_sizes))
      stop(sprintf(paste("'nquad' must be one of %s with quadrature = \"fixed\",",
                         "not %s (\"auto\" takes 20 there); the adaptive rule takes 1",
                         "to %d points, or chooses them with \"auto\""),
                   paste(quadrature_sizes, collapse = ", "),
                   paste(format(nquad), collapse = " "), max_adaptive_points),
           call. = FALSE)
  } else if (!is_number(nquad) || nquad != round(nquad) || nquad < 1 ||
             nquad > max_adaptive_points) {
    stop(sprintf(paste("'nquad' must be a whole number from 1 (the Laplace",
                       "approximation) to %d with quadrature = \"adaptive\", or",
                       "\"auto\" (the default), not %s"),
                 max_adaptive_points, paste(format(nquad), collapse = " ")),
         call. = FALSE)
  }
  if (!is_number(lambda) || !is.finite(lambda) || lambda < 0)
    stop("'lambda' must be one finite number >= 0", call. = FALSE)
  if (!is_number(tol) || !is.finite(tol) || tol <= 0)
    stop("'tol' must be one finite number > 0", call. = FALSE)
  if (!is_number(maxiter) || !is.finite(maxiter) || maxiter < 1 ||
      maxiter != round(maxiter) || maxiter > .Machine$integer.max)
    stop("'maxiter' must be one whole number >= 1", call. = FALSE)
  if (!is.logical(trace) || length(trace) != 1L || is.na(trace))
    stop("'trace' must be TRUE or FALSE", call. = FALSE)
  if (!is_number(threads) || !is.finite(threads) || threads < 0 ||
      threads != round(threads) || threads > 1024)
    stop(paste("'threads' must be one whole number from 0 (every core the",
               "process may run on) to 1024; 1 fits on one thread"), call. = FALSE)
  list(nquad = as.integer(nquad), auto = auto && quadrature == "adaptive",
       quadrature = quadrature, steps = steps,
       published = serves_published(quadrature, steps),
       lambda = as.double(lambda), tol = as.double(tol),
       maxiter = as.integer(maxiter), trace = trace, threads = as.integer(threads))
}

# The Gauss-Hermite rules that the library carries, and the largest rule it
# computes for the adaptive quadrature.
quadrature_sizes <- c(3L, 5L, 10L, 20L, 50L)
max_adaptive_points <- 100L

# Clusters as runs: observations are ordered stably by cluster, clusters by
# the sorted distinct identifiers, so that a shuffled data set gives the same
# partition.  'order' maps the caller's rows to the library's order;
# 'in_order' says that it is the identity, and 'id' is then the cluster
# variable itself, whose runs the library reads.  'index' numbers each row's
# cluster; without with_index, rows already in order leave it out (it is
# not needed until the fit object is made: cluster_index()).
cluster_runs <- function(id, with_index = TRUE) {
  # Numbers already in ascending order (the usual layout of clustered data)
  # are their own runs and order: found in one pass by the compiled code.
  runs <- .Call(C_qb_r_cluster_runs, id, isTRUE(with_index))
  if (!is.null(runs))
    return(list(index = runs$index, order = seq_len(length(id)),
                nclust = length(runs$sizes), sizes = runs$sizes, in_order = TRUE,
                id = id))
  if (is.factor(id)) id <- as.character(id)
  levels <- sort(unique(id), method = "radix")
  index <- match(id, levels)
  order <- order(index, method = "radix")
  list(index = index, order = order, nclust = length(levels),
       sizes = tabulate(index, length(levels)), in_order = FALSE)
}

# Each row's cluster number, 1 to nclust in the order of the sorted
# identifiers.
cluster_index <- function(clusters) {
  if (!is.null(clusters$index)) return(clusters$index)
  rep.int(seq_len(clusters$nclust), clusters$sizes)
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
