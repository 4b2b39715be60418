# Profile likelihoods and the intervals read from them.  Parameter j's
# profile at v is the log-likelihood maximised over the other parameters
# with theta_j held at v (a refit by the modern entry point with the fit's
# own rule); the interval's limits are where the likelihood-ratio statistic
# 2 (logLik_max - profile(v)) crosses the chi-squared(1) quantile of the
# level, one on either side of the estimate.  profile() computes the
# statistic at points out to the limits and the limits themselves;
# confint(method = "profile") is confint() of that profile.
#
# With one random-intercept SD the model at SD 0 is the logistic regression
# (glm): the profile of a mean parameter is never below that of the glm
# likelihood, whose maximum over the other coefficients a refit that runs
# to SD 0 cannot report, and the log SD's profile tends to the glm's
# maximum as the log SD goes to -Inf.  A fit at that boundary (SD 0) is
# profiled that way too: its mean parameters from refits started at a small
# SD and from the glm, its SD from 0 upwards.

profile.quibra <- function(fitted, which = NULL, level = 0.95, ...) {
  names <- names(estimated_coef(fitted))
  if (is.null(which)) which <- seq_along(names)
  else if (is.character(which)) {
    unknown <- setdiff(which, names)
    if (length(unknown))
      stop(sprintf("'which' names no parameter of the fit: %s",
                   paste(sQuote(unknown, FALSE), collapse = ", ")), call. = FALSE)
    which <- match(which, names)
  } else if (!is.numeric(which) || anyNA(which) || any(which < 1 | which > length(names)))
    stop(sprintf("'which' must give parameters by name or by position (1 to %d)",
                 length(names)), call. = FALSE)
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1)
    stop("'level' must be one number between 0 and 1", call. = FALSE)
  context <- profile_context(fitted)
  profiles <- lapply(which, function(j) profile_parameter(context, j, level))
  names(profiles) <- names[which]
  structure(list(profiles = profiles, level = level, estimates = estimated_coef(fitted)[which],
                 context = context),
            class = "profile.quibra")
}

confint.profile.quibra <- function(object, parm, level = object$level, ...) {
  ci <- interval_table(if (!missing(parm)) parm, names(object$profiles), level, of = "profile")
  parm <- rownames(ci)
  for (k in seq_along(parm)) {
    ci[k, ] <- if (isTRUE(all.equal(level, object$level, tolerance = 0)))
      object$profiles[[parm[k]]]$limits
    else  # Another level: the same computation at that level.
      profile_parameter(object$context, match(parm[k], names(estimated_coef(object$context$fit))),
                        level)$limits
  }
  ci
}

print.profile.quibra <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Profile likelihood of %d parameter%s of a quibra fit; limits at level %g:\n",
              length(x$profiles), if (length(x$profiles) == 1L) "" else "s", x$level))
  print(confint(x), digits = digits)
  invisible(x)
}

# What every profile of a fit shares: the maximum of the likelihood (the
# library's, without binomial coefficients), the estimates and their Wald
# standard errors, and for a one-SD model the glm at SD 0.
profile_context <- function(object) {
  if (inherits(object, "quibra_nested")) return(nested_profile_context(object))
  theta <- unname(estimated_coef(object))
  p <- length(object$coefficients)
  Z <- fit_design(object, "sd")
  # The SD design's one value, for a model of one SD.
  sd_value <- Z[1L]
  one_sd <- length(object$sd_coefficients) == 1L && all(Z == sd_value) && sd_value != 0
  finite <- all(is.finite(theta))
  if (!finite && !(one_sd && all(is.finite(theta[seq_len(p)]))))
    stop(paste("profile intervals are not available when SD-model coefficients run",
               "off to infinity (some SDs at 0); simplify 'sd_formula' or use",
               "method = \"wald\" for the mean model"), call. = FALSE)
  context <- list(fit = object, p = p, one_sd = one_sd, boundary = !finite, sd_value = sd_value,
                  se = sqrt(diag(vcov(object, complete = FALSE))))
  glm_top <- if (one_sd) glm_profile(object, NULL, NA_real_) else -Inf
  context$glm_top <- glm_top
  if (finite) {
    top <- refit_from(object, theta)
    if (!top$converged || !is.finite(top$logL))
      stop(paste("profile intervals need the maximum of the likelihood, and the",
                 "refit from the estimates did not converge; use method = \"wald\""),
           call. = FALSE)
    context$theta <- c(top$beta, top$alpha)
    context$loglik <- max(top$logL, glm_top)
  } else {
    context$theta <- theta
    context$loglik <- max(object$loglik_kernel, glm_top, na.rm = TRUE)
  }
  context
}

# The kernel log-likelihood (without binomial coefficients) of the glm of
# the mean model, maximised with the coefficient j held at v (j = NULL:
# over all coefficients).
glm_profile <- function(object, j, v) {
  offset <- if (is.null(object$offset)) numeric(length(object$y)) else object$offset
  X <- fit_design(object, "mean")
  if (!is.null(j)) {
    offset <- offset + v * X[, j]
    X <- X[, -j, drop = FALSE]
  }
  n <- object$n
  proportion <- ifelse(n > 0, object$y / pmax(n, 1), 0)
  mu <- if (ncol(X) == 0L) stats::plogis(offset)
        else suppressWarnings(stats::glm.fit(X, proportion, weights = n, offset = offset,
                                             family = stats::binomial()))$fitted.values
  terms <- ifelse(object$y > 0, object$y * log(mu), 0) +
           ifelse(n - object$y > 0, (n - object$y) * log1p(-mu), 0)
  sum(terms)
}

# v -> 2 (logLik_max - profile(v)) - cutoff: negative inside the interval;
# NA where the profile cannot be evaluated.
profile_excess <- function(context, j, cutoff) {
  if (isTRUE(context$nested)) return(nested_profile_excess(context, j, cutoff))
  object <- context$fit
  fixed <- integer(length(context$theta))
  fixed[j] <- 1L
  mean_parameter <- j <= context$p
  start <- context$theta
  # Refits from the boundary start at a small SD.
  if (context$boundary) start[length(start)] <- log(0.1) / context$sd_value
  function(v) {
    theta <- start
    theta[j] <- v
    out <- refit_from(object, theta, fixed = fixed)
    alpha <- out$alpha
    value <- if (out$converged && is.finite(out$logL) && all(is.finite(alpha))) out$logL
             else NA_real_
    if (context$one_sd && mean_parameter) {
      # A refit that runs to SD 0 is at the glm's profile.
      towards_zero <- is.finite(out$logL) && all(exp(alpha * context$sd_value) < 1e-3)
      if (is.na(value) && !towards_zero && !context$boundary) return(NA_real_)
      value <- max(value, glm_profile(object, j, v), na.rm = TRUE)
    }
    if (is.na(value)) return(NA_real_)
    2 * (context$loglik - value) - cutoff
  }
}

# The profile of parameter j: the statistic at points moving out from the
# estimate, in multiples of the Wald half-width, to the first beyond the
# cut-off on each side, and the limits found between that point and the
# one before by uniroot.
profile_parameter <- function(context, j, level) {
  cutoff <- stats::qchisq(level, 1)
  name <- names(estimated_coef(context$fit))[j]
  excess <- profile_excess(context, j, cutoff)
  centre <- context$theta[j]
  points <- list()
  record <- function(v, value) points[[length(points) + 1L]] <<- c(v, value + cutoff)
  if (!is.finite(centre)) {
    # The log SD at the boundary: the interval runs from -Inf (SD 0) to the
    # first crossing above it.
    upper <- boundary_upper_limit(excess, cutoff, name, record, context$sd_value)
    limits <- c(-Inf, upper)
  } else {
    record(centre, -cutoff)
    se <- context$se[j]
    step <- if (is.finite(se) && se > 0) se else 1
    # The likelihood as a log SD runs to -Inf (with its design's sign):
    # where it stays within the cut-off, the interval reaches that side.
    floor <- profile_floor(context, j)
    flat <- !is.null(floor) && !is.na(floor$value) &&
      2 * (context$loglik - floor$value) < cutoff
    lower <- profile_limit(excess, centre, -step, cutoff, name, "lower", record,
                           flat_ok = flat && floor$sign > 0)
    upper <- profile_limit(excess, centre, step, cutoff, name, "upper", record,
                           flat_ok = flat && floor$sign < 0)
    limits <- c(lower, upper)
  }
  points <- do.call(rbind, points)
  points <- points[order(points[, 1L]), , drop = FALSE]
  list(points = data.frame(value = points[, 1L], statistic = pmax(points[, 2L], 0)),
       limits = limits, estimate = centre, cutoff = cutoff)
}

# The log-likelihood that parameter j's profile tends to as the log SD it
# sets goes to -Inf, and the sign of its design value (along which the
# parameter moves to SD 0); NULL for a parameter that sets no one SD.  One
# SD: the glm's maximum; a three-level fit: that without the level.
profile_floor <- function(context, j) {
  if (isTRUE(context$nested)) return(nested_profile_floor(context, j))
  if (!(context$one_sd && j > context$p)) return(NULL)
  list(value = context$glm_top, sign = context$sd_value)
}

# The limit on one side: the statistic is bracketed by moving out from the
# estimate, then its root is found by uniroot.  Where the profile stays
# below the cut-off: -Inf or Inf when the likelihood flattens towards that
# of SD 0 below the cut-off (flat_ok: the SD's interval reaches 0), else NA
# with a warning, as where the refits fail.
profile_limit <- function(excess, centre, step, cutoff, name, side, record, flat_ok = FALSE) {
  inner <- centre
  inner_value <- -cutoff
  for (multiple in c(0.5, 1, 1.5, 2.5, 4, 7, 12)) {
    outer <- centre + multiple * sqrt(cutoff) * step
    value <- excess(outer)
    if (is.na(value)) break
    record(outer, value)
    if (value > 0) {
      root <- profile_root(excess, inner, inner_value, outer, value, step, name, side)
      if (is.finite(root)) record(root, 0)
      return(root)
    }
    inner <- outer
    inner_value <- value
  }
  if (flat_ok) return(if (step < 0) -Inf else Inf)
  warning(sprintf(paste("the profile of %s stays below the cut-off on the %s side:",
                        "the likelihood-ratio statistic is %.3g of %.3g at %.4g%s;",
                        "the %s limit is NA (the likelihood is flat there)"),
                  sQuote(name, FALSE), side, inner_value + cutoff, cutoff, inner,
                  if (is.na(value)) sprintf(", and the refit at %.4g did not converge", outer)
                  else "", side), call. = FALSE)
  NA_real_
}

# The upper limit of a log SD estimated at -Inf: the statistic at log SDs
# of 0.01 to 20 until it passes the cut-off, then uniroot.
boundary_upper_limit <- function(excess, cutoff, name, record, z) {
  inner <- NA_real_
  inner_value <- NA_real_
  for (sd in c(0.001, 0.01, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20)) {
    v <- log(sd) / z
    value <- excess(v)
    if (is.na(value)) break
    record(v, value)
    if (value > 0) {
      if (is.na(inner)) break
      root <- profile_root(excess, inner, inner_value, v, value, 1, name, "upper")
      if (is.finite(root)) record(root, 0)
      return(root)
    }
    inner <- v
    inner_value <- value
  }
  warning(sprintf(paste("the profile of %s, estimated at the boundary, could not be",
                        "bracketed above it: the upper limit is NA"), sQuote(name, FALSE)),
          call. = FALSE)
  NA_real_
}

# uniroot between the bracketing values; NA, with a warning, when a refit
# within the bracket fails.
profile_root <- function(excess, inner, inner_value, outer, value, step, name, side) {
  ends <- if (step < 0) list(c(outer, inner), c(value, inner_value))
          else list(c(inner, outer), c(inner_value, value))
  tryCatch(stats::uniroot(excess, ends[[1L]], f.lower = ends[[2L]][1L],
                          f.upper = ends[[2L]][2L], tol = 1e-8 * abs(step))$root,
           error = function(e) {
             warning(sprintf(paste("a refit between %.4g and %.4g did not converge:",
                                   "the %s profile limit of %s is NA"),
                             ends[[1L]][1L], ends[[1L]][2L], side, sQuote(name, FALSE)),
                     call. = FALSE)
             NA_real_
           })
}

# The signed square root of the statistic against the parameter, with the
# cut-off and the limits; one panel per parameter.
plot.profile.quibra <- function(x, which = seq_along(x$profiles), ...) {
  for (k in which) {
    pr <- x$profiles[[k]]
    name <- names(x$profiles)[k]
    side <- if (is.finite(pr$estimate)) sign(pr$points$value - pr$estimate) else 1
    zeta <- side * sqrt(pr$points$statistic)
    half <- sqrt(pr$cutoff)
    graphics::plot(pr$points$value, zeta, type = "b", pch = 20,
                   xlab = name, ylab = "signed sqrt of the likelihood-ratio statistic",
                   main = sprintf("Profile of %s", name), ...)
    graphics::abline(h = c(-half, 0, half), lty = c(2, 3, 2), col = "grey40")
    limits <- pr$limits[is.finite(pr$limits)]
    if (length(limits)) graphics::abline(v = limits, lty = 2, col = "red")
  }
  invisible(x)
}

# The limits that confint(method = "profile") reports: those of profile().
profile_intervals <- function(object, which, level)
  unname(confint(profile.quibra(object, which = which, level = level), level = level))
