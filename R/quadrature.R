# Gauss-Hermite rules for the standard normal density and the deconvolution
# of a marginal mean, both taken from the library, so that predictions on
# new data use the numbers of the fit: its stored rules (whose weights sum
# to 1 - 7.4e-9, or 1 + 5.4e-8 with 50 points) and its Newton iteration.

# The kinds of rule the library hands out: 0, its stored tables of 3, 5,
# 10, 20 and 50 points; 1, the rules of 1 to 100 points it computes for the
# modern path.
rule_kind_table <- 0L
rule_kind_computed <- 1L

# list(nodes, weights) of the library's nquad-point rule, nodes ascending.
hermite_rule <- function(nquad, kind = rule_kind_table)
  .Call(C_gh_rule, as.integer(nquad), as.integer(kind))

# The success probability averaged over the random intercept, for
# conditional logits eta and random-intercept SDs sigma.
# A rule marked modern (the fits of the modern path) averages with its
# weights normalised to sum to 1, as that path does.
average_probability <- function(eta, sigma, rule) {
  if (!length(eta)) return(numeric())
  P <- stats::plogis(outer(eta, rep(1, length(rule$nodes))) +
                     outer(sigma, rule$nodes))
  average <- drop(P %*% rule$weights)
  if (isTRUE(rule$modern)) average / sum(rule$weights) else average
}

# The conditional intercept that reproduces the marginal probability mu
# after averaging: the root of average_probability(eta, sigma) = mu, by the
# library's deconvolution started from start (by default the marginal
# logit, as the fit starts).  A mu of 0 or 1 gives -Inf or Inf; a missing
# mu or sigma gives NA, and so does an iteration that does not settle, with
# a warning.
conditional_intercept <- function(mu, sigma, rule, start = stats::qlogis(mu)) {
  n <- if (length(mu) && length(sigma)) max(length(mu), length(sigma)) else 0L
  mu <- rep_len(as.double(mu), n)
  sigma <- rep_len(as.double(sigma), n)
  start <- rep_len(as.double(start), n)
  eta <- stats::qlogis(mu)
  eta[is.na(sigma)] <- NA_real_
  solve <- is.finite(eta) & is.finite(start)
  found <- if (isTRUE(rule$modern))
    .Call(C_gh_solve_intercept, eta[solve], sigma[solve], start[solve],
          as.double(rule$nodes), as.double(rule$weights))
  else
    .Call(C_gh_deconvolve, mu[solve], sigma[solve], start[solve],
          as.double(rule$nodes), as.double(rule$weights))
  eta[solve] <- ifelse(found$err == 0L, found$eta, NA_real_)
  if (any(found$err != 0L))
    warning(sprintf(paste("the conditional intercept of %d observation(s) could",
                          "not be found; it is NA"), sum(found$err != 0L)),
            call. = FALSE)
  eta
}
