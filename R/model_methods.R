# The model frame, designs, formulas and terms of a fit.  The frame holds the
# variables of both formulas and the cluster variable.

model.frame.quibra <- function(formula, ...) {
  dots <- list(...)
  changes <- dots[match(c("data", "na.action", "subset"), names(dots), 0L)]
  if (!length(changes)) return(formula$model)
  # The frame of other data, built as the fit built its own.
  fcall <- formula$call
  fcall <- fcall[c(1L, match(c("data", "subset", "weights", "na.action"),
                             names(fcall), 0L))]
  fcall[[1L]] <- quote(stats::model.frame)
  fcall$formula <- stats::formula(attr(formula$model, "terms"))
  fcall$drop.unused.levels <- TRUE
  fcall[names(changes)] <- changes
  eval(fcall, environment(formula$formula))
}

model.matrix.quibra <- function(object, component = c("mean", "sd"), ...) {
  component <- match.arg(component)
  M <- fit_design(object, component)
  # The fit keeps its designs without row names (frame.R); they are the
  # frame's.
  if (is.null(rownames(M))) rownames(M) <- row.names(object$model)
  M
}

formula.quibra <- function(x, component = c("mean", "sd"), ...) {
  component <- match.arg(component)
  if (component == "mean") x$formula else x$sd_formula
}

terms.quibra <- function(x, component = c("mean", "sd"), ...) {
  component <- match.arg(component)
  if (component == "mean") x$terms else x$sd_terms
}

# Aliased columns: the columns of either design that are linear
# combinations of earlier ones are left out of the fit (singular.ok = TRUE),
# as glm leaves them out.  The fit holds the designs, estimates and
# covariance of the columns it estimated; coef() and vcov() report the
# complete parameter vector with NA for the aliased ones, as glm's do.

# TRUE for every parameter of the complete vector (mean columns, then SD
# columns) that was aliased; NULL when none was.
aliased_parameters <- function(object) {
  aliased <- c(object$aliased$mean, object$aliased$sd)
  if (!any(aliased)) return(NULL)
  stats::setNames(aliased, parameter_names(names(object$aliased$mean),
                                            names(object$aliased$sd)))
}

# The estimated parameters, without the aliased ones.
estimated_coef <- function(object)
  c(object$coefficients,
    stats::setNames(object$sd_coefficients, paste0("sd:", names(object$sd_coefficients))))

# The number of parameters that the fit estimated: its degrees of freedom.
n_parameters <- function(object)
  length(object$coefficients) + length(object$sd_coefficients)

complete_coefficients <- function(object) {
  estimates <- estimated_coef(object)
  aliased <- aliased_parameters(object)
  if (is.null(aliased)) return(estimates)
  full <- stats::setNames(rep(NA_real_, length(aliased)), names(aliased))
  full[!aliased] <- estimates
  full
}

complete_covariance <- function(object, V) {
  aliased <- aliased_parameters(object)
  if (is.null(aliased)) return(V)
  full <- matrix(NA_real_, length(aliased), length(aliased),
                 dimnames = list(names(aliased), names(aliased)))
  full[!aliased, !aliased] <- V
  full
}

# A 'start' named as coef() of a fit with aliased columns names them too,
# with NA values: they are not parameters of the fit and are dropped.
without_aliased <- function(start, aliased) {
  if (is.null(start) || !any(unlist(aliased))) return(start)
  names_mean <- names(aliased$mean)[aliased$mean]
  names_sd <- names(aliased$sd)[aliased$sd]
  if (is.list(start)) {
    drop_named <- function(values, columns, prefix)
      if (is.null(names(values))) values
      else values[!(sub(paste0("^", prefix), "", names(values)) %in% columns)]
    if (!is.null(start$beta)) start$beta <- drop_named(start$beta, names_mean, "")
    if (!is.null(start$alpha)) start$alpha <- drop_named(start$alpha, names_sd, "sd:")
    return(start)
  }
  if (is.null(names(start))) return(start)
  start[!(names(start) %in% c(names_mean, paste0("sd:", names_sd)))]
}

# alias(): for each design with aliased columns, those columns as linear
# combinations of the estimated ones (rows the aliased columns, columns the
# estimated ones), as alias() of a linear model gives its "Complete" part.
alias.quibra <- function(object, ...) {
  dependence <- function(kept, design, aliased) {
    if (!any(aliased)) return(NULL)
    full <- full_design(object, design)
    coefs <- qr.coef(qr(kept), full[, aliased, drop = FALSE])
    coefs[abs(coefs) < 1e-10] <- 0
    t(coefs)
  }
  value <- list(Model = object$formula,
                Complete = dependence(fit_design(object, "mean"), "mean",
                                      object$aliased$mean),
                SD = dependence(fit_design(object, "sd"), "sd", object$aliased$sd))
  class(value) <- "listof"
  value[!vapply(value, is.null, logical(1))]
}

# A design with every column, aliased ones included, rebuilt from the
# fit's frame.
full_design <- function(object, component) {
  if (component == "mean")
    stats::model.matrix(object$terms, object$model, contrasts.arg = object$contrasts)
  else stats::model.matrix(object$sd_terms, object$model,
                           contrasts.arg = object$sd_contrasts)
}

# update() evaluates the changed call where update() was called, as
# update.default does; when the fit's data are not found there (a caller
# such as lmtest::lrtest() calls update() from its own function), in the
# environment of the fit's formula, where the fit was made.
update.quibra <- function(object, formula., ..., evaluate = TRUE) {
  call <- stats::getCall(object)
  extras <- match.call(expand.dots = FALSE)$...
  if (!missing(formula.))
    call$formula <- stats::update.formula(stats::formula(object), formula.)
  for (name in names(extras)) call[[name]] <- extras[[name]]
  if (!evaluate) return(call)
  caller <- parent.frame()
  home <- environment(object$formula)
  if (is.null(home) || identical(home, caller)) return(eval(call, caller))
  arguments <- as.list(call)[-1L]
  needed <- unique(unlist(lapply(arguments[names(arguments) %in% c("data", "subset",
                                                                   "weights", "offset")],
                                 all.vars)))
  found <- vapply(needed, exists, logical(1), envir = caller)
  eval(call, if (all(found)) caller else home)
}
