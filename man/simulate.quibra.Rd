\name{simulate.quibra}
\alias{simulate.quibra}
\title{Simulate Responses from a quibra Fit}
\description{
  New responses from the fitted model, with the random intercepts of the
  clusters drawn afresh, as \code{simulate} gives them for \code{glm}.
}
\usage{
\method{simulate}{quibra}(object, nsim = 1, seed = NULL, ...)
}
\arguments{
  \item{object}{a fit returned by \code{\link{quibra}}.}
  \item{nsim}{the number of simulated responses.}
  \item{seed}{\code{NULL} or a seed for \code{set.seed}; with a seed the
    random number generator's state is restored afterwards.}
  \item{...}{unused: each argument given here is named in a warning (the
    draws are of the fit's own rows; new data are not simulated).}
}
\details{
  Each simulation draws one standard normal \eqn{b_i}{b_i} for every cluster and
  then the successes of every row from the binomial distribution with the
  row's number of trials and probability
  \eqn{\mathrm{logit}^{-1}(\eta_{ij} + \sigma_{ij} b_i)}{logit^-1(eta_ij + sigma_ij b_i)}, with
  \eqn{\eta_{ij}}{eta_ij} the conditional logit of the row (\eqn{x^\top\hat\beta}{x'hat(beta)}
  in the conditional model, the conditional intercept in the
  marginalized one) and \eqn{\sigma_{ij}}{sigma_ij} its random-intercept SD. Averaged
  over simulations, the proportions of successes are the fitted marginal
  probabilities \code{fitted(object)}, and the rows of one cluster are
  correlated.
}
\value{
  A data frame with \code{nsim} columns \code{sim_1}, \code{sim_2}, ...
  and one row per row of the data of the fit: the numbers of successes
  out of the fit's trials, \code{weights(object)} (0/1 values for a binary
  response), padded with \code{NA} for rows that \code{na.action =
  na.exclude} dropped. Its attribute \code{"seed"} is as for
  \code{stats::simulate}: the seed with the kind of generator, or the
  generator's state before the draws when \code{seed} is \code{NULL}.
}
\seealso{\code{\link{quibra}}, \code{\link{predict.quibra}}}
\examples{
fit <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
              id = patient, sd_formula = ~ site, nquad = 10)
sims <- simulate(fit, nsim = 200, seed = 1)
## Simulated proportions average to the fitted probabilities.
head(cbind(simulated = rowMeans(sims), fitted = fitted(fit)))
## A parametric-bootstrap refit of the first simulated data set.
refit <- update(fit, data = transform(symptom_visits, symptom_free = sims$sim_1))
cbind(fit = coef(fit), simulated = coef(refit))
}
\keyword{models}
\keyword{datagen}
