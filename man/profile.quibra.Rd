\name{profile.quibra}
\alias{profile.quibra}
\alias{confint.profile.quibra}
\alias{plot.profile.quibra}
\alias{print.profile.quibra}
\title{Profile Likelihood of a quibra Fit}
\description{
  The profile log-likelihood of each parameter of a \code{\link{quibra}}
  fit, out to the limits of its profile-likelihood confidence interval;
  \code{confint} reads the intervals from it and \code{plot} draws it.
  \code{confint(fit, method = "profile")} is \code{confint(profile(fit))}.
}
\usage{
\method{profile}{quibra}(fitted, which = NULL, level = 0.95, ...)
\method{confint}{profile.quibra}(object, parm, level = object$level, ...)
\method{plot}{profile.quibra}(x, which = seq_along(x$profiles), ...)
\method{print}{profile.quibra}(x, digits = max(3L, getOption("digits") - 3L), ...)
}
\arguments{
  \item{fitted}{a fit returned by \code{\link{quibra}}.}
  \item{which}{the parameters to profile, by name (as in
    \code{coef(fitted)}) or position; all by default. For \code{plot}, the
    profiles to draw.}
  \item{level}{the confidence level of the limits.}
  \item{object, x}{a profile returned by \code{profile}.}
  \item{parm}{parameters of the profile, by name or position.}
  \item{digits}{the number of significant digits to print.}
  \item{...}{for \code{plot}, graphical parameters; otherwise unused.}
}
\details{
  The profile of parameter \eqn{\theta_j}{theta_j} at a value \eqn{v}{v} is
  the log-likelihood maximised over the other parameters with
  \eqn{\theta_j}{theta_j} held at \eqn{v}{v}, by a refit with the fit's
  quadrature and Newton steps. \code{profile} evaluates the
  likelihood-ratio statistic \eqn{2(\ell_{\max} - \ell_{\mathrm{profile}}(v))}{2(l_max - l_profile(v))}
  at points moving out from the estimate in multiples of the Wald
  half-width, up to the first point beyond \code{qchisq(level, 1)} on
  either side, and finds the limits between that point and the one before
  by \code{uniroot}; the limits are among the points. \code{confint} of
  the profile at its own level returns those limits; at another level it
  computes them in the same way. Each limit takes some ten refits.

  \emph{The SD at 0.} With one random-intercept SD (\code{sd_formula =
  ~ 1}), the model with the SD at 0 is the logistic regression
  (\code{glm}) of the mean model, and the profile of a mean parameter is
  the larger of the refit's and the \code{glm}'s at the same value. When
  the profile of the log SD stays below the cut-off down to SD 0 (the
  likelihood-ratio statistic against the \code{glm} is below
  \code{qchisq(level, 1)}), its lower limit is \code{-Inf}: the interval
  of the SD starts at 0. A fit at that boundary (the SD estimated at 0) is
  profiled in the same way: the mean parameters from refits started at a
  small SD and from the \code{glm}, the log SD from \code{-Inf} up to the
  value where the statistic reaches the cut-off. For SD models with
  covariates, a limit where the profile stays below the cut-off, or
  where a refit fails, is \code{NA} with a warning; a fit whose SD-model
  coefficients run off to infinity has no profile.

  \code{plot} draws, for each parameter, the signed square root of the
  statistic against the parameter (a straight line where the likelihood
  is quadratic), with the cut-off \eqn{\pm}{+-}\code{sqrt(qchisq(level, 1))}
  and the limits marked.
}
\value{
  \code{profile}: an object of class \code{"profile.quibra"}, a list with
  \code{profiles} (one per parameter: the data frame \code{points} of
  \code{value} and \code{statistic}, the \code{limits}, the
  \code{estimate} and the \code{cutoff}), \code{level} and
  \code{estimates}. \code{confint}: a matrix with one row per parameter.
}
\seealso{\code{\link{confint.quibra}}, \code{\link{anova.quibra}} for the
  likelihood-ratio test of SD = 0, \code{\link{plot.quibra}}.}
\examples{
fit <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
              id = patient, nquad = 10)
pr <- profile(fit, which = c("month:treatmentactive", "sd:(Intercept)"))
print(pr, digits = 3)
confint(pr)
confint(pr, level = 0.9)
## The SD's interval on its own scale.
exp(confint(pr, "sd:(Intercept)"))
op <- par(mfrow = c(1, 2))
plot(pr)
par(op)
}
\keyword{models}
