# Profile-likelihood confidence intervals.  Parameter j's profile at v is
# the log-likelihood maximised over the other parameters with theta_j held
# at v (a refit by the modern entry point with the fit's own rule); the
# interval's limits are where the likelihood-ratio statistic
# 2 (logLik_max - profile(v)) crosses the chi-squared(1) quantile of the
# level, one on either side of the estimate.

profile_intervals <- function(object, which, level) {
  top <- refit_from(object, estimated_coef(object))
  if (!top$converged || !is.finite(top$logL))
    stop(paste("profile intervals need the maximum of the likelihood, and the",
               "refit from the estimates did not converge; use method = \"wald\""),
         call. = FALSE)
  theta <- c(top$beta, top$alpha)
  se <- sqrt(diag(vcov(object, complete = FALSE)))
  cutoff <- stats::qchisq(level, 1)
  names <- names(estimated_coef(object))
  limits <- vapply(which, function(j) {
    excess <- profile_excess(object, j, theta, top$logL, cutoff)
    step <- if (is.finite(se[j]) && se[j] > 0) se[j] else 1
    c(profile_limit(excess, theta[j], -step, cutoff, names[j], "lower"),
      profile_limit(excess, theta[j], step, cutoff, names[j], "upper"))
  }, numeric(2))
  t(limits)
}

# v -> 2 (logLik_max - profile(v)) - cutoff: negative inside the interval.
profile_excess <- function(object, j, theta, loglik_max, cutoff) {
  fixed <- integer(length(theta))
  fixed[j] <- 1L
  function(v) {
    start <- theta
    start[j] <- v
    out <- refit_from(object, start, fixed = fixed)
    if (!out$converged || !is.finite(out$logL)) return(NA_real_)
    2 * (loglik_max - out$logL) - cutoff
  }
}

# The limit on one side: the statistic is bracketed by moving out from the
# estimate in multiples of the Wald half-width, then its root is found by
# uniroot.  NA, with a warning, where the profile stays below the cut-off
# (a likelihood that flattens, as it does for a log SD going to -Inf) or its
# refits fail.
profile_limit <- function(excess, centre, step, cutoff, name, side) {
  inner <- centre
  inner_value <- -cutoff
  for (multiple in c(1, 1.5, 2.5, 4, 7, 12)) {
    outer <- centre + multiple * sqrt(cutoff) * step
    value <- excess(outer)
    if (is.na(value)) break
    if (value > 0)
      return(profile_root(excess, inner, inner_value, outer, value, step, name, side))
    inner <- outer
    inner_value <- value
  }
  warning(sprintf(paste("the profile of %s stays below the cut-off on the %s side:",
                        "the likelihood-ratio statistic is %.3g of %.3g at %.4g%s;",
                        "the %s limit is NA (the likelihood is flat there)"),
                  sQuote(name, FALSE), side, inner_value + cutoff, cutoff, inner,
                  if (is.na(value)) sprintf(", and the refit at %.4g did not converge", outer)
                  else "", side), call. = FALSE)
  NA_real_
}

# uniroot between the bracketing values; NA, with a warning, when a refit
# within the bracket fails.
profile_root <- function(excess, inner, inner_value, outer, value, step, name, side) {
  ends <- if (step < 0) list(c(outer, inner), c(value, inner_value))
          else list(c(inner, outer), c(inner_value, value))
  tryCatch(stats::uniroot(excess, ends[[1L]], f.lower = ends[[2L]][1L],
                          f.upper = ends[[2L]][2L], tol = 1e-8 * abs(step))$root,
           error = function(e) {
             warning(sprintf(paste("a refit between %.4g and %.4g did not converge:",
                                   "the %s profile limit of %s is NA"),
                             ends[[1L]][1L], ends[[1L]][2L], side, sQuote(name, FALSE)),
                     call. = FALSE)
             NA_real_
           })
}
