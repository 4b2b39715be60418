# Random intercepts: posterior moments of each cluster's effect, the
# predictions and residuals that condition on them.

# E(b | y_i) and SD(b | y_i) of one cluster by integrate(), for conditional
# logits eta + sigma b of its rows.
integrated_posterior <- function(y, n, eta, sigma) {
  log_lik <- function(b) sum(dbinom(y, n, plogis(eta + sigma * b), log = TRUE))
  peak <- optimize(log_lik, c(-10, 10), maximum = TRUE)$objective
  moment <- function(k) integrate(function(b) vapply(b, function(bb)
    bb^k * exp(log_lik(bb) - peak), 0) * dnorm(b), -Inf, Inf, rel.tol = 1e-11)$value
  m <- vapply(0:2, moment, 0)
  c(mean = m[2] / m[1], sd = sqrt(m[3] / m[1] - (m[2] / m[1])^2))
}

# E(b | y_i) and SD(b | y_i) of one cluster by a Gauss-Hermite rule
# centred at 0 (the published path's rule).
rule_posterior <- function(y, n, eta, sigma, rule) {
  lik <- vapply(rule$nodes, function(z) exp(sum(dbinom(y, n, plogis(eta + sigma * z),
                                                       log = TRUE))), 0)
  w <- rule$weights * lik / sum(rule$weights * lik)
  m <- sum(w * rule$nodes)
  c(mean = m, sd = sqrt(sum(w * (rule$nodes - m)^2)))
}

# Every cluster's posterior at the fit's estimates: by integrate(), the
# marginalized model's conditional intercepts found by integrate() and
# uniroot(); or with 'rule', by that rule, the intercepts deconvolved by it.
independent_posteriors <- function(fit, rule = NULL) {
  lin <- drop(quibra:::fit_design(fit, "mean") %*% fit$coefficients)
  sigma <- fit$sd
  eta <- if (fit$parameterisation == "conditional") lin
         else if (is.null(rule)) mapply(integrated_intercept, plogis(lin), sigma)
         else deconvolve_all(plogis(lin), sigma, rule)
  rows <- split(seq_along(fit$y), fit$cluster)
  t(vapply(rows, function(r)
    if (is.null(rule)) integrated_posterior(fit$y[r], fit$n[r], eta[r], sigma[r])
    else rule_posterior(fit$y[r], fit$n[r], eta[r], sigma[r], rule), numeric(2)))
}

test_that("ranef gives each cluster's posterior mean and SD by the fit's rule", {
  d <- simulate_visits(nclust = 40, seed = 41)
  d$id <- d$id * 10 + 5   # identifiers that are not the cluster numbers
  d <- d[sample(nrow(d)), ]
  # The adaptive rule against integrate() (the marginalized model's conditional
  # intercepts come from the library's 20-point deconvolution, hence its
  # tolerance); the published path against its own fixed rule, which is far
  # from the integral for the clusters with SD 1.6.
  for (case in list(list(model = "conditional", quadrature = "adaptive", tol = 1e-7),
                    list(model = "marginal", quadrature = "adaptive", tol = 1e-5),
                    list(model = "conditional", quadrature = "fixed", tol = 1e-9),
                    list(model = "marginal", quadrature = "fixed", tol = 1e-8))) {
    fixed <- case$quadrature == "fixed"
    fit <- suppressWarnings(quibra(cbind(y, n - y) ~ x, data = d, id = id,
                                   sd_formula = ~ group, model = case$model,
                                   quadrature = case$quadrature, nquad = if (fixed) 10 else 20,
                                   steps = if (fixed) "half" else "newton"))
    expect_identical(is.null(fit$ranef_mean), fixed)
    re <- ranef(fit)
    info <- paste(case$model, case$quadrature)
    # Rows in the order in which the clusters first appear in the data.
    expect_identical(rownames(re), as.character(unique(d$id)), info = info)
    re <- re[as.character(sort(unique(d$id))), ]
    exact <- independent_posteriors(fit, if (fixed) gh_rule(10))
    expect_equal(re$b, unname(exact[, "mean"]), tolerance = case$tol, info = info)
    expect_equal(re$b_sd, unname(exact[, "sd"]), tolerance = case$tol, info = info)
    sigma <- exp(fit$sd_coefficients[1] + fit$sd_coefficients[2] *
                 (d$group[match(sort(unique(d$id)), d$id)] == "b"))
    expect_equal(re$sigma, unname(sigma), info = info)
    expect_equal(re$intercept, re$b * re$sigma, info = info)
    expect_equal(re$intercept_sd, re$b_sd * re$sigma, info = info)
  }
})

test_that("the random intercepts of the conditional model are glmer's conditional modes", {
  skip_if_not_installed("lme4")
  d <- simulate_visits(nclust = 80, seed = 42, sd = c(1.2, 1.2), trials = 1, sizes = 8:20)
  fit <- quibra(y ~ x, data = d, id = id, model = "conditional")
  peer <- lme4::glmer(y ~ x + (1 | id), data = d, family = binomial, nAGQ = 20)
  modes <- lme4::ranef(peer)$id
  expect_identical(rownames(ranef(fit)), rownames(modes))
  expect_gt(cor(ranef(fit)$intercept, modes[, "(Intercept)"]), 0.999)
})

test_that("predict(re = TRUE) predicts the fit's clusters at their random intercepts", {
  d <- simulate_visits(nclust = 30, seed = 43)
  d$id <- paste0("c", d$id)
  for (model in c("conditional", "marginal")) {
    fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group,
                  model = model)
    b <- ranef(fit)$b[match(d$id, rownames(ranef(fit)))]
    own <- predict(fit, conditional = TRUE) + sd_intercept(fit) * b
    expect_equal(predict(fit, re = TRUE), own, tolerance = 1e-12, info = model)
    expect_equal(predict(fit, re = TRUE, type = "response"), plogis(own), info = model)
    # New rows of known clusters, in another order, with a row of a new cluster.
    rows <- c(17, 3, 60, 4)
    newdata <- d[rows, ]
    expect_equal(predict(fit, newdata, re = TRUE), own[rows], tolerance = 1e-9,
                 info = model)
    newdata$id[2] <- "unseen"
    expect_error(predict(fit, newdata, re = TRUE), "1 cluster that the fit did not see.*unseen")
    allowed <- predict(fit, newdata, re = TRUE, allow.new.levels = TRUE)
    expect_equal(allowed[-2], own[rows][-2], tolerance = 1e-9, info = model)
    expect_equal(allowed[[2]], predict(fit, newdata[2, ], conditional = TRUE)[[1]],
                 info = model)
  }
  expect_error(predict(fit, d[1:3, c("x", "group")], re = TRUE), "id")
  expect_error(predict(fit, re = TRUE, se.fit = TRUE), "not available with re = TRUE")
  expect_error(predict(fit, re = NA), "'re' must be TRUE or FALSE")
})

test_that("conditional residuals are glm's at the cluster-specific probabilities", {
  d <- simulate_visits(nclust = 40, seed = 44)
  d$n[5] <- 0; d$y[5] <- 0
  for (model in c("conditional", "marginal")) {
    fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group,
                  model = model)
    d$link <- predict(fit, re = TRUE)
    peer <- glm(cbind(y, n - y) ~ 0 + offset(link), family = binomial, data = d)
    for (type in c("deviance", "pearson", "response", "working"))
      expect_equal(residuals(fit, type, conditional = TRUE), residuals(peer, type),
                   tolerance = 1e-10, info = paste(model, type))
    # Conditioning on the clusters' intercepts fits each cluster better.
    expect_lt(sum(residuals(fit, conditional = TRUE)^2), sum(residuals(fit)^2))
  }
  expect_error(residuals(fit, conditional = NA), "'conditional' must be TRUE or FALSE")
})
