\name{quibra_shards}
\alias{quibra_shards}
\alias{print.quibra_shards}
\alias{quibra_sharded}
\alias{print.quibra_sharded}
\alias{summary.quibra_sharded}
\alias{print.summary.quibra_sharded}
\alias{vcov.quibra_sharded}
\alias{nobs.quibra_sharded}
\alias{fitted.quibra_sharded}
\alias{ranef.quibra_sharded}
\alias{predict.quibra_sharded}
\alias{residuals.quibra_sharded}
\alias{weights.quibra_sharded}
\alias{model.frame.quibra_sharded}
\alias{model.matrix.quibra_sharded}
\alias{simulate.quibra_sharded}
\alias{profile.quibra_sharded}
\alias{plot.quibra_sharded}
\alias{VarCorr.quibra_sharded}
\alias{quibra_write_results}
\title{Fits on Data Kept on the Workers of an R Cluster}
\description{
  \code{quibra_shards} hands the shards of a data set to the workers of a
  cluster of the \pkg{parallel} package, each of which reads its shards
  and keeps them.  \code{quibra(formula, data = shards, id = id, ...)} then
  fits the model as it would on the bound data: every worker builds its
  shards' model frames and the library's working data once, and at every
  iteration only the parameters travel to the workers and, per shard, the
  log-likelihood, the score, the information and the outer product of the
  cluster scores travel back.  The master adds them in shard order, so the
  fit is the same, to the last bit, for any number of workers and threads
  on the same shards.
}
\usage{
quibra_shards(sources, cluster, n = NULL, timeout = 600)
\method{print}{quibra_shards}(x, ...)
\method{print}{quibra_sharded}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{quibra_sharded}(object, ...)
\method{print}{summary.quibra_sharded}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{vcov}{quibra_sharded}(object, type = c("model", "robust"), complete = TRUE, ...)
\method{nobs}{quibra_sharded}(object, ...)
\method{fitted}{quibra_sharded}(object, ...)
\method{ranef}{quibra_sharded}(object, ...)
\method{predict}{quibra_sharded}(object, newdata, ...)
\method{residuals}{quibra_sharded}(object, ...)
\method{weights}{quibra_sharded}(object, ...)
\method{model.frame}{quibra_sharded}(formula, ...)
\method{model.matrix}{quibra_sharded}(object, ...)
\method{simulate}{quibra_sharded}(object, nsim = 1, seed = NULL, ...)
\method{profile}{quibra_sharded}(fitted, ...)
\method{plot}{quibra_sharded}(x, ...)
\method{VarCorr}{quibra_sharded}(x, sigma = 1, ...)
quibra_write_results(fit, dir = NULL, overwrite = FALSE)
}
\arguments{
  \item{sources}{the shards: a character vector of file names (\code{.rds}
    files holding a data frame, or \code{.csv} files, read by
    \code{read.csv}), each read by the worker it goes to (the path must be
    valid there); or a function of the shard's index that returns its data
    frame, evaluated on the worker (e.g. a database query).  The function
    travels to the workers with its environment: what it needs must be in
    that environment or on the worker.}
  \item{cluster}{a cluster of the \pkg{parallel} package, e.g. from
    \code{\link[parallel]{makePSOCKcluster}}.  The shards go to the workers
    in order, in runs of consecutive shards when there are more shards
    than workers.  The workers must have the quibra package installed; the
    master's library paths are added to theirs.}
  \item{n}{the number of shards of a function \code{sources}; by default
    one per worker.}
  \item{timeout}{the seconds the master waits for the answers of the
    workers to one call (a pass, or a step of the set-up): a worker that
    has not answered by then ends the fit with an error.}
  \item{x, object, formula, fitted}{a shards object, a sharded fit, or its summary.}
  \item{nsim, seed, sigma}{as for the methods of \code{\link{quibra}} fits.}
  \item{digits}{significant digits printed.}
  \item{type}{\code{"model"}, the inverse of the observed information, or
    \code{"robust"}, the cluster-robust sandwich with the outer products of
    the cluster scores summed on the workers.}
  \item{complete}{as for \code{\link{vcov.quibra}}.}
  \item{newdata}{a data frame to predict for (required: the rows of the
    fit stay on the workers).}
  \item{fit}{a sharded fit, for \code{quibra_write_results}.}
  \item{dir}{\code{NULL}, to write each shard's results beside its file, or
    a directory in which the workers write them (required for shards that a
    function gives).  Paths are those of the workers' file systems.}
  \item{overwrite}{whether files of an earlier call may be replaced;
    \code{FALSE} makes an existing file an error.}
  \item{\dots}{for \code{predict}, the arguments of
    \code{\link{predict.quibra}}; unused otherwise.}
}
\details{
  Every cluster must lie in one shard: an identifier found in two shards
  is an error that names it and the shards.  The columns of all shards
  must agree; the levels of a factor (or of a text column, which is coded
  as a factor) are collected from every shard first, and only the levels
  that the rows of the fit use are kept, so that a shard that lacks a
  level codes it as the others do and the design has the columns of the
  bound data's.  \code{subset}, \code{weights}, \code{offset} and
  \code{na.action} are evaluated on each shard and may name its columns.

  The fit takes both models, \code{sd_formula}, offsets, weights, a ridge
  and the adaptive rule with \code{nquad = "auto"}.  The iteration is the
  library's own, that of the one-process fit, run on the shards' sums: the
  start without \code{start} (the ordinary logistic regression and a
  moment estimate of the SD), the safeguarded Newton steps or, with
  \code{steps = "half"}, the half steps, and the edges of the parameter
  space: a random-intercept SD estimated at 0 (status \code{"boundary"},
  also when only some SDs of an \code{sd_formula} vanish), coefficients
  that run off to infinity under separation (status \code{"separation"},
  named in \code{fit$diverging}) and the escape from a stall.  Every fact
  of the data that these ask for (the logistic regression's sums, the SD
  design's rows, the spread of the linear predictor, the clusters whose
  fitted probabilities reach 0 or 1, the moment estimate's sums) is formed
  by each worker on its shards and added on the master in shard order.
  The checks of the rule at the estimates (of the adaptive rule against a
  larger one, of the fixed rule against the adaptive one) are made as on
  one process.  The fit agrees with the fit on the bound data to about
  1e-10 relative (the sums are added in another order), with the same
  status and the same diverging parameters.  \code{threads} is the number
  of threads of each worker.  Not available: the published fit
  (\code{quadrature = "fixed", steps = "half"}) and a trace
  (\code{trace = TRUE}).

  A worker that errs, whose process ends, or that does not answer within
  \code{timeout} ends the fit with an error of class
  \code{"quibra_shard_error"} whose message names the worker and its shard;
  the condition's \code{theta} holds the last accepted estimates, from
  which \code{quibra(..., start = e$theta)} resumes on new shards.  An
  interrupt of the master interrupts the local workers' passes.

  The fit object, of class \code{c("quibra_sharded", "quibra")}, holds the
  estimates, covariances, log-likelihood, iterations and status, and the
  terms and levels that \code{predict(fit, newdata)} needs, which works
  without the workers.  \code{fitted(fit)} and \code{ranef(fit)} gather the
  per-row and per-cluster results from the workers at the estimates.
  \code{quibra_write_results(fit)} has each worker write them beside its
  shards instead, without sending them to the master: for a shard file
  \file{part01.rds}, the file \file{part01-fitted.rds} with a row per row
  of the fit (\code{row}, the row's name in the shard; \code{fitted}, its
  fitted marginal probability; \code{sd}, its random-intercept SD) and
  \file{part01-ranef.rds} with a row per cluster (its identifier, under the
  name of the fit's cluster variable, and the columns of \code{ranef()}),
  as \code{.csv} files beside \code{.csv} shards; the shards of a function
  are written to \code{dir} as \file{shard1-fitted.rds}, ....  A shard that
  the fit's \code{subset} leaves empty writes nothing.

  A worker keeps its shards' data frames only until a fit has built its
  working data from them: the library's working data then hold what the
  passes read (the design of the mean model, the integer identifiers and
  counts as they are, the conditional intercepts of the marginalized
  model), and a later fit reads the shards again from their sources, which
  must give the same rows.  A worker's peak memory is about 2.5 times its
  shards' data frames above the memory of an idle R process.
  \code{anova}, \code{AIC}, \code{BIC}, \code{confint} (Wald),
  \code{drop1} and \code{update} work as for other fits; the methods that
  need the fit's rows (\code{residuals}, \code{weights},
  \code{model.frame}, \code{model.matrix}, \code{simulate},
  \code{profile}, \code{plot}, \code{VarCorr}, and \code{sd_intercept}
  without \code{newdata}) stop with an error that says so.
}
\value{
  \code{quibra_shards}: an object of class \code{"quibra_shards"}, to pass
  as \code{data} to \code{\link{quibra}}.  The fit's methods return what
  those of \code{\link{quibra}} fits return.  \code{quibra_write_results}:
  invisibly, a data frame with a row per shard written: \code{shard},
  \code{rows_file}, \code{clusters_file}, and the numbers of \code{rows}
  and \code{clusters} written.
}
\seealso{\code{\link{quibra}}, \code{\link{vcov.quibra}},
  \code{\link{ranef.quibra}}, \code{\link{predict.quibra}}; the vignette's
  section on sharded data.}
\examples{
\donttest{
cl <- parallel::makePSOCKcluster(2)
parts <- split(symptom_visits, symptom_visits$site)
source <- local({ p <- parts; function(i) p[[i]] })
shards <- quibra_shards(source, cl, n = length(parts))
print(shards)
fit <- quibra(symptom_free ~ month * treatment, data = shards, id = patient,
              sd_formula = ~ site, nquad = 10)
print(fit)
summary(fit)
vcov(fit, type = "robust")
nobs(fit)
head(fitted(fit))
head(ranef(fit))
# The results written by the workers beside the shards (here a function's
# shards, into a directory).
written <- quibra_write_results(fit, dir = tempdir(), overwrite = TRUE)
written
head(readRDS(written$rows_file[1]))
# What needs the rows of the fit says that they stay on the workers.
for (needs_rows in list(quote(residuals(fit)), quote(weights(fit)),
                        quote(model.frame(fit)), quote(model.matrix(fit)),
                        quote(simulate(fit)), quote(profile(fit)), quote(plot(fit)),
                        quote(VarCorr(fit))))
  print(conditionMessage(tryCatch(eval(needs_rows), error = function(e) e)))
parallel::stopCluster(cl)
predict(fit, symptom_visits[1:3, ], type = "response")
}
}
\keyword{models}
