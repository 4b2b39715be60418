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
\alias{profile.quibra_nested}
\alias{residuals.quibra_nested}
\alias{weights.quibra_nested}
\alias{deviance.quibra_nested}
\alias{df.residual.quibra_nested}
\alias{family.quibra_nested}
\alias{sigma.quibra_nested}
\alias{model.frame.quibra_nested}
\alias{model.matrix.quibra_nested}
\alias{terms.quibra_nested}
\alias{ngrps.quibra_nested}
\alias{getME.quibra_nested}
\alias{VarCorr.quibra_nested}
\alias{print.VarCorr.quibra_nested}
\alias{as.data.frame.VarCorr.quibra_nested}
\alias{tidy.quibra_nested}
\alias{glance.quibra_nested}
\alias{augment.quibra_nested}
\alias{recover_data.quibra_nested}
\alias{emm_basis.quibra_nested}
\alias{find_formula.quibra_nested}
\alias{get_variance.quibra_nested}
\alias{r2.quibra_nested}
\alias{model_performance.quibra_nested}
\alias{check_singularity.quibra_nested}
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

  The tools of one-level fits serve three-level fits too: predictions on
  new data with standard errors by the delta method, glm's residuals, the
  model frame and designs, \code{VarCorr} and \code{ngrps} by level,
  profile-likelihood intervals, \code{tidy}, \code{glance} and
  \code{augment} (registered when \pkg{generics} is loaded), the reference
  grids of \pkg{emmeans} and the variance components of \pkg{insight} and
  \pkg{performance}.
}
\usage{
\method{print}{quibra_nested}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{quibra_nested}(object, ...)
\method{coef}{quibra_nested}(object, complete = TRUE, ...)
\method{vcov}{quibra_nested}(object, type = c("model", "robust"), ...)
\method{logLik}{quibra_nested}(object, ...)
\method{ranef}{quibra_nested}(object, ...)
\method{confint}{quibra_nested}(object, parm, level = 0.95,
        method = c("wald", "profile"), ...)
\method{profile}{quibra_nested}(fitted, which = NULL, level = 0.95, ...)
\method{predict}{quibra_nested}(object, newdata, type = c("link", "response"), re = FALSE,
        level = 2L, conditional = FALSE, se.fit = FALSE,
        na.action = stats::na.pass, allow.new.levels = FALSE, ...)
\method{residuals}{quibra_nested}(object,
          type = c("deviance", "pearson", "response", "working"),
          conditional = FALSE, ...)
\method{weights}{quibra_nested}(object, type = c("prior", "working"), ...)
\method{deviance}{quibra_nested}(object, ...)
\method{df.residual}{quibra_nested}(object, ...)
\method{family}{quibra_nested}(object, ...)
\method{sigma}{quibra_nested}(object, ...)
\method{model.frame}{quibra_nested}(formula, ...)
\method{model.matrix}{quibra_nested}(object, component = c("mean", "sd"), ...)
\method{terms}{quibra_nested}(x, component = c("mean", "sd"), ...)
\method{ngrps}{quibra_nested}(object, ...)
\method{getME}{quibra_nested}(object, name, ...)
\method{VarCorr}{quibra_nested}(x, sigma = 1, max_levels = 20L, ...)
\method{print}{VarCorr.quibra_nested}(x, digits = max(3L, getOption("digits") - 2L), ...)
\method{as.data.frame}{VarCorr.quibra_nested}(x, row.names = NULL, optional = FALSE, ...)
\method{tidy}{quibra_nested}(x, ...)
\method{glance}{quibra_nested}(x, ...)
\method{augment}{quibra_nested}(x, data = stats::model.frame(x), ...)
\method{recover_data}{quibra_nested}(object, data = NULL, population = NULL, ...)
\method{emm_basis}{quibra_nested}(object, trms, xlev, grid, population = NULL, ...)
\method{find_formula}{quibra_nested}(x, verbose = TRUE, ...)
\method{get_variance}{quibra_nested}(x, ...)
\method{r2}{quibra_nested}(model, ...)
\method{model_performance}{quibra_nested}(model, ...)
\method{check_singularity}{quibra_nested}(x, tolerance = 1e-5, ...)
\method{simulate}{quibra_nested}(object, nsim = 1, seed = NULL, ...)
\method{anova}{quibra_nested}(object, ...)
}
\arguments{
  \item{x, object}{a three-level fit.}
  \item{digits}{significant digits to print.}
  \item{complete}{\code{coef}: whether aliased columns of the mean design
    are listed, with \code{NA}.}
  \item{type}{\code{vcov}: \code{"model"}, the inverse of the observed
    information, or \code{"robust"}, the sandwich estimator clustered at
    the top level. \code{predict}: the scale of the predictions.}
  \item{parm, level}{\code{confint}, \code{profile}: the parameters (names
    or numbers) and the level of the intervals. \code{predict}: with
    \code{re = TRUE}, 1 adds the clusters' predicted effects, 2 those of the
    clusters and of the units.}
  \item{method}{\code{confint}: Wald intervals, or profile-likelihood
    intervals from \code{profile}.}
  \item{fitted, which}{\code{profile}: the fit and the parameters to
    profile (names as in \code{vcov}, or numbers; all by default).}
  \item{newdata}{\code{predict}: a data frame of new rows with the
    variables of the formula and of both SD models (with \code{re = TRUE}
    also the grouping variables); the fit's own rows when missing.}
  \item{re}{\code{FALSE}: the marginal (population-averaged) prediction;
    \code{TRUE}: given the posterior means of the effects.}
  \item{conditional}{\code{predict}: \code{TRUE} for the logit at
    \eqn{b = c = 0}{b = c = 0} (the conditional intercept of the
    marginalized model, \eqn{x'\beta}{x'beta} of the conditional one).
    \code{residuals}: \code{TRUE} for the residuals against the
    probabilities given the posterior means of both levels' effects.}
  \item{se.fit}{\code{predict}: whether to return standard errors, by the
    delta method from \code{vcov} (not with \code{re = TRUE}).}
  \item{na.action}{\code{predict}: what to do with missing values in
    \code{newdata}.}
  \item{allow.new.levels}{\code{predict} with \code{re = TRUE}: whether
    rows of clusters or units that the fit did not see are allowed; they
    take the effect 0.}
  \item{formula, component}{\code{model.frame}: the fit;
    \code{model.matrix}, \code{terms}, \code{formula}: \code{"mean"} or
    \code{"sd"} (the SD models of both levels).}
  \item{name}{\code{getME}: \code{"theta"} (the SDs of both levels),
    \code{"lower"}, \code{"beta"}, \code{"fixef"}, \code{"ngrps"} or
    \code{"flist"} (the grouping factors), for \code{lme4::isSingular}.}
  \item{sigma, max_levels}{\code{VarCorr}: unused; the largest number of
    distinct SDs a level lists before it gives their range.}
  \item{row.names, optional}{unused.}
  \item{data, population, trms, xlev, grid}{the \pkg{broom} and
    \pkg{emmeans} methods: as for one-level fits (\code{\link{tidy.quibra}},
    \code{\link{emmeans-quibra}}).}
  \item{verbose, model, tolerance}{the \pkg{insight} and \pkg{performance}
    methods: as for one-level fits (\code{\link{r2.quibra}}).}
  \item{nsim, seed}{the number of simulated responses and the seed.}
  \item{\dots}{\code{anova}: further fits, one-level or three-level.}
}
\value{
  \code{coef}: the mean model's coefficients, a column of the mean design
  that the others determine (aliased) with \code{NA} as \code{glm} reports
  it (\code{complete = FALSE}: the estimated ones only); the SD coefficients are in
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

  \code{predict} with \code{newdata}: the marginal logits are
  \eqn{x'\beta}{x'beta} plus the offset in the marginalized model, and in
  the conditional one the logits of the probabilities averaged over
  \eqn{\tau}{tau} by the fit's deconvolution rule; with \code{re = TRUE} a
  row of a cluster (and unit) of the fit adds the posterior means of its
  effects, scaled by the row's SDs.

  \code{profile}: the profile likelihood of each parameter by refits with
  that parameter held; a level's single SD coefficient (SD model
  \code{~ 1}) is profiled towards the level's boundary, where the model is
  that without the level: its lower limit is \code{-Inf} when the
  likelihood there is within the cut-off, and a level estimated at 0 has
  the interval from \code{-Inf} to the first crossing above it. An SD
  model with covariates whose coefficients run off is refused.
  \code{confint} of the profile (or \code{method = "profile"}) gives the
  limits.

  \code{residuals}, \code{weights}: those of \code{glm} for the binomial
  proportions against the marginal fitted probabilities.
  \code{model.matrix(fit, "sd")}: both levels' SD designs side by side, a
  column per SD coefficient. \code{VarCorr}: a list by level of the
  one-level \code{VarCorr} objects (\code{\link{VarCorr.quibra}}).
  \code{ngrps}: the numbers of clusters and units, named by the levels.
  \code{tidy}: the mean model, each level's SD model (its \code{group})
  and with \code{effects = "ran_vals"} both levels' effects.
  \code{glance} adds the number of units. \pkg{emmeans}: the grid's
  logits of the mean model; a conditional fit with
  \code{population = TRUE} gives the logits of the probabilities averaged
  over both levels. \code{insight::get_variance}: the intercept variance
  of each level, their sum the random part.
}
\seealso{\code{\link{quibra}}, \code{\link{sd_intercept}}, \code{\link{anova.quibra}},
  \code{\link{predict.quibra}}, \code{\link{profile.quibra}}}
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
## Predictions on new data, residuals and the designs:
nd <- data.frame(x = c(-1, 0, 1), community = c(1, 1, 2), mother = c(1, 2, 1))
predict(fit, nd, type = "response", se.fit = TRUE)
predict(fit, nd, conditional = TRUE)
predict(fit, nd, re = TRUE, level = 1)
head(residuals(fit, type = "pearson"))
head(residuals(fit, conditional = TRUE))
head(weights(fit, type = "working"))
deviance(fit); df.residual(fit); family(fit); sigma(fit)
dim(model.frame(fit))
head(model.matrix(fit, "sd"))
terms(fit, "sd")
formula(fit)
VarCorr(fit)
as.data.frame(VarCorr(fit))
lme4::ngrps(fit)
lme4::getME(fit, "theta")
lme4::isSingular(fit)
## Profile intervals of the slope and of the units' SD:
pr <- profile(fit, which = c("x", "sd:mother:(Intercept)"))
confint(pr)
confint(fit, "x", method = "profile")
if (requireNamespace("generics", quietly = TRUE)) {
  generics::tidy(fit, conf.int = TRUE)
  generics::glance(fit)
  head(generics::augment(fit))
}
if (requireNamespace("emmeans", quietly = TRUE)) {
  emmeans::emmeans(fit, ~ 1, population = TRUE)
  head(emmeans::recover_data(fit))
  grid <- emmeans::ref_grid(fit)
  basis <- emmeans::emm_basis(fit, delete.response(terms(fit)),
                              grid@model.info$xlev, grid@grid)
  basis$X \%*\% basis$bhat
}
if (requireNamespace("performance", quietly = TRUE)) {
  insight::find_formula(fit)
  insight::get_variance(fit)
  performance::r2(fit)
  performance::model_performance(fit)
  performance::check_singularity(fit)
}
}
\keyword{models}
