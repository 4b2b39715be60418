\name{quibra-methods}
\alias{quibra-methods}
\alias{print.quibra}
\alias{summary.quibra}
\alias{print.summary.quibra}
\alias{coef.quibra}
\alias{vcov.quibra}
\alias{logLik.quibra}
\alias{nobs.quibra}
\alias{confint.quibra}
\alias{fitted.quibra}
\alias{predict.quibra}
\alias{anova.quibra}
\title{Methods for quibra Fits}
\description{
  Printing, summaries, estimates, likelihood, confidence intervals,
  predictions and likelihood-ratio tests for fits made by
  \code{\link{quibra}}.
}
\usage{
\method{print}{quibra}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{quibra}(object, ...)
\method{print}{summary.quibra}(x, digits = max(3L, getOption("digits") - 3L),
      signif.stars = getOption("show.signif.stars"), ...)
\method{coef}{quibra}(object, ...)
\method{vcov}{quibra}(object, ...)
\method{logLik}{quibra}(object, ...)
\method{nobs}{quibra}(object, ...)
\method{confint}{quibra}(object, parm, level = 0.95, ...)
\method{fitted}{quibra}(object, ...)
\method{predict}{quibra}(object, newdata, type = c("link", "response"),
        conditional = FALSE, na.action = na.pass, ...)
\method{anova}{quibra}(object, ...)
}
\arguments{
  \item{x, object}{a fit returned by \code{\link{quibra}} (for
    \code{print.summary.quibra}, its summary).}
  \item{digits}{the number of significant digits to print.}
  \item{signif.stars}{whether to mark small p-values with stars.}
  \item{parm}{parameters for the intervals, by name or position; all by
    default.}
  \item{level}{the confidence level.}
  \item{newdata}{an optional data frame with the variables of the fit's
    \code{formula} and \code{sd_formula}; without it, the predictions are
    those for the data of the fit.}
  \item{type}{\code{"link"} for the logit, \code{"response"} for the
    probability.}
  \item{conditional}{if \code{FALSE}, the marginal (population-averaged)
    predictions; if \code{TRUE}, those of a cluster whose random intercept
    is 0.}
  \item{na.action}{what to do with rows of \code{newdata} with missing
    values; by default they give \code{NA}.}
  \item{...}{for \code{anova}, further fits to compare; otherwise unused.}
}
\details{
  \code{coef} returns the mean model's coefficients followed by the SD
  model's, named with the prefix \code{"sd:"}; \code{vcov} their covariance
  matrix (\code{NA} when the fit did not converge). \code{summary} gives
  tables of estimates, standard errors, Wald \eqn{z} values and p-values
  for the mean model and for the log SD of the random intercept, and the
  log-likelihood, AIC, BIC, number of iterations and convergence.
  \code{confint} gives Wald intervals.

  \code{logLik} includes the binomial coefficients
  \eqn{\sum\log{n \choose y}}, so that it is comparable with the
  log-likelihoods of \code{glm} and \code{glmer}; its \code{df} is the
  number of parameters and its \code{nobs} the number of rows with at least
  one trial. \code{AIC} and \code{BIC} work through it.

  \code{fitted} and \code{predict} give marginal probabilities (logits for
  \code{type = "link"}) for both models. In the marginalized model the
  marginal logit is \eqn{x^\top\hat\beta}; in the conditional model the
  marginal probability is the Gauss-Hermite average of
  \eqn{\mathrm{logit}^{-1}(x^\top\hat\beta + \sigma z)}, with the same number
  of points as the fit. For the data of the fit, the values are those the
  compiled fit computed; for new data they are computed from the same
  Gauss-Hermite rule and, in the marginalized model, by the same
  deconvolution, both taken from the compiled library. With
  \code{conditional = TRUE} the prediction is that of a cluster whose
  random intercept is 0: \eqn{x^\top\hat\beta} in the conditional model,
  and in the marginalized model the conditional intercept whose average
  gives the marginal probability.

  \code{anova} compares two or more fits of the same data with the same
  \code{model} by likelihood-ratio tests, from the smallest model to the
  largest; the fits must be nested and converged.
}
\value{
  \code{summary} returns an object of class \code{"summary.quibra"};
  \code{anova} a table of class \code{"anova"}; \code{logLik} an object of
  class \code{"logLik"}; \code{confint} a matrix with one row per
  parameter; the others numeric vectors or matrices.
}
\seealso{\code{\link{quibra}}, \code{\link{sd_intercept}}}
\examples{
fit <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
              id = patient, sd_formula = ~ site, nquad = 10)
coef(fit)
confint(fit)
logLik(fit)
c(AIC = AIC(fit), BIC = BIC(fit))
new <- expand.grid(month = 0:6, treatment = c("placebo", "active"),
                   site = "specialist")
p <- predict(fit, new, type = "response")
p_typical <- predict(fit, new, type = "response", conditional = TRUE)
cbind(new, marginal = round(p, 3), typical_patient = round(p_typical, 3))
}
\keyword{models}
