# New responses from a fitted model, as simulate() gives them for glm: every
# cluster draws a fresh standard normal effect b_i, every row its successes
# from Binomial(n, plogis(eta + sigma b_i)), with eta the row's conditional
# logit and n the row's trials in the fit.

simulate.quibra <- function(object, nsim = 1, seed = NULL, ...) {
  warn_unused_arguments("simulate", match.call(expand.dots = FALSE)$...,
                        paste("draws are of the fit's own rows, with their trials;",
                              "new data are not simulated"))
  if (!is.numeric(nsim) || length(nsim) != 1L || is.na(nsim) || nsim < 1 ||
      nsim != round(nsim))
    stop("'nsim' must be one whole number >= 1", call. = FALSE)
  rng_state <- use_seed(seed)
  if (!is.null(seed)) on.exit(restore_seed(rng_state$saved))

  nsim <- as.integer(nsim)
  nobs <- length(object$y)
  b <- matrix(stats::rnorm(object$nclust * nsim), object$nclust, nsim)
  logit <- conditional_predictors(object) + object$sd * b[object$cluster, , drop = FALSE]
  successes <- matrix(stats::rbinom(nobs * nsim, object$n, stats::plogis(logit)),
                      nobs, nsim)
  draws <- lapply(seq_len(nsim), function(k)
    stats::naresid(object$na.action, name_rows(successes[, k], object)))
  names(draws) <- paste0("sim_", seq_len(nsim))
  value <- as.data.frame(draws, row.names = names(draws[[1L]]))
  attr(value, "seed") <- rng_state$seed
  value
}

# The seed handling of stats::simulate: without a seed, the "seed" attribute
# is the generator's state before the draws; with one, the seed and the kind
# of generator, and the caller's state is put back afterwards.
use_seed <- function(seed) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    stats::runif(1)
  if (is.null(seed))
    return(list(seed = get(".Random.seed", envir = globalenv()), saved = NULL))
  saved <- get(".Random.seed", envir = globalenv())
  set.seed(seed)
  list(seed = structure(seed, kind = as.list(RNGkind())), saved = saved)
}

restore_seed <- function(saved) assign(".Random.seed", saved, envir = globalenv())
