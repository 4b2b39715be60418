\name{fixef.quibra}
\alias{fixef.quibra}
\alias{fixef}
\alias{VarCorr.quibra}
\alias{VarCorr}
\alias{print.VarCorr.quibra}
\alias{as.data.frame.VarCorr.quibra}
\alias{sigma.quibra}
\alias{ngrps.quibra}
\alias{getME.quibra}
\title{lme4-Style Accessors of a quibra Fit}
\description{
  The mean model's coefficients (\code{fixef}), the random-intercept SDs
  by grouping factor (\code{VarCorr}), the residual scale (\code{sigma}, 1
  as for binomial \code{glmer} fits) and, when \pkg{lme4} is loaded, its
  \code{ngrps} and \code{isSingular}. \code{fixef}, \code{ranef} and
  \code{VarCorr} are the generics of package \pkg{nlme}, the ones
  \pkg{lme4} uses too, so attaching quibra masks none of lme4's.
}
\usage{
\method{fixef}{quibra}(object, ...)
\method{VarCorr}{quibra}(x, sigma = 1, max_levels = 20L, ...)
\method{print}{VarCorr.quibra}(x, digits = max(3L, getOption("digits") - 2L), ...)
\method{as.data.frame}{VarCorr.quibra}(x, row.names = NULL, optional = FALSE, ...)
\method{sigma}{quibra}(object, ...)
\method{ngrps}{quibra}(object, ...)
\method{getME}{quibra}(object, name, ...)
}
\arguments{
  \item{object, x}{a fit returned by \code{\link{quibra}} (for
    \code{print} and \code{as.data.frame}, its \code{VarCorr}).}
  \item{sigma}{unused (the generic's residual scale).}
  \item{max_levels}{beyond this many distinct SDs, \code{VarCorr} gives
    the smallest and the largest only.}
  \item{digits}{the number of significant digits to print.}
  \item{row.names, optional}{unused.}
  \item{name}{what \code{getME} returns: \code{"theta"} (the SDs),
    \code{"lower"} (their lower bounds, 0), \code{"beta"},
    \code{"fixef"}, \code{"ngrps"} or \code{"flist"}.}
  \item{...}{unused.}
}
\details{
  With \code{sd_formula = ~ 1} the fit has one random-intercept SD,
  \code{exp(alpha)}, and \code{VarCorr} prints it as \pkg{lme4} does, the
  grouping factor being the cluster variable. With an SD model of
  covariates it gives one SD per distinct row of the SD design among the
  fit's rows, labelled by the values of the SD formula's variables there
  (for a factor, one per level); a numeric SD covariate gives more
  distinct SDs than fit in a table, and then only the smallest and the
  largest are shown (\code{\link{sd_intercept}} gives each row's).
  \code{as.data.frame} has the columns of \pkg{lme4}'s: \code{grp},
  \code{var1}, \code{var2}, \code{vcov} (the variance) and \code{sdcor}
  (the SD).

  \code{lme4::isSingular(fit)} reads \code{getME(fit, "theta")} and
  \code{getME(fit, "lower")}: it is \code{TRUE} when an SD is below its
  tolerance, as at a boundary fit whose SD is estimated at 0.
  \code{lme4::ngrps(fit)} is the number of clusters, named by the cluster
  variable. Both need \pkg{lme4}; quibra does not depend on it.
}
\value{
  \code{fixef}: the named vector of the mean model's coefficients.
  \code{VarCorr}: an object of class \code{"VarCorr.quibra"}, a list
  with the grouping factor \code{group}, the labels \code{name} and the
  SDs \code{sd}. \code{sigma}: 1. \code{ngrps}: a named integer.
}
\seealso{\code{\link{ranef.quibra}} for the random intercepts,
  \code{\link{coef.quibra}}, \code{\link{sd_intercept}}, \code{\link{quibra}}.}
\examples{
fit <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
              id = patient, sd_formula = ~ site, model = "conditional",
              nquad = 10)
fixef(fit)
vc <- VarCorr(fit)
print(vc, digits = 3)
as.data.frame(vc)
sigma(fit)
if (requireNamespace("lme4", quietly = TRUE)) {
  lme4::ngrps(fit)
  lme4::getME(fit, "theta")
  lme4::isSingular(fit)
}
}
\keyword{models}
