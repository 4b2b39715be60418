\name{tidy.quibra}
\alias{tidy.quibra}
\alias{glance.quibra}
\alias{augment.quibra}
\title{Tidy Tables of a quibra Fit for broom and broom.mixed}
\description{
  \code{tidy}, \code{glance} and \code{augment} of package \pkg{generics}
  (which \pkg{broom} and \pkg{broom.mixed} re-export), registered when it
  is loaded: the estimates, the fit statistics and the data with
  predictions, in the columns that \pkg{broom.mixed} gives for
  \code{glmer} fits.
}
\usage{
\method{tidy}{quibra}(x, effects = c("fixed", "ran_pars"), conf.int = FALSE,
     conf.level = 0.95, conf.method = c("wald", "profile"),
     exponentiate = FALSE, ...)
\method{glance}{quibra}(x, ...)
\method{augment}{quibra}(x, data = stats::model.frame(x), newdata = NULL,
        type.predict = c("link", "response"),
        type.residuals = c("deviance", "pearson", "response"),
        se_fit = FALSE, conditional = FALSE, ...)
}
\arguments{
  \item{x}{a fit returned by \code{\link{quibra}}.}
  \item{effects}{any of \code{"fixed"} (the mean model),
    \code{"ran_pars"} (the SD model) and \code{"ran_vals"} (the clusters'
    random intercepts).}
  \item{conf.int}{whether to add confidence limits \code{conf.low},
    \code{conf.high}.}
  \item{conf.level}{their level.}
  \item{conf.method}{Wald or profile-likelihood intervals
    (\code{\link{confint.quibra}}).}
  \item{exponentiate}{whether to give the mean model's coefficients as
    odds ratios.}
  \item{data}{the data of the fit, by default its model frame; the
    original data with the rows that \code{na.action} left out are lined
    up too.}
  \item{newdata}{new data to predict, instead.}
  \item{type.predict}{the scale of \code{.fitted}, as in
    \code{\link{predict.quibra}}.}
  \item{type.residuals}{the type of \code{.resid}, as in
    \code{\link{residuals.quibra}}.}
  \item{se_fit}{whether to add the standard errors \code{.se.fit}.}
  \item{conditional}{whether \code{.fitted} is a typical cluster's
    (random intercept 0) rather than the marginal prediction.}
  \item{...}{unused.}
}
\details{
  \code{tidy} has the columns \code{effect}, \code{group} (the cluster
  variable for the random parts), \code{level} (with \code{"ran_vals"}),
  \code{term}, \code{estimate}, \code{std.error}, \code{statistic}
  (Wald z) and \code{p.value}; the coefficient of an aliased column of
  the mean model is listed with \code{NA}, as \code{coef()} gives it. With one random-intercept SD
  (\code{sd_formula = ~ 1}) its row is \code{"sd__(Intercept)"}, the SD
  itself, with the standard error by the delta method from the log scale,
  its limits transformed from those of the log SD, and no test (the
  test of SD = 0 is \code{anova(fit, glm_fit)}, \code{\link{anova.quibra}}).
  An SD model with covariates is given by its coefficients on the log
  scale, as the fit estimates them, in rows \code{"log_sd__"} followed
  by the column name; as in \code{summary()}, its intercept (a level,
  not a contrast) has no test. \code{exponentiate} applies to the mean model only,
  its standard errors by the delta method. \code{"ran_vals"} are the
  posterior means and SDs of the random intercepts on the logit scale,
  \code{\link{ranef.quibra}}'s \code{intercept} and \code{intercept_sd},
  with limits estimate \eqn{\pm}{+-} the normal quantile times the SD.

  \code{glance} gives \code{nobs}, \code{clusters}, \code{sigma} (1),
  \code{logLik} (with the binomial coefficients, \code{\link{logLik.quibra}}),
  \code{AIC}, \code{BIC}, \code{deviance} (\eqn{-2}{-2} logLik),
  \code{df.residual}, \code{converged}, the \code{model}, and the rule
  of the fit: \code{quadrature} and \code{nquad}, its number of points
  (with \code{nquad = "auto"} the number chosen).

  \code{augment} adds \code{.fitted} (marginal predictions, on the link
  scale by default) and, for the data of the fit, \code{.resid}.

  A tibble is returned when package \pkg{tibble} is installed, else a
  data frame.
}
\value{A tibble or data frame.}
\seealso{\code{\link{coef.quibra}}, \code{\link{confint.quibra}},
  \code{\link{predict.quibra}}, \code{\link{emmeans-quibra}}.}
\examples{
fit <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
              id = patient, model = "conditional", nquad = 10)
if (requireNamespace("generics", quietly = TRUE)) {
  generics::tidy(fit, conf.int = TRUE)
  generics::tidy(fit, effects = "fixed", exponentiate = TRUE)
  head(generics::tidy(fit, effects = "ran_vals"))
  generics::glance(fit)
  head(generics::augment(fit, type.predict = "response"))
}
}
\keyword{models}
