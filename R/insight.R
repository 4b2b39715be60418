# What the insight and performance packages need to see a quibra fit as a
# binomial model with a random intercept per cluster: its formulas (from
# which insight finds the grouping variable and that the model is mixed),
# the variance components on the latent logistic scale, and r2().  Each is
# registered when its package is loaded.

find_formula.quibra <- function(x, verbose = TRUE, ...) {
  random <- stats::as.formula(paste("~ 1 |", cluster_name(x)),
                              env = environment(x$formula))
  structure(list(conditional = x$formula, random = random),
            class = c("insight_formula", "list"))
}

# The variances of the latent-scale model logit P(y_ij = 1 | b_i) =
# eta_ij + sigma_ij b_i + e_ij with e_ij logistic: the fixed part is the
# variance over the rows of the conditional logit at b = 0 (X beta in the
# conditional model, the deconvolved conditional intercepts in the
# marginalized one), the random part the mean over the rows of sigma_ij^2,
# the distribution-specific part pi^2 / 3, and no dispersion.
latent_variances <- function(x) {
  if (inherits(x, "quibra_nested")) return(nested_latent_variances(x))
  eta <- conditional_predictors(x)
  random <- mean(x$sd^2)
  list(var.fixed = stats::var(eta), var.random = random,
       var.residual = pi^2 / 3, var.distribution = pi^2 / 3, var.dispersion = 0,
       var.intercept = stats::setNames(random, cluster_name(x)))
}

get_variance.quibra <- function(x, component = c("all", "fixed", "random", "residual",
                                                 "distribution", "dispersion", "intercept"),
                                verbose = TRUE, ...) {
  component <- match.arg(component)
  v <- latent_variances(x)
  if (component == "all") return(v)
  v[[paste0("var.", component)]]
}

# Nakagawa's R^2 for the conditional model (through get_variance());
# Tjur's for the marginalized model, whose coefficients describe the
# population-averaged probabilities: the mean fitted probability of the
# successes minus that of the failures, each trial counted once.
r2.quibra <- function(model, ...) {
  if (model$parameterisation == "conditional")
    return(performance::r2_nakagawa(model, ...))
  out <- list(R2_Tjur = c(`Tjur's R2` = tjur_r2(model)))
  attr(out, "model_type") <- "Marginalized Random-Intercept Logistic"
  class(out) <- c("r2_pseudo", "list")
  out
}

tjur_r2 <- function(fit) {
  mu <- fit$fitted.values
  sum(fit$y * mu) / sum(fit$y) - sum((fit$n - fit$y) * mu) / sum(fit$n - fit$y)
}

# performance's model_performance(): the indices whose definitions carry
# over to a fit of either model, computed here (performance's own
# computations read the fit through insight, which does not know the
# class): AIC, AICc and BIC from logLik() (binomial coefficients
# included), r2() as above, the adjusted ICC sigma^2 / (sigma^2 + pi^2 / 3)
# with sigma^2 the mean random-intercept variance over the rows, and the
# residual scale 1.  Registered when performance is loaded.
model_performance.quibra <- function(model, metrics = "all", verbose = TRUE, ...) {
  known <- c("AIC", "AICc", "BIC", "R2", "ICC", "Sigma")
  if (!is.character(metrics) || !length(metrics) || anyNA(metrics))
    stop(sprintf("'metrics' must be \"all\" or some of %s",
                 paste(sQuote(known, FALSE), collapse = ", ")), call. = FALSE)
  wanted <- toupper(metrics)
  if (any(wanted %in% c("ALL", "COMMON"))) wanted <- toupper(known)
  unknown <- metrics[!wanted %in% toupper(known)]
  if (length(unknown))
    stop(sprintf(paste("model_performance() of a quibra fit gives %s; not %s",
                       "(RMSE, log loss and scores are not computed for it)"),
                 paste(known, collapse = ", "), paste(sQuote(unknown, FALSE), collapse = ", ")),
         call. = FALSE)
  ll <- logLik(model)
  k <- attr(ll, "df")
  n <- nobs(model)
  out <- list()
  if ("AIC" %in% wanted) out$AIC <- stats::AIC(ll)
  if ("AICC" %in% wanted) out$AICc <- stats::AIC(ll) + 2 * k * (k + 1) / (n - k - 1)
  if ("BIC" %in% wanted) out$BIC <- stats::BIC(ll)
  if ("R2" %in% wanted) {
    if (model$parameterisation == "conditional") {
      r2 <- performance::r2_nakagawa(model)
      out$R2_conditional <- unname(r2$R2_conditional)
      out$R2_marginal <- unname(r2$R2_marginal)
    } else out$R2_Tjur <- tjur_r2(model)
  }
  if ("ICC" %in% wanted) {
    random <- latent_variances(model)$var.random
    out$ICC <- random / (random + pi^2 / 3)
  }
  if ("SIGMA" %in% wanted) out$Sigma <- 1
  out <- as.data.frame(out)
  class(out) <- c("performance_model", "data.frame")
  out
}

# check_model() reads the fit through insight's model-class tables, which
# do not include quibra: say so, and where the diagnostics are.
check_model.quibra <- function(x, ...)
  stop(paste("check_model() does not support quibra fits: plot(fit) draws the",
             "diagnostics for binary and binomial data (binned residuals, residuals",
             "by cluster, the random effects' normal Q-Q plot), and",
             "performance::r2(), icc() and model_performance() give the indices"),
       call. = FALSE)

# performance's check_singularity(): whether a random-intercept SD is at
# (or within 'tolerance' of) 0, as lme4's isSingular() reads getME().
check_singularity.quibra <- function(x, tolerance = 1e-5, ...) {
  if (!is.numeric(tolerance) || length(tolerance) != 1L || is.na(tolerance) || tolerance < 0)
    stop("'tolerance' must be one number >= 0", call. = FALSE)
  any(VarCorr(x, max_levels = .Machine$integer.max)$sd < tolerance)
}
