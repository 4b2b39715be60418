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
  start <- list(beta = theta[seq_len(p)],
                alpha = library_alpha(object, theta[-seq_len(p)]))
  call_library(list(y = object$y, n = object$n), fit_design(object, "mean"),
               fit_design(object, "sd"), object$offset,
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

# A fit at a boundary holds the SDs of some rows (or all) at 0, and reports
# the SD-model coefficients that run off as -Inf or +Inf.  Its SD model is
# then: sigma = 0 for the rows whose log SD falls along the direction
# 'drift', exp(Z finite) for the others ('finite' is the least-squares
# solution of Z alpha = log sigma on the rows whose SD stays, within their
# row space).  From the fit's per-row SDs, as the library returned them.
boundary_sd_model <- function(object) {
  Z <- fit_design(object, "sd")
  q <- ncol(Z)
  keep <- object$n > 0
  held <- keep & object$sd == 0
  free <- keep & object$sd > 0
  finite <- numeric(q)
  null_space <- diag(q)
  if (any(free)) {
    rows <- unique(cbind(Z[free, , drop = FALSE], log(object$sd[free])))
    Zf <- rows[, seq_len(q), drop = FALSE]
    s <- svd(Zf, nu = nrow(Zf), nv = q)
    rank <- sum(s$d > 1e-10 * max(s$d))
    V <- s$v
    if (rank > 0L) {
      Vr <- V[, seq_len(rank), drop = FALSE]
      finite <- drop(Vr %*% (crossprod(s$u[, seq_len(rank), drop = FALSE], rows[, q + 1L]) /
                               s$d[seq_len(rank)]))
    }
    null_space <- V[, setdiff(seq_len(q), seq_len(rank)), drop = FALSE]
  }
  total <- colSums(Z[held, , drop = FALSE])
  drift <- -drop(null_space %*% crossprod(null_space, total))
  if (any(held)) drift <- drift / max(abs(drift))
  drift[abs(drift) < 1e-12] <- 0
  list(finite = finite, drift = drift)
}

# The SDs of the rows of an SD design Z under the fit: exp(Z alpha), and at
# a boundary 0 for rows whose log SD runs to -Inf (Inf for one running to
# +Inf, which the fit's own rows never do).
row_sds <- function(object, Z) {
  alpha <- object$sd_coefficients
  if (all(is.finite(alpha))) return(exp(drop(Z %*% alpha)))
  model <- boundary_sd_model(object)
  along <- drop(Z %*% model$drift)
  scale <- rowSums(abs(Z))
  sigma <- exp(drop(Z %*% model$finite))
  sigma[along < -1e-8 * scale] <- 0
  sigma[along > 1e-8 * scale] <- Inf
  sigma
}

# The SD-model coefficients handed to the library for a fit's alpha: finite
# ones as they are; with some at -Inf or +Inf, a finite alpha that gives the
# same fit, the vanished rows' log SD at -1000 or below (exp() is 0 there in
# double) and the others' as fitted.
library_alpha <- function(object, alpha) {
  if (all(is.finite(alpha))) return(alpha)
  model <- boundary_sd_model(object)
  Z <- fit_design(object, "sd")
  # The finite coefficients given stand: the stand-in moves only the others.
  given <- is.finite(alpha)
  base <- ifelse(given, alpha, model$finite)
  along <- drop(Z %*% model$drift)
  held <- object$n > 0 & along < -1e-8 * rowSums(abs(Z))
  if (!any(held)) return(base)
  shift <- max(0, (1000 + drop(Z[held, , drop = FALSE] %*% base)) / -along[held])
  base + shift * model$drift
}
