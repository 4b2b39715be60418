# The fit's data and rule, handed to the modern entry point again: to
# evaluate what the published path does not return (cluster scores and
# posterior moments at its estimates), and to refit with parameters held
# fixed for profiles.

# The settings of the fit for the modern entry point: its rule and points,
# Newton steps, its ridge and tolerance; never the published algorithm.
refit_settings <- function(object, maxiter = object$maxiter, fixed = NULL) {
  settings <- check_settings(object$nquad, object$quadrature, "newton",
                             object$lambda, object$tol, max(maxiter, 1L), FALSE)
  settings$maxiter <- as.integer(maxiter)
  settings$fixed <- fixed
  settings
}

# One call of the modern entry point on the fit's data from the parameter
# vector theta (beta then alpha).  maxiter = 0 evaluates at theta without
# moving; 'fixed' flags the parameters held at their values in theta.
refit_from <- function(object, theta, maxiter = object$maxiter, fixed = NULL) {
  p <- length(object$coefficients)
  theta <- unname(as.double(theta))
  start <- list(beta = theta[seq_len(p)], alpha = theta[-seq_len(p)])
  call_library(list(y = object$y, n = object$n), object$X, object$Z, object$offset,
               cluster_runs(object$cluster), start, object$parameterisation,
               refit_settings(object, maxiter, fixed))
}

# Per cluster, the scores of log L_i and the posterior mean and SD of the
# standard normal effect b_i at the estimates, by the fit's own rule: stored
# by the modern path, evaluated without moving for a published fit.
cluster_evaluation <- function(object) {
  if (!is.null(object$cluster_scores) && !is.null(object$ranef_mean))
    return(list(scores = object$cluster_scores, mean = object$ranef_mean,
                sd = object$ranef_sd))
  out <- refit_from(object, estimated_coef(object), maxiter = 0L)
  list(scores = matrix(out$cluster_scores, object$nclust), mean = out$ranef_mean,
       sd = out$ranef_sd)
}

# The cluster identifiers in the order in which the fit numbers its
# clusters (sorted), as character strings for row names.
cluster_identifiers <- function(object) {
  id <- object$id
  if (is.factor(id)) id <- as.character(id)
  as.character(id[match(seq_len(object$nclust), object$cluster)])
}
