# Residuals, deviance and weights of a fit, as glm() defines them for a
# binomial response cbind(y, n - y): the observed proportion y/n with prior
# weight n, against the population-averaged (marginal) fitted probability mu
# of the row, or with conditional = TRUE the cluster-specific one at the
# posterior mean of the cluster's random intercept.  Rows with no trials
# have proportion 0 and weight 0, as in glm.

residuals.quibra <- function(object,
                             type = c("deviance", "pearson", "response", "working"),
                             conditional = FALSE, ...) {
  warn_unused_arguments("residuals", match.call(expand.dots = FALSE)$...,
                        paste("residuals are those of the fit's own rows; for new",
                              "data compare their observed proportions with",
                              "predict(object, newdata, type = \"response\")"))
  type <- match_choice(type, "type")
  check_flag(conditional, "conditional")
  # Cluster-specific: at the posterior means of the random intercepts.
  link <- if (conditional) fitted_cluster_links(object) else object$linear.predictors
  mu <- if (conditional) stats::plogis(link) else object$fitted.values
  stats::naresid(object$na.action, name_rows(binomial_residuals(object, type, link, mu),
                                             object))
}

# glm's residuals of the binomial proportions y/n of a fit's rows against
# the fitted probabilities mu, whose logits are 'link'.
binomial_residuals <- function(object, type, link, mu) {
  family <- stats::binomial()
  n <- object$n
  proportion <- observed_proportion(object)
  r <- switch(type,
    response = proportion - mu,
    pearson = (proportion - mu) * sqrt(n) / sqrt(family$variance(mu)),
    working = (proportion - mu) / family$mu.eta(link),
    deviance = {
      d <- sqrt(pmax(family$dev.resids(proportion, mu, n), 0))
      ifelse(proportion > mu, d, -d)
    })
  r
}

# A method that takes '...' only because its generic does uses nothing
# given there: it says so, naming each such argument, rather than return
# its usual result as if the argument had been honoured.  'newdata_hint'
# tells what to use instead when one of 'hint_for' is among them (where new
# data belong, by default).
warn_unused_arguments <- function(method, extra, newdata_hint = NULL, hint_for = "newdata") {
  if (!length(extra)) return(invisible())
  given <- names(extra)
  if (is.null(given)) given <- character(length(extra))
  labels <- ifelse(nzchar(given), sQuote(given, FALSE), "an unnamed argument")
  hint <- if (any(hint_for %in% given) && !is.null(newdata_hint)) paste0(": ", newdata_hint)
          else ""
  warning(sprintf("%s() does not use %s %s and ignores %s%s", method,
                  if (length(labels) > 1L) "the arguments" else "the argument",
                  paste(labels, collapse = ", "),
                  if (length(labels) > 1L) "them" else "it", hint),
          call. = FALSE)
}

observed_proportion <- function(object)
  ifelse(object$n > 0, object$y / pmax(object$n, 1), 0)

# glm's prior weights (the numbers of trials) or working weights
# n mu (1 - mu) at the marginal fitted probabilities.
weights.quibra <- function(object, type = c("prior", "working"), ...) {
  warn_unused_arguments("weights", match.call(expand.dots = FALSE)$...)
  type <- match_choice(type, "type")
  mu <- object$fitted.values
  w <- switch(type, prior = object$n, working = object$n * mu * (1 - mu))
  stats::naresid(object$na.action, name_rows(w, object))
}

# -2 log-likelihood, binomial coefficients included; not glm's deviance
# from the saturated model, which has no counterpart with random effects.
deviance.quibra <- function(object, ...) -2 * object$loglik

df.residual.quibra <- function(object, ...) nobs(object) - n_parameters(object)

family.quibra <- function(object, ...) stats::binomial(link = "logit")
