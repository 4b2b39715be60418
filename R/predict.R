# Predictions of a fit: marginal (population-averaged) logits or
# probabilities for either model; with conditional = TRUE, those of a cluster
# whose random intercept is 0; with re = TRUE, those of the fit's clusters at
# the posterior means of their random intercepts (ranef.R).  Standard errors by the delta method from
# vcov(), with the derivatives of the prediction in the parameters worked
# out below for each of the four combinations of model and scale.

predict.quibra <- function(object, newdata, type = c("link", "response"),
                           conditional = FALSE, se.fit = FALSE,
                           interval = c("none", "confidence"), level = 0.95,
                           na.action = na.pass, re = FALSE,
                           allow.new.levels = FALSE, ...) {
  type <- match_choice(type, "type")
  interval <- match_choice(interval, "interval")
  check_flag(conditional, "conditional")
  check_flag(se.fit, "se.fit")
  check_flag(re, "re")
  check_flag(allow.new.levels, "allow.new.levels")
  if (re && (se.fit || interval != "none"))
    stop(paste("standard errors and intervals are not available with re = TRUE:",
               "they would need the uncertainty of the random intercepts as well;",
               "ranef() gives their posterior SDs"), call. = FALSE)
  if (!is.numeric(level) || length(level) != 1L || is.na(level) ||
      level <= 0 || level >= 1)
    stop("'level' must be one number between 0 and 1", call. = FALSE)

  if (missing(newdata) || is.null(newdata)) {
    designs <- list(X = fit_design(object, "mean"), Z = fit_design(object, "sd"),
                    na.action = object$na.action)
    link <- name_rows(if (re) fitted_cluster_links(object)
                      else if (conditional) conditional_predictors(object)
                      else object$linear.predictors, object)
  } else {
    designs <- new_designs(object, newdata, na.action, with_cluster = re)
    link <- new_links(object, designs, conditional || re)
    if (re) link <- new_cluster_links(object, designs, link, allow.new.levels)
  }
  pad <- function(values) stats::napredict(designs$na.action, values)
  to_scale <- if (type == "response") stats::plogis else identity
  if (!se.fit && interval == "none") return(pad(to_scale(link)))

  gradient <- link_gradient(object, designs, link, conditional)
  se_link <- sqrt(rowSums((gradient %*% prediction_covariance(object)) * gradient))
  names(se_link) <- names(link)
  fit <- to_scale(link)
  se <- if (type == "response") fit * (1 - fit) * se_link else se_link
  if (interval == "confidence") {
    # On the logit scale, then transformed, so that the interval of a
    # probability stays within (0, 1).
    half <- stats::qnorm((1 + level) / 2) * se_link
    fit <- cbind(fit = fit, lwr = to_scale(link - half), upr = to_scale(link + half))
    rownames(fit) <- names(link)
    if (!se.fit) return(pad(fit))
  }
  list(fit = pad(fit), se.fit = pad(se), residual.scale = 1)
}

# The covariance of the delta method: vcov(), and at a boundary that of the
# model with the vanished SDs at 0 over its free directions, along which
# alone the predictions move (a vanished row's SD has no derivative there).
prediction_covariance <- function(object) {
  free <- attr(object$vcov, "free")
  if (!is.null(free)) return(free)
  vcov(object, complete = FALSE)
}

check_flag <- function(value, argument)
  if (!is.logical(value) || length(value) != 1L || is.na(value))
    stop(sprintf("'%s' must be TRUE or FALSE", argument), call. = FALSE)

# The model frame of new data for the variables on the right of 'rhs', with
# the factor levels the fit coded and the fit's offset: its offset() terms
# and its offset argument, both evaluated in the new data, as glm's
# predictions take them.
new_data_frame <- function(object, newdata, rhs, na.action) {
  joint <- stats::as.formula(call("~", rhs), env = environment(object$formula))
  eval(bquote(stats::model.frame(joint, newdata, na.action = na.action,
                                 xlev = c(object$xlevels, object$sd_xlevels),
                                 offset = .(object$call$offset))))
}

# Designs of the mean and SD models for new data, from one frame so that
# na.action drops the same rows from both (and from the cluster variable,
# with_cluster = TRUE).
new_designs <- function(object, newdata, na.action, with_cluster = FALSE) {
  rhs <- call("+", object$formula[[3L]], object$sd_formula[[2L]])
  if (with_cluster) rhs <- call("+", rhs, cluster_variable(object))
  frame <- new_data_frame(object, newdata, rhs, na.action)
  X <- stats::model.matrix(stats::delete.response(object$terms), frame,
                           contrasts.arg = object$contrasts)
  Z <- stats::model.matrix(object$sd_terms, frame,
                           contrasts.arg = object$sd_contrasts)
  # The columns that the fit estimated, without aliased ones.
  if (ncol(X) != length(object$coefficients)) X <- X[, names(object$coefficients), drop = FALSE]
  if (ncol(Z) != length(object$sd_coefficients)) Z <- Z[, names(object$sd_coefficients), drop = FALSE]
  id <- if (with_cluster) without_asis(frame[[frame_name(cluster_variable(object))]])
  offset <- stats::model.offset(frame)
  list(X = X, Z = Z, id = id, offset = if (is.null(offset)) NULL else as.double(offset),
       na.action = attr(frame, "na.action"))
}

new_links <- function(object, designs, conditional) {
  xb <- drop(designs$X %*% object$coefficients)
  if (!is.null(designs$offset)) xb <- xb + designs$offset
  names(xb) <- rownames(designs$X)
  sigma <- row_sds(object, designs$Z)
  rule <- fit_rule(object)
  if (object$parameterisation == "marginal") {
    if (!conditional) return(xb)
    return(stats::setNames(conditional_intercept(stats::plogis(xb), sigma, rule),
                           names(xb)))
  }
  if (conditional) return(xb)
  stats::setNames(stats::qlogis(average_probability(xb, sigma, rule)), names(xb))
}

# The derivatives of the predicted logits in (beta, alpha), one row per
# prediction.  X beta, the marginal logit of the marginalized model and the
# conditional logit of the conditional model, has the rows of X.  The other
# two predictions go through the average A(eta, sigma) of
# plogis(eta + sigma b) over b ~ N(0, 1):
#   conditional model, marginal logit qlogis(A(x beta, sigma)):
#     d/d beta = A_eta x / (A (1 - A)),  d/d alpha = A_sigma sigma z / (A (1 - A));
#   marginalized model, conditional intercept eta solving A(eta, sigma) = mu,
#   mu = plogis(x beta):
#     d/d beta = mu (1 - mu) x / A_eta,  d/d alpha = -A_sigma sigma z / A_eta.
link_gradient <- function(object, designs, link, conditional) {
  X <- designs$X; Z <- designs$Z
  marginalized <- object$parameterisation == "marginal"
  if (marginalized != conditional) return(cbind(X, 0 * Z))
  sigma <- row_sds(object, Z)
  rule <- fit_rule(object)
  if (marginalized) {
    mu <- stats::plogis(drop(X %*% object$coefficients))
    slopes <- average_slopes(link, sigma, rule)
    return(cbind(X * (mu * (1 - mu) / slopes$eta),
                 Z * (-slopes$sigma * sigma / slopes$eta)))
  }
  xb <- drop(X %*% object$coefficients)
  average <- stats::plogis(link)
  slopes <- average_slopes(xb, sigma, rule)
  scale <- average * (1 - average)
  cbind(X * (slopes$eta / scale), Z * (slopes$sigma * sigma / scale))
}

# The derivatives of A(eta, sigma) in eta and in sigma, by the same rule:
# the averages of p (1 - p) and of p (1 - p) b, p = plogis(eta + sigma b).
average_slopes <- function(eta, sigma, rule) {
  sums <- rule_average(eta, sigma, rule)
  list(eta = sums$M, sigma = sums$S)
}

# The fixed rule with which the fit deconvolved its marginal means and
# averaged its conditional probabilities: predictions on new data use it too.
fit_rule <- function(object) {
  published <- is.null(object$steps) ||
    serves_published(object$quadrature, object$steps, object$offset)
  if (published) return(hermite_rule(object$nquad))
  kind <- if (object$quadrature == "fixed") rule_kind_table else rule_kind_computed
  rule <- hermite_rule(object$deconvolution_points, kind)
  rule$modern <- TRUE
  rule
}
