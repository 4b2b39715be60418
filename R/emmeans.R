# The methods through which emmeans builds its reference grid from a fit,
# registered when emmeans is loaded.  The link scale is the logit of the
# mean model: in the marginalized model the marginal (population-averaged)
# logit, in the conditional model that of a typical cluster (b = 0).  With
# population = TRUE a conditional fit is summarised on the marginal scale
# instead: each grid row's logit is that of the success probability
# averaged over the random intercept, by the fit's own rule, and the basis
# is its linearisation in all the parameters (mean and SD model), so that
# emmeans' standard errors are those of the delta method.

recover_data.quibra <- function(object, data = NULL, population = NULL, ...) {
  # emmeans turns an error here into a message about 'data'; the argument
  # is checked by emm_basis().
  population <- isTRUE(population)
  trms <- stats::delete.response(object$terms)
  if (population && object$parameterisation == "conditional" &&
      length(all.vars(object$sd_formula))) {
    # The SD model's variables enter the grid: they set each row's SD.
    rhs <- call("+", object$formula[[3L]], object$sd_formula[[2L]])
    trms <- stats::terms(stats::as.formula(call("~", rhs), env = environment(object$formula)))
  }
  emmeans::recover_data(object$call, trms, object$na.action, data = data,
                        frame = object$model, ...)
}

emm_basis.quibra <- function(object, trms, xlev, grid, population = NULL, ...) {
  population <- use_population(object, population)
  levels <- c(object$xlevels, object$sd_xlevels)
  levels[names(xlev)] <- xlev
  linearised <- population && object$parameterisation == "conditional"
  designs <- grid_designs(object, grid, levels, sd = linearised)
  p <- length(object$coefficients)
  misc <- list(tran = "logit", inv.lbl = "prob", estName = "emmean")
  if (!linearised) {
    X <- designs$X
    bhat <- unname(object$coefficients)
    V <- vcov(object)[seq_len(p), seq_len(p), drop = FALSE]
  } else {
    if (!is.null(object$offset))
      stop("population = TRUE is not available for a fit with an offset", call. = FALSE)
    theta <- unname(coef(object))
    xb <- drop(designs$X %*% object$coefficients)
    sigma <- exp(drop(designs$Z %*% object$sd_coefficients))
    link <- stats::qlogis(average_probability(xb, sigma, fit_rule(object)))
    G <- link_gradient(object, designs, link, conditional = FALSE)
    # Exact at the estimates: G theta + (link - G theta) = link.
    X <- cbind(G, link - drop(G %*% theta))
    bhat <- c(theta, 1)
    V <- rbind(cbind(vcov(object), 0), 0)
  }
  dimnames(V) <- NULL
  list(X = X, bhat = bhat, nbasis = matrix(NA_real_), V = V,
       dffun = function(k, dfargs) Inf, dfargs = list(), misc = misc)
}

# A marginalized fit is on the population scale already; a conditional fit
# is at b = 0 unless population = TRUE.
use_population <- function(object, population) {
  if (is.null(population)) return(object$parameterisation == "marginal")
  check_flag(population, "population")
  if (!population && object$parameterisation == "marginal")
    stop(paste("population = FALSE: the coefficients of a marginalized fit describe",
               "the population-averaged probabilities; a typical cluster's are",
               "predict(fit, newdata, conditional = TRUE)"), call. = FALSE)
  population
}

# The mean and SD designs of the grid's rows.
grid_designs <- function(object, grid, levels, sd) {
  mean_terms <- stats::delete.response(object$terms)
  frame <- stats::model.frame(mean_terms, grid, na.action = stats::na.pass,
                              xlev = levels[names(levels) %in% names(object$xlevels)])
  X <- stats::model.matrix(mean_terms, frame, contrasts.arg = object$contrasts)
  Z <- NULL
  if (sd) {
    sd_frame <- stats::model.frame(object$sd_terms, grid, na.action = stats::na.pass,
                                   xlev = levels[names(levels) %in% names(object$sd_xlevels)])
    Z <- stats::model.matrix(object$sd_terms, sd_frame, contrasts.arg = object$sd_contrasts)
  }
  list(X = X, Z = Z)
}
