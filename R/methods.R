# Accessors of a "quibra" fit.

coef.quibra <- function(object, ...)
  c(object$coefficients,
    stats::setNames(object$sd_coefficients, paste0("sd:", names(object$sd_coefficients))))

vcov.quibra <- function(object, ...) object$vcov

# Rows with no trials carry no information; they are not counted.
nobs.quibra <- function(object, ...) sum(object$n > 0)

# The library's log-likelihood leaves out the binomial coefficients; the fit
# stores it with sum(lchoose(n, y)) added back, as glm and glmer report it.
logLik.quibra <- function(object, ...)
  structure(object$loglik, df = length(coef(object)), nobs = nobs(object),
            class = "logLik")

fitted.quibra <- function(object, ...)
  stats::napredict(object$na.action, name_rows(object$fitted.values, object))

# Per-observation random-intercept SDs exp(Z alpha), for the data of the fit
# or for new data.
sd_intercept <- function(object, newdata) {
  if (!inherits(object, "quibra"))
    stop("'object' must be a quibra fit", call. = FALSE)
  if (missing(newdata) || is.null(newdata))
    return(stats::napredict(object$na.action, name_rows(object$sd, object)))
  frame <- stats::model.frame(object$sd_terms, newdata, na.action = stats::na.pass,
                              xlev = object$sd_xlevels)
  Z <- stats::model.matrix(object$sd_terms, frame,
                           contrasts.arg = object$sd_contrasts)
  stats::setNames(exp(drop(Z %*% object$sd_coefficients)), rownames(Z))
}

name_rows <- function(values, object) {
  names(values) <- row.names(object$frame)
  values
}

# Marginal (population-averaged) predictions for either model; with
# conditional = TRUE, those for a cluster whose random intercept is 0.
predict.quibra <- function(object, newdata, type = c("link", "response"),
                           conditional = FALSE, na.action = na.pass, ...) {
  type <- match.arg(type)
  if (missing(newdata) || is.null(newdata)) {
    link <- if (conditional) object$conditional.predictors else object$linear.predictors
    link <- stats::napredict(object$na.action, name_rows(link, object))
  } else {
    designs <- new_designs(object, newdata, na.action)
    link <- stats::napredict(designs$na.action,
                             new_links(object, designs, conditional))
  }
  if (type == "response") stats::plogis(link) else link
}

# Designs of the mean and SD models for new data, from one frame so that
# na.action drops the same rows from both.
new_designs <- function(object, newdata, na.action) {
  rhs <- call("+", object$formula[[3L]], object$sd_formula[[2L]])
  joint <- stats::as.formula(call("~", rhs), env = environment(object$formula))
  frame <- stats::model.frame(joint, newdata, na.action = na.action,
                              xlev = c(object$xlevels, object$sd_xlevels))
  X <- stats::model.matrix(stats::delete.response(object$terms), frame,
                           contrasts.arg = object$contrasts)
  Z <- stats::model.matrix(object$sd_terms, frame,
                           contrasts.arg = object$sd_contrasts)
  list(X = X, Z = Z, na.action = attr(frame, "na.action"))
}

new_links <- function(object, designs, conditional) {
  xb <- drop(designs$X %*% object$coefficients)
  names(xb) <- rownames(designs$X)
  sigma <- exp(drop(designs$Z %*% object$sd_coefficients))
  rule <- hermite_rule(object$nquad)
  if (object$parameterisation == "marginal") {
    if (!conditional) return(xb)
    return(stats::setNames(conditional_intercept(stats::plogis(xb), sigma, rule),
                           names(xb)))
  }
  if (conditional) return(xb)
  stats::setNames(stats::qlogis(average_probability(xb, sigma, rule)), names(xb))
}

confint.quibra <- function(object, parm, level = 0.95, ...) {
  estimates <- coef(object)
  se <- sqrt(diag(vcov(object)))
  if (missing(parm)) parm <- names(estimates)
  else if (is.numeric(parm)) parm <- names(estimates)[parm]
  unknown <- setdiff(parm, names(estimates))
  if (length(unknown))
    stop(sprintf("'parm' names no parameter of the fit: %s",
                 paste(sQuote(unknown, FALSE), collapse = ", ")), call. = FALSE)
  tails <- (1 - level) / 2
  tails <- c(tails, 1 - tails)
  labels <- paste(format(100 * tails, trim = TRUE, scientific = FALSE,
                         digits = 3), "%")
  ci <- matrix(NA_real_, length(parm), 2L, dimnames = list(parm, labels))
  ci[] <- estimates[parm] + se[parm] %o% stats::qnorm(tails)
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
  cat(sprintf("\n%d observations in %d clusters; log-likelihood %s (df = %d)\n",
              length(x$y), x$nclust, format(x$loglik, digits = digits),
              length(coef(x))))
  if (!x$converged)
    cat(sprintf("NOT converged after %d iterations\n", x$iterations))
  invisible(x)
}
