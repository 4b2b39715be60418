\name{anova.quibra}
\alias{anova.quibra}
\alias{lrtest.quibra}
\alias{drop1.quibra}
\alias{extractAIC.quibra}
\title{Likelihood-Ratio Tests and AIC for quibra Fits}
\description{
  Likelihood-ratio tests between nested \code{\link{quibra}} fits, and of
  every term of the mean model by refitting without it; the AIC for
  model selection by \code{step}.
}
\usage{
\method{anova}{quibra}(object, ...)
\method{lrtest}{quibra}(object, ..., name = NULL)
\method{drop1}{quibra}(object, scope, test = c("Chisq", "none"), k = 2, ...)
\method{extractAIC}{quibra}(fit, scale = 0, k = 2, ...)
}
\arguments{
  \item{object, fit}{a fit returned by \code{\link{quibra}}.}
  \item{...}{for \code{anova}, further quibra fits to compare, or one
    binomial \code{\link{glm}} to test the random-intercept SD against; for
    \code{lrtest}, further fits or formulas as \code{lmtest::lrtest} takes
    them; otherwise unused.}
  \item{name}{as for \code{lmtest::lrtest}: a function that labels a
    fit; by default its formula and SD formula.}
  \item{scope}{the terms of the mean model to drop: a character vector or a
    one-sided formula; by default every term that no interaction in the
    model contains.}
  \item{test}{\code{"Chisq"} for likelihood-ratio tests, \code{"none"} for
    none.}
  \item{k}{the penalty per parameter of the AIC.}
  \item{scale}{unused; for compatibility with the generic.}
}
\details{
  \code{anova} is a method of \pkg{stats}' generic, which the package
  does not mask: it dispatches on its first argument, which must be a
  quibra fit (as for \pkg{lme4}'s fits), and evaluates each argument once.
  It compares two or more converged fits of the same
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

  A larger model cannot have a smaller maximum log-likelihood than a model
  nested in it: when the fit of the larger ends below the smaller's (by
  more than the rounding of converged fits), it stopped short of its
  maximum, and \code{anova} stops with an error that names the two fits
  instead of reporting a negative statistic. Refit the larger model, e.g.
  from the smaller fit's estimates.

  A binomial \code{glm} with the logit link and the same mean model, given
  after a quibra fit with one random-intercept SD (\code{sd_formula = ~ 1}),
  as in \code{anova(fit, glm_fit)}, is tested against it: the hypothesis
  SD = 0. SD = 0 lies
  on the edge of the parameter space, so the likelihood-ratio statistic
  follows the 50:50 mixture of \eqn{\chi^2_0}{chi^2_0} and \eqn{\chi^2_1}{chi^2_1} and the
  p-value is half that of \eqn{\chi^2_1}{chi^2_1}; the heading says so. The two
  log-likelihoods are comparable because that of a quibra fit includes the
  binomial coefficients, as glm's does. The quibra fit must come first:
  \code{anova(glm_fit, fit)} calls the method for a \code{glm}, which
  leaves out every argument that is not a \code{glm}.

  \code{lmtest::lrtest} works with quibra fits (registered when
  \pkg{lmtest} is loaded) and labels each model by its formula and SD
  formula; its p-value against a \code{glm} is that of
  \eqn{\chi^2_1}{chi^2_1}, not corrected for the boundary, twice that of
  \code{anova(fit, glm_fit)}. Models given to it as formulas are fitted by
  \code{update}.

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
## SD = 0 against the glm fit, with the boundary-corrected p-value.
no_re <- glm(symptom_free ~ month * treatment, family = binomial, data = symptom_visits)
anova(one_sd, no_re)
if (requireNamespace("lmtest", quietly = TRUE))
  lmtest::lrtest(one_sd, by_site)
}
\keyword{models}
