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
\alias{alias.quibra}
\alias{update.quibra}
\title{Methods for quibra Fits}
\description{
  Printing, summaries, estimates, likelihood, the number of observations,
  confidence intervals and fitted values of fits made by
  \code{\link{quibra}}.
}
\usage{
\method{print}{quibra}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{quibra}(object, robust = FALSE, level = 0.95, ...)
\method{print}{summary.quibra}(x, digits = max(3L, getOption("digits") - 3L),
      signif.stars = getOption("show.signif.stars"), ...)
\method{coef}{quibra}(object, complete = TRUE, ...)
\method{vcov}{quibra}(object, type = c("model", "robust"), complete = TRUE, ...)
\method{logLik}{quibra}(object, constants = TRUE, ...)
\method{nobs}{quibra}(object, ...)
\method{confint}{quibra}(object, parm, level = 0.95,
        method = c("wald", "profile"), ...)
\method{fitted}{quibra}(object, ...)
\method{alias}{quibra}(object, ...)
\method{update}{quibra}(object, formula., ..., evaluate = TRUE)
}
\arguments{
  \item{x, object}{a fit returned by \code{\link{quibra}} (for
    \code{print.summary.quibra}, its summary).}
  \item{digits}{the number of significant digits to print.}
  \item{signif.stars}{whether to mark small p-values with stars.}
  \item{robust}{whether the standard errors of \code{summary} are the
    cluster-robust ones of \code{vcov(object, type = "robust")}.}
  \item{type}{\code{"model"} for the model covariance, \code{"robust"}
    for the cluster-robust (sandwich) covariance.}
  \item{method}{\code{"wald"} for Wald intervals, \code{"profile"} for
    profile-likelihood intervals.}
  \item{parm}{parameters for the intervals, by name or position; all by
    default.}
  \item{level}{the confidence level (for \code{summary}, of the SD's
    intervals).}
  \item{complete}{if \code{TRUE}, aliased coefficients are included as
    \code{NA} (and their rows and columns of the covariance), as for
    \code{glm}; if \code{FALSE}, only the estimated ones.}
  \item{constants}{if \code{TRUE}, the log-likelihood includes the
    binomial coefficients \code{sum(lchoose(n, y))}; if \code{FALSE},
    not.}
  \item{formula., evaluate}{as for \code{update}: changes to the mean
    formula, and whether to fit the changed call.}
  \item{...}{unused; \code{coef}, \code{vcov}, \code{logLik},
    \code{nobs}, \code{confint} and \code{fitted} warn about each argument
    given here, naming it (for new data use \code{\link{predict.quibra}};
    for the cluster-robust covariance \code{vcov(object, type = "robust")}).}
}
\details{
  \code{coef} returns the mean model's coefficients followed by the SD
  model's, named with the prefix \code{"sd:"}; \code{vcov} their covariance
  matrix (\code{NA} when the fit did not converge). Aliased columns
  (see \code{singular.ok} of \code{\link{quibra}}) have \code{NA}
  coefficients and covariances, and \code{alias} gives them as linear
  combinations of the estimated columns (component \code{Complete} for
  the mean model, \code{SD} for the SD model), as \code{alias} of a linear
  model does.

  \code{summary} gives the table of estimates, standard errors, Wald
  \eqn{z}{z} values and p-values of the mean model; the random-intercept SD
  on its own scale with a Wald interval computed on the log scale and
  exponentiated (so that it stays positive: the limits are
  \code{exp(log SD -/+ qnorm((1 + level) / 2) * SE)}); and the
  log-likelihood, AIC, BIC, number of iterations and convergence, with the
  name of the cluster variable and the number of clusters. With one SD
  (\code{sd_formula = ~ 1}) there is no test: the Wald test of log SD = 0
  would test SD = 1; the SD is tested against 0 by \code{anova(fit,
  glm_fit)}, whose p-value is corrected for the boundary (see
  \code{\link{anova.quibra}}). An SD model with more columns is shown on the
  log scale with the tests of its contrasts (not of its intercept), and
  with the SD and interval of every distinct row of its design when there
  are at most ten (an SD per group), else with their range.
  \code{confint} gives Wald intervals.

  \emph{Covariances.} \code{vcov(object)} (\code{type = "model"}) is the
  inverse of the observed information at the estimates (plus
  \code{lambda} on the diagonal of the information when \code{lambda > 0});
  for the published algorithm, its own covariance. \code{type = "robust"}
  gives the cluster-robust (sandwich) covariance \eqn{V (\sum_i u_i
  u_i^\top) V}{V (sum_i u_i u_i') V}, with \eqn{V}{V} the model covariance and \eqn{u_i}{u_i} the score of
  cluster \eqn{i}{i}'s log-likelihood at the estimates, computed by the fit's
  own quadrature (by the compiled library; for published fits evaluated at
  their estimates without refitting). It has no small-sample adjustment,
  as the default of \code{geepack}'s robust covariance; it keeps the mean
  model's standard errors valid when the normal random intercept is not
  the right model of the within-cluster correlation, the inference that
  population-averaged (GEE) analyses rely on. \code{summary(object, robust
  = TRUE)} uses it for its tables and says so. See
  \code{\link{estfun.quibra}} for \pkg{sandwich}'s \code{vcovCL}.

  \emph{At a boundary} (status \code{"boundary"}) both are those of the
  model with the vanished SDs at 0: with every SD at 0, \code{glm}'s
  covariance and \code{glm}'s cluster sandwich over the clusters; with
  some, the covariance over the mean model and the SD directions that
  stay. SD coefficients that run off to \code{-Inf} or \code{+Inf} have
  \code{NA} rows and columns.

  \emph{Profile intervals} (\code{method = "profile"}): for each parameter
  in \code{parm}, its profile log-likelihood at a value \eqn{v}{v} is the
  maximum over the other parameters with the parameter held at \eqn{v}{v},
  by a refit with the fit's quadrature and Newton steps; the limits are
  the two values, one on either side of the estimate, where
  \eqn{2(\ell_{\max} - \ell_{\mathrm{profile}}(v))}{2(l_max - l_profile(v))} equals
  \code{qchisq(level, 1)}, found by \code{uniroot} after bracketing
  them in multiples of the Wald half-width: the limits of
  \code{confint(\link{profile.quibra}(object))}. With one random-intercept
  SD, a log SD whose profile stays below the cut-off down to SD 0 (the
  \code{glm}) has the lower limit \code{-Inf}, and so has the log SD of
  a fit at that boundary (SD estimated at 0), whose mean parameters are
  profiled too; elsewhere, where the profile stays below the cut-off or
  a refit fails, the limit is \code{NA} with a warning. Each limit takes
  some ten refits.

  \code{logLik} includes the binomial coefficients
  \eqn{\sum\log{n \choose y}}{sum(log(choose(n, y)))}, as \code{glm} does, so that it is the
  log-likelihood of the binomial counts; \code{logLik(fit, constants =
  FALSE)} leaves them out. For 0/1 data the coefficients are 0 and the
  log-likelihood equals that of \code{glmer} (package \pkg{lme4}). For
  counts, \code{AIC} and \code{BIC} of a quibra fit and of a \code{glmer}
  fit of the same data are not comparable as they stand: \code{glmer}
  includes the binomial coefficients with \code{nAGQ = 1} (the Laplace
  approximation), but with \code{nAGQ > 1} it reports the log-likelihood
  relative to the saturated model, \code{logLik(fit)} minus
  \code{sum(dbinom(y, n, y / n, log = TRUE))}; \code{summary} prints both
  values for counts. Its \code{df} is the number of parameters estimated
  (aliased ones left out) and its \code{nobs} the number of observations.
  \code{AIC} and \code{BIC} work through it.

  \code{update} refits with a changed call as \code{update} does for
  \code{glm}; when the fit's data are not visible where \code{update} is
  called (as when another function, such as \code{lmtest::lrtest}, calls
  it), the call is evaluated in the environment of the fit's formula.

  \emph{The number of observations} returned by \code{nobs} is the number
  of rows with at least one trial: rows with no trials carry no
  information and are not counted, as \code{nobs} of \code{glm} leaves out
  rows of weight zero. \code{print} and \code{summary} give the same number
  and say how many rows without trials there were; the cluster sizes that
  \code{summary} gives count the same rows.

  \code{fitted} and \code{predict} give marginal probabilities (logits for
  \code{type = "link"}) for both models. In the marginalized model the
  marginal logit is \eqn{x^\top\hat\beta}{x'hat(beta)}; in the conditional model the
  marginal probability is the Gauss-Hermite average of
  \eqn{\mathrm{logit}^{-1}(x^\top\hat\beta + \sigma z)}{logit^-1(x'hat(beta) + sigma z)}, with the rule the fit used
  for it (the fit's own points with the fixed rule, at least 20 with the
  adaptive one). For the data of the fit, the values are those the
  compiled fit computed; for new data they are computed from the same
  Gauss-Hermite rule and, in the marginalized model, by the same
  deconvolution, both taken from the compiled library. With
  \code{conditional = TRUE} the prediction is that of a cluster whose
  random intercept is 0: \eqn{x^\top\hat\beta}{x'hat(beta)} in the conditional model,
  and in the marginalized model the conditional intercept whose average
  gives the marginal probability.

  \code{fitted} gives the marginal (population-averaged) probabilities of
  both models, as the compiled fit computed them; see
  \code{\link{predict.quibra}} for the other predictions.

  \code{print} of a fit made with \code{trace = TRUE} says where the trace
  of the iterations is kept, in the component \code{trace}.
}
\value{
  \code{summary} returns an object of class \code{"summary.quibra"};
  \code{logLik} an object of
  class \code{"logLik"}; \code{confint} a matrix with one row per
  parameter; the others numeric vectors or matrices.
}
\seealso{\code{\link{quibra}}; \code{\link{ranef.quibra}} for the random
  intercepts, \code{\link{estfun.quibra}} for the \pkg{sandwich} package;
  \code{\link{predict.quibra}},
  \code{\link{residuals.quibra}}, \code{\link{simulate.quibra}},
  \code{\link{anova.quibra}} and \code{\link{model.frame.quibra}} for the
  other methods; \code{\link{sd_intercept}}.}
\examples{
fit <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
              id = patient, sd_formula = ~ site, nquad = 10)
print(fit, digits = 3)
s <- summary(fit)
print(s, signif.stars = FALSE)
coef(fit)
vcov(fit)
## Cluster-robust standard errors.
sqrt(diag(vcov(fit, type = "robust")))
summary(fit, robust = TRUE)
confint(fit)
confint(fit, c("month:treatmentactive", "sd:sitespecialist"), method = "profile")
logLik(fit)
logLik(fit, constants = FALSE)  # 0/1 data: the same
c(AIC = AIC(fit), BIC = BIC(fit), nobs = nobs(fit))
head(fitted(fit))
## An aliased column: its coefficient is NA, and alias() says why.
twice <- update(fit, . ~ . + I(2 * month))
coef(twice)
alias(twice)

## A fit that keeps its trace.
traced <- update(fit, trace = TRUE)
traced
head(traced$trace)
}
\keyword{models}
