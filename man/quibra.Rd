\name{quibra}
\alias{quibra}
\title{Logistic Regression for Clustered Binomial Data with a Covariate-Dependent Random-Intercept SD}
\description{
  Fits by maximum likelihood a logistic regression model for clustered
  binomial data in which each cluster has one normal random intercept whose
  standard deviation (SD) depends on covariates,
  \eqn{\sigma_{ij} = \exp(z_{ij}^\top\alpha)}{sigma_ij = exp(z_ij'alpha)}. The integral over the random
  intercept is done by Gauss-Hermite quadrature. In the marginalized model
  the coefficients of \code{formula} describe the population-averaged
  (marginal) log odds; in the conditional model they describe the log odds
  of a given cluster, as in \code{glmer} of package \pkg{lme4}.
}
\usage{
quibra(formula, data, id, sd_formula = ~ 1, weights,
       model = c("marginal", "conditional"), nquad = "auto",
       quadrature = c("adaptive", "fixed"), steps = c("newton", "half"),
       offset, lambda = 0, start = NULL, tol = 1e-6, maxiter = 200,
       subset, na.action, trace = FALSE,
       threads = getOption("quibra.threads", 0L), singular.ok = TRUE)
}
\arguments{
  \item{formula}{a two-sided formula: the binomial response on the left,
    the terms of the mean model (its logit) on the right. A column of the
    model matrix of \code{formula} or \code{sd_formula} with values
    beyond \code{sqrt(.Machine$double.xmax)} (about 1.3e154) in absolute
    value, whose products overflow the information matrix, is an error
    that names the column: rescale it.}
  \item{data}{a data frame with the variables of \code{formula},
    \code{sd_formula}, \code{id} and \code{weights}; if missing, they are
    taken from the environment of \code{formula}.  Data kept on the
    workers of an R cluster, from \code{\link{quibra_shards}}, are fitted
    there.}
  \item{id}{the cluster variable: a column name, unquoted or as a string.
    Observations with equal values form one cluster; the rows of a cluster
    need not stand together. For three-level data (observations in units in
    clusters) a one-sided formula naming both levels, \code{~ cluster/unit}
    (see \code{\link{quibra_nested}}); \code{~ cluster} is the one-level
    fit. Instead of \code{id}, the formula may give the grouping in
    \pkg{lme4}'s notation: \code{(1 | cluster)}, or
    \code{(1 | cluster/unit)} and \code{(1 | cluster) + (1 | cluster:unit)}
    for two nested levels; crossed random effects and random slopes are
    refused (fit them with \code{glmer}).}
  \item{sd_formula}{a one-sided formula for the log SD of the random
    intercept. The default \code{~ 1} gives one SD for all clusters;
    \code{~ group} one SD per level of \code{group}. The SD is per
    observation, so it may vary within a cluster. With two levels, one
    formula for both or a list named by the levels,
    \code{list(community = ~ 1, mother = ~ x)}.}
  \item{weights}{the numbers of trials when the response is a proportion,
    as in \code{glm}; with a 0/1 or factor response, each row counts as
    \code{weights} trials of its outcome.}
  \item{model}{\code{"marginal"} (the marginalized model) or
    \code{"conditional"}; see Details.}
  \item{nquad}{the number of Gauss-Hermite points: \code{"auto"} (the
    default) or 1 to 100 with the adaptive rule (1 is the Laplace
    approximation), 3, 5, 10, 20 or 50 with the fixed rule, where
    \code{"auto"} means 20. With the adaptive rule every fit is checked at
    its estimates against a larger rule (see Details); \code{"auto"} starts
    from 10 points and raises them until the check passes, a number is used
    as given, with a warning when it fails the check.}
  \item{quadrature}{\code{"adaptive"} (the default): each cluster's rule is
    centred at the mode of its integrand in the random effect and scaled by
    the curvature there, which stays accurate for clusters with many
    observations or many trials; \code{"fixed"}: the published rule centred
    at 0, which is not (the fit warns when its log-likelihood at the
    estimates differs from the adaptive one's by more than 0.01).}
  \item{steps}{\code{"newton"} (the default): full Newton steps with the
    observed information, halved where the log-likelihood would fall;
    \code{"half"}: the published damped iteration (see Details).
    \code{quadrature = "fixed", steps = "half"} is the published algorithm,
    bit for bit.}
  \item{offset}{an optional vector added to the mean model's linear
    predictor (the conditional logit in the conditional model, the marginal
    logit in the marginalized one), as in \code{glm}; \code{offset()} terms
    in \code{formula} are added too.}
  \item{lambda}{a ridge penalty \eqn{\lambda \ge 0}{lambda >= 0}: the fit maximises
    \eqn{\log L - (\lambda/2)\sum\theta_k^2}{log L - (lambda/2) sum_k theta_k^2} over all parameters.}
  \item{start}{starting values: \code{NULL}, a numeric vector of the mean
    model's coefficients followed by the SD model's, or a list with
    components \code{beta} and \code{alpha}. Values with names are matched
    to the parameters by name, the names of \code{coef} of a fit (the SD
    model's with the prefix \code{"sd:"}, which \code{alpha} of a list may
    leave out), so that \code{coef} of one fit can start another; values
    without names are taken in order. Unknown, repeated or missing names
    are an error, and so are starting values that put the linear predictor
    beyond +/-709.8, or the log SD above 709.8, where \code{exp()}
    overflows (every probability 0 or 1, or an infinite SD); the error
    names them.}
  \item{tol}{the iteration stops when the largest component of the full
    Newton step is below \code{tol}, each component divided by its
    standard error where that exceeds 1 (with \code{steps = "half"}: the
    largest component itself).}
  \item{maxiter}{the largest number of Newton iterations.}
  \item{subset}{an optional expression selecting the rows to use.}
  \item{na.action}{what to do with rows with missing values, as in
    \code{glm}; \code{na.exclude} pads fitted values and predictions with
    \code{NA} for the dropped rows.}
  \item{trace}{if \code{TRUE}, the text of the fit's iteration trace is kept
    in the component \code{trace} of the result (\code{fit$trace}, one
    string per line), and printing the fit says so.}
  \item{threads}{the number of threads the clusters' likelihood passes run
    on: \code{0} (the default, unless \code{options(quibra.threads = )}
    says otherwise) uses every core the R process may run on, as its CPU
    affinity mask allows (so \code{taskset} and container CPU sets are
    respected); \code{1} fits on R's own thread. Every result, and the
    trace, is the same to the last bit for every number of threads: each
    cluster's contribution is computed on some thread and added into the
    totals in cluster order on one. Idle threads sleep. The threads live
    only for the fit and never call R. Under \command{R CMD check}
    (\env{_R_CHECK_LIMIT_CORES_} set, and not to \code{"false"}) a fit runs
    on at most two threads. On the default path (all but
    \code{quadrature = "fixed", steps = "half"}) the exponentials and
    logarithms of the passes come from the vector routines of the C
    library (glibc's, with AVX-512 or AVX2) where the processor and the
    build have them: the results are still the same on every number of
    threads, but may differ in the last bits between machines (and from a
    build without those routines). The published algorithm keeps the
    scalar functions, and its numbers are the same everywhere. The
    option \code{options(quibra.vector_math = "scalar")} asks for the
    scalar functions on the default path too (\code{"widest"}, the
    default, for the widest vector routines the processor runs); on
    sharded data set it on every worker.}
  \item{singular.ok}{if \code{TRUE} (the default, as in \code{glm}), a
    column of either design that is a linear combination of the columns
    before it (aliased) is left out of the fit, its covariance and its
    degrees of freedom, and its coefficient is \code{NA}; \code{alias(fit)}
    expresses it in the estimated columns. If \code{FALSE}, such a column
    is an error that names it. A design with no column that is not all
    zeros is always an error.}
}
\details{
  \emph{The model.} Observation \eqn{j}{j} of cluster \eqn{i}{i} has \eqn{y_{ij}}{y_ij}
  successes in \eqn{n_{ij}}{n_ij} trials. Given the cluster's standard normal
  effect \eqn{b_i}{b_i}, its success probability is
  \eqn{\mathrm{logit}^{-1}(\eta_{ij} + \sigma_{ij} b_i)}{logit^-1(eta_ij + sigma_ij b_i)} with
  \eqn{\sigma_{ij} = \exp(z_{ij}^\top\alpha)}{sigma_ij = exp(z_ij'alpha)}. In the conditional model
  \eqn{\eta_{ij} = x_{ij}^\top\beta}{eta_ij = x_ij'beta}. In the marginalized model
  \eqn{x_{ij}^\top\beta}{x_ij'beta} is the logit of the probability averaged over
  \eqn{b_i}{b_i}, and \eqn{\eta_{ij}}{eta_ij} is the conditional intercept that gives
  that average. \code{vignette("quibra")} sets out when each answers the
  question at hand, with a worked analysis.

  \emph{The response} takes the forms that \code{glm}'s \code{binomial}
  family takes: a 0/1 numeric or logical vector; a factor with two levels,
  the first of which counts as failure; \code{cbind(successes, failures)};
  or a proportion with the numbers of trials in \code{weights}. Counts must
  be non-negative whole numbers. Rows with no trials are allowed and carry
  no information: \code{nobs}, \code{print} and \code{summary} do not count
  them as observations.

  \emph{Starting values.} Unless \code{start} is given, the mean model
  starts from the ordinary logistic regression (\code{glm.fit}) and the SD
  model from \eqn{\alpha = 0}{alpha = 0}, an SD of 1, or, where 9 in 10
  observations hold at least 5 successes and 5 failures, from a moment
  estimate of the SD (the between-cluster variance of the empirical logits
  about the logistic fit, less their sampling variance; every row's SD
  moved together), so that large binomial totals with a small SD start
  near it; the marginalized model's conditional intercepts start at
  \eqn{x^\top\beta}{x'beta}.

  \emph{The iteration.} By default (\code{steps = "newton"}) each step is a
  full Newton step with the observed information while it is positive
  definite, and with the outer product of the cluster scores where it is
  not (with fewer than 10 clusters per parameter, the observed information
  with the smallest ridge that makes it positive definite); the step is
  halved until the penalised log-likelihood does not fall.
  The fit has converged when the largest component of the Newton step at
  the returned estimates is below \code{tol}, each component divided by
  its standard error (from the observed information) where that exceeds 1,
  so that a parameter with a large standard error (the intercept at a
  large SD, a covariate on a small scale) converges on that scale; where
  the steps near the maximum stop shrinking (an adaptive rule of few
  points at a large SD), the information is then formed by differencing
  the score. The fit has converged when, in addition, the log-likelihood there is
  finite, the observed information is positive definite and no
  deconvolution or mode search failed. Every result (log-likelihood,
  covariance, fitted values) is evaluated at the returned estimates, also
  when the fit did not converge; the component \code{status} says how it
  ended (\code{"converged"}, \code{"limit"}, \code{"no_ascent"},
  \code{"not_pd"}, \code{"failures"}, \code{"boundary"},
  \code{"separation"}), with a warning that says what to try.

  \emph{The number of points.} After every fit with the adaptive rule its
  log-likelihood is evaluated again at the estimates with a rule of
  \eqn{2 n + 1}{2 n + 1} points (\eqn{n}{n} the fit's; 100 at most, and
  the 100-point rule is compared with 87 points). The rule has settled when
  the two log-likelihoods differ by at most 0.01 and one Newton step of the
  larger rule's likelihood would move no estimate by more than 0.01 of its
  standard error. With \code{nquad = "auto"} the fit starts with 10 points
  and, while the check fails, is fitted again from its estimates with the
  larger rule (10, 21, 43, 87, 100 points); it warns when even 100 points do
  not settle it. Few binary observations per cluster with a large SD need
  many points; clusters with many observations need few.

  \emph{The edges.} When every random-intercept SD falls below
  \eqn{10^{-4}}{1e-4} (relative to the spread of the linear predictor), or the fit
  stalls with the SDs below 0.01, the likelihood is that of the ordinary
  logistic regression; unless a point with a positive SD beats it (the fit
  is then restarted there, as after a poor start), the fit is the boundary
  fit (status \code{"boundary"}, counted as converged): \code{glm}'s
  coefficients, standard errors and log-likelihood, the log SD
  \code{-Inf} (an SD of 0) with no standard error, and a warning beginning
  "the random-intercept SD is estimated at 0 (boundary)". Test the SD with
  \code{anova(fit, glm_fit)}. When only some SDs vanish (an
  \code{sd_formula} such as \code{~ g} whose level \code{a} has SD 0 and
  level \code{b} not), the rows whose SD falls below that bound are held at
  an SD of exactly 0 and the fit maximises over the mean model and the SD
  directions that stay; unless an interior SD of those rows beats the held
  maximum (the fit is then restarted there), it ends with status
  \code{"boundary"} at that maximum, the same for every way of writing the
  SD model (\code{~ g} and \code{~ 0 + g}): the SD-model coefficients along
  which those rows' log SD runs off are \code{-Inf} or \code{+Inf} (with
  \code{~ g} both the intercept, \code{-Inf}, and the contrast,
  \code{+Inf}; with \code{~ 0 + g} level \code{a}'s alone) and named in
  \code{diverging}, the component \code{sd} holds each row's SD (0 for the
  held rows), and the covariance, the sandwich and the prediction SEs are
  those of the model with those SDs at 0. With a ridge (\code{lambda > 0}) the SD
  cannot reach 0. Coefficients that run off to infinity (fitted
  probabilities of 0 or 1 for whole clusters, a vanishing score and large
  steps) end the fit with status \code{"separation"} and the warning
  "fitted probabilities numerically 0 or 1 occurred", naming them. A
  variance that is negative or not finite is \code{NA} in \code{vcov},
  with a warning naming the parameters.

  \emph{Interrupts.} A fit can be interrupted, and stopped by a time limit
  of \code{\link{setTimeLimit}}, within a fraction of a second: the
  library asks R on its own thread every 10 ms or so, also in the middle of
  a pass over the clusters (a single cluster's share of a pass is not cut).
  It releases everything before R signals the interrupt or the error, and
  the next fit runs normally. R's own preparation of very large data
  notices a time limit only now and then, as all R code does.

  With \code{steps = "half"} the iteration is the published one:
  Newton-Raphson with half steps, on the outer-product information for the
  first 15 iterations and the observed information after that, with
  \eqn{\lambda + 0.1}{lambda + 0.1} added to the diagonal of the information before each
  step. With \code{quadrature = "fixed"} too, the returned estimates are
  those after the last half step; the log-likelihood and the covariance come
  from the last evaluation, half a step (below \code{tol}/2 in every
  component) before them, and when the iteration ends at \code{maxiter}
  the log-likelihood and covariance are \code{NA}.

  \emph{The covariance} of the estimates is the inverse of the observed
  information plus \eqn{\lambda I}{lambda I} at the estimates (on the published path:
  of the information of its last evaluation, the observed one when more
  than 15 iterations were done).

  \emph{The marginalized model} deconvolves each marginal mean with a fixed
  Gauss-Hermite rule centred at 0 (that integral is smooth), of
  \code{max(nquad, 20)} points with the adaptive rule and of \code{nquad}
  points with the fixed one; the cluster likelihood is then integrated by
  the rule chosen.

  \emph{The log-likelihood} returned by \code{logLik} includes the binomial
  coefficients \eqn{\sum\log{n \choose y}}{sum(log(choose(n, y)))}, which the compiled fit leaves
  out, so that it can be compared with that of a \code{glm} fit of the same
  data; \code{logLik(fit, constants = FALSE)} (the component
  \code{loglik_kernel}) gives it without them. For 0/1 data it can be
  compared with that of \code{glmer} too; for counts, \code{glmer} includes
  the coefficients with \code{nAGQ = 1} but reports the log-likelihood
  relative to the saturated model with \code{nAGQ > 1},
  \code{logLik(fit)} minus \code{sum(dbinom(y, n, y / n, log = TRUE))}, so
  that AICs differ by that sum (see \code{\link{logLik.quibra}}).

  Either path writes its trace only with \code{trace = TRUE}, into a
  temporary file that is read into \code{fit$trace} and removed: nothing
  is written in the working directory, and with \code{trace = FALSE}
  nothing is written or kept at all, however long the fit. The failed
  deconvolutions are counted by the library either way.

  The random-intercept SD is not identifiable from one cluster, nor from
  clusters that each hold a single observation of one trial; the fit then
  warns.
}
\value{
  An object of class \code{"quibra"}, a list with, among others:
  \item{coefficients}{the mean model's coefficients \eqn{\hat\beta}{hat(beta)}, of the
    columns estimated (without aliased ones; \code{coef} adds those as
    \code{NA}).}
  \item{sd_coefficients}{the SD model's coefficients \eqn{\hat\alpha}{hat(alpha)}, on
    the log-SD scale.}
  \item{vcov}{their covariance matrix, parameters \eqn{\beta}{beta} then
    \eqn{\alpha}{alpha}, the latter named with the prefix \code{"sd:"}.}
  \item{loglik, loglik_kernel}{the log-likelihood with and without the
    binomial coefficients.}
  \item{converged, iterations, last_step}{whether the iteration converged,
    the number of iterations, the largest component of the last Newton
    step.}
  \item{status, deconvolution_failures, mode_failures}{how the fit ended,
    and the failed deconvolutions and cluster mode searches of its last
    pass.}
  \item{diverging}{the parameters that run off to infinity (separation, or
    the log SD at the boundary).}
  \item{quadrature, steps, nquad}{the rule and the iteration used;
    \code{nquad} is the number of points of the fit's rule, also when
    chosen automatically.}
  \item{rule}{with the adaptive rule, its check at the estimates: a list
    of \code{points}, the rule compared with (\code{against}),
    \code{loglik_change} (that rule's log-likelihood minus the fit's),
    \code{step_se} (the largest component of that rule's Newton step in
    standard errors, \code{NA} where its information is not positive
    definite), \code{settled} (\code{NA} where nothing was checked: a
    boundary or separation fit) and \code{requested} (\code{"auto"} or the
    number given). \code{iterations} counts the iterations of every fit
    the automatic rule made.}
  \item{linear.predictors, fitted.values}{the marginal logits and
    probabilities, per row of the data used, in the caller's order.}
  \item{conditional.predictors}{the conditional logits, those of a cluster
    whose random intercept is 0, of the marginalized model;
    \code{NULL} for the conditional model, whose conditional logits are
    \eqn{X\beta}{X beta} plus the offset: \code{predict(fit, conditional = TRUE)}
    gives them for either model.}
  \item{sd}{the random-intercept SD of every row (0 where it vanished at a
    boundary).}
  \item{y, n, cluster, nclust}{the counts, the cluster number of every
    row and the number of clusters.  The fit keeps no copy of its two
    designs, which its model frame holds: \code{model.matrix(fit)} and
    \code{model.matrix(fit, component = "sd")} rebuild them.  The
    successes of an integer, logical or factor 0/1 response are integers (\code{y} is the data's own column where no row
    was left out); the trials of a 0/1 response without weights, integer
    ones, and the design of \code{sd_formula = ~ 1}, a column of ones, are
    vectors that hold their one value and take memory for their elements
    only when something reads them, and otherwise behave as ordinary
    vectors.}
  \item{aliased}{a list with components \code{mean} and \code{sd}: for
    every column of each design, whether it was aliased and left out.}
  \item{id_name}{the name of the cluster variable, as \code{print} and
    \code{summary} show it.}
  \item{model}{the model frame, as for \code{glm}.}
  \item{parameterisation}{the model fitted: \code{"marginal"} or
    \code{"conditional"}.}
  \item{trace}{the text of the iteration trace when \code{trace = TRUE},
    else \code{NULL}.}
  Use the methods of \code{\link{quibra-methods}},
  \code{\link{predict.quibra}}, \code{\link{residuals.quibra}},
  \code{\link{model.frame.quibra}}, \code{\link{simulate.quibra}},
  \code{\link{anova.quibra}} and \code{\link{sd_intercept}} rather than the
  components.
}
\seealso{
  \code{\link{quibra-methods}}, \code{\link{predict.quibra}},
  \code{\link{residuals.quibra}}, \code{\link{model.frame.quibra}},
  \code{\link{simulate.quibra}}, \code{\link{anova.quibra}},
  \code{\link{sd_intercept}}, \code{\link{ranef.quibra}},
  \code{\link{estfun.quibra}}, \code{\link{symptom_visits}},
  \code{\link{quibra_nested}} for three-level data;
  \code{glm} for the model without random intercept;
  \code{vignette("quibra")} for a worked analysis, the comparison with
  \pkg{lme4} and \pkg{geepack}, and the accuracy and speed of the fit.
}
\examples{
## One SD for all patients, then one per kind of site.
fit1 <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
               id = patient, nquad = 10)
fit2 <- update(fit1, sd_formula = ~ site)
summary(fit2)
anova(fit1, fit2)

## The conditional model: cluster-specific coefficients, larger in size.
cfit <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
               id = "patient", sd_formula = ~ site, model = "conditional",
               nquad = 10)
cbind(marginal = coef(fit2), conditional = coef(cfit))

## Starting values by name: the order of coef() does not matter.
refit <- update(fit2, start = rev(coef(fit2)))
refit$iterations

## Counts: cbind(successes, failures) or proportions with weights.
counts <- aggregate(symptom_free ~ patient + treatment + site,
                    data = symptom_visits, FUN = sum)
counts$visits <- as.vector(table(symptom_visits$patient)[as.character(counts$patient)])
quibra(cbind(symptom_free, visits - symptom_free) ~ treatment,
       data = counts, id = patient, sd_formula = ~ site, nquad = 10)
}
\keyword{models}
\keyword{regression}
