# Accessors of a "quibra" fit.

# complete = TRUE: aliased columns' coefficients are NA, as glm reports
# them (model_methods.R); complete = FALSE gives the estimated ones only.
coef.quibra <- function(object, complete = TRUE, ...) {
  warn_unused_arguments("coef", match.call(expand.dots = FALSE)$...)
  if (complete) complete_coefficients(object) else estimated_coef(object)
}

# type = "robust": the cluster-robust covariance (robust.R).
vcov.quibra <- function(object, type = c("model", "robust"), complete = TRUE, ...) {
  warn_unused_arguments("vcov", match.call(expand.dots = FALSE)$...,
                        "the cluster-robust covariance is vcov(object, type = \"robust\")",
                        hint_for = c("robust", "sandwich", "cluster"))
  V <- if (match_choice(type, "type") == "robust") robust_covariance(object) else object$vcov
  attr(V, "unavailable") <- NULL
  attr(V, "free") <- NULL
  if (complete) complete_covariance(object, V) else V
}

# Rows with no trials carry no information: like glm's nobs() with zero
# weights, the number of observations leaves them out, and so do print()
# and summary(), which say how many there were.
nobs.quibra <- function(object, ...) {
  warn_unused_arguments("nobs", match.call(expand.dots = FALSE)$...)
  sum(object$n > 0)
}

observation_counts <- function(object) {
  informative <- object$n > 0
  list(nobs = sum(informative), empty = sum(!informative),
       nclust = object$nclust,
       sizes = tabulate(object$cluster[informative], object$nclust))
}

# "in 15 clusters of herd": the cluster variable named when the fit knows it.
observations_line <- function(counts, id_name = NULL)
  sprintf("%d observations in %d clusters%s%s", counts$nobs, counts$nclust,
          if (is.null(id_name)) "" else paste(" of", id_name),
          if (counts$empty > 0)
            sprintf(" (not counted: %d %s with no trials, which carry no information)",
                    counts$empty, if (counts$empty == 1L) "row" else "rows")
          else "")

# The library's log-likelihood leaves out the binomial coefficients; the fit
# stores it with sum(lchoose(n, y)) added back, as glm reports it.
# constants = FALSE gives the kernel without them, as glmer reports the
# log-likelihood of binomial counts.
logLik.quibra <- function(object, constants = TRUE, ...) {
  # Maximum likelihood throughout: there is no REML criterion to report.
  warn_unused_arguments("logLik", match.call(expand.dots = FALSE)$...)
  check_flag(constants, "constants")
  structure(if (constants) object$loglik else object$loglik_kernel,
            df = n_parameters(object), nobs = nobs(object), class = "logLik")
}

fitted.quibra <- function(object, ...) {
  warn_unused_arguments("fitted", match.call(expand.dots = FALSE)$...,
                        paste("fitted values are those of the fit's own rows; for new",
                              "data use predict(object, newdata, type = \"response\")"))
  stats::napredict(object$na.action, name_rows(object$fitted.values, object))
}

# Per-observation random-intercept SDs exp(Z alpha), for the data of the fit
# or for new data.
sd_intercept <- function(object, newdata) {
  if (inherits(object, "quibra_nested")) return(nested_sd_intercept(object))
  if (!inherits(object, "quibra"))
    stop("'object' must be a quibra fit", call. = FALSE)
  if (missing(newdata) || is.null(newdata)) {
    if (inherits(object, "quibra_sharded"))
      rows_on_workers("sd_intercept() without 'newdata'", "give the rows in 'newdata'")
    return(stats::napredict(object$na.action, name_rows(object$sd, object)))
  }
  frame <- stats::model.frame(object$sd_terms, newdata, na.action = stats::na.pass,
                              xlev = object$sd_xlevels)
  Z <- stats::model.matrix(object$sd_terms, frame,
                           contrasts.arg = object$sd_contrasts)
  if (ncol(Z) != length(object$sd_coefficients)) Z <- Z[, names(object$sd_coefficients), drop = FALSE]
  stats::setNames(row_sds(object, Z), rownames(Z))
}

name_rows <- function(values, object) {
  names(values) <- row.names(object$model)
  values
}

# The empty table of intervals for 'parm' (NULL for all of 'names', or
# positions or names among them; unknown names refused, naming 'of') at
# 'level', its columns named by their tails (interval_tails()) as
# confint.default() names them.
interval_table <- function(parm, names, level, of = "fit") {
  if (is.null(parm)) parm <- names
  else if (is.numeric(parm)) parm <- names[parm]
  unknown <- setdiff(parm, names)
  if (length(unknown))
    stop(sprintf("'parm' names no parameter of the %s: %s", of,
                 paste(sQuote(unknown, FALSE), collapse = ", ")), call. = FALSE)
  labels <- paste(format(100 * interval_tails(level), trim = TRUE, scientific = FALSE,
                         digits = 3), "%")
  matrix(NA_real_, length(parm), 2L, dimnames = list(parm, labels))
}

# The probabilities below the lower and the upper limit of a two-sided
# interval at 'level'.
interval_tails <- function(level) {
  tails <- (1 - level) / 2
  c(tails, 1 - tails)
}

# Wald intervals, or profile-likelihood intervals (profile.R).
confint.quibra <- function(object, parm, level = 0.95,
                           method = c("wald", "profile"), ...) {
  warn_unused_arguments("confint", match.call(expand.dots = FALSE)$...,
                        paste("the intervals are Wald's from the model covariance or",
                              "profile-likelihood intervals; summary(object, robust = TRUE)",
                              "gives cluster-robust standard errors"),
                        hint_for = c("robust", "type", "vcov"))
  method <- match_choice(method, "method")
  check_level(level)
  estimates <- coef(object)
  ci <- interval_table(if (!missing(parm)) parm, names(estimates), level)
  parm <- rownames(ci)
  if (method == "profile") {
    # Aliased parameters have no profile: their limits stay NA.
    estimated <- names(estimated_coef(object))
    at <- parm %in% estimated
    if (any(at))
      ci[at, ] <- profile_intervals(object, match(parm[at], estimated), level)
    return(ci)
  }
  se <- sqrt(diag(vcov(object)))
  ci[] <- estimates[parm] + se[parm] %o% stats::qnorm(interval_tails(level))
  ci
}

model_label <- function(model)
  if (model == "marginal") {
    "Marginalized random-intercept logistic model (population-averaged coefficients)"
  } else {
    "Conditional random-intercept logistic model (cluster-specific coefficients)"
  }

print.quibra <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(model_label(x$parameterisation), "\n\n", sep = "")
  cat("Mean model coefficients (logit scale):\n")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L,
                quote = FALSE)
  cat("\nSD model coefficients (log SD of the random intercept):\n")
  print.default(format(x$sd_coefficients, digits = digits), print.gap = 2L,
                quote = FALSE)
  cat("\n", observations_line(observation_counts(x), x$id_name), "\n", sep = "")
  cat(sprintf("Log-likelihood %s (df = %d)\n", format(x$loglik, digits = digits),
              n_parameters(x)))
  if (length(x$rule)) cat(rule_line(x$rule), "\n", sep = "")
  if (!x$converged)
    cat(sprintf("NOT converged after %d iterations\n", x$iterations))
  if (!is.null(x$trace)) {
    name <- substitute(x)
    name <- if (is.name(name) && !identical(name, quote(x))) as.character(name) else "fit"
    cat(sprintf("Trace of the iterations: %s$trace (%d lines)\n", name,
                length(x$trace)))
  }
  invisible(x)
}

# match.arg() for an argument whose choices are its default in the calling
# function, with a message that names the argument ("'type' must be one of
# ...") where match.arg() says "'arg' should be one of"; abbreviations are
# taken as match.arg() takes them.
match_choice <- function(arg, name) {
  choices <- eval(formals(sys.function(sys.parent()))[[name]])
  if (identical(arg, choices)) return(arg[[1L]])
  hit <- if (is.character(arg) && length(arg) == 1L && !is.na(arg) && nzchar(arg))
           pmatch(arg, choices) else NA_integer_
  if (is.na(hit))
    stop(sprintf("'%s' must be one of %s, not %s", name,
                 paste(dQuote(choices, FALSE), collapse = ", "),
                 if (is.character(arg) && length(arg) == 1L) dQuote(arg, FALSE)
                 else paste(deparse(arg, nlines = 1L), collapse = "")),
         call. = FALSE)
  choices[[hit]]
}

# A confidence level: one number strictly between 0 and 1.
check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) ||
      level <= 0 || level >= 1)
    stop(sprintf("'level' must be one number between 0 and 1, not %s",
                 paste(deparse(level, nlines = 1L), collapse = "")), call. = FALSE)
  invisible(level)
}
