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

# The library's sums of the rule's average of plogis(eta + sigma b) over
# b ~ N(0, 1), for conditional logits eta and random-intercept SDs sigma:
# list(A, B, M, S), the averages of p and of 1 - p and the derivatives of A
# in eta and in sigma.  A rule marked modern (the fits of the modern path)
# takes that path's node terms, each tail to full relative accuracy; the
# others the published path's, as deconvolve_GH forms them.  Rows with a
# missing eta or sigma are NA.
rule_average <- function(eta, sigma, rule) {
  n <- if (length(eta) && length(sigma)) max(length(eta), length(sigma)) else 0L
  eta <- rep_len(as.double(eta), n)
  sigma <- rep_len(as.double(sigma), n)
  sums <- .Call(C_gh_average, eta, sigma, as.double(rule$nodes), as.double(rule$weights),
                isTRUE(rule$modern))
  missing <- is.na(eta) | is.na(sigma)
  lapply(sums, function(v) { v[missing] <- NA_real_; v })
}

# The success probability averaged over the random intercept, for
# conditional logits eta and random-intercept SDs sigma.  A rule marked
# modern averages with its weights normalised to sum to 1, as A / (A + B),
# the marginal mean that path's fits return.
average_probability <- function(eta, sigma, rule) {
  if (!length(eta)) return(numeric())
  sums <- rule_average(eta, sigma, rule)
  if (isTRUE(rule$modern)) sums$A / (sums$A + sums$B) else sums$A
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

# ---- The number of points of the adaptive rule, checked -------------------
#
# An adaptive rule with few points is exact for clusters whose integrand is
# close to a normal curve, and wrong by more than a likelihood-ratio test
# tolerates where it is not (a few binary observations per cluster with a
# large SD: the integrand is a one-sided ramp).  After a fit the
# log-likelihood is evaluated again, at the estimates, with a larger rule:
# the rule has settled when the two values differ by at most
# rule_loglik_tolerance and one Newton step of the larger rule's likelihood
# would move no estimate by more than rule_step_tolerance of its standard
# error.  The automatic rule starts from first_auto_points and, while the
# check fails, refits (from the estimates) with the larger rule.

first_auto_points <- 10L
rule_loglik_tolerance <- 0.01
rule_step_tolerance <- 0.01

# The rule the check compares a fit of nquad points with: 2 nquad + 1
# points, at most the largest rule there is.
check_points <- function(nquad) min(2L * as.integer(nquad) + 1L, max_adaptive_points)

# The check of an adaptive fit 'out' of nquad points against the rule of
# 'against' points, at the estimates: list(points, against, loglik_change,
# step_se, settled).  loglik_change is the larger rule's log-likelihood
# minus the fit's; step_se the largest component of the larger rule's
# Newton step in units of its standard errors (NA where its information is
# not positive definite, and the value alone decides).
rule_check <- function(out, nquad, against, counts, parts, clusters, model, settings) {
  s <- settings
  s$nquad <- as.integer(against); s$maxiter <- 0L; s$trace <- FALSE
  s$published <- FALSE; s$fixed <- NULL; s$summary_only <- TRUE
  # The marginalized model's deconvolutions take the larger rule too
  # (max(points, 20), as a fit does), but where that is one point more than
  # the fit's (10 points checked with 21) they keep the fit's 20: a point
  # more checks nothing there, and the fit's conditional intercepts, solved
  # already for its rule, then start every deconvolution at its root.
  fit_rule <- library_deconvolution_points("adaptive", nquad)
  check_rule <- library_deconvolution_points("adaptive", against)
  s$deconvolution_points <- if (check_rule - fit_rule <= 1L) fit_rule else check_rule
  theta <- warm_start(out, model, parts, counts, clusters)
  at <- call_library(counts, parts$X, parts$Z, parts$offset, clusters, theta, model, s)
  change <- at$logL - out$logL
  step_se <- NA_real_
  npar <- length(theta$beta) + length(theta$alpha)
  V <- matrix(at$covariance, npar)
  # The Newton step is measured where the fit is interior; at a boundary
  # the vanished directions have no information and the value alone decides.
  if (at$information_pd && all(is.finite(V)) && all(is.finite(out$alpha))) {
    # The call sums the clusters' scores itself: only the sum is needed.
    score <- at$score_sum - settings$lambda * c(theta$beta, theta$alpha)
    se <- sqrt(diag(V))
    step_se <- max(abs(drop(V %*% score)) / se)
  }
  list(points = as.integer(nquad), against = as.integer(against),
       loglik_change = change, step_se = step_se,
       settled = is.finite(change) && abs(change) <= rule_loglik_tolerance &&
         (is.na(step_se) || step_se <= rule_step_tolerance))
}

# The start of a call at a fit's estimates: beta, alpha and, in the
# marginalized model, the conditional intercepts it found (in the library's
# order), from which the deconvolutions start.
# At a boundary the SD coefficients that ran off go in as the finite
# stand-ins whose SDs are 0 in double (library_alpha, refit.R), so that a
# call there evaluates the held model.
warm_start <- function(out, model, parts, counts, clusters) {
  alpha <- out$alpha
  if (!all(is.finite(alpha)) && !is.null(out$sd))
    alpha <- library_alpha(list(Z = parts$Z, n = counts$n,
                                sd = caller_order(out$sd, clusters$order),
                                sd_coefficients = alpha), alpha)
  list(beta = out$beta, alpha = alpha,
       eta = if (model == "marginal" && all(is.finite(out$eta))) out$eta else NULL)
}

# Whether a fit's rule can be checked: a quadrature error is measured on a
# finite log-likelihood at finite mean estimates; at a boundary where some
# SDs remain, with the vanished ones at 0 (where every SD is 0 every rule
# is exact); with separation the estimates are not the maximum of anything.
rule_checkable <- function(out)
  is.finite(out$logL) && all(is.finite(out$beta)) &&
    (all(is.finite(out$alpha)) && out$status != status_code[["boundary"]] ||
       out$status == status_code[["boundary"]] && any(out$sd > 0)) &&
    out$status != status_code[["separation"]]

# The fit of the adaptive rule, settled: with settings$auto the rule grows,
# each fit started from the last one's estimates (from the first fit's
# start theta0 where the last one stopped short of a maximum), until the
# check passes or the largest rule is reached; otherwise the given rule is
# checked once.  Returns the last fit, with its check ('rule') and the
# iterations and traces of every fit.
settle_rule <- function(out, theta0, counts, parts, clusters, model, settings) {
  clusters <- with_library_rows(clusters, counts, parts)
  nquad <- settings$nquad
  iterations <- out$iterations
  trace <- out$trace
  repeat {
    if (!rule_checkable(out)) {
      check <- list(points = nquad, against = NA_integer_, loglik_change = NA_real_,
                    step_se = NA_real_, settled = NA)
      break
    }
    # The largest rule is compared with the rule before it.
    against <- if (nquad < max_adaptive_points) check_points(nquad)
               else previous_points(nquad)
    check <- rule_check(out, nquad, against, counts, parts, clusters, model, settings)
    # A small rule whose fit stopped short of convergence (a flat or
    # singular likelihood, no ascent) is not trusted either: the rule's
    # errors can make the information indefinite or hide a separation.
    stopped_short <- out$status %in% status_code[c("not_pd", "no_ascent", "failures")] &&
      nquad < 20L
    if (check$settled && !(settings$auto && stopped_short) || !settings$auto ||
        nquad >= max_adaptive_points) break
    nquad <- against
    s <- settings
    s$nquad <- nquad
    warm <- if (stopped_short) theta0 else warm_start(out, model, parts, counts, clusters)
    out <- call_library(counts, parts$X, parts$Z, parts$offset, clusters, warm, model, s)
    iterations <- iterations + out$iterations
    trace <- c(trace, out$trace)
  }
  check$requested <- if (settings$auto) "auto" else nquad
  out$iterations <- iterations
  out$maxiter <- iterations
  out$trace <- trace
  out$rule <- check
  out
}

# The rule before the largest in the automatic sequence 10, 21, 43, 87, 100.
previous_points <- function(nquad) {
  points <- first_auto_points
  while (check_points(points) < nquad) points <- check_points(points)
  points
}

# What the check found, for the warning of a fit whose rule has not settled.
warn_unsettled_rule <- function(rule) {
  if (!isFALSE(rule$settled)) return(invisible())
  advice <- if (identical(rule$requested, "auto"))
    sprintf(paste("even %d points do not settle the quadrature: the",
                  "log-likelihood and the estimates are approximate"), rule$points)
  else
    sprintf(paste("the log-likelihood and the estimates are approximate; refit",
                  "with more points ('nquad'), or nquad = \"auto\" (the default),",
                  "which raises them until the check passes"))
  warning(sprintf(paste("the adaptive rule of %d point%s is not accurate enough for",
                        "these data: at the estimates the rule of %d points changes",
                        "the log-likelihood by %.3g%s; %s"),
                  rule$points, if (rule$points == 1L) "" else "s", rule$against,
                  rule$loglik_change,
                  if (is.finite(rule$step_se))
                    sprintf(" and would move an estimate by %.3g standard errors",
                            rule$step_se)
                  else "",
                  advice), call. = FALSE)
}

# One line on the rule for print() and summary().
rule_line <- function(rule) {
  chosen <- if (identical(rule$requested, "auto")) "chosen" else "given"
  if (is.na(rule$settled))
    return(sprintf("Adaptive rule: %d points (%s), not checked at these estimates",
                   rule$points, chosen))
  sprintf("Adaptive rule: %d points (%s); %d points change the log-likelihood by %.2g%s",
          rule$points, chosen, rule$against, rule$loglik_change,
          if (rule$settled) "" else ": NOT settled")
}
