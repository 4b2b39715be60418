# Likelihood-ratio tests between nested fits of the same data and the same
# parameterisation.

anova.quibra <- function(object, ...) {
  fits <- c(list(object), list(...))
  labels <- vapply(as.list(match.call())[-1L],
                   function(e) paste(deparse(e), collapse = " "), "")
  if (length(fits) < 2L)
    stop("anova() compares two or more quibra fits: give the nested fits to compare",
         call. = FALSE)
  if (!all(vapply(fits, inherits, logical(1), "quibra")))
    stop("every argument of anova() must be a quibra fit", call. = FALSE)
  check_comparable(fits)

  df <- vapply(fits, function(f) length(coef(f)), integer(1))
  o <- order(df)
  fits <- fits[o]; df <- df[o]; labels <- labels[o]
  ll <- vapply(fits, function(f) c(logLik(f)), numeric(1))
  if (any(diff(ll) < -1e-6))
    warning(paste("a larger model has a smaller log-likelihood: are the fits",
                  "nested, and did each reach its maximum?"), call. = FALSE)
  chisq <- c(NA, 2 * diff(ll))
  chi_df <- c(NA, diff(df))
  pvalue <- ifelse(chi_df > 0, stats::pchisq(chisq, chi_df, lower.tail = FALSE),
                   NA_real_)
  nobs <- nobs(fits[[1L]])
  table <- data.frame(npar = df, AIC = -2 * ll + 2 * df,
                      BIC = -2 * ll + log(nobs) * df, logLik = ll,
                      deviance = -2 * ll, Chisq = chisq, Df = chi_df,
                      `Pr(>Chisq)` = pvalue, check.names = FALSE,
                      row.names = labels)
  describe <- vapply(fits, function(f)
    paste0(paste(deparse(f$formula), collapse = " "), ", sd_formula ",
           paste(deparse(f$sd_formula), collapse = " ")), "")
  structure(table,
            heading = c(sprintf("Likelihood-ratio tests of nested %s quibra fits\n",
                                fits[[1L]]$parameterisation),
                        paste0(paste0(labels, ": ", describe, collapse = "\n"), "\n")),
            class = c("anova", "data.frame"))
}

check_comparable <- function(fits) {
  first <- fits[[1L]]
  for (f in fits[-1L]) {
    if (f$parameterisation != first$parameterisation)
      stop(paste("anova() compares fits of one parameterisation: marginal and",
                 "conditional fits are not nested"), call. = FALSE)
    if (!identical(f$y, first$y) || !identical(f$n, first$n) ||
        !identical(f$cluster, first$cluster))
      stop("anova() needs fits of the same observations and clusters",
           call. = FALSE)
  }
  if (!all(vapply(fits, function(f) f$converged, logical(1))))
    stop("anova() needs converged fits: a fit did not converge", call. = FALSE)
}
