# The "quibra" fit object, from what the library returned.  Every
# per-observation vector is in the caller's row order (the rows that
# na.action kept).

assemble_fit <- function(out, parts, counts, clusters, theta0, model, settings) {
  X <- parts$X; Z <- parts$Z
  beta <- stats::setNames(out$beta, colnames(X))
  alpha <- stats::setNames(out$alpha, colnames(Z))
  converged <- out$converged

  eta <- caller_order(out$eta, clusters$order)
  # Model 1 returns the conditional intercepts, model 2 the marginal logits;
  # X beta + offset is model 1's marginal logit, and model 2's conditional
  # one, which conditional_predictors() makes when asked for.
  xb <- NULL
  if (model == "marginal" && !is.null(out$marginal_logits)) {
    xb <- out$marginal_logits
  } else if (model == "marginal") {
    xb <- drop(X %*% beta)
    if (!is.null(parts$offset)) xb <- xb + parts$offset
  }
  marginal_link <- if (model == "marginal") xb else eta
  conditional_link <- if (model == "marginal") eta

  # The published path writes its log-likelihood only after convergence;
  # the modern one evaluates it at the returned estimates in every case.
  kernel <- if (converged || !settings$published && is.finite(out$logL)) out$logL
            else NA_real_
  structure(list(
    coefficients = beta,
    sd_coefficients = alpha,
    vcov = boundary_vcov(covariance_matrix(out$covariance, converged || !settings$published,
                                           parameter_names(colnames(X), colnames(Z))),
                         out),
    diverging = parameter_names(colnames(X), colnames(Z))[out$diverging != 0L],
    loglik = kernel + binomial_constants(counts),
    loglik_kernel = kernel,
    converged = converged,
    iterations = out$maxiter,
    last_step = out$tol,
    parameterisation = model, model = parts$frame,
    nquad = settings$nquad, quadrature = settings$quadrature, steps = settings$steps,
    # The adaptive rule's check at the estimates (settle_rule), NULL otherwise.
    rule = out$rule,
    deconvolution_points = deconvolution_points(settings),
    status = names(status_code)[match(out$status, status_code)],
    deconvolution_failures = out$deconvolution_failures,
    mode_failures = out$mode_failures,
    offset = if (is.null(parts$offset)) NULL else parts$offset,
    lambda = settings$lambda, tol = settings$tol,
    maxiter = settings$maxiter,
    start = theta0,
    linear.predictors = marginal_link,
    conditional.predictors = conditional_link,
    # The modern entry point returns the marginal probabilities it
    # computed; the published one only the logits.
    fitted.values = if (!is.null(out$marginal_means)) out$marginal_means
                    else if (!is.null(out$fitted)) caller_order(out$fitted, clusters$order)
                    else stats::plogis(marginal_link),
    # The library's per-row SDs hold those of a boundary fit, 0 where they
    # vanished, which exp(Z alpha) with infinite coefficients would not.
    # One SD for every row is held once, as a constant vector.
    sd = if (!is.null(out$sd)) caller_order(out$sd, clusters$order)
         else if (one_sd_design(Z)) constant_vector(exp(unname(alpha)), nrow(Z))
         else exp(drop(Z %*% alpha)),
    # The designs are not kept: fit_design() rebuilds them from the frame.
    y = counts$y, n = counts$n,
    aliased = parts$aliased, id_name = parts$id_name,
    id = parts$id, cluster = cluster_index(clusters), nclust = clusters$nclust,
    cluster_sizes = clusters$sizes,
    formula = parts$formula, sd_formula = parts$sd_formula,
    terms = parts$terms, sd_terms = parts$sd_terms,
    xlevels = parts$xlevels, sd_xlevels = parts$sd_xlevels,
    contrasts = parts$contrasts, sd_contrasts = parts$sd_contrasts,
    na.action = parts$na.action,
    # Per cluster, in the order of the sorted identifiers (modern path only).
    # The glue returns them as a matrix already: matrix() would copy them.
    cluster_scores = if (is.null(out$cluster_scores) || is.matrix(out$cluster_scores))
      out$cluster_scores else matrix(out$cluster_scores, clusters$nclust),
    ranef_mean = out$ranef_mean, ranef_sd = out$ranef_sd,
    trace = out$trace),
    class = "quibra")
}

# The mean ("mean") or SD ("sd") design of a fit, without row names and
# without its aliased columns, as the fit estimated it.  The fit keeps its
# model frame, which holds every variable of both designs, and not the
# designs as well: they are rebuilt here, by the terms and contrasts of the
# fit, as model_parts() built them.  A fit that holds its designs (a sharded
# fit's prototype; a list of designs) gives them as they are.
fit_design <- function(object, component = c("mean", "sd")) {
  component <- match.arg(component)
  held <- if (component == "mean") object[["X"]] else object[["Z"]]
  if (!is.null(held) || is.null(object[["model"]])) return(held)
  frame <- object[["model"]]
  if (component == "mean") {
    M <- without_row_names(stats::model.matrix(stats::delete.response(object$terms), frame,
                                               contrasts.arg = object$contrasts))
    aliased <- object$aliased$mean
  } else {
    M <- if (!length(attr(object$sd_terms, "term.labels")) &&
             attr(object$sd_terms, "intercept") == 1L) ones_design(nrow(frame))
         else without_row_names(stats::model.matrix(object$sd_terms, frame,
                                                    contrasts.arg = object$sd_contrasts))
    aliased <- object$aliased$sd
  }
  if (any(aliased)) M <- M[, !aliased, drop = FALSE]
  M
}

# The logits of a cluster whose random intercept is 0, per row: those the
# marginalized model's fit solved for, or the conditional model's X beta +
# offset, made from the rebuilt design as assemble_fit() made them.
conditional_predictors <- function(object) {
  held <- object[["conditional.predictors"]]
  if (!is.null(held) || object$parameterisation != "conditional" ||
      is.null(object[["model"]])) return(held)
  xb <- drop(fit_design(object, "mean") %*% object$coefficients)
  if (!is.null(object$offset)) xb <- xb + object$offset
  xb
}

# sum(log choose(n, y)), which the likelihood kernel leaves out: 0 for
# Bernoulli responses, whose every term is log 1.
binomial_constants <- function(counts)
  if (max(counts$n) <= 1) 0 else sum(lchoose(counts$n, counts$y))

# The rule that deconvolves the marginal means (and averages the conditional
# probabilities): the fixed rule's own points, at least 20 with the adaptive
# rule, as the library chooses them.
deconvolution_points <- function(settings)
  library_deconvolution_points(settings$quadrature, settings$nquad)

parameter_names <- function(mean_names, sd_names)
  c(mean_names, paste0("sd:", sd_names))

# The library leaves the covariance unwritten without convergence, and
# returns the inverse as it comes out of the LU inversion, with rounding
# differences between the triangles: the covariance reported is its
# symmetric part.
# A variance that is not a positive finite number is no standard error:
# its row and column are NA, and the parameters are kept in the attribute
# "unavailable".
covariance_matrix <- function(values, converged, names) {
  npar <- length(names)
  V <- matrix(NA_real_, npar, npar, dimnames = list(names, names))
  if (converged) {
    V[] <- values
    V <- (V + t(V)) / 2
    V[!is.finite(V)] <- NA_real_
    bad <- is.na(diag(V)) | diag(V) <= 0
    V[bad, ] <- NA_real_
    V[, bad] <- NA_real_
    attr(V, "unavailable") <- names[bad]
  }
  V
}

# At a boundary the library's covariance is that of the model with the
# vanished SDs at 0 over its free directions, a generalised inverse whose
# rows of the SD coefficients that run off describe finite combinations of
# them: those rows are NA in vcov(), and the whole matrix is kept in the
# attribute "free" for the sandwich and the prediction SEs, which need it.
boundary_vcov <- function(V, out) {
  if (is.null(out$status) || out$status != status_code[["boundary"]]) return(V)
  free <- V
  free[is.na(free)] <- 0
  attr(free, "unavailable") <- NULL
  running <- out$diverging != 0L
  running[seq_len(nrow(V) - length(out$alpha))] <- FALSE
  V[running, ] <- NA_real_
  V[, running] <- NA_real_
  attr(V, "free") <- free
  V
}
