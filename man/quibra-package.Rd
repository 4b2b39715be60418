\name{quibra-package}
\alias{quibra-package}
\docType{package}
\title{Logistic Regression for Clustered Binomial Data with Heterogeneous Random Intercepts}
\description{
  The package fits logistic regression models for clustered binomial data
  in which every cluster carries one normal random intercept whose standard
  deviation (SD) is log-linear in covariates: observation \eqn{j}{j} of
  cluster \eqn{i}{i} has SD \eqn{\sigma_{ij} = \exp(z_{ij}^\top\alpha)}{sigma_ij = exp(z_ij'alpha)}.
  The likelihood is integrated over the random intercept by adaptive
  Gauss-Hermite quadrature (the rule centred and scaled on each cluster's
  integrand, accurate for large clusters too) and maximised by safeguarded
  Newton steps in compiled code, on every core, with the same result to the
  last bit on any number of threads. The published algorithm (a fixed rule
  centred at 0 and damped half steps) is available bit for bit.

  Two parameterisations are offered by \code{\link{quibra}}: the
  marginalized one, whose coefficients are population-averaged log odds
  ratios, and the conditional one, whose coefficients are cluster-specific
  log odds ratios as in \code{glmer} of package \pkg{lme4}.

  The vignette, \code{vignette("quibra")}, works through an analysis of
  the bundled trial (\code{\link{symptom_visits}}), compares the fits with
  \code{glm}, \code{lme4::glmer} and \code{geepack::geeglm}, and shows the
  accuracy of the quadrature, the reproducibility across thread counts and
  the speed against those packages. \code{citation("quibra")} gives the
  reference; the file \file{NEWS.md}, installed with the package
  (\code{system.file("NEWS.md", package = "quibra")}), lists the changes
  of each version.
}
\section{Functions}{
  \describe{
    \item{\code{\link{quibra}}}{fits a model.}
    \item{\code{\link{sd_intercept}}}{the per-observation random-intercept SDs.}
    \item{\code{\link{ranef.quibra}}}{each cluster's random intercept:
      posterior mean and SD.}
    \item{methods}{\code{print}, \code{summary} (with robust standard
      errors), \code{coef}, \code{vcov} (model or cluster-robust),
      \code{logLik}, \code{AIC}, \code{BIC}, \code{nobs}, \code{confint}
      (Wald or profile), \code{fitted} (\code{\link{quibra-methods}});
      \code{predict} with standard errors and intervals
      (\code{\link{predict.quibra}}); \code{residuals}, \code{weights},
      \code{deviance}, \code{df.residual}, \code{family}
      (\code{\link{residuals.quibra}}); \code{model.frame},
      \code{model.matrix}, \code{formula}, \code{terms}, \code{update}
      (\code{\link{model.frame.quibra}}); \code{simulate}
      (\code{\link{simulate.quibra}}); \code{anova}, \code{drop1},
      \code{extractAIC} and so \code{step} (\code{\link{anova.quibra}});
      \code{estfun} and \code{bread} for \pkg{sandwich}
      (\code{\link{estfun.quibra}}).}
    \item{\code{\link{symptom_visits}}}{a simulated trial to try them on.}
  }
}
\seealso{
  \code{\link{quibra}} to start; \code{vignette("quibra")} for a worked
  analysis.
}
\examples{
fit <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
              id = patient, sd_formula = ~ site)
summary(fit)
\dontrun{
vignette("quibra")
}
}
\keyword{package}
\keyword{models}
