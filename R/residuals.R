# Residuals, deviance and weights of a fit, as glm() defines them for a
# binomial response cbind(y, n - y): the observed proportion y/n with prior
# weight n, against the population-averaged (marginal) fitted probability mu
# of the row.  Rows with no trials have proportion 0 and weight 0, as in glm.

residuals.quibra <- function(object,
                             type = c("deviance", "pearson", "response", "working"),
                             conditional = FALSE, ...) {
  type <- match.arg(type)
  if (!identical(conditional, FALSE))
    stop(paste("conditional residuals need each cluster's random intercept,",
               "which quibra fits do not provide yet; the residuals available",
               "are the population-averaged ones (conditional = FALSE)"),
         call. = FALSE)
  family <- stats::binomial()
  mu <- object$fitted.values
  n <- object$n
  proportion <- observed_proportion(object)
  r <- switch(type,
    response = proportion - mu,
    pearson = (proportion - mu) * sqrt(n) / sqrt(family$variance(mu)),
    working = (proportion - mu) / family$mu.eta(object$linear.predictors),
    deviance = {
      d <- sqrt(pmax(family$dev.resids(proportion, mu, n), 0))
      ifelse(proportion > mu, d, -d)
    })
  stats::naresid(object$na.action, name_rows(r, object))
}

observed_proportion <- function(object)
  ifelse(object$n > 0, object$y / pmax(object$n, 1), 0)

# glm's prior weights (the numbers of trials) or working weights
# n mu (1 - mu) at the marginal fitted probabilities.
weights.quibra <- function(object, type = c("prior", "working"), ...) {
  type <- match.arg(type)
  mu <- object$fitted.values
  w <- switch(type, prior = object$n, working = object$n * mu * (1 - mu))
  stats::naresid(object$na.action, name_rows(w, object))
}

# -2 log-likelihood, binomial coefficients included; not glm's deviance
# from the saturated model, which has no counterpart with random effects.
deviance.quibra <- function(object, ...) -2 * object$loglik

df.residual.quibra <- function(object, ...) nobs(object) - length(coef(object))

family.quibra <- function(object, ...) stats::binomial(link = "logit")
