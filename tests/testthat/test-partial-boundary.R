# SD models in which only some SDs vanish: the fit holds those at 0 and
# maximises over the rest, and both ways of writing the SD model reach the
# same maximum.  The references are an independent likelihood (adaptive
# Gauss-Hermite written here, with its own mode search and its own
# deconvolution for the marginalized model) maximised by optim() with the
# vanished level's SD at 0.

# Clusters of m rows alternating between levels a and b of g; the rows of
# level a carry no random intercept, those of b one with SD sd_b.
two_level_counts <- function(seed, nclust = 30, m = 8, trials = 5, sd_b = 1.4,
                             cluster_level = FALSE) {
  set.seed(seed)
  id <- rep(seq_len(nclust), each = m)
  g <- if (cluster_level) ifelse(id %% 2 == 0, "b", "a") else rep(c("a", "b"), length.out = length(id))
  g <- factor(g, levels = c("a", "b"))
  x <- rnorm(length(id))
  b <- rnorm(nclust)[id]
  y <- rbinom(length(id), trials, plogis(-0.2 + 0.5 * x + ifelse(g == "a", 0, sd_b) * b))
  data.frame(id = id, g = g, x = x, y = y, n = trials)
}

hermite <- statmod::gauss.quad(30, "hermite")

# log L of the conditional model with conditional logits eta and per-row
# SDs sigma (0 allowed): per cluster, the integrand's mode by Newton steps,
# then 30 Hermite points scaled by the curvature there.
independent_loglik <- function(eta, sigma, y, n, id) {
  cl <- match(id, unique(id))
  mode <- numeric(max(cl))
  for (step in 1:50) {
    p <- plogis(eta + sigma * mode[cl])
    slope <- rowsum(sigma * (y - n * p), cl)[, 1] - mode
    curvature <- rowsum(sigma^2 * n * p * (1 - p), cl)[, 1] + 1
    mode <- mode + slope / curvature
  }
  p <- plogis(eta + sigma * mode[cl])
  scale <- 1 / sqrt(rowsum(sigma^2 * n * p * (1 - p), cl)[, 1] + 1)
  terms <- sapply(seq_along(hermite$nodes), function(k) {
    b <- mode + sqrt(2) * scale * hermite$nodes[k]
    rowsum(dbinom(y, n, plogis(eta + sigma * b[cl]), log = TRUE), cl)[, 1] +
      dnorm(b, log = TRUE) + log(hermite$weights[k]) + hermite$nodes[k]^2
  })
  top <- apply(terms, 1, max)
  sum(top + log(rowSums(exp(terms - top))) + log(sqrt(2) * scale))
}

# The marginalized model: each row's conditional intercept solves
# E plogis(eta + sigma b) = plogis(x beta), by Newton steps on a 40-point
# rule of its own.
normal_rule <- statmod::gauss.quad.prob(40, "normal")
conditional_logit <- function(mu, sigma) {
  eta <- qlogis(mu)
  for (step in 1:60) {
    P <- plogis(outer(eta, rep(1, 40)) + outer(sigma, normal_rule$nodes))
    eta <- eta - (drop(P %*% normal_rule$weights) - mu) /
      drop((P * (1 - P)) %*% normal_rule$weights)
  }
  eta
}

# The maximum over (beta, log SD of level b) with level a's SD at 0.
held_maximum <- function(d, model) {
  loglik <- function(par) {
    sigma <- ifelse(d$g == "a", 0, exp(par[3]))
    linear <- par[1] + par[2] * d$x
    eta <- if (model == "marginal") conditional_logit(plogis(linear), sigma) else linear
    independent_loglik(eta, sigma, d$y, d$n, d$id)
  }
  start <- c(coef(glm(cbind(y, n - y) ~ x, binomial, d)), 0)
  o <- optim(start, loglik, method = "BFGS",
             control = list(fnscale = -1, reltol = 1e-14, maxit = 500))
  list(loglik = o$value, beta = unname(o$par[1:2]), sd_b = exp(unname(o$par[3])))
}

# 20 points: the maxima are compared to 1e-4, finer than the automatic
# rule's own check of 0.01.
fit_both <- function(d, model)
  lapply(list(intercept = ~ g, cell_means = ~ 0 + g), function(sd_formula)
    suppressWarnings(quibra(cbind(y, n - y) ~ x, data = d, id = id,
                            sd_formula = sd_formula, model = model, nquad = 20)))

# Fits of this fixture ended 14 below the maximum, at SDs where a restart
# left them, before the vanished SDs were held at 0.
partial <- two_level_counts(seed = 3)

for (model in c("conditional", "marginal")) {
  test_that(sprintf("%s model: both SD parameterisations reach the held maximum", model), {
    reference <- held_maximum(partial, model)
    fits <- fit_both(partial, model)
    for (fit in fits) {
      expect_identical(fit$status, "boundary")
      expect_lt(abs(c(logLik(fit)) - reference$loglik), 1e-4)
      expect_equal(unname(coef(fit)[1:2]), reference$beta, tolerance = 1e-3)
      sd_a <- fit$sd[partial$g == "a"]
      sd_b <- fit$sd[partial$g == "b"]
      expect_true(all(sd_a == 0))
      expect_lt(max(abs(sd_b - reference$sd_b)), 1e-3)
      expect_equal(unname(sd_intercept(fit, data.frame(g = c("a", "b")))),
                   c(0, sd_b[[1]]))
    }
    expect_lt(abs(c(logLik(fits$intercept)) - c(logLik(fits$cell_means))), 1e-6)
    expect_equal(coef(fits$intercept)[1:2], coef(fits$cell_means)[1:2], tolerance = 1e-6)
    # ~ g: the intercept runs to -Inf and the contrast to +Inf; ~ 0 + g: only
    # level a's coefficient runs off, level b's is its log SD.
    expect_identical(unname(fits$intercept$sd_coefficients), c(-Inf, Inf))
    expect_identical(fits$intercept$diverging, c("sd:(Intercept)", "sd:gb"))
    expect_identical(unname(fits$cell_means$sd_coefficients[1]), -Inf)
    expect_equal(exp(unname(fits$cell_means$sd_coefficients[2])), reference$sd_b,
                 tolerance = 1e-3)
    expect_identical(fits$cell_means$diverging, "sd:ga")
  })
}

test_that("inference at a partial boundary is the held model's, whichever parameterisation", {
  fits <- fit_both(partial, "conditional")
  new <- data.frame(x = c(-1, 0, 2), g = factor(c("a", "b", "b"), levels = c("a", "b")))
  beta <- c("(Intercept)", "x")
  summaries <- lapply(fits, function(fit) list(
    model = vcov(fit)[beta, beta], robust = vcov(fit, type = "robust")[beta, beta],
    se = predict(fit, new, se.fit = TRUE)$se.fit,
    se_response = predict(fit, new, type = "response", se.fit = TRUE)$se.fit))
  for (s in summaries) expect_true(all(is.finite(unlist(s))))
  expect_equal(summaries$intercept, summaries$cell_means, tolerance = 1e-6)
  # The SD that stays has a standard error where it is a coefficient of its
  # own; coefficients that run off have none.
  expect_true(is.finite(vcov(fits$cell_means)["sd:gb", "sd:gb"]))
  expect_true(all(is.na(diag(vcov(fits$intercept))[3:4])))
  expect_true(is.na(vcov(fits$cell_means, type = "robust")["sd:ga", "sd:ga"]))
  # The robust covariance is the sandwich of the held model over its free
  # directions: its bread the model covariance there, which for ~ 0 + g is
  # beta and sd:gb.
  fit <- fits$cell_means
  free <- c(beta, "sd:gb")
  U <- sandwich::estfun(fit)[, free]
  V <- vcov(fit)[free, free]
  expect_equal(vcov(fit, type = "robust")[free, free], V %*% crossprod(U) %*% V,
               tolerance = 1e-10, ignore_attr = TRUE)
})

test_that("a small SD of one level is kept when it beats holding it at 0", {
  # The maximum has level a's SD near 0.06, 0.004 above the held fit; the
  # iteration passes close to 0 on its way (and used to end held there).
  d <- two_level_counts(seed = 4, trials = 5, cluster_level = TRUE)
  reference <- held_maximum(d, "conditional")
  fits <- fit_both(d, "conditional")
  for (fit in fits) {
    expect_identical(fit$status, "converged")
    expect_gt(c(logLik(fit)), reference$loglik + 1e-3)
    expect_true(all(fit$sd > 0.01))
  }
  expect_lt(abs(c(logLik(fits$intercept)) - c(logLik(fits$cell_means))), 1e-6)
})

test_that("summary and anova at a partial boundary show the held model", {
  fits <- fit_both(partial, "conditional")
  smaller <- quibra(cbind(y, n - y) ~ x, data = partial, id = id, model = "conditional",
                    nquad = 20)
  sd_b <- fits$cell_means$sd[partial$g == "b"][[1]]
  for (name in names(fits)) {
    fit <- fits[[name]]
    s <- summary(fit)
    expect_equal(unname(s$sd_scale[, "SD"]), c(0, fit$sd[partial$g == "b"][[1]]),
                 tolerance = 1e-12, info = name)
    expect_false(any(is.nan(s$sd_scale)), info = name)
    shown <- capture.output(print(s))
    expect_true(any(grepl("-Inf", shown)), info = name)
    expect_true(any(grepl("estimated at 0 for some observations", shown)), info = name)
    a <- anova(smaller, fit)
    expect_equal(a$Chisq[2], 2 * (c(logLik(fit)) - c(logLik(smaller))), info = name)
    expect_gt(a$Chisq[2], 0)
  }
  # Where the SD that stays is a coefficient of its own, its interval is
  # the Wald interval of that coefficient.
  s <- summary(fits$cell_means)
  se <- sqrt(vcov(fits$cell_means)["sd:gb", "sd:gb"])
  expect_equal(unname(s$sd_scale[2, 2:3]),
               sd_b * exp(c(-1, 1) * qnorm(0.975) * se), tolerance = 1e-10)
  expect_true(all(is.na(summary(fits$intercept)$sd_scale[, 2:3])))
})
