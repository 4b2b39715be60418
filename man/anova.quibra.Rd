\name{anova.quibra}
\alias{anova.quibra}
\alias{anova}
\alias{drop1.quibra}
\alias{extractAIC.quibra}
\title{Likelihood-Ratio Tests and AIC for quibra Fits}
\description{
  Likelihood-ratio tests between nested \code{\link{quibra}} fits, and of
  every term of the mean model by refitting without it; the AIC for
  model selection by \code{step}.
}
\usage{
anova(object, ...)
\method{anova}{quibra}(object, ...)
\method{drop1}{quibra}(object, scope, test = c("Chisq", "none"), k = 2, ...)
\method{extractAIC}{quibra}(fit, scale = 0, k = 2, ...)
}
\arguments{
  \item{object, fit}{a fit returned by \code{\link{quibra}}; for
    \code{anova}, also a binomial \code{\link{glm}} to test the
    random-intercept SD against, or any model for \pkg{stats}' methods.}
  \item{...}{for \code{anova}, further fits to compare; otherwise unused.}
  \item{scope}{the terms of the mean model to drop: a character vector or a
    one-sided formula; by default every term that no interaction in the
    model contains.}
  \item{test}{\code{"Chisq"} for likelihood-ratio tests, \code{"none"} for
    none.}
  \item{k}{the penalty per parameter of the AIC.}
  \item{scale}{unused; for compatibility with the generic.}
}
\details{
  \code{anova} compares two or more converged fits of the same
  observations and clusters, with the same \code{model}, sorted by their
  numbers of parameters. Each fit is tested against the one before it by
  the likelihood ratio, when the smaller is nested in the larger: when
  both its designs, the mean model's and the SD model's, lie in the column
  spaces of those of the larger (so that \code{~ x} is nested in
  \code{~ poly(x, 2)}). A pair of fits with the same number of parameters,
  or not nested, gets a warning and no test. The rows are labelled with
  the names of the arguments, or the names of the fits when they were
  passed as variables, or else the right-hand sides of their two formulas;
  the heading gives each label's formulas.

  A binomial \code{glm} with the logit link and the same mean model, given
  with a quibra fit with one random-intercept SD (\code{sd_formula = ~ 1}),
  in either order, is tested against it: the hypothesis SD = 0. SD = 0 lies
  on the edge of the parameter space, so the likelihood-ratio statistic
  follows the 50:50 mixture of \eqn{\chi^2_0}{chi^2_0} and \eqn{\chi^2_1}{chi^2_1} and the
  p-value is half that of \eqn{\chi^2_1}{chi^2_1}; the heading says so. The two
  log-likelihoods are comparable because that of a quibra fit includes the
  binomial coefficients, as glm's does. Since \code{anova} dispatches on
  its first argument, and the method for a \code{glm} leaves out any
  argument that is not a \code{glm}, the package's \code{anova} sends every
  call with a quibra fit among its arguments to \code{anova.quibra}, and
  every other call to \pkg{stats}' \code{anova} unchanged.

  \code{drop1} refits the model with \code{update}, without each term of
  \code{scope} in turn and from the default starting values, and tests each
  refit against the fit. The refits must use the same rows: a dropped
  variable with missing values is an error. The table gives the numbers of
  parameters dropped (\code{Df}), the deviance \eqn{-2\log L}{-2 log L}, the AIC, the
  likelihood-ratio statistic (\code{LRT}) and its p-value. With
  \code{extractAIC} it lets \code{step} select the terms of the mean model
  by AIC, backwards.

  \code{extractAIC} gives the number of parameters and
  \eqn{-2\log L + k}{-2 log L + k} times it, the AIC for \code{k = 2} and the BIC for
  \code{k = log(nobs(fit))}.
}
\value{
  \code{anova} and \code{drop1}: a table of class \code{"anova"};
  \code{extractAIC}: a numeric vector of length 2.
}
\seealso{\code{\link{quibra}}, \code{\link{quibra-methods}},
  \code{\link{residuals.quibra}} for \code{deviance},
  \code{\link{model.frame.quibra}} for \code{update}.}
\examples{
one_sd <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
                 id = patient, nquad = 10)
by_site <- update(one_sd, sd_formula = ~ site)
anova(one_sd, by_site)
drop1(by_site)
extractAIC(by_site)
## Same number of parameters: a warning and no test.  The second fit is
## labelled by the name given to it.
anova(by_site, site_in_mean = update(by_site, . ~ . + site, sd_formula = ~ 1))
}
\keyword{models}
