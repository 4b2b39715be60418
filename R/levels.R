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
       unit_labels = paste(levels3[i3[o][first]], levels2[i2[o][first]], sep = ":"),
       unit_of_row = unit_index[order(o)])
}

call_nested <- function(parts, counts, runs, theta, model, points, maxiter, settings,
                        fixed = NULL, score_only = FALSE) {
  o <- runs$order
  rows <- function(v) {
    v <- if (is.matrix(v)) v[o, , drop = FALSE] else v[o]
    storage.mode(v) <- "double"
    v
  }
  p <- ncol(parts$X); q3 <- ncol(parts$Z3); q2 <- ncol(parts$Z2)
  out <- .Call(C_qb_r_fit_nested, model_code[[model]],
               as.integer(c(p, q3, q2, length(o), runs$nclust, runs$nunits)),
               runs$cluster, runs$unit, rows(counts$y), rows(counts$n), rows(parts$X),
               rows(parts$Z3), rows(parts$Z2),
               if (is.null(parts$offset)) NULL else rows(parts$offset),
               as.double(theta$beta), as.double(theta$alpha),
               as.integer(c(points, maxiter, 0L, thread_count(settings), score_only,
                            if (settings$steps == "newton") 0L else 1L)),
               as.double(c(settings$tol, settings$lambda)),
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
  if (runs$nclust < 2L)
    warning("the data hold only one cluster: the top level's SD is not identifiable",
            call. = FALSE)
  q <- ncol(parts$Z3) + ncol(parts$Z2)
  theta <- if (is.null(start)) list(beta = glm_start(parts$X, parts$Z3, counts)$beta,
                                    alpha = numeric(q))
           else list(beta = as.double(start$beta), alpha = as.double(start$alpha))
  if (length(theta$beta) != ncol(parts$X) || length(theta$alpha) != q ||
      any(!is.finite(c(theta$beta, theta$alpha))))
    stop(sprintf(paste("'start' of a three-level fit is list(beta = %d values, alpha = %d",
                       "values: the SD coefficients of %s, then those of %s)"),
                 ncol(parts$X), q, names[1L], names[2L]), call. = FALSE)
  points <- settings$nquad
  out <- call_nested(parts, counts, runs, theta, model, points, settings$maxiter, settings)
  iterations <- out$iterations
  repeat {
    if (!is.finite(out$logL)) { check <- NULL; break }
    against <- if (points < max_adaptive_points) check_points(points)
               else previous_points(points)
    check <- nested_rule_check(out, against, parts, counts, runs, model, settings)
    if (check$settled || !settings$auto || points >= max_adaptive_points) break
    points <- against
    out <- call_nested(parts, counts, runs,
                       list(beta = out$beta,
                            alpha = nested_library_alpha(out, parts, counts, runs)),
                       model, points, settings$maxiter, settings)
    iterations <- iterations + out$iterations
  }
  if (!is.null(check)) check$requested <- if (settings$auto) "auto" else points
  fit <- assemble_nested(out, parts, counts, runs, names, sd_formulas, model, settings)
  fit$iterations <- iterations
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
              cluster_labels = runs$cluster_levels, unit_labels = runs$unit_labels,
              cluster_of_row = as.integer(runs$cluster[back]),
              unit_of_row = runs$unit_of_row,
              cluster_scores = scores,
              y = counts$y, n = counts$n, X = parts$X, Z3 = parts$Z3, Z2 = parts$Z2,
              offset = parts$offset, model = model, status = status,
              converged = status %in% c("converged", "boundary"),
              diverging = par_names[as.logical(out$diverging)],
              formula = parts$formula, sd_formula = sd_formulas, terms = parts$terms,
              sd_terms = list(parts$sd_terms3, parts$sd_terms2),
              xlevels = parts$xlevels, contrasts = parts$contrasts,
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

coef.quibra_nested <- function(object, ...) object$coefficients

fixef.quibra_nested <- function(object, ...) object$coefficients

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

formula.quibra_nested <- function(x, ...) x$formula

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
                     c_sd = r$c_sd, row.names = object$unit_labels)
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

confint.quibra_nested <- function(object, parm, level = 0.95, ...) {
  tab <- nested_table(object)
  z <- stats::qnorm(1 - (1 - level) / 2)
  ci <- cbind(tab[, 1L] - z * tab[, 2L], tab[, 1L] + z * tab[, 2L])
  colnames(ci) <- paste(format(100 * c((1 - level) / 2, 1 - (1 - level) / 2), trim = TRUE),
                        "%")
  if (!missing(parm)) ci <- ci[parm, , drop = FALSE]
  ci
}

# Predictions on the fit's rows: the marginal probability (re = FALSE), or
# the probability given the posterior means of the effects, of the cluster
# (level = 1) or of the cluster and the unit (level = 2).
predict.quibra_nested <- function(object, type = c("link", "response"), re = FALSE,
                                  level = 2L, ...) {
  type <- match_choice(type, "type")
  eta <- if (!re) {
    if (object$model == "marginal") stats::qlogis(object$fitted.values)
    else stats::qlogis(object$fitted.values)
  } else {
    r <- object$ranef_raw
    base <- if (object$model == "marginal") object$linear.predictors
            else drop(object$X %*% object$coefficients) +
              (if (is.null(object$offset)) 0 else object$offset)
    e <- base + object$sd[, 1L] * r$b[object$cluster_of_row]
    if (level >= 2L) e <- e + object$sd[, 2L] * r$c[object$unit_of_row]
    e
  }
  out <- if (type == "response") stats::plogis(eta) else eta
  stats::napredict(object$na.action, name_rows(out, object))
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
