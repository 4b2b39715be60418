# Starting values of a fit.  Without 'start': beta from the ordinary logistic
# regression, alpha = 0 (every SD 1).  The modern entry point computes that
# regression itself, on the fit's threads ('in_library': beta is then a
# placeholder of zeros, kept where the regression does not converge, and
# the fit reports the beta it started from); for the published one it is
# computed here.  Values given in 'start' are matched to
# the parameters by name when they carry names (those of coef(fit): the mean
# model's columns, then the SD model's with the prefix "sd:"), by position
# otherwise, so that coef() of one fit can start another whatever its order.

starting_values <- function(start, X, Z, counts, in_library = FALSE) {
  p <- ncol(X); q <- ncol(Z)
  if (is.null(start) && in_library)
    return(list(beta = numeric(p), alpha = numeric(q), logistic = TRUE))
  if (is.null(start)) return(glm_start(X, Z, counts))
  if (is.list(start)) {
    if (is.null(names(start)) || !all(names(start) %in% c("beta", "alpha")))
      stop(paste("a list 'start' has the components beta (the mean model's",
                 "values) and alpha (the SD model's), and no others"),
           call. = FALSE)
    beta <- start_component(start, "beta", colnames(X), "")
    alpha <- start_component(start, "alpha", colnames(Z), "sd:")
  } else {
    if (!is.numeric(start))
      stop(start_shape_message(p, q), call. = FALSE)
    theta <- match_by_name(start, parameter_names(colnames(X), colnames(Z)),
                           "start", start_shape_message(p, q))
    beta <- theta[seq_len(p)]; alpha <- theta[p + seq_len(q)]
  }
  if (any(!is.finite(c(beta, alpha))))
    stop("'start' holds non-finite values", call. = FALSE)
  beta <- as.double(unname(beta)); alpha <- as.double(unname(alpha))
  check_start_scale(beta, X, colnames(X), "", "the linear predictor", both_signs = TRUE)
  check_start_scale(alpha, Z, colnames(Z), "sd:", "the log SD", both_signs = FALSE)
  list(beta = beta, alpha = alpha)
}

# A start whose linear predictor (or log SD) lies beyond log of the largest
# double, where exp() overflows, puts probabilities at 0 or 1 (or the SD at
# infinity), where the likelihood gives the iteration nothing to move by;
# glm() refuses such starts too.  The starting
# values at fault are named: those whose own terms exceed the limit shared
# among the columns, of which the largest term must be one.  A log SD far
# below 0 is a start at the boundary, which the fit can leave.
check_start_scale <- function(theta, M, names, prefix, what, both_signs) {
  if (!length(theta) || !nrow(M)) return(invisible())
  limit <- log(.Machine$double.xmax)
  terms <- vapply(seq_along(theta), function(k) {
    t <- range(M[, k] * theta[k])
    if (both_signs) max(abs(t)) else max(t)
  }, 0)
  linear <- drop(M %*% theta)
  reach <- if (both_signs) max(abs(linear)) else max(linear)
  if (!is.finite(reach) || reach > limit) {
    fault <- which(!is.finite(terms) | terms > limit / length(theta))
    stop(sprintf(paste("'start' puts %s at %s, beyond %s where exp() overflows,",
                       "through the starting value%s of %s; give values nearer 0,",
                       "or no 'start'"),
                 what, format(if (is.finite(reach)) reach else Inf, digits = 3),
                 if (both_signs) "+/-709.8" else "709.8",
                 if (length(fault) > 1L) "s" else "",
                 paste(sQuote(paste0(prefix, names[fault]), FALSE), collapse = ", ")),
         call. = FALSE)
  }
}

glm_start <- function(X, Z, counts) {
  beta <- logistic_irls(X, counts$y, counts$n)
  if (is.null(beta)) {
    glm0 <- suppressWarnings(stats::glm.fit(
      X, cbind(counts$y, counts$n - counts$y), family = stats::binomial()))
    beta <- unname(glm0$coefficients)
  }
  if (any(!is.finite(beta))) beta <- numeric(ncol(X))
  list(beta = beta, alpha = numeric(ncol(Z)))
}

# The ordinary logistic regression of y successes in n trials on X by the
# iteration of glm.fit (the same start mu = (y + 1/2) / (n + 1), weighted
# least squares steps, and the same test on the deviance), with the
# normal equations solved by Cholesky instead of glm.fit's QR and without
# its per-iteration checks and summaries: at a million observations a
# fraction of glm.fit's time.  NULL where that iteration does not settle
# cleanly (separation, a singular or ill-conditioned weighted design), for
# glm.fit to handle as it does.
logistic_irls <- function(X, y, n, epsilon = 1e-8, maxit = 25L) {
  trials <- n > 0
  every_row <- all(trials)
  prop <- y / n
  if (!every_row) prop[!trials] <- 0
  # The deviance is 2 (saturated - logL), the saturated log-likelihood with
  # 0 log 0 = 0 (it is 0 for 0/1 responses).
  some <- y > 0 & y < n
  saturated <- if (any(some))
    sum(y[some] * log(prop[some]) + (n[some] - y[some]) * log1p(-prop[some])) else 0
  eta <- stats::qlogis((n * prop + 0.5) / (n + 1))
  mu <- stats::plogis(eta)
  dev_old <- Inf
  for (iter in seq_len(maxit)) {
    v <- mu * (1 - mu)
    w <- n * v
    if (!(min(if (every_row) w else w[trials]) > 0) || any(!is.finite(w))) return(NULL)
    z <- eta + (prop - mu) / v
    if (!every_row) z[!trials] <- 0
    R <- tryCatch(chol(crossprod(X, w * X)), error = or_value(NULL))
    if (is.null(R) || min(diag(R)) < 1e-7 * max(diag(R))) return(NULL)
    beta <- drop(backsolve(R, forwardsolve(t(R), crossprod(X, w * z))))
    eta <- drop(X %*% beta)
    mu <- stats::plogis(eta)
    # y log mu + (n - y) log(1 - mu) = y eta + n log(1 - mu); where mu has
    # rounded to 1 the deviance is not finite and glm.fit takes over.
    dev <- 2 * (saturated - sum(y * eta + n * log1p(-mu)))
    if (!is.finite(dev)) return(NULL)
    if (abs(dev - dev_old) / (abs(dev) + 0.1) < epsilon) return(unname(beta))
    dev_old <- dev
  }
  NULL
}

start_shape_message <- function(p, q)
  sprintf(paste("'start' must hold %d values (%d for the mean model, then %d",
                "for the SD model, or named as coef() of a fit names them), or",
                "be a list with components beta and alpha of these lengths"),
          p + q, p, q)

# One component, beta or alpha, of a list 'start'.  The SD model's values
# may be named as the columns of its design or as coef() names them, with
# the prefix.
start_component <- function(start, component, columns, prefix) {
  shape <- sprintf("'start$%s' must hold %d numbers", component, length(columns))
  values <- start[[component]]
  if (!is.numeric(values)) stop(shape, call. = FALSE)
  if (nzchar(prefix) && !is.null(names(values)))
    names(values) <- sub(paste0("^", prefix), "", names(values))
  match_by_name(values, columns, paste0("start$", component), shape)
}

# The values in the order of 'expected': by name when the values are named,
# by position otherwise.
match_by_name <- function(values, expected, argument, shape_message) {
  given <- names(values)
  if (is.null(given)) {
    if (length(values) != length(expected)) stop(shape_message, call. = FALSE)
    return(unname(values))
  }
  listing <- paste(sQuote(expected, FALSE), collapse = ", ")
  if (any(is.na(given) | !nzchar(given)))
    stop(sprintf(paste("'%s' names some values and not others: name every",
                       "value (%s) or none"), argument, listing), call. = FALSE)
  repeated <- unique(given[duplicated(given)])
  if (length(repeated))
    stop(sprintf("'%s' names %s more than once", argument,
                 paste(sQuote(repeated, FALSE), collapse = ", ")), call. = FALSE)
  unknown <- setdiff(given, expected)
  if (length(unknown))
    stop(sprintf("'%s' names %s, which %s no parameter of the model; its parameters are %s",
                 argument, paste(sQuote(unknown, FALSE), collapse = ", "),
                 if (length(unknown) == 1L) "is" else "are", listing),
         call. = FALSE)
  absent <- setdiff(expected, given)
  if (length(absent))
    stop(sprintf("'%s' has no value for %s", argument,
                 paste(sQuote(absent, FALSE), collapse = ", ")), call. = FALSE)
  unname(values[expected])
}
