\name{quibra-package}
\alias{quibra-package}
\docType{package}
\title{Logistic Regression for Clustered Binomial Data with Heterogeneous Random Intercepts}
\description{
  The package fits logistic regression models for clustered binomial data
  in which every cluster carries one normal random intercept whose standard
  deviation (SD) is log-linear in covariates: observation \eqn{j} of
  cluster \eqn{i} has SD \eqn{\sigma_{ij} = \exp(z_{ij}^\top\alpha)}.
  The likelihood is integrated over the random intercept by Gauss-Hermite
  quadrature and maximised by a damped Newton-Raphson iteration in compiled
  code.

  Two parameterisations are offered by \code{\link{quibra}}: the
  marginalized one, whose coefficients are population-averaged log odds
  ratios, and the conditional one, whose coefficients are cluster-specific
  log odds ratios as in \code{glmer} of package \pkg{lme4}.
}
\section{Functions}{
  \describe{
    \item{\code{\link{quibra}}}{fits a model.}
    \item{\code{\link{sd_intercept}}}{the per-observation random-intercept SDs.}
    \item{methods}{\code{print}, \code{summary}, \code{coef}, \code{vcov},
      \code{logLik}, \code{AIC}, \code{BIC}, \code{nobs}, \code{confint},
      \code{fitted} (\code{\link{quibra-methods}}); \code{predict} with
      standard errors (\code{\link{predict.quibra}}); \code{residuals},
      \code{weights}, \code{deviance}, \code{df.residual}, \code{family}
      (\code{\link{residuals.quibra}}); \code{model.frame},
      \code{model.matrix}, \code{formula}, \code{terms}, \code{update}
      (\code{\link{model.frame.quibra}}); \code{simulate}
      (\code{\link{simulate.quibra}}); \code{anova}, \code{drop1},
      \code{extractAIC} and so \code{step} (\code{\link{anova.quibra}}).}
    \item{\code{\link{symptom_visits}}}{a simulated trial to try them on.}
  }
}
\keyword{package}
\keyword{models}
