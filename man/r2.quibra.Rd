\name{r2.quibra}
\alias{r2.quibra}
\alias{find_formula.quibra}
\alias{get_variance.quibra}
\alias{model_performance.quibra}
\alias{check_model.quibra}
\alias{check_singularity.quibra}
\title{R-Squared, ICC and Variance Components of a quibra Fit for performance and insight}
\description{
  The methods through which packages \pkg{insight} and \pkg{performance}
  see a \code{\link{quibra}} fit as a binomial model with a random
  intercept per cluster, registered when those packages are loaded:
  \code{insight::model_info}, \code{find_random} and
  \code{get_variance}, and \code{performance::r2}, \code{r2_nakagawa},
  \code{icc} and \code{model_performance}.
}
\usage{
\method{find_formula}{quibra}(x, verbose = TRUE, ...)
\method{get_variance}{quibra}(x, component = c("all", "fixed", "random",
    "residual", "distribution", "dispersion", "intercept"), verbose = TRUE, ...)
\method{r2}{quibra}(model, ...)
\method{model_performance}{quibra}(model, metrics = "all", verbose = TRUE, ...)
\method{check_model}{quibra}(x, ...)
\method{check_singularity}{quibra}(x, tolerance = 1e-5, ...)
}
\arguments{
  \item{x, model}{a fit returned by \code{\link{quibra}}.}
  \item{component}{the variance component to return, or all of them.}
  \item{metrics}{\code{"all"}, or some of \code{"AIC"}, \code{"AICc"},
    \code{"BIC"}, \code{"R2"}, \code{"ICC"} and \code{"Sigma"}.}
  \item{tolerance}{an SD below it counts as 0.}
  \item{verbose}{unused.}
  \item{...}{for \code{r2}, passed to \code{performance::r2_nakagawa};
    otherwise unused.}
}
\details{
  \code{find_formula} gives the mean formula (\code{conditional}) and the
  random part \code{~ 1 | id} with the cluster variable.

  \code{get_variance} gives the variance components on the latent
  logistic scale, where the cluster-specific logit of row \eqn{j}{j} of
  cluster \eqn{i}{i} is \eqn{\eta_{ij} + \sigma_{ij} b_i}{eta_ij + sigma_ij b_i} and the response
  adds a logistic error: \code{var.fixed}, the variance over the fit's
  rows of \eqn{\eta_{ij}}{eta_ij} (\eqn{x^\top\beta}{x'beta} in the conditional model, the
  deconvolved conditional intercepts in the marginalized one);
  \code{var.random} and \code{var.intercept}, the mean over the rows of
  \eqn{\sigma_{ij}^2}{sigma_ij^2} (the variance of the random intercept when there is
  one SD); \code{var.distribution} and \code{var.residual},
  \eqn{\pi^2/3}{pi^2/3}; \code{var.dispersion}, 0.

  \code{r2} of a conditional fit is Nakagawa's: marginal
  \code{var.fixed / (var.fixed + var.random + pi^2/3)} and conditional
  \code{(var.fixed + var.random) / (var.fixed + var.random + pi^2/3)}.
  \code{icc} is \code{var.random / (var.random + pi^2/3)} (adjusted)
  and \code{var.random} over the total (unadjusted). The coefficients of
  the marginalized model describe population-averaged probabilities, and
  its \code{r2} is Tjur's coefficient of discrimination on them: the mean
  fitted probability of the successes minus that of the failures, each
  trial of binomial counts counted once.

  \code{model_performance} gives \code{AIC}, \code{AICc} and \code{BIC}
  (from \code{\link{logLik.quibra}}, with the binomial coefficients), the
  \code{r2} above (\code{R2_conditional} and \code{R2_marginal}, or
  \code{R2_Tjur}), the adjusted \code{ICC} and \code{Sigma} (1). The
  RMSE, log loss and scores that it gives for \code{glmer} fits are not
  computed: they would rest on \pkg{insight}'s predictions, which do not
  know this class. \code{check_model} stops with a message that points to
  \code{\link{plot.quibra}}, whose panels are the diagnostics for binary
  and binomial data. \code{check_singularity} is \code{TRUE} when a
  random-intercept SD (\code{\link{VarCorr.quibra}}) is below
  \code{tolerance}, as at a boundary fit, like \code{lme4::isSingular}.
}
\value{
  \code{find_formula}: a list of formulas of class
  \code{"insight_formula"}. \code{get_variance}: a list of the components,
  or one of them. \code{r2}: the object of \pkg{performance}'s
  \code{r2_nakagawa}, or a list with \code{R2_Tjur}.
}
\seealso{\code{\link{VarCorr.quibra}} for the SDs,
  \code{\link{tidy.quibra}} for \pkg{broom}.}
\examples{
fit <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
              id = patient, model = "conditional", nquad = 10)
if (requireNamespace("performance", quietly = TRUE)) {
  insight::find_formula(fit)
  insight::get_variance(fit)
  performance::r2(fit)
  performance::icc(fit)
  marginal <- update(fit, model = "marginal")
  performance::r2(marginal)
  performance::model_performance(fit)
  performance::check_singularity(fit)
  ## No check_model(): it points to plot(fit).
  try(performance::check_model(fit))
}
}
\keyword{models}
