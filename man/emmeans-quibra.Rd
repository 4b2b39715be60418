\name{emmeans-quibra}
\alias{emmeans-quibra}
\alias{recover_data.quibra}
\alias{emm_basis.quibra}
\title{Estimated Marginal Means of quibra Fits with emmeans}
\description{
  The methods through which package \pkg{emmeans} builds the reference
  grid of a \code{\link{quibra}} fit, registered when \pkg{emmeans} is
  loaded, so that \code{emmeans()}, \code{contrast()}, \code{pairs()} and
  \code{emtrends()} work on the link (logit) and the response
  (probability) scales, for both models.
}
\usage{
\method{recover_data}{quibra}(object, data = NULL, population = NULL, ...)
\method{emm_basis}{quibra}(object, trms, xlev, grid, population = NULL, ...)
}
\arguments{
  \item{object}{a fit returned by \code{\link{quibra}}.}
  \item{data}{the data of the fit, if \pkg{emmeans} cannot find them.}
  \item{population}{for a conditional fit, \code{TRUE} for the
    population-averaged scale; passed through the \code{...} of
    \code{emmeans()} and \code{ref_grid()}. By default \code{FALSE} for
    conditional fits and \code{TRUE} for marginalized ones, for which
    \code{FALSE} is an error.}
  \item{trms, xlev, grid}{the terms, factor levels and reference grid
    that \pkg{emmeans} hands over.}
  \item{...}{passed on by \pkg{emmeans}.}
}
\details{
  \emph{The marginalized model} (\code{model = "marginal"}): the link scale
  is the marginal logit \eqn{x^\top\beta}{x'beta}, and the response scale
  (\code{type = "response"}) the population-averaged probability. Means,
  contrasts (log odds ratios) and trends are linear in
  \eqn{\beta}{beta}, with the covariance \code{vcov(fit)}.

  \emph{The conditional model} (\code{model = "conditional"}): by default
  the link scale is the logit of a typical cluster, one whose random
  intercept is 0, \eqn{x^\top\beta}{x'beta}, and the response scale that
  cluster's probability \eqn{\mathrm{logit}^{-1}(x^\top\beta)}{logit^-1(x'beta)}, as \code{predict(fit,
  conditional = TRUE)} gives them. With \code{population = TRUE} each grid
  row's value is instead the logit of the success probability averaged
  over the random intercept, \eqn{\mathrm{logit}(E[\mathrm{logit}^{-1}(x^\top\beta + \sigma b)])}{logit(E[logit^-1(x'beta + sigma b)])}, \eqn{b \sim N(0, 1)}{b ~ N(0, 1)}, by the
  Gauss-Hermite rule that the fit's predictions use, with \eqn{\sigma}{sigma} the
  row's SD: the variables of \code{sd_formula} then enter the reference
  grid (averaged over, as \pkg{emmeans} averages over factors, unless
  given in \code{at} or in the specification). Its response scale is the
  population-averaged probability, as \code{predict(fit)} gives it, and
  its standard errors come from the delta method in all the parameters,
  those of the SD model included. Averages over grid rows and contrasts
  are taken on the marginal logit scale, or with \code{regrid =
  "response"} on the probability scale (differences of
  population-averaged probabilities).

  At a boundary (an SD estimated at 0) a row's SD is the fit's, 0 where it
  vanished, and the standard errors are those that \code{predict(fit,
  se.fit = TRUE)} gives. The coefficients of aliased columns are
  \code{NA}: grid rows and contrasts that depend on them are reported as
  not estimable (\code{nonEst}), as \pkg{emmeans} reports them for
  \code{lm} fits.

  Degrees of freedom are infinite (asymptotic z statistics). A fit with an
  \code{offset} argument has no population-averaged grid.
}
\value{
  \code{recover_data}: the data frame of the fit's variables that
  \pkg{emmeans} needs. \code{emm_basis}: a list with the linear functions
  \code{X} of the estimates \code{bhat}, their covariance \code{V} and
  the scale's transformation.
}
\seealso{\code{\link{predict.quibra}}, whose predictions the means equal
  at the grid's rows; \code{\link{tidy.quibra}} for \pkg{broom}.}
\examples{
fit <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
              id = patient, model = "conditional", nquad = 10)
if (requireNamespace("emmeans", quietly = TRUE)) {
  ## A typical patient's probabilities, and the population's.
  typical <- emmeans::emmeans(fit, ~ treatment | month, at = list(month = c(0, 6)))
  summary(typical, type = "response")
  population <- emmeans::emmeans(fit, ~ treatment | month,
                                 at = list(month = c(0, 6)), population = TRUE)
  summary(population, type = "response")
  pairs(population, regrid = "response")
  emmeans::emtrends(fit, ~ treatment, var = "month")
  ## What emmeans builds the grid from.
  head(emmeans::recover_data(fit))
  grid <- emmeans::ref_grid(fit)
  basis <- emmeans::emm_basis(fit, delete.response(terms(fit)),
                              grid@model.info$xlev, grid@grid)
  basis$X \%*\% basis$bhat
}
}
\keyword{models}
