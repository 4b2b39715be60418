# The model frame and the two design matrices of a fit.  One frame holds the
# variables of the mean formula, of the SD formula and the cluster variable,
# so that subset, na.action and weights act on the same rows for all three.

# The cluster variable as an expression to put in the frame.  A string names
# a column; so does a symbol bound, outside the data, to a single string.
cluster_expression <- function(expr, data, env) {
  if (is.character(expr)) {
    if (length(expr) != 1L || is.na(expr) || !nzchar(expr))
      stop("'id' is empty: give the name of the cluster variable", call. = FALSE)
    return(as.name(expr))
  }
  if (is.null(expr))
    stop("'id' is empty: give the name of the cluster variable", call. = FALSE)
  if (is.name(expr) && !(is.list(data) && as.character(expr) %in% names(data))) {
    value <- tryCatch(eval(expr, env), error = or_value(NULL))
    if (is.character(value) && length(value) == 1L &&
        is.list(data) && value %in% names(data))
      return(as.name(value))
  }
  # A call such as 1:3 or interaction(a, b) would be read as formula
  # operators; I() keeps it one variable.
  if (is.call(expr)) expr <- call("I", expr)
  expr
}

# Only a variable wrapped in I() is changed, so that the usual one is the
# data's own vector, not a copy.
without_asis <- function(x) {
  if (inherits(x, "AsIs")) class(x) <- setdiff(class(x), "AsIs")
  x
}

# The column name that model.frame gives a variable.
frame_name <- function(expr)
  paste(deparse(expr, width.cutoff = 500L,
                backtick = !is.symbol(expr) && is.language(expr)),
        collapse = " ")

# Every variable that a formula names must be a column of the data or a
# non-function object reachable from the formula's environment.
check_variables <- function(vars, argument, data, env) {
  vars <- setdiff(vars, ".")
  known <- function(v) {
    if (is.list(data) && v %in% names(data)) return(TRUE)
    where <- if (is.environment(data)) data else env
    exists(v, envir = where) && !is.function(get(v, envir = where))
  }
  absent <- vars[!vapply(vars, known, logical(1))]
  if (length(absent))
    stop(sprintf("'%s' names %s not found in 'data': %s; correct the %s or add %s to 'data'",
                 argument,
                 if (length(absent) == 1L) "a variable" else "variables",
                 paste(sQuote(absent, FALSE), collapse = ", "),
                 if (length(absent) == 1L) "name" else "names",
                 if (length(absent) == 1L) "the column" else "the columns"),
         call. = FALSE)
}

model_parts <- function(formula, sd_formula, id_expr, data, frame_call, env,
                        singular.ok = TRUE) {
  check_variables(all.vars(formula), "formula", data, environment(formula))
  check_variables(all.vars(sd_formula), "sd_formula", data, environment(formula))
  check_variables(all.vars(id_expr), "id", data, environment(formula))
  if (is.data.frame(data)) formula <- stats::formula(stats::terms(formula, data = data))
  mean_terms <- stats::terms(formula)
  sd_terms <- stats::terms(sd_formula)
  if (!is.null(attr(sd_terms, "offset")))
    stop(paste("offset() terms are not supported in 'sd_formula': an offset",
               "belongs to the mean model; remove the offset() from 'sd_formula'",
               "and put it in 'formula' or 'offset'"), call. = FALSE)

  combined <- formula
  combined[[3L]] <- call("+", call("+", formula[[3L]], sd_formula[[2L]]), id_expr)
  frame_call$formula <- combined
  frame_call$drop.unused.levels <- TRUE
  frame_call[[1L]] <- quote(stats::model.frame)
  # With the default na.omit the frame is built with na.pass and na.omit
  # applied only when a value is missing: na.omit copies every column (and
  # checks the row names) even when it omits nothing.
  default_omit <- is.null(frame_call$na.action) &&
    identical(getOption("na.action"), "na.omit")
  if (default_omit) frame_call$na.action <- quote(stats::na.pass)
  frame <- eval(frame_call, env)
  if (default_omit && anyNA(frame)) frame <- stats::na.omit(frame)
  check_frame(frame)

  # Without the response, which model.matrix() would otherwise convert to
  # doubles only to leave it out.
  X <- without_row_names(stats::model.matrix(stats::delete.response(mean_terms), frame))
  Z <- sd_design(sd_terms, frame)
  contrasts <- attr(X, "contrasts"); sd_contrasts <- attr(Z, "contrasts")
  X_aliased <- check_design(X, "formula", "mean model", singular.ok)
  Z_aliased <- check_design(Z, "sd_formula", "SD model", singular.ok)
  # Aliased columns are left out of the fit, as glm leaves them out; the
  # fit reports their coefficients as NA.
  if (any(X_aliased)) X <- X[, !X_aliased, drop = FALSE]
  if (any(Z_aliased)) Z <- Z[, !Z_aliased, drop = FALSE]
  offset <- frame_offset(frame)
  list(response = frame_response(frame),
       weights = stats::model.weights(frame), offset = offset,
       id = without_asis(frame[[frame_name(id_expr)]]),
       X = X, Z = Z, formula = formula, sd_formula = sd_formula,
       terms = mean_terms, sd_terms = sd_terms,
       xlevels = stats::.getXlevels(mean_terms, frame),
       sd_xlevels = stats::.getXlevels(sd_terms, frame),
       contrasts = contrasts, sd_contrasts = sd_contrasts,
       aliased = list(mean = X_aliased, sd = Z_aliased),
       id_name = id_expression_name(id_expr),
       na.action = attr(frame, "na.action"), frame = frame)
}

# The offset of the frame (of offset() terms and the 'offset' argument), as
# doubles, or NULL.
frame_offset <- function(frame) {
  offset <- stats::model.offset(frame)
  if (is.null(offset)) return(NULL)
  if (!is.numeric(offset) || length(offset) != nrow(frame))
    stop(sprintf("'offset' must be a numeric vector with one value per row (%d), not %d values",
                 nrow(frame), length(offset)), call. = FALSE)
  if (any(!is.finite(offset)))
    stop("'offset' holds non-finite values", call. = FALSE)
  as.double(offset)
}

# The response of the frame.  model.response() names it by the frame's row
# names, which copies the variable; where those are the row numbers 1, 2,
# ... (every row of the data, in order) the numbers say the same, and a 0/1
# response (no weights; its counts carry no names) is the data's own vector.
frame_response <- function(frame) {
  if (!is.null(stats::model.weights(frame))) return(stats::model.response(frame))
  response <- frame[[1L]]
  rows <- attr(frame, "row.names")
  numbered <- is.integer(rows) && length(rows) == length(response) &&
    length(rows) > 0L && rows[[1L]] == 1L && rows[[length(rows)]] == length(rows) &&
    !is.unsorted(rows, strictly = TRUE)
  if (!isTRUE(attr(attr(frame, "terms"), "response") == 1L) || is.matrix(response) ||
      !numbered)
    return(stats::model.response(frame))
  response
}

# The SD design.  The usual one SD for every row (~ 1) is a column of ones
# that holds its value alone until a method asks for its elements: the
# library reads the intercept of the mean design in its place.
sd_design <- function(sd_terms, frame) {
  if (!length(attr(sd_terms, "term.labels")) && attr(sd_terms, "intercept") == 1L)
    return(ones_design(nrow(frame)))
  without_row_names(stats::model.matrix(sd_terms, frame))
}

# model.matrix(~ 1) without row names, as a constant vector.
ones_design <- function(rows) {
  Z <- constant_vector(1, rows)
  dim(Z) <- c(rows, 1L)
  dimnames(Z) <- list(NULL, "(Intercept)")
  attr(Z, "assign") <- 0L
  Z
}

# n copies of value (an integer vector for an integer value) that hold no
# memory for their elements until something asks for them, as 1:n holds
# none.
constant_vector <- function(value, n) .Call(C_qb_r_constant_vector, value, n)

# The designs carry no row names: those of a large frame are a string per
# row, which subsetting or reordering the matrix would spell out.  The
# frame keeps them, and model.matrix() of the fit puts them back.  R
# changes the attributes of a large matrix that is held elsewhere too (here
# by the argument) in a wrapper, without a copy, as long as nothing asks for
# its elements to write: the rank test and the library read them only.
without_row_names <- function(M) {
  dimnames(M) <- list(NULL, colnames(M))
  M
}

check_frame <- function(frame) {
  if (nrow(frame) == 0L)
    stop(paste("no observations: 'data' has no rows left after 'subset' and",
               "'na.action'; check 'subset' and the missing values of the",
               "variables of the model"), call. = FALSE)
  has_na <- vapply(frame, anyNA, logical(1))
  if (any(has_na))
    stop(sprintf(paste("missing values left after 'na.action' in %s: the fit",
                       "cannot use them; fill them in, or leave their rows out",
                       "with na.action = na.omit"),
                 paste(sQuote(names(frame)[has_na], FALSE), collapse = ", ")),
         call. = FALSE)
}

# The name of the cluster variable, as summary() and print() show it.
id_expression_name <- function(id_expr) {
  if (is.call(id_expr) && identical(id_expr[[1L]], as.name("I"))) id_expr <- id_expr[[2L]]
  frame_name(id_expr)
}

# A design must have columns and finite entries.  The library inverts the
# information without a rank test, so columns that are linear combinations
# of earlier ones are found here: with singular.ok they are reported (a
# logical vector over the columns, TRUE for an aliased one) and left out of
# the fit; otherwise they are an error that names them.
check_design <- function(M, argument, what, singular.ok = FALSE) {
  if (ncol(M) == 0L)
    stop(sprintf("'%s' gives the %s no columns: it needs at least one term (%s)",
                 argument, what,
                 if (argument == "sd_formula") "~ 1 for one SD in every cluster" else
                   "response ~ 1 for an intercept only"), call. = FALSE)
  check_finite_design(M, argument, what)
  aliased <- stats::setNames(logical(ncol(M)), colnames(M))
  # One column has full rank unless it is all zeros.
  if (ncol(M) == 1L) {
    if (max(-min(M), max(M)) > 0) return(aliased)
  } else if (clearly_full_rank(M)) return(aliased)
  decomposition <- qr(M)
  if (decomposition$rank == ncol(M)) return(aliased)
  dropped <- if (decomposition$rank == 0L) seq_len(ncol(M))
             else decomposition$pivot[-seq_len(decomposition$rank)]
  aliased[dropped] <- TRUE
  names <- sQuote(column_labels(M)[dropped], FALSE)
  zero <- vapply(dropped, function(j) all(M[, j] == 0), logical(1))
  names[zero] <- paste(names[zero], "(all zeros)")
  if (decomposition$rank == 0L)
    stop(sprintf(paste("the %s design ('%s') has no column to fit: %s; give '%s'",
                       "a term that is not zero for every row"),
                 what, argument, paste(names, collapse = ", "), argument), call. = FALSE)
  if (!singular.ok)
    stop(sprintf(paste("the %s design ('%s') is rank deficient: %s %s linearly",
                       "dependent on the other columns; drop the redundant terms",
                       "from '%s', or leave singular.ok = TRUE to fit without them",
                       "(their coefficients NA)"),
                 what, argument, paste(names, collapse = ", "),
                 if (length(names) == 1L) "is" else "are", argument),
         call. = FALSE)
  aliased
}

# A design's entries must be finite; the columns at fault are named.
check_finite_design <- function(M, argument, what) {
  # min() and max() read the matrix without a copy; the columns are only
  # looked at when something is not finite.
  if (is.finite(min(M)) && is.finite(max(M))) return(invisible())
  bad <- colSums(!is.finite(M)) > 0
  stop(sprintf(paste("non-finite values in the %s design ('%s'), column %s:",
                     "correct the Inf or NaN values, or leave their rows out",
                     "with 'subset'"),
               what, argument, paste(sQuote(colnames(M)[bad], FALSE),
                                     collapse = ", ")), call. = FALSE)
}

# Whether every column of M stands clearly apart from the span of the
# columns before it, judged from the p x p cross-product M'M instead of a
# QR decomposition of the whole design: the Cholesky factor of the
# cross-product scaled to unit diagonal, in column order, leaves as its
# squared diagonal each column's share of its squared norm that the
# earlier columns do not explain (1 - R^2 of its regression on them).  The
# QR decomposition, which decides the aliased columns, calls a column
# aliased when that share is below (1e-7)^2; the cross-product computes it
# to a few multiples of the rounding of its sums (about 1e-16 times the
# square root of the rows), so a share above 1e-8 is full rank on either
# reckoning, and anything nearer the edge goes to the QR decomposition.
# Not crossprod(), which copies a design whose row names were dropped.
clearly_full_rank <- function(M)
  clearly_full_rank_crossprod(if (is.double(M)) .Call(C_qb_r_cross_product, M) else crossprod(M))

# The same judgement from the cross-product C = M'M itself (a sharded fit
# has the sum of its shards').
clearly_full_rank_crossprod <- function(C) {
  scale <- sqrt(diag(C))
  if (!all(is.finite(C)) || !(min(scale) > 0)) return(FALSE)
  C <- C / outer(scale, scale)
  p <- ncol(C)
  L <- matrix(0, p, p)
  for (j in seq_len(p)) {
    before <- seq_len(j - 1L)
    share <- C[j, j] - sum(L[j, before]^2)
    if (!(share > 1e-8)) return(FALSE)
    L[j, j] <- sqrt(share)
    below <- seq_len(p)[-seq_len(j)]
    for (i in below)
      L[i, j] <- (C[i, j] - sum(L[i, before] * L[j, before])) / L[j, j]
  }
  TRUE
}

# Column names for messages: a design without names (a matrix term) is
# labelled by position.
column_labels <- function(M) {
  labels <- colnames(M)
  if (is.null(labels)) labels <- character(ncol(M))
  unnamed <- is.na(labels) | !nzchar(labels)
  labels[unnamed] <- sprintf("column %d", which(unnamed))
  labels
}
