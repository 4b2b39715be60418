# Grouping levels: the clusters of a one-level fit, or the clusters and the
# units nested in them of a three-level fit (observations in units in
# clusters), given by 'id' (~ community/mother) or in lme4's notation in the
# formula ((1 | community/mother), or (1 | community) + (1 | community:mother)).
# A three-level fit is a "quibra_nested" object with its own methods.

# ---- Reading the levels ----

# The random-effect terms of a formula, (lhs | group), and the formula
# without them.
bar_terms <- function(formula) {
  found <- list()
  strip <- function(e) {
    if (is.call(e) && identical(e[[1L]], as.name("(")) && length(e) == 2L &&
        is.call(e[[2L]]) && identical(e[[2L]][[1L]], as.name("|"))) {
      found[[length(found) + 1L]] <<- e[[2L]]
      return(NULL)
    }
    if (is.call(e) && identical(e[[1L]], as.name("|"))) {
      found[[length(found) + 1L]] <<- e
      return(NULL)
    }
    if (is.call(e) && (identical(e[[1L]], as.name("+")))) {
      parts <- lapply(as.list(e)[-1L], strip)
      parts <- parts[!vapply(parts, is.null, logical(1))]
      if (!length(parts)) return(NULL)
      if (length(parts) == 1L) return(parts[[1L]])
      return(as.call(c(as.name("+"), parts)))
    }
    e
  }
  rhs <- strip(formula[[3L]])
  if (!length(found)) return(NULL)
  fixed <- formula
  fixed[[3L]] <- if (is.null(rhs)) 1 else rhs
  list(fixed = fixed, terms = found)
}

refuse_glmer <- function(what)
  stop(paste0(what, ": quibra() fits random intercepts of one grouping level or of ",
              "two nested levels, whose integrals it evaluates by adaptive ",
              "quadrature; crossed random effects and random slopes are not served by ",
              "quadrature: fit them with lme4::glmer() (Laplace approximation)"),
       call. = FALSE)

# 'a/b' -> list(a, b); 'a' -> list(a).
nested_groups <- function(g) {
  if (is.call(g) && identical(g[[1L]], as.name("/"))) {
    inner <- nested_groups(g[[2L]])
    if (length(inner) != 1L) refuse_glmer("more than two nested levels")
    return(list(g[[2L]], g[[3L]]))
  }
  list(g)
}

# The levels as expressions from the terms of the formula.
levels_from_bars <- function(terms) {
  groups <- list()
  for (t in terms) {
    lhs <- t[[2L]]
    if (!(identical(lhs, 1) || identical(lhs, 1L)))
      refuse_glmer(sprintf("the term (%s) has a random slope", deparse1(t)))
    groups <- c(groups, list(t[[3L]]))
  }
  if (length(groups) == 1L) return(nested_groups(groups[[1L]]))
  if (length(groups) == 2L) {
    # (1 | a) + (1 | a:b), in either order
    is_inter <- function(g) is.call(g) && identical(g[[1L]], as.name(":")) && length(g) == 3L
    for (k in 1:2) {
      outer <- groups[[k]]; inner <- groups[[3L - k]]
      if (is_inter(inner) && identical(inner[[2L]], outer) && !is_inter(outer))
        return(list(outer, inner[[3L]]))
    }
    refuse_glmer(sprintf("the grouping terms (1 | %s) and (1 | %s) are crossed, not nested",
                         deparse1(groups[[1L]]), deparse1(groups[[2L]])))
  }
  refuse_glmer("more than two random-effect terms")
}

# The levels of a fit from its formula and its 'id' (an expression, NULL
# when missing): list(formula without random-effect terms, levels (one or
# two expressions, NULL when 'id' names the one cluster variable as before)).
grouping_levels <- function(formula, id_expr, env) {
  bars <- bar_terms(formula)
  if (!is.null(bars)) {
    if (!is.null(id_expr))
      stop(paste("give the grouping either in the formula, as (1 | group), or in",
                 "'id', not both"), call. = FALSE)
    return(list(formula = bars$fixed, levels = levels_from_bars(bars$terms)))
  }
  if (is.name(id_expr)) {
    value <- tryCatch(eval(id_expr, env), error = function(e) NULL)
    if (inherits(value, "formula")) id_expr <- value
  }
  if (inherits(id_expr, "formula") ||
      is.call(id_expr) && identical(id_expr[[1L]], as.name("~"))) {
    if (length(id_expr) != 2L)
      stop("a formula 'id' is one-sided: ~ cluster, or ~ cluster/unit for two levels",
           call. = FALSE)
    return(list(formula = formula, levels = nested_groups(id_expr[[2L]])))
  }
  list(formula = formula, levels = NULL)
}

level_name <- function(e) deparse1(e)

# sd_formula of a three-level fit: one formula for both levels, or a list
# named by the levels (a level left out takes ~ 1).
level_sd_formulas <- function(sd_formula, names) {
  if (inherits(sd_formula, "formula")) {
    if (length(sd_formula) != 2L)
      stop("'sd_formula' must be a one-sided formula such as ~ 1 or ~ group", call. = FALSE)
    return(stats::setNames(list(sd_formula, sd_formula), names))
  }
  if (!is.list(sd_formula) || is.null(names(sd_formula)) ||
      !all(names(sd_formula) %in% names) ||
      !all(vapply(sd_formula, function(f) inherits(f, "formula") && length(f) == 2L,
                  logical(1))))
    stop(sprintf(paste("'sd_formula' must be one one-sided formula for both levels or",
                       "a list of them named by the levels, %s"),
                 paste(sQuote(names, FALSE), collapse = " and ")), call. = FALSE)
  out <- stats::setNames(list(~ 1, ~ 1), names)
  for (n in names(sd_formula)) out[[n]] <- sd_formula[[n]]
  out
}

# ---- The fit ----

nested_parts <- function(formula, sd_formulas, outer, inner, data, frame_call, env,
                         singular.ok) {
  union_sd <- stats::as.formula(paste("~", paste(c("1", unlist(lapply(sd_formulas,
    function(f) if (length(all.vars(f))) deparse1(f[[2L]]) else NULL))), collapse = " + ")),
    env = environment(formula))
  parts <- model_parts(formula, union_sd, call("+", outer, inner), data, frame_call, env,
                       singular.ok)
  frame <- parts$frame
  sd_design <- function(f, name) {
    tt <- stats::terms(f)
    Z <- without_row_names(stats::model.matrix(tt, frame))
    aliased <- check_design(Z, "sd_formula", sprintf("SD model of level %s", name), singular.ok)
    if (any(aliased)) Z <- Z[, !aliased, drop = FALSE]
    list(Z = Z, terms = tt)
  }
  names <- names(sd_formulas)
  top <- sd_design(sd_formulas[[1L]], names[1L])
  unit <- sd_design(sd_formulas[[2L]], names[2L])
  parts$Z3 <- top$Z; parts$Z2 <- unit$Z
  parts$sd_terms3 <- top$terms; parts$sd_terms2 <- unit$terms
  parts$sd_contrasts3 <- attr(top$Z, "contrasts"); parts$sd_contrasts2 <- attr(unit$Z, "contrasts")
  parts$g3 <- without_asis(frame[[frame_name(outer)]])
  parts$g2 <- without_asis(frame[[frame_name(inner)]])
  parts
}

# Clusters by their sorted identifiers; units within each cluster by theirs.
nested_runs <- function(g3, g2) {
  key <- function(g) if (is.factor(g)) as.character(g) else g
  k3 <- key(g3); k2 <- key(g2)
  levels3 <- sort(unique(k3), method = "radix")
  levels2 <- sort(unique(k2), method = "radix")
  i3 <- match(k3, levels3); i2 <- match(k2, levels2)
  o <- order(i3, i2, method = "radix")
  a <- i3[o]; b <- i2[o]; n <- length(o)  # sorted: a unit starts where either changes
  first <- c(TRUE, a[-1L] != a[-n] | b[-1L] != b[-n])[seq_len(n)]
  unit_index <- cumsum(first)
  list(order = o, cluster = as.double(i3[o]), unit = as.double(i2[o]),
       nclust = length(levels3), nunits = sum(first),
       cluster_levels = levels3,
       unit_label_parts = list(levels3, levels2, i3[o][first], i2[o][first]),
       unit_of_row = unit_index[order(o)])
}

# The data in the library's order (clusters, then units within them), as
# doubles: made once for the calls of one fit.
nested_sorted_rows <- function(parts, counts, runs) {
  o <- runs$order
  rows <- function(v) {
    v <- if (is.matrix(v)) v[o, , drop = FALSE] else v[o]
    storage.mode(v) <- "double"
    v
  }
  list(y = rows(counts$y), n = rows(counts$n), X = rows(parts$X), Z3 = rows(parts$Z3),
       Z2 = rows(parts$Z2), offset = if (is.null(parts$offset)) NULL else rows(parts$offset))
}

# The units' labels, "cluster:unit", made when asked for (ranef, predict,
# the grouping factors): at 100,000 units the pasting costs more than the
# rest of the grouping.
nested_unit_labels <- function(object) {
  parts <- object$unit_label_parts
  paste(parts[[1L]][parts[[3L]]], parts[[2L]][parts[[4L]]], sep = ":")
}

call_nested <- function(parts, counts, runs, theta, model, points, maxiter, settings,
                        fixed = NULL, score_only = FALSE, logistic_start = FALSE,
                        check = NULL) {
  o <- runs$order
  s <- if (is.null(runs$sorted)) nested_sorted_rows(parts, counts, runs) else runs$sorted
  p <- ncol(parts$X); q3 <- ncol(parts$Z3); q2 <- ncol(parts$Z2)
  out <- .Call(C_qb_r_fit_nested, model_code[[model]],
               as.integer(c(p, q3, q2, length(o), runs$nclust, runs$nunits)),
               runs$cluster, runs$unit, s$y, s$n, s$X, s$Z3, s$Z2, s$offset,
               as.double(theta$beta), as.double(theta$alpha),
               as.integer(c(points, maxiter, 0L, thread_count(settings), score_only,
                            if (settings$steps == "newton") 0L else 1L,
                            as.integer(logistic_start),
                            if (!is.null(check)) c(1L, as.integer(check$free)))),
               as.double(c(settings$tol, settings$lambda,
                           if (!is.null(check)) c(check$loglik, rule_loglik_tolerance,
                                                  rule_step_tolerance, check$V))),
               if (is.null(fixed)) NULL else as.integer(fixed))
  if (!is.null(out$interrupt) || out$status == status_code[["interrupted"]])
    raise_caught(out$interrupt)
  if (out$status == status_code[["rejected"]] || out$status == status_code[["library_error"]])
    stop(paste("the compiled fit stopped without results: it rejected its",
               "arguments or met an internal error (see the message above)"), call. = FALSE)
  out$points <- points
  out
}

# The SD coefficients handed to the library for a fit's alpha: at a
# boundary, a finite alpha whose vanished rows have SD 0 in double and whose
# other rows have their fitted SDs (library_alpha), over the block design of
# the two levels, in which each observation has a row (Z3, 0) of its
# cluster's SD and a row (0, Z2) of its unit's, as the library sees it.
nested_library_alpha <- function(out, parts, counts, runs) {
  alpha <- out$alpha
  if (all(is.finite(alpha))) return(alpha)
  o <- runs$order
  Z3 <- parts$Z3[o, , drop = FALSE]; Z2 <- parts$Z2[o, , drop = FALSE]
  block <- rbind(cbind(Z3, matrix(0, nrow(Z3), ncol(Z2))),
                 cbind(matrix(0, nrow(Z2), ncol(Z3)), Z2))
  library_alpha(list(Z = block, n = rep(counts$n[o], 2L), sd = c(out$sd, out$sd2),
                     sd_coefficients = alpha), alpha)
}

# The covariance of a fit's results: NA throughout where the information
# is not positive definite, unless at a boundary, whose covariance is that
# of the directions that stay (NA in the rows of the vanished ones).
nested_covariance <- function(out, npar) {
  V <- matrix(out$covariance, npar, npar)
  if (!out$information_pd && out$status != status_code[["boundary"]]) V[] <- NA_real_
  V[!is.finite(V)] <- NA_real_
  V
}

# The check of the rule at the estimates of 'out' with 'against' points:
# the change of the log-likelihood and the Newton step there in standard
# errors, for both levels' integrals at once.
nested_rule_check <- function(out, against, parts, counts, runs, model, settings) {
  held <- !is.finite(out$alpha)
  fixed <- c(rep(0L, length(out$beta)), as.integer(held))
  theta <- list(beta = out$beta, alpha = nested_library_alpha(out, parts, counts, runs))
  # The larger rule's log-likelihood and score at the estimates; its
  # Newton step is taken with the fit's covariance, which the larger rule
  # changes by as little as it changes the likelihood.
  chk <- call_nested(parts, counts, runs, theta, model, against, 0L, settings, fixed,
                     score_only = TRUE)
  npar <- length(out$beta) + length(out$alpha)
  V <- nested_covariance(out, npar)
  U <- colSums(matrix(chk$cluster_scores, ncol = npar)) -
    settings$lambda * c(theta$beta, theta$alpha)
  free <- which(is.finite(diag(V)) & !c(rep(FALSE, length(out$beta)), held))
  step_se <- if (length(free) && all(is.finite(V[free, free]))) {
    step <- drop(V[free, free, drop = FALSE] %*% U[free])
    max(abs(step) / sqrt(diag(V)[free]))
  } else NA_real_
  change <- chk$logL - out$logL
  list(points = out$points, against = against, loglik_change = change, step_se = step_se,
       settled = is.finite(change) && abs(change) <= rule_loglik_tolerance &&
         (is.na(step_se) || step_se <= rule_step_tolerance))
}

# The check of the rule of 'out' with 'against' points as the start of
# the fit with 'against' points: the larger rule's first pass at the
# estimates of 'out' is the check's, and the fit goes on only where the
# check does not settle the rule.  list(check, out): out is the larger
# rule's fit, NULL where the check settled.
nested_checked_refit <- function(out, against, parts, counts, runs, model, settings) {
  held <- !is.finite(out$alpha)
  npar <- length(out$beta) + length(out$alpha)
  V <- nested_covariance(out, npar)
  free <- is.finite(diag(V)) & !c(rep(FALSE, length(out$beta)), held)
  V[!is.finite(V)] <- NaN
  theta <- list(beta = out$beta, alpha = nested_library_alpha(out, parts, counts, runs))
  refit <- call_nested(parts, counts, runs, theta, model, against, settings$maxiter, settings,
                       check = list(free = free, loglik = out$logL, V = V))
  rc <- refit$rule_check
  check <- list(points = out$points, against = against, loglik_change = rc[1L],
                step_se = rc[2L], settled = rc[3L] == 1)
  list(check = check, out = if (check$settled) NULL else refit)
}

fit_three_level <- function(call, formula, levels, data, sd_formula, model, settings, start,
                            frame_call, env, singular.ok) {
  outer <- levels[[1L]]; inner <- levels[[2L]]
  names <- c(level_name(outer), level_name(inner))
  if (settings$quadrature != "adaptive")
    stop(paste("three-level data are fitted by the adaptive rule:",
               "leave quadrature at its default"), call. = FALSE)
  sd_formulas <- level_sd_formulas(sd_formula, names)
  parts <- nested_parts(formula, sd_formulas, outer, inner, data, frame_call, env,
                        singular.ok)
  check_design_scale(parts$X, "formula")
  counts <- binomial_counts(parts$response, parts$weights)
  runs <- nested_runs(parts$g3, parts$g2)
  runs$sorted <- nested_sorted_rows(parts, counts, runs)
  if (runs$nclust < 2L)
    warning("the data hold only one cluster: the top level's SD is not identifiable",
            call. = FALSE)
  q <- ncol(parts$Z3) + ncol(parts$Z2)
  # Without 'start' the library fits the logistic start itself (beta from
  # 0, the SDs at 1), as it does for one level.
  logistic <- is.null(start)
  theta <- if (logistic) list(beta = numeric(ncol(parts$X)), alpha = numeric(q))
           else list(beta = as.double(start$beta), alpha = as.double(start$alpha))
  if (length(theta$beta) != ncol(parts$X) || length(theta$alpha) != q ||
      any(!is.finite(c(theta$beta, theta$alpha))))
    stop(sprintf(paste("'start' of a three-level fit is list(beta = %d values, alpha = %d",
                       "values: the SD coefficients of %s, then those of %s)"),
                 ncol(parts$X), q, names[1L], names[2L]), call. = FALSE)
  points <- settings$nquad
  out <- call_nested(parts, counts, runs, theta, model, points, settings$maxiter, settings,
                     logistic_start = logistic)
  iterations <- out$iterations
  repeat {
    if (!is.finite(out$logL)) { check <- NULL; break }
    against <- if (points < max_adaptive_points) check_points(points)
               else previous_points(points)
    if (!settings$auto || points >= max_adaptive_points) {
      check <- nested_rule_check(out, against, parts, counts, runs, model, settings)
      break
    }
    # The check's pass is the first of the refit with its points.
    step <- nested_checked_refit(out, against, parts, counts, runs, model, settings)
    check <- step$check
    if (check$settled) break
    points <- against
    out <- step$out
    iterations <- iterations + out$iterations
  }
  if (!is.null(check)) check$requested <- if (settings$auto) "auto" else points
  fit <- assemble_nested(out, parts, counts, runs, names, sd_formulas, model, settings)
  fit$iterations <- iterations
  # What the tools after the fit need to evaluate it again: the points of
  # its rule, the grouping as the library saw it, the levels' expressions.
  fit$points <- points
  fit$runs <- runs[c("order", "cluster", "unit", "nclust", "nunits")]
  fit$level_exprs <- list(outer, inner)
  fit$rule <- check
  fit$call <- call
  warn_nested_fit(fit, out)
  if (!is.null(check)) warn_unsettled_rule(check)
  fit
}

assemble_nested <- function(out, parts, counts, runs, names, sd_formulas, model, settings) {
  p <- ncol(parts$X); q3 <- ncol(parts$Z3); q2 <- ncol(parts$Z2); npar <- p + q3 + q2
  back <- order(runs$order)
  sd_names <- c(paste0(names[1L], ":", colnames(parts$Z3)),
                paste0(names[2L], ":", colnames(parts$Z2)))
  par_names <- c(colnames(parts$X), paste0("sd:", sd_names))
  V <- nested_covariance(out, npar)
  dimnames(V) <- list(par_names, par_names)
  status <- names(status_code)[match(out$status, status_code)]
  scores <- matrix(out$cluster_scores, ncol = npar, dimnames = list(NULL, par_names))
  fit <- list(coefficients = stats::setNames(out$beta, colnames(parts$X)),
              sd_coefficients = stats::setNames(out$alpha, sd_names),
              vcov = V,
              loglik = out$logL + binomial_constants(counts), loglik_kernel = out$logL,
              levels = names, nclust = runs$nclust, nunits = runs$nunits,
              fitted.values = out$fitted[back], linear.predictors = out$eta[back],
              sd = cbind(out$sd[back], out$sd2[back]),
              ranef_raw = list(b = out$ranef_mean, b_sd = out$ranef_sd,
                               c = out$unit_ranef_mean, c_sd = out$unit_ranef_sd),
              cluster_labels = runs$cluster_levels, unit_label_parts = runs$unit_label_parts,
              cluster_of_row = as.integer(runs$cluster[back]),
              unit_of_row = runs$unit_of_row,
              cluster_scores = scores,
              y = counts$y, n = counts$n, X = parts$X, Z3 = parts$Z3, Z2 = parts$Z2,
              offset = parts$offset, model = model, parameterisation = model,
              status = status,
              converged = status %in% c("converged", "boundary"),
              diverging = par_names[as.logical(out$diverging)],
              formula = parts$formula, sd_formula = sd_formulas, terms = parts$terms,
              sd_terms = list(parts$sd_terms3, parts$sd_terms2),
              sd_contrasts = list(parts$sd_contrasts3, parts$sd_contrasts2),
              xlevels = parts$xlevels, sd_xlevels = parts$sd_xlevels,
              contrasts = parts$contrasts, mean_aliased = parts$aliased$mean,
              frame = parts$frame, na.action = parts$na.action,
              lambda = settings$lambda, settings = settings,
              mode_failures = out$mode_failures,
              deconvolution_failures = out$deconvolution_failures)
  colnames(fit$sd) <- names
  class(fit) <- "quibra_nested"
  fit
}

warn_nested_fit <- function(fit, out) {
  if (fit$status == "boundary") {
    rows <- fit$n > 0
    whole <- apply(fit$sd[rows, , drop = FALSE] == 0, 2L, all)
    some <- apply(fit$sd[rows, , drop = FALSE] == 0, 2L, any) & !whole
    if (any(whole))
      warning(sprintf(paste("the random-intercept SD of level %s is estimated at 0",
                            "(boundary): the fit is that of the model without that level;",
                            "its SD coefficients are -Inf and have no standard error;",
                            "test the level with anova(one_level_fit, this_fit), whose",
                            "p-value is corrected for the boundary"),
                      paste(sQuote(fit$levels[whole], FALSE), collapse = " and ")),
              call. = FALSE)
    if (any(some))
      warning(sprintf(paste("the random-intercept SD of level %s is estimated at 0 for",
                            "some of its rows (boundary): the SD coefficients along which",
                            "their log SD runs off are -Inf or +Inf and have no standard",
                            "error"),
                      paste(sQuote(fit$levels[some], FALSE), collapse = " and ")),
              call. = FALSE)
  }
  if (out$mode_failures > 0L || out$deconvolution_failures > 0L)
    warning(sprintf(paste("the last pass of the fit had %d failed deconvolutions and %d",
                          "failed mode searches: the estimates are unreliable"),
                    out$deconvolution_failures, out$mode_failures), call. = FALSE)
  if (fit$status == "limit")
    warning(sprintf("quibra() did not converge in %d iterations; raise 'maxiter'",
                    out$iterations), call. = FALSE)
  else if (fit$status %in% c("no_ascent", "not_pd", "failures"))
    warning(sprintf(paste("the fit stopped short of a maximum (%s): the estimates may",
                          "be unreliable; try other starting values ('start')"),
                    fit$status), call. = FALSE)
}

# ---- Methods ----

# complete = TRUE: the mean design's aliased columns with NA coefficients,
# as glm and one-level fits report them; FALSE: the estimated ones only.
coef.quibra_nested <- function(object, complete = TRUE, ...) {
  aliased <- object$mean_aliased
  if (!complete || !any(aliased)) return(object$coefficients)
  full <- stats::setNames(rep(NA_real_, length(aliased)), names(aliased))
  full[!aliased] <- object$coefficients
  full
}

fixef.quibra_nested <- function(object, complete = TRUE, ...) coef(object, complete = complete)

vcov.quibra_nested <- function(object, type = c("model", "robust"), ...) {
  type <- match_choice(type, "type")
  if (type == "model") return(object$vcov)
  # Clustered at the top level: V (sum_i u_i u_i^T) V.
  V <- object$vcov
  free <- is.finite(diag(V))
  R <- V
  R[] <- NA_real_
  S <- object$cluster_scores[, free, drop = FALSE]
  R[free, free] <- V[free, free] %*% crossprod(S) %*% V[free, free]
  R
}

logLik.quibra_nested <- function(object, ...)
  structure(object$loglik, df = nested_df(object), nobs = nobs(object), class = "logLik")

nested_df <- function(object)
  length(object$coefficients) + sum(is.finite(object$sd_coefficients))

nobs.quibra_nested <- function(object, ...) sum(object$n > 0)

fitted.quibra_nested <- function(object, ...)
  stats::napredict(object$na.action, name_rows(object$fitted.values, object))

# The SDs of both levels, a column per level.
nested_sd_intercept <- function(object) {
  sd <- object$sd
  rownames(sd) <- row.names(object$frame)
  sd
}

ranef.quibra_nested <- function(object, ...) {
  r <- object$ranef_raw
  s3 <- tapply(object$sd[, 1L], object$cluster_of_row, `[`, 1L)
  s2 <- tapply(object$sd[, 2L], object$unit_of_row, `[`, 1L)
  top <- data.frame(intercept = s3 * r$b, intercept_sd = s3 * r$b_sd, b = r$b,
                    b_sd = r$b_sd, row.names = object$cluster_labels)
  unit <- data.frame(intercept = s2 * r$c, intercept_sd = s2 * r$c_sd, c = r$c,
                     c_sd = r$c_sd, row.names = nested_unit_labels(object))
  stats::setNames(list(top, unit), object$levels)
}

nested_table <- function(object) {
  est <- c(object$coefficients, object$sd_coefficients)
  se <- sqrt(pmax(diag(object$vcov), 0))
  se[!is.finite(est)] <- NA_real_
  z <- est / se
  tab <- cbind(Estimate = est, `Std. Error` = se, `z value` = z,
               `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  rownames(tab) <- c(names(object$coefficients), paste0("sd:", names(object$sd_coefficients)))
  tab
}

print.quibra_nested <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Three-level %s logistic model, nested adaptive quadrature\n",
              if (x$model == "marginal") "marginalized" else "conditional"))
  cat(sprintf("%d observations, %d units (%s) in %d clusters (%s)\n", nobs(x), x$nunits,
              x$levels[2L], x$nclust, x$levels[1L]))
  cat("\nMean model coefficients:\n")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  cat("\nRandom-intercept SD coefficients (log SD):\n")
  print.default(format(x$sd_coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  cat(sprintf("\nlog-likelihood %s, %d iterations, status %s\n",
              format(x$loglik, digits = 8L), x$iterations, x$status))
  invisible(x)
}

summary.quibra_nested <- function(object, ...) {
  structure(list(table = nested_table(object), object = object,
                 sd_range = apply(object$sd, 2L, range)),
            class = "summary.quibra_nested")
}

print.summary.quibra_nested <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  o <- x$object
  print(o$call)
  cat(sprintf("\n%s model; levels: %s (%d clusters) / %s (%d units)\n",
              if (o$model == "marginal") "Marginalized" else "Conditional",
              o$levels[1L], o$nclust, o$levels[2L], o$nunits))
  stats::printCoefmat(x$table, digits = digits, na.print = "NA")
  cat("\nRandom-intercept SDs (range over the rows):\n")
  print(t(x$sd_range), digits = digits)
  if (!is.null(o$rule)) cat(rule_line(o$rule), "\n", sep = "")
  cat(sprintf("log-likelihood %s (df %d), status %s\n", format(o$loglik, digits = 8L),
              nested_df(o), o$status))
  invisible(x)
}

# Responses drawn from the fitted model: new effects at both levels.
simulate.quibra_nested <- function(object, nsim = 1, seed = NULL, ...) {
  if (!is.null(seed)) set.seed(seed)
  base <- if (object$model == "marginal") object$linear.predictors
          else drop(object$X %*% object$coefficients) +
            (if (is.null(object$offset)) 0 else object$offset)
  sims <- lapply(seq_len(nsim), function(k) {
    b <- stats::rnorm(object$nclust)[object$cluster_of_row]
    cc <- stats::rnorm(object$nunits)[object$unit_of_row]
    p <- stats::plogis(base + object$sd[, 1L] * b + object$sd[, 2L] * cc)
    stats::rbinom(length(p), object$n, p)
  })
  stats::setNames(as.data.frame(sims), paste0("sim_", seq_len(nsim)))
}

# The likelihood-ratio test of a one-level fit against a three-level one
# (or two three-level fits).  Where the larger model adds one SD (the
# smaller is the larger with that level's SD at 0, on the boundary), the
# statistic's null distribution is the even mixture of chi^2_0 and chi^2_1.
anova_levels <- function(objects) {
  ll <- vapply(objects, function(o) as.numeric(logLik(o)), 0)
  df <- vapply(objects, function(o) attr(logLik(o), "df"), 0)
  o <- order(df)
  objects <- objects[o]; ll <- ll[o]; df <- df[o]
  chisq <- c(NA, 2 * diff(ll))
  ddf <- c(NA, diff(df))
  p <- ifelse(ddf == 1, 0.5 * stats::pchisq(pmax(chisq, 0), 1, lower.tail = FALSE),
              stats::pchisq(pmax(chisq, 0), ddf, lower.tail = FALSE))
  p[1L] <- NA
  tab <- data.frame(npar = df, logLik = ll, Chisq = chisq, Df = ddf, `Pr(>Chisq)` = p,
                    check.names = FALSE,
                    row.names = paste0("model ", seq_along(objects)))
  structure(tab, heading = c("Likelihood-ratio test of random-intercept levels",
                             paste("p-value for one added SD: the mixture 0.5 chi2(0) +",
                                   "0.5 chi2(1) of a variance on its boundary\n")),
            class = c("anova", "data.frame"))
}

anova.quibra_nested <- function(object, ...) {
  others <- list(...)
  if (!length(others)) return(nested_table(object))
  anova_levels(c(list(object), others))
}

sd_coefficient_names <- function(object) names(object$sd_coefficients)

# ---- Tools after the fit ----

# The rows of the fit's frame name its per-row results.
nested_rows <- function(values, object) {
  names(values) <- row.names(object$frame)
  values
}

# The deconvolution rule of the fit (that of the modern path, with at least
# 20 points), with which predictions on new data average and deconvolve as
# the fit did.
nested_rule <- function(object) {
  rule <- hermite_rule(library_deconvolution_points("adaptive", object$points),
                       rule_kind_computed)
  rule$modern <- TRUE
  rule
}

# The levels' SD coefficients: list(top level's, unit level's).
level_coefficients <- function(object) {
  q3 <- ncol(object$Z3)
  alpha <- object$sd_coefficients
  list(alpha[seq_len(q3)], alpha[-seq_len(q3)])
}

# The SDs exp(z'alpha) of the rows of a level's design Z; a coefficient at
# -Inf or +Inf (a boundary fit) sets the SD of the rows that use it to 0 or
# Inf, and leaves the other rows alone.
level_row_sds <- function(Z, alpha) {
  if (all(is.finite(alpha))) return(exp(drop(Z %*% alpha)))
  log_sd <- vapply(seq_len(nrow(Z)), function(r) {
    used <- Z[r, ] != 0
    sum(Z[r, used] * alpha[used])
  }, 0)
  exp(log_sd)
}

# The mean logits X beta + offset of the fit's rows.
nested_mean_logits <- function(object) {
  xb <- drop(object$X %*% object$coefficients)
  if (!is.null(object$offset)) xb <- xb + object$offset
  xb
}

# The marginal logits of the fit's rows: X beta + offset in the marginalized
# model, the logits of the averaged probabilities in the conditional one.
nested_marginal_links <- function(object)
  if (object$model == "marginal") nested_mean_logits(object) else object$linear.predictors

# The logits at b = c = 0: the conditional intercepts of the marginalized
# model, X beta + offset in the conditional one.
nested_conditional_links <- function(object)
  if (object$model == "marginal") object$linear.predictors else nested_mean_logits(object)

# The logits of the fit's rows given the posterior means of the clusters'
# effects (level 1) or of the clusters' and the units' (level 2).
nested_effect_links <- function(object, level) {
  r <- object$ranef_raw
  e <- nested_conditional_links(object) + object$sd[, 1L] * r$b[object$cluster_of_row]
  if (level >= 2L) e <- e + object$sd[, 2L] * r$c[object$unit_of_row]
  e
}

# Rows of new data: the mean design, the two levels' SD designs, the offset
# and, with_levels, the rows' clusters and units as the fit labels them.
nested_new_designs <- function(object, newdata, na.action, with_levels = FALSE) {
  rhs <- object$formula[[3L]]
  for (f in object$sd_formula) rhs <- call("+", rhs, f[[2L]])
  if (with_levels)
    rhs <- call("+", call("+", rhs, object$level_exprs[[1L]]), object$level_exprs[[2L]])
  frame <- new_data_frame(object, newdata, rhs, na.action)
  X <- stats::model.matrix(stats::delete.response(object$terms), frame,
                           contrasts.arg = object$contrasts)
  X <- X[, names(object$coefficients), drop = FALSE]
  sd_design <- function(k, Z) {
    M <- stats::model.matrix(object$sd_terms[[k]], frame,
                             contrasts.arg = object$sd_contrasts[[k]])
    M[, colnames(Z), drop = FALSE]
  }
  offset <- stats::model.offset(frame)
  out <- list(X = X, Z3 = sd_design(1L, object$Z3), Z2 = sd_design(2L, object$Z2),
              offset = if (is.null(offset)) NULL else as.double(offset),
              na.action = attr(frame, "na.action"))
  if (with_levels) {
    key <- function(e) {
      g <- without_asis(frame[[frame_name(e)]])
      as.character(if (is.factor(g)) as.character(g) else g)
    }
    k3 <- key(object$level_exprs[[1L]]); k2 <- key(object$level_exprs[[2L]])
    unit_key <- ifelse(is.na(k3) | is.na(k2), NA_character_, paste(k3, k2, sep = ":"))
    out$cluster <- match(k3, as.character(object$cluster_labels))
    out$unit <- match(unit_key, nested_unit_labels(object))
    out$cluster_key <- k3; out$unit_key <- unit_key
  }
  out
}

# The rows' SDs of both levels and the total SD tau of the sum of the two
# effects.
nested_design_sds <- function(object, designs) {
  alpha <- level_coefficients(object)
  s3 <- level_row_sds(designs$Z3, alpha[[1L]]); s2 <- level_row_sds(designs$Z2, alpha[[2L]])
  list(s3 = s3, s2 = s2, tau = sqrt(s3 * s3 + s2 * s2))
}

# The logits of new rows: marginal ones (conditional = FALSE) or at
# b = c = 0, as the fit forms them on its own rows: the marginalized
# model's conditional intercepts by the deconvolution started at the
# marginal logit, the conditional model's marginal logits as log A - log B
# of the averages of p and 1 - p.
nested_new_links <- function(object, designs, conditional) {
  xb <- drop(designs$X %*% object$coefficients)
  if (!is.null(designs$offset)) xb <- xb + designs$offset
  names(xb) <- rownames(designs$X)
  marginalized <- object$model == "marginal"
  if (marginalized != conditional) return(xb)
  sds <- nested_design_sds(object, designs)
  rule <- nested_rule(object)
  spread <- is.finite(xb) & sds$tau > 0
  out <- xb
  if (marginalized) {
    found <- .Call(C_gh_solve_intercept, xb[spread], sds$tau[spread], xb[spread],
                   as.double(rule$nodes), as.double(rule$weights))
    out[spread] <- ifelse(found$err == 0L, found$eta, NA_real_)
  } else {
    sums <- rule_average(xb[spread], sds$tau[spread], rule)
    out[spread] <- log(sums$A) - log(sums$B)
  }
  out
}

# The derivatives of the predicted logits in (beta, alpha3, alpha2), one
# row per prediction, for the delta method.  With A(eta, tau) the average of
# plogis(eta + tau b) over b ~ N(0, 1) and tau^2 = s3^2 + s2^2, so that
# d tau / d alpha_l = s_l^2 z_l / tau:
#   conditional model, marginal logit L = qlogis(A(x beta, tau)):
#     dL/d beta = A_eta x / (A (1 - A)),  dL/d tau = A_tau / (A (1 - A));
#   marginalized model, conditional intercept D solving A(D, tau) = mu,
#   mu = plogis(x beta):
#     dD/d beta = mu (1 - mu) x / A_eta,  dD/d tau = -A_tau / A_eta.
nested_link_gradient <- function(object, designs, link, conditional) {
  X <- designs$X; Z3 <- designs$Z3; Z2 <- designs$Z2
  marginalized <- object$model == "marginal"
  if (marginalized != conditional) return(cbind(X, 0 * Z3, 0 * Z2))
  sds <- nested_design_sds(object, designs)
  rule <- nested_rule(object)
  if (marginalized) {
    xb <- drop(X %*% object$coefficients)
    if (!is.null(designs$offset)) xb <- xb + designs$offset
    mu <- stats::plogis(xb)
    slopes <- average_slopes(link, sds$tau, rule)
    d_beta <- mu * (1 - mu) / slopes$eta
    d_tau <- -slopes$sigma / slopes$eta
  } else {
    xb <- drop(X %*% object$coefficients)
    if (!is.null(designs$offset)) xb <- xb + designs$offset
    average <- stats::plogis(link)
    slopes <- average_slopes(xb, sds$tau, rule)
    scale <- average * (1 - average)
    d_beta <- slopes$eta / scale
    d_tau <- slopes$sigma / scale
  }
  per_tau <- function(s) ifelse(sds$tau > 0, s * s / sds$tau, 0)
  cbind(X * d_beta, Z3 * (d_tau * per_tau(sds$s3)), Z2 * (d_tau * per_tau(sds$s2)))
}

# The covariance of the delta method: that of the fit, with the rows and
# columns of SD coefficients at a boundary (whose rows' SDs are 0 and have
# no derivative) set to 0.
nested_prediction_covariance <- function(object) {
  V <- object$vcov
  held <- !is.finite(c(object$coefficients, object$sd_coefficients))
  V[held, ] <- 0
  V[, held] <- 0
  V
}

# The posterior means of the effects for new rows of the fit's clusters and
# units; rows of clusters or units that the fit did not see get 0 when
# allowed, rows with a missing cluster or unit NA.
nested_new_effect_links <- function(object, designs, link, level, allow.new.levels) {
  unknown_cluster <- is.na(designs$cluster) & !is.na(designs$cluster_key)
  unknown_unit <- is.na(designs$unit) & !is.na(designs$unit_key)
  unseen <- if (level >= 2L) unknown_unit else unknown_cluster
  if (any(unseen) && !allow.new.levels) {
    keys <- unique(if (level >= 2L) designs$unit_key[unseen] else designs$cluster_key[unseen])
    stop(sprintf(paste("'newdata' holds %d %s that the fit did not see (%s%s);",
                       "predict them with their effects at 0 with allow.new.levels = TRUE"),
                 length(keys),
                 if (level >= 2L) (if (length(keys) == 1L) "unit" else "units")
                 else if (length(keys) == 1L) "cluster" else "clusters",
                 paste(sQuote(keys[seq_len(min(5L, length(keys)))], FALSE), collapse = ", "),
                 if (length(keys) > 5L) ", ..." else ""), call. = FALSE)
  }
  r <- object$ranef_raw
  sds <- nested_design_sds(object, designs)
  b <- r$b[designs$cluster]; b[unknown_cluster] <- 0
  out <- link + sds$s3 * b
  if (level >= 2L) {
    cc <- r$c[designs$unit]; cc[unknown_unit] <- 0
    out <- out + sds$s2 * cc
  }
  out
}

# Predictions: the marginal (population-averaged) logits or probabilities;
# with conditional = TRUE those at b = c = 0; with re = TRUE those given the
# posterior means of the effects, of the cluster (level = 1) or of the
# cluster and the unit (level = 2).  On the fit's rows, or on new data
# (re = TRUE: their clusters and units as the fit labels them).
predict.quibra_nested <- function(object, newdata, type = c("link", "response"), re = FALSE,
                                  level = 2L, conditional = FALSE, se.fit = FALSE,
                                  na.action = stats::na.pass, allow.new.levels = FALSE,
                                  ...) {
  type <- match_choice(type, "type")
  check_flag(re, "re")
  check_flag(conditional, "conditional")
  check_flag(se.fit, "se.fit")
  check_flag(allow.new.levels, "allow.new.levels")
  if (!(identical(level, 1) || identical(level, 2) || identical(level, 1L) ||
        identical(level, 2L)))
    stop("'level' must be 1 (the clusters' effects) or 2 (the clusters' and the units')",
         call. = FALSE)
  if (re && se.fit)
    stop(paste("standard errors are not available with re = TRUE: they would need the",
               "uncertainty of the effects as well; ranef() gives their posterior SDs"),
         call. = FALSE)
  if (missing(newdata) || is.null(newdata)) {
    link <- if (re) nested_effect_links(object, level)
            else if (conditional) nested_conditional_links(object)
            else nested_marginal_links(object)
    link <- nested_rows(link, object)
    designs <- list(X = object$X, Z3 = object$Z3, Z2 = object$Z2, offset = object$offset,
                    na.action = object$na.action)
  } else {
    designs <- nested_new_designs(object, newdata, na.action, with_levels = re)
    link <- nested_new_links(object, designs, conditional || re)
    if (re) link <- nested_new_effect_links(object, designs, link, level, allow.new.levels)
  }
  pad <- function(values) stats::napredict(designs$na.action, values)
  to_scale <- if (type == "response") stats::plogis else identity
  if (!se.fit) return(pad(to_scale(link)))
  G <- nested_link_gradient(object, designs, link, conditional)
  se_link <- sqrt(rowSums((G %*% nested_prediction_covariance(object)) * G))
  names(se_link) <- names(link)
  fit <- to_scale(link)
  se <- if (type == "response") fit * (1 - fit) * se_link else se_link
  list(fit = pad(fit), se.fit = pad(se), residual.scale = 1)
}

# ---- Residuals, frames, designs and the accessors of lme4 ----

# glm's residuals of the rows against their marginal fitted probabilities,
# or with conditional = TRUE against those given the posterior means of
# both levels' effects.
residuals.quibra_nested <- function(object,
                                    type = c("deviance", "pearson", "response", "working"),
                                    conditional = FALSE, ...) {
  warn_unused_arguments("residuals", match.call(expand.dots = FALSE)$...)
  type <- match_choice(type, "type")
  check_flag(conditional, "conditional")
  link <- if (conditional) nested_effect_links(object, 2L) else nested_marginal_links(object)
  mu <- if (conditional) stats::plogis(link) else object$fitted.values
  stats::naresid(object$na.action,
                 nested_rows(binomial_residuals(object, type, link, mu), object))
}

weights.quibra_nested <- function(object, type = c("prior", "working"), ...) {
  type <- match_choice(type, "type")
  mu <- object$fitted.values
  w <- switch(type, prior = object$n, working = object$n * mu * (1 - mu))
  stats::naresid(object$na.action, nested_rows(w, object))
}

deviance.quibra_nested <- function(object, ...) -2 * object$loglik

df.residual.quibra_nested <- function(object, ...) nobs(object) - nested_df(object)

family.quibra_nested <- function(object, ...) stats::binomial(link = "logit")

sigma.quibra_nested <- function(object, ...) 1

# The fit as one-level methods read it: its frame where they look for it.
one_level_view <- function(object) {
  object$model <- object$frame
  object
}

model.frame.quibra_nested <- function(formula, ...)
  model.frame.quibra(one_level_view(formula), ...)

# The mean design, or the SD designs of both levels side by side, a column
# per SD coefficient.
model.matrix.quibra_nested <- function(object, component = c("mean", "sd"), ...) {
  component <- match.arg(component)
  M <- if (component == "mean") object$X
       else {
         Z <- cbind(object$Z3, object$Z2)
         colnames(Z) <- names(object$sd_coefficients)
         Z
       }
  rownames(M) <- row.names(object$frame)
  M
}

formula.quibra_nested <- function(x, component = c("mean", "sd"), ...) {
  component <- match.arg(component)
  if (component == "mean") x$formula else x$sd_formula
}

terms.quibra_nested <- function(x, component = c("mean", "sd"), ...) {
  component <- match.arg(component)
  if (component == "mean") x$terms else stats::setNames(x$sd_terms, x$levels)
}

ngrps.quibra_nested <- function(object, ...)
  stats::setNames(c(object$nclust, object$nunits), object$levels)

# Level k of the fit (1 the clusters, 2 the units) as a one-level fit of
# that level's SD model, for the one-level methods of its SDs.
level_view <- function(object, k) {
  view <- one_level_view(object)
  view$Z <- if (k == 1L) object$Z3 else object$Z2
  alpha <- level_coefficients(object)[[k]]
  view$sd_coefficients <- alpha
  view$sd <- object$sd[, k]
  view$sd_formula <- object$sd_formula[[k]]
  view$id_name <- object$levels[k]
  view$status <- if (any(object$sd[object$n > 0, k] == 0)) "boundary" else "converged"
  view
}

# What lme4's isSingular() reads (see getME.quibra()): the SDs of both
# levels and their lower bound 0.
getME.quibra_nested <- function(object, name, ...) {
  name <- match.arg(name, c("theta", "lower", "beta", "fixef", "ngrps", "flist"))
  theta <- function() {
    sds <- VarCorr(object, max_levels = .Machine$integer.max)
    unlist(lapply(sds, function(v) stats::setNames(v$sd, paste0(v$group, ".", v$name))))
  }
  switch(name,
         theta = theta(),
         lower = rep(0, length(theta())),
         beta = unname(object$coefficients),
         fixef = object$coefficients,
         ngrps = ngrps.quibra_nested(object),
         flist = stats::setNames(
           list(factor(object$cluster_labels[object$cluster_of_row]),
                factor(nested_unit_labels(object)[object$unit_of_row])), object$levels))
}

# The SDs of each level: a VarCorr() of one-level fits for each, in a list
# named by the levels.
VarCorr.quibra_nested <- function(x, sigma = 1, max_levels = 20L, ...) {
  out <- lapply(1:2, function(k) VarCorr.quibra(level_view(x, k), max_levels = max_levels))
  structure(stats::setNames(out, x$levels), class = "VarCorr.quibra_nested")
}

print.VarCorr.quibra_nested <- function(x, digits = max(3L, getOption("digits") - 2L), ...) {
  table <- do.call(rbind, lapply(x, function(v)
    cbind(Groups = c(v$group, rep("", length(v$sd) - 1L)), Name = v$name,
          Std.Dev. = format(v$sd, digits = digits))))
  rownames(table) <- rep("", nrow(table))
  print(table, quote = FALSE, right = FALSE, ...)
  for (v in x)
    if (v$levels > length(v$sd))
      cat(sprintf(paste("(%s: %d distinct SDs from sd_formula %s: the smallest and",
                        "the largest; sd_intercept() gives every row's)\n"),
                  v$group, v$levels, deparse1(v$sd_formula)))
  invisible(x)
}

as.data.frame.VarCorr.quibra_nested <- function(x, row.names = NULL, optional = FALSE, ...)
  do.call(rbind, lapply(unname(x), as.data.frame.VarCorr.quibra))

# ---- Profiles ----

# One call of the nested entry on the fit's data from theta = (beta,
# alpha), by the fit's rule and Newton steps; 'fixed' flags the parameters
# held at their values in theta.  SD coefficients at -Inf (a boundary fit
# evaluated at its estimates) go in as the finite ones that give the same
# SDs.
nested_refit <- function(object, theta, maxiter = object$settings$maxiter, fixed = NULL) {
  p <- length(object$coefficients)
  theta <- unname(as.double(theta))
  runs <- object$runs
  parts <- list(X = object$X, Z3 = object$Z3, Z2 = object$Z2, offset = object$offset)
  counts <- list(y = object$y, n = object$n)
  alpha <- theta[-seq_len(p)]
  if (!all(is.finite(alpha))) {
    o <- runs$order
    alpha <- nested_library_alpha(list(alpha = alpha, sd = object$sd[o, 1L],
                                       sd2 = object$sd[o, 2L]), parts, counts, runs)
  }
  settings <- object$settings
  settings$steps <- "newton"
  out <- call_nested(parts, counts, runs, list(beta = theta[seq_len(p)], alpha = alpha),
                     object$model, object$points, as.integer(maxiter), settings,
                     if (is.null(fixed)) NULL else as.integer(fixed))
  out$converged <- out$status %in% c(status_code[["converged"]], status_code[["boundary"]])
  out
}

# The SD coefficients that alone make their level's SD (an SD model ~ 1):
# profiled towards the level's boundary, where the model is that without
# the level.
lone_sd_coefficients <- function(object) {
  p <- length(object$coefficients)
  alone <- function(Z) ncol(Z) == 1L && all(Z[, 1L] == 1)
  c(rep(FALSE, p), rep(alone(object$Z3), ncol(object$Z3)),
    rep(alone(object$Z2), ncol(object$Z2)))
}

# What every profile of a three-level fit shares (see profile_context()):
# the maximum from a refit at the estimates, the Wald standard errors, the
# start of the refits (a level at its boundary started at SD 0.1).
nested_profile_context <- function(object) {
  theta <- unname(c(object$coefficients, object$sd_coefficients))
  lone <- lone_sd_coefficients(object)
  if (any(!is.finite(theta) & !lone))
    stop(paste("profile intervals are not available when SD-model coefficients with",
               "covariates run off to infinity (some SDs at 0); simplify 'sd_formula'",
               "or use method = \"wald\" for the mean model"), call. = FALSE)
  start <- theta
  start[!is.finite(start)] <- log(0.1)
  top <- nested_refit(object, theta)
  if (!top$converged || !is.finite(top$logL))
    stop(paste("profile intervals need the maximum of the likelihood, and the",
               "refit from the estimates did not converge; use method = \"wald\""),
         call. = FALSE)
  list(fit = object, nested = TRUE, p = length(object$coefficients), one_sd = FALSE,
       boundary = any(!is.finite(theta)), sd_value = 1, lone = lone,
       theta = c(top$beta, top$alpha), start = start, loglik = top$logL,
       se = sqrt(diag(object$vcov)), glm_top = -Inf)
}

# v -> 2 (logLik_max - profile(v)) - cutoff, by refits with theta_j held at
# v; a refit may end with a level at its boundary, the maximum there.
nested_profile_excess <- function(context, j, cutoff) {
  fixed <- integer(length(context$theta))
  fixed[j] <- 1L
  function(v) {
    theta <- context$start
    theta[j] <- v
    out <- nested_refit(context$fit, theta, fixed = fixed)
    if (!out$converged || !is.finite(out$logL)) return(NA_real_)
    2 * (context$loglik - out$logL) - cutoff
  }
}

# The log-likelihood as a lone SD coefficient goes to -Inf: the maximum
# with that level's SD held at 0 (its log SD at -1000, whose exp() is 0).
nested_profile_floor <- function(context, j) {
  if (!context$lone[j]) return(NULL)
  fixed <- integer(length(context$theta))
  fixed[j] <- 1L
  theta <- context$start
  theta[j] <- -1000
  out <- nested_refit(context$fit, theta, fixed = fixed)
  value <- if (out$converged && is.finite(out$logL)) out$logL else NA_real_
  list(value = value, sign = 1)
}

profile.quibra_nested <- function(fitted, which = NULL, level = 0.95, ...)
  profile.quibra(fitted, which = which, level = level, ...)

confint.quibra_nested <- function(object, parm, level = 0.95,
                                  method = c("wald", "profile"), ...) {
  method <- match_choice(method, "method")
  check_level(level)
  tab <- nested_table(object)
  ci <- interval_table(if (!missing(parm)) parm, rownames(tab), level)
  parm <- rownames(ci)
  if (method == "profile") {
    ci[] <- profile_intervals(object, match(parm, rownames(tab)), level)
    return(ci)
  }
  ci[] <- tab[parm, 1L] + tab[parm, 2L] %o% stats::qnorm(interval_tails(level))
  ci
}

# ---- broom, emmeans, insight and performance ----

# The SD models of both levels as tidy() gives a one-level fit's, with the
# level as the group.
tidy_level_sds <- function(x, conf.int, intervals) {
  do.call(rbind, lapply(1:2, function(k) {
    view <- level_view(x, k)
    part <- tidy_sd_model(view, conf.int, intervals)
    part$term <- sub(paste0("__", x$levels[k], ":"), "__", part$term, fixed = TRUE)
    part
  }))
}

# The effects of both levels (ranef()) on the logit scale, with Wald
# intervals from their posterior SDs.
tidy_level_effects <- function(x, conf.int, conf.level) {
  re <- ranef(x)
  do.call(rbind, lapply(names(re), function(level) {
    r <- re[[level]]
    part <- data.frame(effect = "ran_vals", group = level, level = rownames(r),
                       term = "(Intercept)", estimate = r$intercept,
                       std.error = r$intercept_sd, stringsAsFactors = FALSE)
    if (conf.int) {
      half <- stats::qnorm((1 + conf.level) / 2) * part$std.error
      part$conf.low <- part$estimate - half; part$conf.high <- part$estimate + half
    }
    part
  }))
}

tidy.quibra_nested <- function(x, ...) tidy.quibra(x, ...)

glance.quibra_nested <- function(x, ...) {
  ll <- logLik(x)
  as_tidy_table(data.frame(
    nobs = nobs(x), clusters = x$nclust, units = x$nunits, sigma = 1, logLik = c(ll),
    AIC = stats::AIC(ll), BIC = stats::BIC(ll), deviance = stats::deviance(x),
    df.residual = stats::df.residual(x), converged = x$converged, model = x$model,
    quadrature = "adaptive", nquad = x$points, stringsAsFactors = FALSE))
}

augment.quibra_nested <- function(x, data = stats::model.frame(x), ...)
  augment.quibra(x, data = data, ...)

# emmeans' reference grid: on the logit of the mean model (the marginal
# logit of the marginalized model, that at b = c = 0 of the conditional
# one), or for a conditional fit with population = TRUE the logits of the
# probabilities averaged over both levels' effects, linearised in all the
# parameters (as for one-level fits, emm_basis.quibra()).
recover_data.quibra_nested <- function(object, data = NULL, population = NULL, ...) {
  trms <- stats::delete.response(object$terms)
  if (isTRUE(population) && object$model == "conditional") {
    rhs <- object$formula[[3L]]
    for (f in object$sd_formula) if (length(all.vars(f))) rhs <- call("+", rhs, f[[2L]])
    trms <- stats::terms(stats::as.formula(call("~", rhs), env = environment(object$formula)))
  }
  emmeans::recover_data(object$call, trms, object$na.action, data = data,
                        frame = object$frame, ...)
}

emm_basis.quibra_nested <- function(object, trms, xlev, grid, population = NULL, ...) {
  population <- use_population(object, population)
  levels <- c(object$xlevels, object$sd_xlevels)
  levels[names(xlev)] <- xlev
  linearised <- population && object$model == "conditional"
  mean_terms <- stats::delete.response(object$terms)
  frame <- stats::model.frame(mean_terms, grid, na.action = stats::na.pass,
                              xlev = levels[names(levels) %in% names(object$xlevels)])
  X <- stats::model.matrix(mean_terms, frame, contrasts.arg = object$contrasts)
  X <- X[, names(object$coefficients), drop = FALSE]
  if (!linearised) {
    bhat <- unname(object$coefficients)
    V <- object$vcov[names(object$coefficients), names(object$coefficients), drop = FALSE]
  } else {
    if (!is.null(object$offset))
      stop("population = TRUE is not available for a fit with an offset", call. = FALSE)
    sd_frame <- function(k) stats::model.frame(object$sd_terms[[k]], grid,
                                               na.action = stats::na.pass,
                                               xlev = levels[names(levels) %in%
                                                               names(object$sd_xlevels)])
    sd_design <- function(k, Z)
      stats::model.matrix(object$sd_terms[[k]], sd_frame(k),
                          contrasts.arg = object$sd_contrasts[[k]])[, colnames(Z), drop = FALSE]
    designs <- list(X = X, Z3 = sd_design(1L, object$Z3), Z2 = sd_design(2L, object$Z2))
    link <- nested_new_links(object, designs, conditional = FALSE)
    G <- nested_link_gradient(object, designs, link, conditional = FALSE)
    X <- cbind(G, link)
    bhat <- c(numeric(ncol(G)), 1)
    V <- rbind(cbind(nested_prediction_covariance(object), 0), 0)
  }
  dimnames(V) <- NULL
  list(X = X, bhat = bhat, nbasis = matrix(NA_real_), V = V,
       dffun = function(k, dfargs) Inf, dfargs = list(),
       misc = list(tran = "logit", inv.lbl = "prob", estName = "emmean"))
}

# insight's formulas: the fixed part, and a random intercept per level as
# lme4 writes nested ones.
find_formula.quibra_nested <- function(x, verbose = TRUE, ...) {
  env <- environment(x$formula)
  random <- list(stats::as.formula(paste("~ 1 |", x$levels[1L]), env = env),
                 stats::as.formula(paste0("~ 1 | ", x$levels[1L], ":", x$levels[2L]),
                                   env = env))
  structure(list(conditional = x$formula, random = random),
            class = c("insight_formula", "list"))
}

# The latent-scale variances (see latent_variances()): the fixed part over
# the rows' logits at b = c = 0, the random part the sum of the levels'
# mean variances, one intercept variance per level.
nested_latent_variances <- function(x) {
  per_level <- colMeans(x$sd^2)
  list(var.fixed = stats::var(nested_conditional_links(x)), var.random = sum(per_level),
       var.residual = pi^2 / 3, var.distribution = pi^2 / 3, var.dispersion = 0,
       var.intercept = stats::setNames(per_level, x$levels))
}

get_variance.quibra_nested <- function(x, ...) get_variance.quibra(x, ...)

r2.quibra_nested <- function(model, ...) r2.quibra(model, ...)

model_performance.quibra_nested <- function(model, ...) model_performance.quibra(model, ...)

check_singularity.quibra_nested <- function(x, tolerance = 1e-5, ...) {
  if (!is.numeric(tolerance) || length(tolerance) != 1L || is.na(tolerance) || tolerance < 0)
    stop("'tolerance' must be one number >= 0", call. = FALSE)
  any(x$sd[x$n > 0, ] < tolerance)
}
