# Starting values of a fit.  Without 'start': beta from the ordinary logistic
# regression, alpha = 0 (every SD 1).  Values given in 'start' are matched to
# the parameters by name when they carry names (those of coef(fit): the mean
# model's columns, then the SD model's with the prefix "sd:"), by position
# otherwise, so that coef() of one fit can start another whatever its order.

starting_values <- function(start, X, Z, counts) {
  p <- ncol(X); q <- ncol(Z)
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
  list(beta = as.double(unname(beta)), alpha = as.double(unname(alpha)))
}

glm_start <- function(X, Z, counts) {
  glm0 <- suppressWarnings(stats::glm.fit(
    X, cbind(counts$y, counts$n - counts$y), family = stats::binomial()))
  beta <- unname(glm0$coefficients)
  if (any(!is.finite(beta))) beta <- numeric(ncol(X))
  list(beta = beta, alpha = numeric(ncol(Z)))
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
