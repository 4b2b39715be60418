\name{estfun.quibra}
\alias{estfun.quibra}
\alias{bread.quibra}
\title{Cluster Scores and Bread of a quibra Fit for the sandwich Package}
\description{
  The methods that package \pkg{sandwich} uses to compute sandwich
  covariances, registered when \pkg{sandwich} is installed, so that
  \code{sandwich::vcovCL(fit)} and \code{sandwich::sandwich(fit)} give the
  cluster-robust covariance of \code{vcov(fit, type = "robust")}.
}
\usage{
\method{estfun}{quibra}(x, ...)
\method{bread}{quibra}(x, ...)
}
\arguments{
  \item{x}{a fit returned by \code{\link{quibra}}.}
  \item{...}{unused.}
}
\details{
  The log-likelihood of a random-intercept model is a sum over clusters,
  not over observations, so \code{estfun} has one row per cluster: the
  score of the cluster's log-likelihood in all parameters at the
  estimates, the clusters in the order of their sorted identifiers (the
  row names) and the parameters in the order of \code{coef(x)}.
  \code{bread} is the number of clusters times \code{vcov(x)}, following
  \pkg{sandwich}'s convention that the bread is \eqn{n}{n} times the model
  covariance and the meat \code{crossprod(estfun(x)) / n}, with \eqn{n}{n}
  the rows of \code{estfun}.

  Then \code{sandwich::sandwich(x)} and \code{sandwich::vcovCL(x, cadjust
  = FALSE)} are \code{vcov(x, type = "robust")}; \code{vcovCL(x)} with its
  defaults (type \code{"HC0"}, the cluster adjustment on) multiplies it by
  \eqn{G/(G-1)}{G/(G-1)}, \eqn{G}{G} the number of clusters. Each row already is a
  cluster: give \code{vcovCL} no \code{cluster} argument. At a boundary
  (status \code{"boundary"}) the bread is that of the model with the
  vanished SDs at 0 (with every SD at 0, \code{glm}'s), whose rows for
  those SDs are 0: \code{vcovCL} gives 0 there, where \code{vcov(x, type =
  "robust")} gives \code{NA}. The types
  \code{"HC2"} and \code{"HC3"} need a hat matrix, which these fits do not
  have.
}
\value{
  \code{estfun}: a matrix with one row per cluster and one column per
  parameter. \code{bread}: a square matrix.
}
\seealso{\code{\link{vcov.quibra}} with \code{type = "robust"},
  \code{\link{summary.quibra}} with \code{robust = TRUE}.}
\examples{
fit <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
              id = patient, sd_formula = ~ site, nquad = 10)
if (requireNamespace("sandwich", quietly = TRUE)) {
  U <- sandwich::estfun(fit)
  dim(U)
  ## The bread is the number of clusters times the model covariance.
  all.equal(sandwich::bread(fit), nrow(U) * vcov(fit))
  all.equal(sandwich::sandwich(fit), vcov(fit, type = "robust"))
  G <- nrow(U)
  all.equal(sandwich::vcovCL(fit), G / (G - 1) * vcov(fit, type = "robust"))
}
}
\keyword{models}
