\name{predict.quibra}
\alias{predict.quibra}
\title{Predictions from a quibra Fit, with Standard Errors}
\description{
  Marginal (population-averaged) or conditional logits and probabilities
  for the data of a \code{\link{quibra}} fit or for new data, with
  standard errors by the delta method and confidence intervals.
}
\usage{
\method{predict}{quibra}(object, newdata, type = c("link", "response"),
        conditional = FALSE, se.fit = FALSE,
        interval = c("none", "confidence"), level = 0.95,
        na.action = na.pass, ...)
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
  \item{...}{unused.}
}
\details{
  Both models give marginal predictions. In the marginalized model the
  marginal logit is \eqn{x^\top\hat\beta}; in the conditional model the
  marginal probability is the Gauss-Hermite average of
  \eqn{\mathrm{logit}^{-1}(x^\top\hat\beta + \sigma z)}, with the same number
  of points as the fit. For the data of the fit, the values are those the
  compiled fit computed; for new data they are computed in R. With
  \code{conditional = TRUE} the prediction is that of a cluster whose
  random intercept is 0: \eqn{x^\top\hat\beta} in the conditional model,
  and in the marginalized model the conditional intercept whose average
  gives the marginal probability.

  \emph{Standard errors} come from \code{vcov(object)} by the delta method,
  \eqn{\sqrt{g^\top V g}} with \eqn{g} the derivatives of the prediction in
  all parameters, those of the SD model included: the native predictions,
  marginal for the marginalized model and conditional (at a random
  intercept of 0) for the conditional model, depend on \eqn{\beta} alone;
  the other two depend on the SD as well, through the quadrature. On the
  response scale the standard error is \eqn{\mu(1-\mu)} times that of the
  logit. They are \code{NA} when the fit did not converge.

  \emph{Confidence intervals} are \eqn{\pm z_{(1+level)/2}} standard errors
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
}
\keyword{models}
