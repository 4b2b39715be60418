\name{quibra_nested}
\alias{quibra_nested}
\alias{print.quibra_nested}
\alias{summary.quibra_nested}
\alias{print.summary.quibra_nested}
\alias{coef.quibra_nested}
\alias{fixef.quibra_nested}
\alias{vcov.quibra_nested}
\alias{logLik.quibra_nested}
\alias{nobs.quibra_nested}
\alias{fitted.quibra_nested}
\alias{formula.quibra_nested}
\alias{ranef.quibra_nested}
\alias{confint.quibra_nested}
\alias{predict.quibra_nested}
\alias{simulate.quibra_nested}
\alias{anova.quibra_nested}
\title{Three-Level Fits: Random Intercepts of Clusters and of the Units Nested in Them}
\description{
  \code{quibra(formula, data, id = ~ cluster/unit)}, or the formula with
  \code{(1 | cluster/unit)}, fits observation k of unit j in cluster i
  with two independent normal random intercepts,
  \deqn{\mathrm{logit}\,P(y_{ijk} = 1 \mid b_i, c_{ij}) = x'\beta + \sigma_3 b_i + \sigma_2 c_{ij}}{logit P(y_ijk = 1 | b_i, c_ij) = x'beta + sigma3 b_i + sigma2 c_ij}
  with \eqn{\log\sigma_3 = z_3'\alpha_3}{log sigma3 = z3'alpha3} and
  \eqn{\log\sigma_2 = z_2'\alpha_2}{log sigma2 = z2'alpha2}, each level with
  its own SD model. In the marginalized model \eqn{x'\beta}{x'beta} is the
  logit of the probability averaged over both effects, whose sum is normal
  with SD \eqn{\tau = (\sigma_3^2 + \sigma_2^2)^{1/2}}{tau = (sigma3^2 + sigma2^2)^(1/2)}.
  The likelihood of each cluster,
  \eqn{\int\phi(b)\prod_j\int\phi(c)\prod_k f(y_{ijk} \mid b, c)\,dc\,db}{int phi(b) prod_j [int phi(c) prod_k f(y_ijk | b, c) dc] db},
  is evaluated by nested adaptive Gauss-Hermite quadrature: the integral of
  each unit over c by a rule centred and scaled at the mode of its
  integrand given b, the integral over b by a rule centred at the b part of
  the joint mode of the cluster's integrand and scaled by the curvature in
  b once the units' effects are integrated out to the Laplace order. The
  score is exact for the value maximised (the nodes moving with the
  parameters); the observed information is formed by central differences
  of that score. With \code{nquad = "auto"} the number of points (the same
  at both levels) is raised until a rule of 2 n + 1 points changes the
  log-likelihood at the estimates by at most 0.01 and its Newton step by at
  most 0.01 standard errors.

  Unit identifiers may repeat across clusters: unit 1 of cluster 1 and unit
  1 of cluster 2 are different units. The iteration is that of one-level
  fits, with its handling of the edges: a level whose SD runs to 0 is held
  there (status \code{"boundary"}) unless an interior SD of it is higher,
  its SD coefficients are \code{-Inf} without standard errors, and the fit
  is that of the model without that level; where an SD model's rows vanish
  only for some rows of a level, those rows' SDs are held at 0 and the
  coefficients along which they run off are \code{-Inf} or \code{+Inf}.
  Both levels at 0 give the ordinary logistic regression.
}
\usage{
\method{print}{quibra_nested}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{quibra_nested}(object, ...)
\method{coef}{quibra_nested}(object, ...)
\method{vcov}{quibra_nested}(object, type = c("model", "robust"), ...)
\method{logLik}{quibra_nested}(object, ...)
\method{ranef}{quibra_nested}(object, ...)
\method{confint}{quibra_nested}(object, parm, level = 0.95, ...)
\method{predict}{quibra_nested}(object, type = c("link", "response"), re = FALSE,
        level = 2L, ...)
\method{simulate}{quibra_nested}(object, nsim = 1, seed = NULL, ...)
\method{anova}{quibra_nested}(object, ...)
}
\arguments{
  \item{x, object}{a three-level fit.}
  \item{digits}{significant digits to print.}
  \item{type}{\code{vcov}: \code{"model"}, the inverse of the observed
    information, or \code{"robust"}, the sandwich estimator clustered at
    the top level. \code{predict}: the scale of the predictions.}
  \item{parm, level}{\code{confint}: the parameters (names or numbers) and
    the level of the Wald intervals. \code{predict}: with \code{re = TRUE},
    1 adds the clusters' predicted effects, 2 those of the clusters and of
    the units.}
  \item{re}{\code{FALSE}: the marginal (population-averaged) prediction;
    \code{TRUE}: given the posterior means of the effects.}
  \item{nsim, seed}{the number of simulated responses and the seed.}
  \item{\dots}{\code{anova}: further fits, one-level or three-level.}
}
\value{
  \code{coef}: the mean model's coefficients; the SD coefficients are in
  \code{$sd_coefficients}, named \code{"cluster:(Intercept)"},
  \code{"unit:x"}, and so on (\code{"sd:"} before them in \code{vcov}).
  \code{ranef}: a list by level, each a data frame of the posterior means
  and SDs of the effects (\code{b}, \code{b_sd} of the clusters; \code{c},
  \code{c_sd} of the units, given their cluster's data) and of the random
  intercepts they scale. \code{sd_intercept}: a matrix with a column per
  level. \code{anova}: the likelihood-ratio test of the fits; where one SD
  is added, its p-value is that of the even mixture of chi-squared
  distributions with 0 and 1 degrees of freedom, as for a variance on the
  boundary of its range.
}
\seealso{\code{\link{quibra}}, \code{\link{sd_intercept}}, \code{\link{anova.quibra}}}
\examples{
set.seed(1)
d <- do.call(rbind, lapply(1:40, function(i) {
  b <- rnorm(1)
  do.call(rbind, lapply(1:5, function(j) {
    x <- rnorm(2)
    data.frame(community = i, mother = j, x = x,
               y = rbinom(2, 1, plogis(-0.3 + 0.5 * x + 0.8 * b + rnorm(1))))
  }))
}))
fit <- quibra(y ~ x, d, id = ~ community/mother, model = "conditional")
print(fit)
summary(fit)
coef(fit)
vcov(fit, type = "robust")
logLik(fit)
str(ranef(fit))
head(sd_intercept(fit))
confint(fit)
head(predict(fit, type = "response", re = TRUE, level = 2))
dim(simulate(fit, nsim = 2, seed = 2))
## lme4's notation gives the same fit; test the unit level:
same <- quibra(y ~ x + (1 | community/mother), d, model = "conditional")
one <- quibra(y ~ x + (1 | community), d, model = "conditional")
anova(one, same)
}
\keyword{models}
