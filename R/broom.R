# tidy(), glance() and augment() of the generics package (which broom and
# broom.mixed re-export), registered when generics is loaded.  Columns as
# broom.mixed gives them for glmer fits.

tidy.quibra <- function(x, effects = c("fixed", "ran_pars"), conf.int = FALSE,
                        conf.level = 0.95, conf.method = c("wald", "profile"),
                        exponentiate = FALSE, ...) {
  effects <- match.arg(effects, c("fixed", "ran_pars", "ran_vals"), several.ok = TRUE)
  conf.method <- match.arg(conf.method)
  check_flag(conf.int, "conf.int")
  check_flag(exponentiate, "exponentiate")
  if (!is.numeric(conf.level) || length(conf.level) != 1L || is.na(conf.level) ||
      conf.level <= 0 || conf.level >= 1)
    stop("'conf.level' must be one number between 0 and 1", call. = FALSE)
  parts <- list()
  # Every column of the mean design, aliased ones with NA, as glm's tidy()
  # lists them; coef() and vcov() line up by name.
  estimates <- coef(x)
  se <- sqrt(diag(vcov(x)))[names(estimates)]
  intervals <- function(parm)
    if (conf.int) confint(x, parm, level = conf.level, method = conf.method)
  terms <- if (is.null(x$aliased)) names(x$coefficients) else names(x$aliased$mean)
  if ("fixed" %in% effects) {
    z <- estimates[terms] / se[terms]
    part <- data.frame(effect = "fixed", group = NA_character_,
                       term = terms, estimate = unname(estimates[terms]),
                       std.error = unname(se[terms]), statistic = unname(z),
                       p.value = unname(2 * stats::pnorm(-abs(z))),
                       stringsAsFactors = FALSE)
    if (conf.int) {
      ci <- intervals(terms)
      part$conf.low <- unname(ci[, 1L]); part$conf.high <- unname(ci[, 2L])
    }
    if (exponentiate) {
      # The delta method for the standard error, as broom does.
      part$std.error <- part$std.error * exp(part$estimate)
      part$estimate <- exp(part$estimate)
      if (conf.int) { part$conf.low <- exp(part$conf.low); part$conf.high <- exp(part$conf.high) }
    }
    parts$fixed <- part
  }
  if ("ran_pars" %in% effects)
    parts$ran_pars <- if (inherits(x, "quibra_nested")) tidy_level_sds(x, conf.int, intervals)
                      else tidy_sd_model(x, conf.int, intervals)
  if ("ran_vals" %in% effects && inherits(x, "quibra_nested"))
    parts$ran_vals <- tidy_level_effects(x, conf.int, conf.level)
  else if ("ran_vals" %in% effects) {
    re <- ranef(x)
    part <- data.frame(effect = "ran_vals", group = cluster_name(x), level = rownames(re),
                       term = "(Intercept)", estimate = re$intercept,
                       std.error = re$intercept_sd, stringsAsFactors = FALSE)
    if (conf.int) {
      half <- stats::qnorm((1 + conf.level) / 2) * part$std.error
      part$conf.low <- part$estimate - half; part$conf.high <- part$estimate + half
    }
    parts$ran_vals <- part
  }
  as_tidy_table(bind_tidy(parts))
}

# The SD model: a single SD on its own scale (broom.mixed's "sd__(Intercept)"),
# its standard error by the delta method and its interval transformed from
# the log scale; coefficients of an SD model with covariates on the log
# scale, as the fit estimates them ("log_sd__" terms).
tidy_sd_model <- function(x, conf.int, intervals) {
  alpha <- x$sd_coefficients
  parm <- paste0("sd:", names(alpha))
  se <- sqrt(diag(vcov(x)))[parm]
  Z <- fit_design(x, "sd")
  one_sd <- length(alpha) == 1L && all(Z == Z[1L])
  ci <- if (conf.int) intervals(parm)
  if (one_sd) {
    sd <- exp(alpha * Z[1L])
    part <- data.frame(effect = "ran_pars", group = cluster_name(x),
                       term = "sd__(Intercept)", estimate = unname(sd),
                       std.error = unname(sd * abs(Z[1L]) * se), statistic = NA_real_,
                       p.value = NA_real_, stringsAsFactors = FALSE)
    if (conf.int) {
      limits <- sort(exp(ci[1L, ] * Z[1L]))
      part$conf.low <- limits[1L]; part$conf.high <- limits[2L]
    }
    return(part)
  }
  part <- data.frame(effect = "ran_pars", group = cluster_name(x),
                     term = paste0("log_sd__", names(alpha)), estimate = unname(alpha),
                     std.error = unname(se), statistic = unname(alpha / se),
                     p.value = unname(2 * stats::pnorm(-abs(alpha / se))),
                     stringsAsFactors = FALSE)
  # Its intercept is a level, not a contrast: log SD = 0 (SD = 1) is no
  # hypothesis, and summary() gives it no test either.
  part[names(alpha) == "(Intercept)", c("statistic", "p.value")] <- NA_real_
  if (conf.int) { part$conf.low <- unname(ci[, 1L]); part$conf.high <- unname(ci[, 2L]) }
  part
}

# Row-binds the parts, with NA in the columns a part does not have.
bind_tidy <- function(parts) {
  columns <- unique(unlist(lapply(parts, names)))
  first <- intersect(c("effect", "group", "level", "term"), columns)
  last <- intersect(c("conf.low", "conf.high"), columns)
  columns <- c(first, setdiff(columns, c(first, last)), last)
  filled <- lapply(parts, function(part) {
    for (column in setdiff(columns, names(part))) part[[column]] <- NA
    part[columns]
  })
  out <- do.call(rbind, unname(filled))
  rownames(out) <- NULL
  out
}

# A tibble, as broom returns, when the tibble package is there.
as_tidy_table <- function(frame)
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(frame) else frame

glance.quibra <- function(x, ...) {
  ll <- logLik(x)
  as_tidy_table(data.frame(
    nobs = nobs(x), clusters = x$nclust, sigma = 1, logLik = c(ll),
    AIC = stats::AIC(ll), BIC = stats::BIC(ll), deviance = stats::deviance(x),
    df.residual = stats::df.residual(x), converged = x$converged,
    model = x$parameterisation, quadrature = x$quadrature, nquad = x$nquad,
    stringsAsFactors = FALSE))
}

# The data with the predictions of the fit (marginal ones, or a typical
# cluster's with conditional = TRUE), their standard errors on request and,
# for the fit's own rows, the residuals.
augment.quibra <- function(x, data = stats::model.frame(x), newdata = NULL,
                           type.predict = c("link", "response"),
                           type.residuals = c("deviance", "pearson", "response"),
                           se_fit = FALSE, conditional = FALSE, ...) {
  type.predict <- match.arg(type.predict)
  type.residuals <- match.arg(type.residuals)
  check_flag(se_fit, "se_fit")
  if (is.null(newdata)) {
    out <- as.data.frame(data)
    predicted <- predict(x, type = type.predict, conditional = conditional, se.fit = se_fit)
    residual <- residuals(x, type = type.residuals)
    rows <- length(residual)
    omitted <- if (length(x$na.action)) as.integer(x$na.action) else integer(0)
    # Rows that na.action left out: dropped from the data, or from the
    # padded predictions, to line the two up.
    if (nrow(out) != rows && length(omitted) && nrow(out) == rows + length(omitted))
      out <- out[-omitted, , drop = FALSE]
    else if (nrow(out) != rows && length(omitted) && nrow(out) == rows - length(omitted)) {
      keep <- -omitted
      residual <- residual[keep]
      predicted <- if (se_fit) lapply(predicted[c("fit", "se.fit")], function(v) v[keep])
                   else predicted[keep]
    }
    if (nrow(out) != length(residual))
      stop(sprintf("'data' has %d rows, and the fit %d: give the data of the fit",
                   nrow(out), length(x$y)), call. = FALSE)
  } else {
    out <- as.data.frame(newdata)
    predicted <- predict(x, newdata, type = type.predict, conditional = conditional,
                         se.fit = se_fit)
    residual <- NULL
  }
  if (se_fit) {
    out$.fitted <- unname(predicted$fit)
    out$.se.fit <- unname(predicted$se.fit)
  } else out$.fitted <- unname(predicted)
  if (!is.null(residual)) out$.resid <- unname(residual)
  as_tidy_table(out)
}
