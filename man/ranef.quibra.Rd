\name{ranef.quibra}
\alias{ranef.quibra}
\alias{ranef}
\title{Random Intercepts of the Clusters of a quibra Fit}
\description{
  The posterior mean and SD of each cluster's random intercept given its
  responses, at the estimates of a \code{\link{quibra}} fit, computed with
  the fit's own quadrature. \code{ranef} is the generic of package
  \pkg{nlme}, which \pkg{lme4} uses too.
}
\usage{
\method{ranef}{quibra}(object, ...)
}
\arguments{
  \item{object}{a fit returned by \code{\link{quibra}}.}
  \item{...}{unused; an argument given here is named in a warning. The
    random intercepts are predicted for the clusters of the fit only: for
    new data use \code{\link{predict.quibra}}.}
}
\details{
  In both models the random intercept of cluster \eqn{i}{i} is
  \eqn{\sigma b_i}{sigma b_i} with \eqn{b_i}{b_i} standard normal and \eqn{\sigma}{sigma} the SD of
  the row, \eqn{\exp(z^\top\alpha)}{exp(z'alpha)}; given \eqn{b_i}{b_i}, a row has the success
  probability \eqn{\mathrm{logit}^{-1}(\eta + \sigma b_i)}{logit^-1(eta + sigma b_i)}, with \eqn{\eta}{eta}
  the conditional logit of the row at \eqn{b_i = 0}{b_i = 0} (\eqn{x^\top\beta}{x'beta} in
  the conditional model, the deconvolved conditional intercept in the
  marginalized one). The posterior of \eqn{b_i}{b_i} is proportional to the
  cluster's likelihood times the standard normal density; its mean and SD
  are integrated by the rule of the fit: the adaptive Gauss-Hermite rule
  of \code{nquad} points centred on the cluster's mode by default (for
  \code{nquad = 1}, the mode and the curvature SD of the Laplace
  approximation), or with \code{quadrature = "fixed"} the fixed rule
  centred at 0, which is inaccurate where it is inaccurate for the
  likelihood. The default path returns them with the fit; for fits of the
  published algorithm (\code{quadrature = "fixed", steps = "half"}) they
  are evaluated here at the fit's estimates, without refitting.

  \code{intercept} is \eqn{\sigma E(b_i \mid y_i)}{sigma E(b_i | y_i)}, the random intercept on
  the logit scale, comparable with the conditional modes that
  \code{lme4::ranef} gives for a \code{glmer} fit of the conditional model
  (posterior means, where \code{glmer} gives modes), and
  \code{intercept_sd} is \eqn{\sigma}{sigma} times the posterior SD.
  \eqn{\sigma}{sigma} is the SD of the cluster's first row (in the order of the
  data): the SD model usually describes clusters, but where
  \code{sd_formula} has variables that vary within a cluster, the random
  intercept of each row is its own \eqn{\sigma}{sigma} (\code{\link{sd_intercept}})
  times \code{b}, as \code{predict(object, re = TRUE)} uses it.
}
\value{
  A data frame with one row per cluster, named by the cluster
  identifiers: in the order of the levels of a factor identifier, as
  \code{lme4::ranef} orders a \code{glmer} fit's modes, and for other
  identifiers (numbers, strings) in the order in which the clusters first
  appear in the data. Its columns are \code{intercept}
  and \code{intercept_sd} (posterior mean and SD of \eqn{\sigma b_i}{sigma b_i}),
  \code{b} and \code{b_sd} (those of \eqn{b_i}{b_i}) and \code{sigma}.
}
\seealso{\code{\link{predict.quibra}} with \code{re = TRUE},
  \code{\link{residuals.quibra}} with \code{conditional = TRUE},
  \code{\link{sd_intercept}}, \code{\link{quibra}}.}
\examples{
fit <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
              id = patient, sd_formula = ~ site, model = "conditional",
              nquad = 10)
re <- ranef(fit)
head(re)
## The specialist clinics' patients differ more among themselves.
tapply(re$intercept, symptom_visits$site[match(rownames(re),
                                              symptom_visits$patient)], sd)
}
\keyword{models}
