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
  eta <- x$conditional.predictors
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
