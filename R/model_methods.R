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
  if (component == "mean") object$X else object$Z
}

formula.quibra <- function(x, component = c("mean", "sd"), ...) {
  component <- match.arg(component)
  if (component == "mean") x$formula else x$sd_formula
}

terms.quibra <- function(x, component = c("mean", "sd"), ...) {
  component <- match.arg(component)
  if (component == "mean") x$terms else x$sd_terms
}
