# summary() of a fit: the Wald table of the mean model, the random-intercept
# SD on its own scale with Wald intervals from the log scale, and the fit
# statistics.

summary.quibra <- function(object, robust = FALSE, level = 0.95, ...) {
  check_flag(robust, "robust")
  if (!is.numeric(level) || length(level) != 1L || is.na(level) ||
      level <= 0 || level >= 1)
    stop("'level' must be one number between 0 and 1", call. = FALSE)
  estimates <- coef(object)
  se <- sqrt(diag(vcov(object, type = if (robust) "robust" else "model")))
  z <- estimates / se
  table <- cbind(Estimate = estimates, `Std. Error` = se, `z value` = z,
                 `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  p <- length(object$aliased$mean)
  if (is.null(object$aliased)) p <- length(object$coefficients)
  sd_table <- table[-seq_len(p), , drop = FALSE]
  rownames(sd_table) <- sub("^sd:", "", rownames(sd_table))
  one_sd <- is_one_sd(object)
  # log SD = 0 is SD = 1, no hypothesis of interest: the level of the SD is
  # tested against SD = 0 by anova(fit, glm_fit).  Differences between the
  # SDs of groups (the other columns) keep their tests.
  if (!one_sd && "(Intercept)" %in% rownames(sd_table))
    sd_table["(Intercept)", 3:4] <- NA_real_
  ll <- logLik(object)
  structure(list(
    call = object$call, parameterisation = object$parameterisation,
    coefficients = table[seq_len(p), , drop = FALSE],
    sd_coefficients = sd_table,
    sd_scale = sd_natural_scale(object, sd_table[, 1L], sd_table[, 2L],
                                robust, level, one_sd),
    one_sd = one_sd, level = level,
    sd_range = range(object$sd),
    aliased = c(mean = sum(object$aliased$mean), sd = sum(object$aliased$sd)),
    logLik = ll, AIC = stats::AIC(ll), BIC = stats::BIC(ll),
    constants = likelihood_constants(object),
    nobs = nobs(object), counts = observation_counts(object),
    id_name = object$id_name,
    converged = object$converged, status = object$status, iterations = object$iterations,
    last_step = object$last_step, tol = object$tol, nquad = object$nquad,
    rule = object$rule,
    quadrature = object$quadrature, steps = object$steps,
    lambda = object$lambda, robust = robust),
    class = "summary.quibra")
}

# One SD for every observation: sd_formula ~ 1.
is_one_sd <- function(object)
  length(object$sd_coefficients) == 1L && length(object$sd_coefficients) == 1L &&
    identical(names(object$sd_coefficients), "(Intercept)")

# The SDs on their own scale, exp(z' alpha), with the Wald interval of
# z' alpha exponentiated (it stays within (0, Inf)): for one SD, or for
# each distinct row of the SD design when there are at most ten (an SD per
# group); NULL otherwise, when the range is shown instead.
sd_natural_scale <- function(object, alpha, se, robust, level, one_sd) {
  half <- stats::qnorm((1 + level) / 2)
  tails <- c((1 - level) / 2, (1 + level) / 2)
  labels <- c("SD", paste(format(100 * tails, trim = TRUE, digits = 3), "%"))
  if (one_sd) {
    # At the boundary (log SD -Inf) the SD is 0 and has no Wald interval.
    limits <- c(alpha, alpha - half * se, alpha + half * se)
    return(matrix(exp(limits), 1L, dimnames = list("(Intercept)", labels)))
  }
  Z <- fit_design(object, "sd")
  rows <- distinct_rows(Z, 10L)
  if (is.null(rows)) return(NULL)
  estimated <- names(object$sd_coefficients)
  alpha <- object$sd_coefficients
  V <- vcov(object, type = if (robust) "robust" else "model", complete = FALSE)
  V <- V[paste0("sd:", estimated), paste0("sd:", estimated), drop = FALSE]
  distinct <- Z[rows, , drop = FALSE]
  if (all(is.finite(alpha))) {
    centre <- drop(distinct %*% alpha)
    se_row <- sqrt(rowSums((distinct %*% V) * distinct))
  } else {
    # At a boundary a row's log SD is finite where it uses only finite
    # coefficients (with its interval where they have standard errors);
    # the others' SDs are 0, or the held model's, with no interval.
    used <- lapply(seq_len(nrow(distinct)), function(i) which(distinct[i, ] != 0))
    centre <- vapply(seq_along(used), function(i) {
      j <- used[[i]]
      sum(distinct[i, j] * alpha[j])
    }, 0)
    se_row <- vapply(seq_along(used), function(i) {
      j <- used[[i]]
      z <- distinct[i, j]
      sqrt(sum(z * (V[j, j, drop = FALSE] %*% z)))
    }, 0)
    se_row[!is.finite(centre)] <- NA_real_
    centre[!is.finite(centre)] <- log(row_sds(object, distinct[!is.finite(centre), , drop = FALSE]))
  }
  value <- exp(cbind(centre, centre - half * se_row, centre + half * se_row))
  dimnames(value) <- list(sd_row_labels(object, rows), labels)
  value[order(rownames(value)), , drop = FALSE]
}

# The first occurrence of each distinct row of M, or NULL when there are
# more than 'most'.  Each column is coded by its distinct values (more than
# 'most' of them in one column means more distinct rows), and the codes are
# combined into one exact number per row: no row is pasted into a string.
distinct_rows <- function(M, most) {
  key <- numeric(nrow(M))
  scale <- 1
  for (j in seq_len(ncol(M))) {
    # Without the row names, which match() would otherwise carry along.
    column <- unname(M[, j])
    values <- unique(column)
    if (length(values) > most) return(NULL)
    key <- key + scale * (match(column, values) - 1)
    scale <- scale * length(values)
    if (scale > 2^52) return(if (sum(!duplicated(M)) > most) NULL else !duplicated(M))
  }
  rows <- !duplicated(key)
  if (sum(rows) > most) NULL else rows
}

# A distinct row of the SD design, named by the values of the SD formula's
# variables in the first observation that has it.
sd_row_labels <- function(object, rows) {
  vars <- all.vars(object$sd_formula)
  vars <- vars[vars %in% names(object$model)]
  if (!length(vars)) return(paste("row", which(rows)))
  values <- lapply(object$model[rows, vars, drop = FALSE], function(v)
    if (is.numeric(v)) format(v, digits = 4L) else as.character(v))
  do.call(paste, c(Map(function(name, v) paste0(name, " = ", v), vars, values),
                   sep = ", "))
}

# The binomial coefficients that logLik() includes, and the saturated
# model's log-likelihood: glmer reports the log-likelihood of counts
# relative to it with more than one quadrature point.
likelihood_constants <- function(object) {
  keep <- object$n > 0
  y <- object$y[keep]; n <- object$n[keep]
  list(counts = any(n > 1),
       binomial = sum(lchoose(n, y)),
       kernel = object$loglik_kernel,
       saturated = sum(stats::dbinom(y, n, y / n, log = TRUE)))
}

print.summary.quibra <- function(x, digits = max(3L, getOption("digits") - 3L),
                                 signif.stars = getOption("show.signif.stars"),
                                 ...) {
  cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(model_label(x$parameterisation), "\n", sep = "")
  sizes <- range(x$counts$sizes)
  cat(observations_line(x$counts, x$id_name), "\n", sep = "")
  cat(sprintf(paste("Clusters of %d to %d observations; %s Gauss-Hermite",
                    "quadrature with %d points%s%s\n\n"),
              sizes[1L], sizes[2L], x$quadrature, x$nquad,
              if (x$steps == "half") ", half Newton steps" else "", if (x$lambda > 0) sprintf(", ridge lambda = %g", x$lambda)
              else ""))
  if (isTRUE(x$robust))
    cat("Standard errors: cluster-robust (sandwich), from the clusters' scores\n\n")
  cat(if (x$parameterisation == "marginal") "Mean model (marginal logit):\n"
      else "Mean model (conditional logit):\n")
  singular_note(x$aliased[["mean"]])
  stats::printCoefmat(x$coefficients, digits = digits,
                      signif.stars = signif.stars, na.print = "NA", ...)
  print_sd_part(x, digits, signif.stars, ...)
  constants <- x$constants
  cat(sprintf("\nLog-likelihood: %s (df = %d)   AIC: %s   BIC: %s\n",
              format(c(x$logLik), digits = digits + 2L), attr(x$logLik, "df"),
              format(x$AIC, digits = digits + 2L), format(x$BIC, digits = digits + 2L)))
  if (isTRUE(constants$counts) && is.finite(constants$kernel))
    cat(sprintf(paste("  includes the binomial coefficients, sum(lchoose(n, y)) = %s, as",
                      "glm's does;\n  without them, logLik(fit, constants = FALSE) = %s;",
                      "glmer reports it relative\n  to the saturated model with",
                      "nAGQ > 1: %s\n"),
                format(constants$binomial, digits = digits + 2L),
                format(constants$kernel, digits = digits + 2L),
                format(c(x$logLik) - constants$saturated, digits = digits + 2L)))
  if (identical(x$status, "boundary") && x$sd_range[2L] > 0)
    cat(sprintf(paste("Boundary fit after %d iterations: the random-intercept SD is",
                      "estimated at 0 for some observations, held there, and up to %s",
                      "for the others\n"), x$iterations,
                format(x$sd_range[2L], digits = digits)))
  else if (identical(x$status, "boundary"))
    cat(sprintf(paste("Boundary fit after %d iterations: the random-intercept SD is",
                      "estimated at 0\n"), x$iterations))
  else if (x$converged)
    cat(sprintf("Converged in %d iterations (last Newton step %.2g < tol %g)\n",
                x$iterations, x$last_step, x$tol))
  else
    cat(sprintf(paste("NOT converged: %d iterations, last Newton step %.2g",
                      "(tol %g); the estimates are unreliable\n"),
                x$iterations, x$last_step, x$tol))
  if (length(x$rule)) cat(rule_line(x$rule), "\n", sep = "")
  invisible(x)
}

# The random-intercept SD: one SD on its own scale with its interval and no
# test (SD = 0 is tested by anova against the glm fit); an SD model with
# more columns as its log-scale table, the tests of its contrasts, and the
# SDs of its groups (or their range).
print_sd_part <- function(x, digits, signif.stars, ...) {
  cluster <- if (is.null(x$id_name)) "" else paste(" of", x$id_name)
  interval <- sprintf("%s%% Wald interval from the log scale", format(100 * x$level))
  if (isTRUE(x$one_sd)) {
    cat(sprintf("\nRandom-intercept SD%s, %s:\n", cluster, interval))
    print(signif(x$sd_scale, digits + 1L))
    if (isTRUE(x$sd_scale[1L, 1L] == 0))
      cat(paste("No Wald interval at SD 0; confint(fit, \"sd:(Intercept)\", method =",
                "\"profile\") gives the\nupper limit of the log SD\n"))
    cat(paste("Test SD = 0 with anova(fit, glm_fit), the likelihood-ratio test with",
              "the p-value\ncorrected for the boundary (50:50 chi-square(0) and",
              "chi-square(1))\n"))
    return(invisible())
  }
  cat(sprintf("\nSD model (log SD of the random intercept%s):\n", cluster))
  singular_note(x$aliased[["sd"]])
  table <- x$sd_coefficients
  if (all(is.finite(table[, 1L])))
    stats::printCoefmat(table, digits = digits, signif.stars = signif.stars,
                        na.print = "", ...)
  else {
    # At a boundary: coefficients that ran off to -Inf or +Inf, which
    # printCoefmat() would leave blank, with no standard errors.
    shown <- matrix("", nrow(table), ncol(table), dimnames = dimnames(table))
    for (j in seq_len(ncol(table))) {
      ok <- !is.na(table[, j])
      shown[ok, j] <- format(table[ok, j], digits = digits)
    }
    print(shown, quote = FALSE, right = TRUE)
  }
  if (!is.null(x$sd_scale)) {
    cat(sprintf("Random-intercept SDs, %s:\n", interval))
    print(signif(x$sd_scale, digits + 1L))
  } else {
    cat(sprintf("Random-intercept SDs range from %s to %s\n",
                format(x$sd_range[1L], digits = digits),
                format(x$sd_range[2L], digits = digits)))
  }
}

singular_note <- function(count)
  if (length(count) && count > 0L)
    cat(sprintf("(%d not defined because of singularities)\n", count))
