\name{sd_intercept}
\alias{sd_intercept}
\title{Random-Intercept Standard Deviations of a quibra Fit}
\description{
  The standard deviation \eqn{\sigma = \exp(z^\top\hat\alpha)}{sigma = exp(z'hat(alpha))} of the
  random intercept for every observation of the fit, or for new data.
}
\usage{
sd_intercept(object, newdata)
}
\arguments{
  \item{object}{a fit returned by \code{\link{quibra}}.}
  \item{newdata}{optional data frame with the variables of the fit's
    \code{sd_formula}; missing values give \code{NA}.}
}
\value{
  A numeric vector, one SD per row: of the data of the fit, in the rows and
  order that the fit used (padded with \code{NA} for rows dropped by
  \code{na.action = na.exclude}), or of \code{newdata}. For a three-level
  fit (\code{\link{quibra_nested}}) a matrix of the fit's rows with one
  column per level, named by the grouping variables.
}
\seealso{\code{\link{quibra}}, \code{\link{ranef.quibra}} for the random intercepts these SDs scale,
  \code{\link{predict.quibra}}}
\examples{
fit <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
              id = patient, sd_formula = ~ site, nquad = 10)
tapply(sd_intercept(fit), symptom_visits$site, unique)
sd_intercept(fit, data.frame(site = c("community", "specialist")))
}
\keyword{models}
