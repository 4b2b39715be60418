# The data of the speed benchmark and the peers' fits, sourced by
# bench/speed.R and bench/peer_convergence.R.
#
# Each peer's fit returns its estimates (beta of x, SD), its log-likelihood
# (NA for GEE, which has none), whether it converged, and the warnings and
# convergence messages it gave ("note"): a fit that did not converge, or
# whose log-likelihood is not finite, is a failed fit, not a timing.

simulate <- function(nclust, seed) {
  set.seed(seed)
  cluster <- rep(seq_len(nclust), each = 5)
  x <- rnorm(length(cluster))
  eta <- -0.4 + 0.7 * x + rnorm(nclust)[cluster]
  data.frame(cluster, x, y = rbinom(length(cluster), 1, plogis(eta)))
}
seed_of <- function(size) 2000L + size

# f() with its warnings collected instead of printed.
with_warnings <- function(f) {
  warnings <- character()
  value <- withCallingHandlers(f(), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = unique(warnings))
}

peer_result <- function(beta_x, sd, loglik, converged, messages)
  list(beta_x = beta_x, sd = sd, loglik = loglik,
       converged = isTRUE(converged) && (is.na(loglik) || is.finite(loglik)),
       note = paste(unique(messages), collapse = "; "))

peer_fits <- list(
  list(method = "glmer nAGQ=20", model = "conditional", pkg = "lme4", f = function(d) {
    run <- with_warnings(function()
      lme4::glmer(y ~ x + (1 | cluster), data = d, family = binomial, nAGQ = 20))
    g <- run$value
    messages <- c(g@optinfo$conv$lme4$messages, run$warnings)
    loglik <- c(stats::logLik(g))
    if (!is.finite(loglik)) messages <- c(sprintf("logLik %s", format(loglik)), messages)
    peer_result(lme4::fixef(g)[["x"]], attr(lme4::VarCorr(g)$cluster, "stddev")[[1]],
                loglik, g@optinfo$conv$opt == 0 && !length(messages), messages)
  }),
  # The Laplace approximation, what most users of glmer run.
  list(method = "glmer nAGQ=1", model = "conditional", pkg = "lme4", f = function(d) {
    run <- with_warnings(function()
      lme4::glmer(y ~ x + (1 | cluster), data = d, family = binomial, nAGQ = 1))
    g <- run$value
    messages <- c(g@optinfo$conv$lme4$messages, run$warnings)
    loglik <- c(stats::logLik(g))
    if (!is.finite(loglik)) messages <- c(sprintf("logLik %s", format(loglik)), messages)
    peer_result(lme4::fixef(g)[["x"]], attr(lme4::VarCorr(g)$cluster, "stddev")[[1]],
                loglik, g@optinfo$conv$opt == 0 && !length(messages), messages)
  }),
  list(method = "glmmTMB", model = "conditional", pkg = "glmmTMB", f = function(d) {
    run <- with_warnings(function()
      glmmTMB::glmmTMB(y ~ x + (1 | cluster), data = d, family = binomial))
    g <- run$value
    messages <- c(if (g$fit$convergence != 0) g$fit$message,
                  if (!isTRUE(g$sdr$pdHess)) "Hessian not positive definite", run$warnings)
    peer_result(glmmTMB::fixef(g)$cond[["x"]],
                attr(glmmTMB::VarCorr(g)$cond$cluster, "stddev")[[1]],
                c(stats::logLik(g)), !length(messages), messages)
  }),
  list(method = "geeglm", model = "marginal", pkg = "geepack", f = function(d) {
    run <- with_warnings(function()
      geepack::geeglm(y ~ x, id = cluster, data = d, family = binomial,
                      corstr = "exchangeable"))
    g <- run$value
    error <- g$geese$error
    messages <- c(if (!is.null(error) && error != 0) sprintf("geese error code %d", error),
                  run$warnings)
    peer_result(stats::coef(g)[["x"]], NA_real_, NA_real_, !length(messages), messages)
  }))
