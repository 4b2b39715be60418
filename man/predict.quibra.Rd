\name{predict.quibra}
\alias{predict.quibra}
\title{Predictions from a quibra Fit, with Standard Errors}
\description{
  Marginal (population-averaged) or conditional logits and probabilities
  for the data of a \code{\link{quibra}} fit or for new data, with
  standard errors by the delta method and confidence intervals; and
  predictions for the fit's clusters at their random intercepts.
}
\usage{
\method{predict}{quibra}(object, newdata, type = c("link", "response"),
        conditional = FALSE, se.fit = FALSE,
        interval = c("none", "confidence"), level = 0.95,
        na.action = na.pass, re = FALSE, allow.new.levels = FALSE, ...)
}
\arguments{
  \item{object}{a fit returned by \code{\link{quibra}}.}
  \item{newdata}{an optional data frame with the variables of the fit's
    \code{formula} and \code{sd_formula}; without it, the predictions are
    those for the data of the fit.}
  \item{type}{\code{"link"} for the logit, \code{"response"} for the
    probability.}
  \item{conditional}{if \code{FALSE}, the marginal (population-averaged)
    predictions; if \code{TRUE}, those of a cluster whose random intercept
    is 0.}
  \item{se.fit}{whether to return standard errors.}
  \item{interval}{\code{"confidence"} for Wald confidence intervals.}
  \item{level}{the confidence level of the intervals.}
  \item{na.action}{what to do with rows of \code{newdata} with missing
    values; by default they give \code{NA}.}
  \item{re}{if \code{TRUE}, the predictions of the fit's own clusters at
    the posterior means of their random intercepts (see
    \code{\link{ranef.quibra}}); \code{newdata} must then hold the
    cluster variable (the fit's \code{id}).}
  \item{allow.new.levels}{with \code{re = TRUE}, whether rows of clusters
    that the fit did not see are predicted at a random intercept of 0 (as
    with \code{conditional = TRUE}) instead of being an error.}
  \item{...}{unused.}
}
\details{
  Both models give marginal predictions. In the marginalized model the
  marginal logit is \eqn{x^\top\hat\beta}{x'hat(beta)}; in the conditional model the
  marginal probability is the Gauss-Hermite average of
  \eqn{\mathrm{logit}^{-1}(x^\top\hat\beta + \sigma z)}{logit^-1(x'hat(beta) + sigma z)}, with the same number
  of points as the fit. For the data of the fit, the values are those the
  compiled fit computed; for new data they are computed in R. With
  \code{conditional = TRUE} the prediction is that of a cluster whose
  random intercept is 0: \eqn{x^\top\hat\beta}{x'hat(beta)} in the conditional model,
  and in the marginalized model the conditional intercept whose average
  gives the marginal probability.

  \emph{Cluster-specific predictions} (\code{re = TRUE}) add to the
  conditional logit of a row, that at a random intercept of 0, the row's
  random-intercept SD \eqn{\sigma}{sigma} (\code{\link{sd_intercept}}) times the
  posterior mean \eqn{E(b_i \mid y_i)}{E(b_i | y_i)} of its cluster's standard normal
  effect, given by \code{ranef(object)$b}: the plug-in prediction, as
  \code{predict} of \code{glmer} gives it at the conditional modes. For
  \code{type = "response"} it is the inverse logit of that. They have no
  standard errors or intervals here, which would need the uncertainty of
  the random intercept as well (\code{ranef} gives its posterior SD).

  \emph{Standard errors} come from \code{vcov(object)} by the delta method,
  \eqn{\sqrt{g^\top V g}}{sqrt(g' V g)} with \eqn{g}{g} the derivatives of the prediction in
  all parameters, those of the SD model included: the native predictions,
  marginal for the marginalized model and conditional (at a random
  intercept of 0) for the conditional model, depend on \eqn{\beta}{beta} alone;
  the other two depend on the SD as well, through the quadrature. On the
  response scale the standard error is \eqn{\mu(1-\mu)}{mu(1 - mu)} times that of the
  logit. They are \code{NA} when the fit did not converge. At a boundary
  they are those of the model with the vanished SDs at 0 (with every SD at
  0, \code{glm}'s); a row whose SD vanished is predicted with an SD of 0.

  \emph{Confidence intervals} are \eqn{\pm z_{(1+level)/2}}{+/- qnorm((1 + level)/2)} standard errors
  on the logit scale; for \code{type = "response"} their ends are
  transformed to probabilities, so that they stay between 0 and 1.
}
\value{
  Without \code{se.fit} and \code{interval}, a vector of predictions. With
  \code{interval = "confidence"}, a matrix with columns \code{fit},
  \code{lwr} and \code{upr}. With \code{se.fit = TRUE}, a list with
  components \code{fit} (the vector or the matrix), \code{se.fit} and
  \code{residual.scale} (1), as \code{predict.glm} gives. Rows dropped by
  \code{na.action = na.exclude} in the fit, or by \code{na.action} in
  \code{newdata}, are padded with \code{NA} as for \code{glm}.
}
\seealso{\code{\link{quibra}}, \code{\link{quibra-methods}},
  \code{\link{ranef.quibra}} for the random intercepts,
  \code{\link{sd_intercept}}, \code{\link{simulate.quibra}}}
\examples{
fit <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
              id = patient, sd_formula = ~ site, nquad = 10)
new <- expand.grid(month = c(0, 3, 6), treatment = c("placebo", "active"),
                   site = "specialist")
p <- predict(fit, new, type = "response", se.fit = TRUE)
p_typical <- predict(fit, new, type = "response", conditional = TRUE)
cbind(new, marginal = round(p$fit, 3), se = round(p$se.fit, 3),
      typical_patient = round(p_typical, 3))
predict(fit, new, type = "response", interval = "confidence", level = 0.9)

## Two patients of the trial, at their own random intercepts.
visits <- subset(symptom_visits, patient \%in\% c(1, 2) & month == 6)
cbind(visits[c("patient", "treatment")],
      own = predict(fit, visits, type = "response", re = TRUE),
      typical = predict(fit, visits, type = "response", conditional = TRUE))
}
\keyword{models}
