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
                        frame = stats::model.frame(object), ...)
}

emm_basis.quibra <- function(object, trms, xlev, grid, population = NULL, ...) {
  population <- use_population(object, population)
  levels <- c(object$xlevels, object$sd_xlevels)
  levels[names(xlev)] <- xlev
  linearised <- population && object$parameterisation == "conditional"
  designs <- grid_designs(object, grid, levels, sd = linearised)
  misc <- list(tran = "logit", inv.lbl = "prob", estName = "emmean")
  nbasis <- matrix(NA_real_)
  if (!linearised) {
    # Every column of the mean design; aliased coefficients are NA, and
    # the functions of them that the data cannot estimate are those with a
    # component in the null space of the fit's design.
    X <- designs$X
    bhat <- unname(coef(object)[colnames(X)])
    V <- vcov(object, complete = FALSE)[names(object$coefficients), names(object$coefficients), drop = FALSE]
    if (anyNA(bhat))
      nbasis <- null_space_basis(full_design(object, "mean"))
  } else {
    if (!is.null(object$offset))
      stop("population = TRUE is not available for a fit with an offset", call. = FALSE)
    # The columns the fit estimated; the SDs of the grid's rows as the fit
    # gives them, 0 where a boundary fit holds them there.
    X <- designs$X[, names(object$coefficients), drop = FALSE]
    Z <- designs$Z[, names(object$sd_coefficients), drop = FALSE]
    xb <- drop(X %*% object$coefficients)
    sigma <- row_sds(object, Z)
    link <- stats::qlogis(average_probability(xb, sigma, fit_rule(object)))
    G <- link_gradient(object, list(X = X, Z = Z), link, conditional = FALSE)
    # The basis carries the logits themselves (coefficient 1 on the last
    # column) and their derivatives, whose coefficients are 0: linear
    # functions of the rows are estimated exactly, and their variances are
    # those of the delta method, with the covariance that predict() uses
    # (at a boundary that of the model with the vanished SDs at 0).
    X <- cbind(G, link)
    bhat <- c(numeric(ncol(G)), 1)
    V <- rbind(cbind(prediction_covariance(object), 0), 0)
  }
  dimnames(V) <- NULL
  list(X = X, bhat = bhat, nbasis = nbasis, V = V,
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

# An orthonormal basis of the null space of M: the coefficient directions
# along which M's columns leave the fit unchanged (those of its aliased
# columns against the estimated ones).
null_space_basis <- function(M) {
  decomposition <- qr(M)
  rank <- decomposition$rank
  p <- ncol(M)
  if (rank == p) return(matrix(NA_real_))
  R <- qr.R(decomposition)
  kept <- seq_len(rank)
  basis <- rbind(-backsolve(R[kept, kept, drop = FALSE],
                            R[kept, -kept, drop = FALSE]),
                 diag(p - rank))
  basis[decomposition$pivot, ] <- basis
  qr.Q(qr(basis))
}
