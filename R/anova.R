# Likelihood-ratio tests between fits of the same data and the same
# parameterisation: anova() between given fits, drop1() between a fit and
# its refits without each term of the mean formula; and extractAIC().

# The fit comes first, as anova() dispatches on it; the fits that follow
# may be quibra fits or one binomial glm.  Each argument is evaluated once,
# by list(); the call gives the labels.
anova.quibra <- function(object, ...) {
  fits <- c(list(object), list(...))
  arguments <- as.list(match.call())[-1L]
  if (any(vapply(fits, inherits, logical(1), "glm")))
    return(anova_sd_test(fits, arguments))
  if (any(vapply(fits, inherits, logical(1), "quibra_nested"))) return(anova_levels(fits))
  if (length(fits) < 2L)
    stop("anova() compares two or more quibra fits: give the nested fits to compare",
         call. = FALSE)
  if (!all(vapply(fits, inherits, logical(1), "quibra")))
    stop("every argument of anova() must be a quibra fit", call. = FALSE)
  labels <- fit_labels(arguments, fits)
  check_comparable(fits)

  df <- vapply(fits, n_parameters, integer(1))
  o <- order(df)
  fits <- fits[o]; df <- df[o]; labels <- labels[o]
  ll <- vapply(fits, function(f) c(logLik(f)), numeric(1))
  testable <- c(FALSE, vapply(seq_along(fits)[-1L], function(k)
    testable_pair(fits[[k - 1L]], fits[[k]], labels[c(k - 1L, k)]), logical(1)))
  for (k in which(testable))
    check_increase(ll[c(k - 1L, k)], labels[c(k - 1L, k)], df[c(k - 1L, k)])
  chisq <- ifelse(testable, pmax(0, 2 * c(NA, diff(ll))), NA_real_)
  chi_df <- ifelse(testable, c(NA, diff(df)), NA_integer_)
  pvalue <- stats::pchisq(chisq, chi_df, lower.tail = FALSE)
  nobs <- nobs(fits[[1L]])
  table <- data.frame(npar = df, AIC = -2 * ll + 2 * df,
                      BIC = -2 * ll + log(nobs) * df, logLik = ll,
                      deviance = -2 * ll, Chisq = chisq, Df = chi_df,
                      `Pr(>Chisq)` = pvalue, check.names = FALSE,
                      row.names = labels)
  describe <- vapply(fits, describe_formulas, "")
  structure(table,
            heading = c(sprintf("Likelihood-ratio tests of nested %s quibra fits\n",
                                fits[[1L]]$parameterisation),
                        paste0(paste0(labels, ": ", describe, collapse = "\n"), "\n")),
            class = c("anova", "data.frame"))
}

# A model cannot have a smaller maximum likelihood than a model nested in
# it: when its fit ends below, the fit of the larger model stopped short of
# its maximum, and a negative "statistic" would be reported as a test.
# Differences within the rounding of two converged fits count as 0.
check_increase <- function(ll, labels, df) {
  if (ll[2L] >= ll[1L] - 1e-6 * max(1, abs(ll[1L]))) return(invisible())
  stop(sprintf(paste("anova(): %s (%d parameters) has a smaller log-likelihood (%.4f)",
                     "than %s (%.4f), which it contains: a larger model's maximum",
                     "cannot be below a smaller one's, so the fit of %s did not reach",
                     "its maximum; refit it, e.g. from the smaller fit's estimates",
                     "('start') or with a smaller 'tol'"),
               sQuote(labels[2L], FALSE), df[2L], ll[2L], sQuote(labels[1L], FALSE),
               ll[1L], sQuote(labels[2L], FALSE)), call. = FALSE)
}

# Row labels: the name given to an argument, else the fit's name when it was
# passed as a variable, else the right-hand sides of its two formulas.
fit_labels <- function(arguments, fits) {
  given <- names(arguments)
  if (is.null(given)) given <- character(length(arguments))
  given[given == "object"] <- ""
  labels <- vapply(seq_along(fits), function(k) {
    if (nzchar(given[k])) return(given[k])
    if (is.name(arguments[[k]])) return(as.character(arguments[[k]]))
    short_formulas(fits[[k]])
  }, "")
  make.unique(labels, sep = " ")
}

short_formulas <- function(fit) {
  if (!inherits(fit, "quibra"))
    return(paste0(deparse1(stats::formula(fit)[[3L]]), " | no random intercept"))
  paste0(deparse1(fit$formula[[3L]]), " | sd ~ ", deparse1(fit$sd_formula[[2L]]))
}

describe_formulas <- function(fit)
  paste0(deparse1(fit$formula), ", sd_formula ", deparse1(fit$sd_formula))

# A likelihood-ratio test of two fits, the second with more parameters,
# needs the first to be a special case of the second: both of its designs
# within the column spaces of the second's.
testable_pair <- function(smaller, larger, labels) {
  pair <- paste(sQuote(labels, FALSE), collapse = " and ")
  if (n_parameters(smaller) == n_parameters(larger)) {
    warning(sprintf(paste("%s have the same number of parameters: no",
                          "likelihood-ratio test between them"), pair),
            call. = FALSE)
    return(FALSE)
  }
  if (!within_span(fit_design(smaller, "mean"), fit_design(larger, "mean")) ||
      !within_span(fit_design(smaller, "sd"), fit_design(larger, "sd"))) {
    warning(sprintf(paste("%s are not nested (the designs of the smaller are",
                          "not within those of the larger): no",
                          "likelihood-ratio test between them"), pair),
            call. = FALSE)
    return(FALSE)
  }
  TRUE
}

within_span <- function(inner, outer) {
  residual <- qr.resid(qr(outer), inner)
  all(abs(residual) <= 1e-7 * pmax(1, max(abs(inner))))
}

check_comparable <- function(fits) {
  first <- fits[[1L]]
  for (f in fits[-1L]) {
    if (f$parameterisation != first$parameterisation)
      stop(paste("anova() compares fits of one parameterisation: marginal and",
                 "conditional fits are not nested"), call. = FALSE)
    if (!same_observations(f, first))
      stop("anova() needs fits of the same observations and clusters",
           call. = FALSE)
  }
  if (!all(vapply(fits, function(f) f$converged, logical(1))))
    stop("anova() needs converged fits: a fit did not converge", call. = FALSE)
}

# The counts compared as numbers: integer counts of 0/1 data and the same
# counts as doubles (from cbind() or weights) are the same observations.
same_observations <- function(a, b)
  identical(as.double(a$y), as.double(b$y)) && identical(as.double(a$n), as.double(b$n)) &&
    identical(a$cluster, b$cluster)

extractAIC.quibra <- function(fit, scale = 0, k = 2, ...) {
  edf <- n_parameters(fit)
  c(edf, -2 * fit$loglik + k * edf)
}

# Each term of the mean formula that can be dropped (by default those that
# no interaction contains) is removed in turn and the model refitted by
# update(), with the default starting values.
drop1.quibra <- function(object, scope, test = c("Chisq", "none"), k = 2, ...) {
  test <- match.arg(test)
  labels <- attr(object$terms, "term.labels")
  if (missing(scope)) {
    scope <- stats::drop.scope(object$terms)
  } else {
    if (!is.character(scope))
      scope <- attr(stats::terms(stats::update.formula(object$formula, scope)),
                    "term.labels")
    if (!all(scope %in% labels))
      stop(sprintf("'scope' names terms that the mean formula does not have: %s",
                   paste(sQuote(setdiff(scope, labels), FALSE), collapse = ", ")),
           call. = FALSE)
  }
  env <- environment(object$formula)
  if (is.null(env)) env <- parent.frame()
  refits <- lapply(scope, function(term) {
    refit_call <- stats::update(object, stats::as.formula(paste("~ . -", term)),
                                evaluate = FALSE)
    refit_call$start <- NULL
    refit <- eval(refit_call, env)
    if (!same_observations(refit, object))
      stop(sprintf(paste("the fit without %s uses other rows (missing values",
                         "in its variables?): remove them from the data first"),
                   sQuote(term, FALSE)), call. = FALSE)
    refit
  })
  fits <- c(list(object), refits)
  npar <- vapply(fits, n_parameters, integer(1))
  deviance <- vapply(fits, stats::deviance, numeric(1))
  table <- data.frame(Df = c(NA, npar[1L] - npar[-1L]), Deviance = deviance,
                      AIC = deviance + k * npar, row.names = c("<none>", scope),
                      check.names = FALSE)
  if (test == "Chisq") {
    lrt <- c(NA, deviance[-1L] - deviance[1L])
    table$LRT <- lrt
    table$`Pr(>Chi)` <- stats::pchisq(lrt, table$Df, lower.tail = FALSE)
  }
  structure(table,
            heading = c("Single term deletions (likelihood-ratio tests)\n",
                        paste0("Model: ", describe_formulas(object), "\n")),
            class = c("anova", "data.frame"))
}

# A binomial glm against a quibra fit of the same mean model: the test of
# SD = 0.  The SD sits on the edge of its range under the hypothesis, so the
# likelihood-ratio statistic is a 50:50 mixture of chi-square(0) and
# chi-square(1): its p-value is half that of chi-square(1).  quibra's
# log-likelihood carries the binomial coefficients, as glm's does.
anova_sd_test <- function(fits, arguments) {
  is_glm <- vapply(fits, inherits, logical(1), "glm")
  if (length(fits) != 2L || sum(is_glm) != 1L || !inherits(fits[!is_glm][[1L]], "quibra"))
    stop(paste("anova() compares a glm with a quibra fit only as one pair: give one",
               "binomial glm and one quibra fit of the same data"), call. = FALSE)
  labels <- fit_labels(arguments, fits)
  null <- fits[is_glm][[1L]]; alternative <- fits[!is_glm][[1L]]
  if (!identical(stats::family(null)$family, "binomial") ||
      !identical(stats::family(null)$link, "logit"))
    stop("anova(): the glm must be a binomial fit with the logit link", call. = FALSE)
  Z <- fit_design(alternative, "sd")
  if (ncol(Z) != 1L || any(Z != Z[1L]))
    stop(paste("anova(): the SD = 0 test against a glm needs a quibra fit with one",
               "random-intercept SD (sd_formula = ~ 1)"), call. = FALSE)
  if (!alternative$converged)
    stop("anova() needs converged fits: the quibra fit did not converge", call. = FALSE)
  counts <- glm_counts(null)
  if (length(counts$y) != length(alternative$y) || max(abs(counts$y - alternative$y)) > 1e-8 ||
      max(abs(counts$n - alternative$n)) > 1e-8)
    stop("anova() needs the glm and the quibra fit of the same observations", call. = FALSE)
  X <- fit_design(alternative, "mean")
  if (!within_span(stats::model.matrix(null), X) || !within_span(X, stats::model.matrix(null)))
    stop("anova(): the glm and the quibra fit must have the same mean model", call. = FALSE)
  ll <- c(c(stats::logLik(null)), c(logLik(alternative)))
  df <- c(attr(stats::logLik(null), "df"), n_parameters(alternative))
  glm_label <- labels[is_glm]; quibra_label <- labels[!is_glm]
  check_increase(ll, c(glm_label, quibra_label), df)
  chisq <- max(0, 2 * (ll[2L] - ll[1L]))
  pvalue <- 0.5 * stats::pchisq(chisq, 1, lower.tail = FALSE)
  nobs <- nobs(alternative)
  table <- data.frame(npar = df, AIC = -2 * ll + 2 * df, BIC = -2 * ll + log(nobs) * df,
                      logLik = ll, deviance = -2 * ll, Chisq = c(NA, chisq), Df = c(NA, 1L),
                      `Pr(>Chisq)` = c(NA, pvalue), check.names = FALSE,
                      row.names = c(glm_label, quibra_label))
  structure(table,
            heading = c(paste("Likelihood-ratio test of the random-intercept SD = 0",
                              "(glm against a quibra fit)\n"),
                        paste("The SD is on the boundary under the hypothesis: the p-value is",
                              "that of the 50:50 mixture of chi-square(0) and",
                              "chi-square(1)\n"),
                        paste0(glm_label, ": ", deparse1(stats::formula(null)),
                               ", no random intercept\n", quibra_label, ": ",
                               describe_formulas(alternative), "\n")),
            class = c("anova", "data.frame"))
}

# The successes and trials of a binomial glm, as quibra counts them.
glm_counts <- function(fit) {
  n <- fit$prior.weights
  y <- fit$y * n
  list(y = y, n = n)
}

# lmtest::lrtest() labels its models by their formulas: a quibra fit's
# label names its SD formula too.  Registered when lmtest is loaded.  Its
# p-value against a glm is that of chi-square(1), not corrected for the SD
# on the boundary as anova(fit, glm_fit) corrects it.
lrtest.quibra <- function(object, ..., name = NULL) {
  if (is.null(name)) name <- lrtest_name
  lmtest::lrtest.default(object, ..., name = name)
}

lrtest_name <- function(x) {
  if (inherits(x, "quibra")) describe_formulas(x)
  else paste(deparse(stats::formula(x)), collapse = "\n")
}
