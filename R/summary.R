# summary() of a fit: Wald tables for the mean model and for the model of
# the log random-intercept SD, and the fit statistics.

summary.quibra <- function(object, robust = FALSE, ...) {
  check_flag(robust, "robust")
  estimates <- coef(object)
  se <- sqrt(diag(vcov(object, type = if (robust) "robust" else "model")))
  z <- estimates / se
  table <- cbind(Estimate = estimates, `Std. Error` = se, `z value` = z,
                 `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  p <- length(object$coefficients)
  sd_table <- table[-seq_len(p), , drop = FALSE]
  rownames(sd_table) <- names(object$sd_coefficients)
  ll <- logLik(object)
  structure(list(
    call = object$call, parameterisation = object$parameterisation,
    coefficients = table[seq_len(p), , drop = FALSE],
    sd_coefficients = sd_table,
    sd_range = range(object$sd),
    logLik = ll, AIC = stats::AIC(ll), BIC = stats::BIC(ll),
    nobs = nobs(object), counts = observation_counts(object),
    converged = object$converged, status = object$status, iterations = object$iterations,
    last_step = object$last_step, tol = object$tol, nquad = object$nquad,
    rule = object$rule,
    quadrature = object$quadrature, steps = object$steps,
    lambda = object$lambda, robust = robust),
    class = "summary.quibra")
}

print.summary.quibra <- function(x, digits = max(3L, getOption("digits") - 3L),
                                 signif.stars = getOption("show.signif.stars"),
                                 ...) {
  cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(model_label(x$parameterisation), "\n", sep = "")
  sizes <- range(x$counts$sizes)
  cat(observations_line(x$counts), "\n", sep = "")
  cat(sprintf(paste("Clusters of %d to %d observations; %s Gauss-Hermite",
                    "quadrature with %d points%s%s\n\n"),
              sizes[1L], sizes[2L], x$quadrature, x$nquad,
              if (x$steps == "half") ", half Newton steps" else "", if (x$lambda > 0) sprintf(", ridge lambda = %g", x$lambda)
              else ""))
  if (isTRUE(x$robust))
    cat("Standard errors: cluster-robust (sandwich), from the clusters' scores\n\n")
  cat(if (x$parameterisation == "marginal") "Mean model (marginal logit):\n"
      else "Mean model (conditional logit):\n")
  stats::printCoefmat(x$coefficients, digits = digits,
                      signif.stars = signif.stars, na.print = "NA", ...)
  cat("\nSD model (log SD of the random intercept):\n")
  stats::printCoefmat(x$sd_coefficients, digits = digits,
                      signif.stars = signif.stars, na.print = "NA", ...)
  if (nrow(x$sd_coefficients) == 1L && rownames(x$sd_coefficients) == "(Intercept)")
    cat(sprintf("Random-intercept SD: %s\n",
                format(exp(x$sd_coefficients[1L, 1L]), digits = digits)))
  else
    cat(sprintf("Random-intercept SDs range from %s to %s\n",
                format(x$sd_range[1L], digits = digits),
                format(x$sd_range[2L], digits = digits)))
  cat(sprintf("\nLog-likelihood: %s (df = %d)   AIC: %s   BIC: %s\n",
              format(c(x$logLik), digits = digits + 2L), attr(x$logLik, "df"),
              format(x$AIC, digits = digits + 2L), format(x$BIC, digits = digits + 2L)))
  if (identical(x$status, "boundary"))
    cat(sprintf(paste("Boundary fit after %d iterations: the random-intercept SD is",
                      "estimated at 0\n"), x$iterations))
  else if (x$converged)
    cat(sprintf("Converged in %d iterations (last Newton step %.2g < tol %g)\n",
                x$iterations, x$last_step, x$tol))
  else
    cat(sprintf(paste("NOT converged: %d iterations, last Newton step %.2g",
                      "(tol %g); the estimates are unreliable\n"),
                x$iterations, x$last_step, x$tol))
  if (length(x$rule)) cat(rule_line(x$rule), "\n", sep = "")
  invisible(x)
}
