# Three-level data (observations in units in clusters): the fit against a
# nested likelihood written here (trapezoid grids in both effects, the
# conditional intercepts of the marginalized model by root finding on a
# trapezoid grid too), the notations that give the same fit, the row order,
# the threads, the boundary of a level, and the refusals.

simulate_three_level <- function(nclust = 40, units = 5, seed = 1, beta = c(-0.4, 0.6),
                                 sd3 = 0.8, sd2 = 1.2, sd2_slope = 0, trials = 1) {
  set.seed(seed)
  rows <- lapply(seq_len(nclust), function(i) {
    b <- rnorm(1)
    do.call(rbind, lapply(seq_len(units), function(j) {
      m <- sample(1:3, 1)
      x <- rnorm(m); x2 <- rep(rbinom(1, 1, 0.5), m)
      c <- rnorm(1)
      p <- plogis(beta[1] + beta[2] * x + sd3 * b + sd2 * exp(sd2_slope * x2) * c)
      data.frame(community = i, mother = j, x = x, x2 = x2, n = trials,
                 y = rbinom(m, trials, p))
    }))
  })
  do.call(rbind, rows)
}

# The trapezoid rule on [-L, L] for the standard normal density.
grid_rule <- function(G = 121, L = 7) {
  z <- seq(-L, L, length.out = G)
  list(z = z, lw = log(2 * L / (G - 1)) + dnorm(z, log = TRUE))
}

log_sum_exp <- function(v) { m <- max(v); m + log(sum(exp(v - m))) }

# The conditional intercept whose average over N(0, tau^2) is plogis(l).
reference_intercept <- function(l, tau, rule = grid_rule(401, 9)) {
  w <- exp(rule$lw); w <- w / sum(w)
  vapply(seq_along(l), function(k)
    uniroot(function(e) sum(w * plogis(e + tau[k] * rule$z)) - plogis(l[k]),
            c(l[k] - 10 - 3 * tau[k], l[k] + 10 + 3 * tau[k]), tol = 1e-13)$root, 0)
}

# log L without binomial coefficients at the parameters, per-row SDs s3, s2.
reference_loglik <- function(d, beta, s3, s2, model, rule = grid_rule()) {
  l <- beta[1] + beta[2] * d$x
  eta <- if (model == "conditional") l else reference_intercept(l, sqrt(s3^2 + s2^2))
  z <- rule$z; lw <- rule$lw; G <- length(z)
  total <- 0
  for (i in unique(d$community)) {
    in_i <- which(d$community == i)
    outer <- lw
    for (j in unique(d$mother[in_i])) {
      r <- in_i[d$mother[in_i] == j]
      M <- matrix(lw, G, G, byrow = TRUE) # rows: b nodes, columns: c nodes
      for (k in r) {
        x <- eta[k] + outer(s3[k] * z, s2[k] * z, "+")
        M <- M + d$y[k] * plogis(x, log.p = TRUE) +
          (d$n[k] - d$y[k]) * plogis(x, lower.tail = FALSE, log.p = TRUE)
      }
      outer <- outer + apply(M, 1L, log_sum_exp)
    }
    total <- total + log_sum_exp(outer)
  }
  total
}

# The reference at a fit's parameter vector theta = (beta, log sd3, sd2
# coefficients), and the Newton step of the reference there in standard
# errors of the fit.
reference_at <- function(d, theta, model, Z2 = matrix(1, nrow(d), 1)) {
  q2 <- ncol(Z2)
  reference_loglik(d, theta[1:2], rep(exp(theta[3]), nrow(d)),
                   exp(drop(Z2 %*% theta[3 + seq_len(q2)])), model)
}

newton_step_se <- function(fit, d, model, Z2 = matrix(1, nrow(d), 1)) {
  theta <- c(coef(fit), fit$sd_coefficients)
  h <- 1e-4
  grad <- vapply(seq_along(theta), function(r) {
    up <- theta; up[r] <- up[r] + h
    down <- theta; down[r] <- down[r] - h
    (reference_at(d, up, model, Z2) - reference_at(d, down, model, Z2)) / (2 * h)
  }, 0)
  step <- drop(vcov(fit) %*% grad)
  max(abs(step) / sqrt(diag(vcov(fit))))
}

test_that("three-level fits of both models match the independent nested likelihood", {
  d <- simulate_three_level(seed = 2)
  for (model in c("conditional", "marginal")) {
    fit <- quibra(y ~ x, d, id = ~ community/mother, model = model)
    expect_s3_class(fit, "quibra_nested")
    expect_identical(fit$status, "converged")
    theta <- c(coef(fit), fit$sd_coefficients)
    ref <- reference_at(d, theta, model)
    expect_lt(abs(fit$loglik_kernel - ref), 0.01)
    expect_lt(newton_step_se(fit, d, model), 0.01)
    expect_identical(names(fit$sd_coefficients),
                     c("community:(Intercept)", "mother:(Intercept)"))
  }
})

test_that("the marginalized fit's conditional intercepts reproduce its marginal means", {
  d <- simulate_three_level(seed = 3, sd3 = 1, sd2 = 1.5)
  fit <- quibra(y ~ x, d, id = ~ community/mother)
  expect_equal(unname(fitted(fit)), plogis(coef(fit)[1] + coef(fit)[2] * d$x),
               tolerance = 1e-12)
  # Averaged over N(0, tau^2), tau^2 the sum of the two levels' variances,
  # by the deconvolution's Gauss-Hermite rule of max(points, 20) points
  # (statmod's nodes and weights).
  tau <- sqrt(rowSums(sd_intercept(fit)^2))
  gh <- statmod::gauss.quad.prob(max(fit$rule$points, 20L), "normal")
  averaged <- vapply(seq_len(nrow(d)), function(k)
    sum(gh$weights * plogis(fit$linear.predictors[k] + tau[k] * gh$nodes)), 0)
  expect_lt(max(abs(averaged - fitted(fit))), 1e-8)
})

test_that("an SD model at the unit level is fitted and named by its level", {
  d <- simulate_three_level(nclust = 50, seed = 4, sd2_slope = 0.7, trials = 3)
  fit <- quibra(cbind(y, n - y) ~ x, d, id = ~ community/mother,
                sd_formula = list(mother = ~ x2), model = "conditional")
  expect_identical(names(fit$sd_coefficients),
                   c("community:(Intercept)", "mother:(Intercept)", "mother:x2"))
  theta <- c(coef(fit), fit$sd_coefficients)
  ref <- reference_at(d, theta, "conditional", cbind(1, d$x2))
  expect_lt(abs(fit$loglik_kernel - ref), 0.01)
  sds <- sd_intercept(fit)
  expect_identical(colnames(sds), c("community", "mother"))
  expect_equal(unname(sds[, "mother"]), exp(theta[4] + theta[5] * d$x2))
  expect_true(all(sds[, "community"] == sds[1L, "community"]))
  # One formula serves both levels.
  both <- quibra(cbind(y, n - y) ~ x, d, id = ~ community/mother, sd_formula = ~ x2,
                 model = "conditional")
  expect_length(both$sd_coefficients, 4L)
})

test_that("a level without variation ends at its boundary as the model without it", {
  d <- simulate_three_level(nclust = 60, seed = 5, sd3 = 0, sd2 = 1.2, trials = 2)
  expect_warning(fit <- quibra(cbind(y, n - y) ~ x, d, id = ~ community/mother,
                               model = "conditional"),
                 "level 'community' is estimated at 0")
  expect_identical(fit$status, "boundary")
  expect_identical(unname(fit$sd_coefficients[1]), -Inf)
  expect_true(all(sd_intercept(fit)[, "community"] == 0))
  # The fit without that level: units as the clusters of a one-level fit.
  d$unit <- paste(d$community, d$mother)
  one <- quibra(cbind(y, n - y) ~ x, d, id = unit, model = "conditional")
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(one)), tolerance = 1e-7)
  expect_equal(c(coef(fit), fit$sd_coefficients[2]), coef(one), tolerance = 1e-5,
               ignore_attr = TRUE)
  expect_true(is.na(vcov(fit)[3, 3]))
  expect_true(all(is.finite(diag(vcov(fit))[-3])))
})

test_that("an SD that vanishes for some units only is held at 0 for them", {
  # The units with x2 = 1 have an SD of 1.5 exp(-20): 0 to any fit.
  d <- simulate_three_level(nclust = 60, seed = 1, sd2 = 1.5, sd2_slope = -20, trials = 3)
  expect_warning(fit <- quibra(cbind(y, n - y) ~ x, d, id = ~ community/mother,
                               sd_formula = list(mother = ~ x2), model = "conditional"),
                 "level 'mother' is estimated at 0 for some of its rows")
  expect_identical(fit$status, "boundary")
  expect_identical(unname(fit$sd_coefficients[3]), -Inf)
  expect_true(all(is.finite(fit$sd_coefficients[1:2])))
  sds <- sd_intercept(fit)
  expect_true(all(sds[d$x2 == 1, "mother"] == 0))
  expect_true(all(sds[d$x2 == 0, "mother"] > 0.5))
  expect_identical(fit$diverging, "sd:mother:x2")
  # The model with those SDs at 0, by the independent likelihood.
  ref <- reference_loglik(d, coef(fit), sds[, "community"], sds[, "mother"], "conditional")
  expect_lt(abs(fit$loglik_kernel - ref), 0.01)
  expect_true(is.na(vcov(fit)[5, 5]))
  expect_true(all(is.finite(diag(vcov(fit))[-5])))
  # The rule's check ran at the held model.
  expect_true(isTRUE(fit$rule$settled))
})

test_that("unit ids repeated across clusters, shuffled rows and lme4's notation give one fit", {
  d <- simulate_three_level(seed = 6)
  ref <- quibra(y ~ x, d, id = ~ community/mother)
  unique_ids <- transform(d, mother = community * 100 + mother)
  expect_identical(coef(quibra(y ~ x, unique_ids, id = ~ community/mother)), coef(ref))
  set.seed(7)
  shuffled <- d[sample(nrow(d)), ]
  # The rows of a unit are summed in another order: the same fit to
  # rounding.
  moved <- quibra(y ~ x, shuffled, id = ~ community/mother)
  expect_equal(coef(moved), coef(ref), tolerance = 1e-10)
  expect_equal(moved$sd_coefficients, ref$sd_coefficients, tolerance = 1e-10)
  expect_equal(unname(fitted(moved)), unname(fitted(ref)[as.integer(rownames(shuffled))]))
  for (f in list(y ~ x + (1 | community/mother),
                 y ~ x + (1 | community) + (1 | community:mother),
                 y ~ (1 | community:mother) + x + (1 | community))) {
    bar <- quibra(f, d)
    expect_identical(coef(bar), coef(ref))
    expect_identical(bar$sd_coefficients, ref$sd_coefficients)
  }
  # (1 | id) is the one-level fit.
  expect_identical(coef(quibra(y ~ x + (1 | community), d)), coef(quibra(y ~ x, d, id = community)))
})

test_that("three-level fits are the same on 1, 2, 3 and 8 threads", {
  d <- simulate_three_level(nclust = 30, seed = 8)
  fits <- lapply(c(1L, 2L, 3L, 8L), function(t)
    quibra(y ~ x, d, id = ~ community/mother, threads = t))
  for (f in fits[-1]) {
    expect_identical(coef(f), coef(fits[[1]]))
    expect_identical(f$sd_coefficients, fits[[1]]$sd_coefficients)
    expect_identical(vcov(f), vcov(fits[[1]]))
    expect_identical(ranef(f), ranef(fits[[1]]))
  }
})

test_that("crossed terms, random slopes and three levels are refused naming glmer", {
  d <- simulate_three_level(nclust = 5, seed = 9)
  expect_error(quibra(y ~ x + (x | community), d), "random slope.*glmer")
  expect_error(quibra(y ~ x + (1 + x | community/mother), d), "random slope.*glmer")
  expect_error(quibra(y ~ x + (1 | community) + (1 | mother), d), "crossed.*glmer")
  expect_error(quibra(y ~ x + (1 | community/mother/x2), d), "more than two.*glmer")
  expect_error(quibra(y ~ x + (1 | community), d, id = community), "not both")
  expect_error(quibra(y ~ x, d, id = ~ community/mother, quadrature = "fixed"),
               "adaptive rule")
  expect_error(quibra(y ~ x, d, id = ~ community/mother, sd_formula = list(school = ~ 1)),
               "named by the levels")
})

test_that("the methods of a three-level fit", {
  d <- simulate_three_level(nclust = 30, seed = 10)
  fit <- quibra(y ~ x, d, id = ~ community/mother, model = "conditional")
  re <- ranef(fit)
  expect_identical(names(re), c("community", "mother"))
  expect_identical(nrow(re$community), 30L)
  expect_identical(nrow(re$mother), fit$nunits)
  expect_true(all(re$mother$c_sd > 0 & re$mother$c_sd < 1))
  # Level-2 predictions carry the units' effects, level-1 ones do not.
  p1 <- predict(fit, re = TRUE, level = 1)
  p2 <- predict(fit, re = TRUE, level = 2)
  expect_false(isTRUE(all.equal(p1, p2)))
  expect_equal(unname(p2 - p1), unname(sd_intercept(fit)[, 2] *
                                         re$mother$c[fit$unit_of_row]))
  R <- vcov(fit, type = "robust")
  expect_equal(R, t(R))
  expect_true(all(diag(R) > 0))
  sims <- simulate(fit, nsim = 2, seed = 1)
  expect_identical(dim(sims), c(nrow(d), 2L))
  expect_true(all(sims >= 0 & sims <= d$n))
  one <- quibra(y ~ x, d, id = community, model = "conditional")
  a <- anova(one, fit)
  expect_equal(a$Chisq[2], 2 * (as.numeric(logLik(fit)) - as.numeric(logLik(one))))
  expect_equal(a$`Pr(>Chisq)`[2], 0.5 * pchisq(a$Chisq[2], 1, lower.tail = FALSE))
  expect_identical(anova(fit, one)$Chisq, a$Chisq)
  smaller <- update(fit, . ~ . - x)
  expect_s3_class(smaller, "quibra_nested")
  expect_named(coef(smaller), "(Intercept)")
  expect_output(print(summary(fit)), "sd:mother:\\(Intercept\\)")
  ci <- confint(fit)
  expect_true(all(ci[, 1] < c(coef(fit), fit$sd_coefficients)))
})

test_that("half steps reach the Newton iteration's three-level estimates", {
  d <- simulate_three_level(nclust = 30, seed = 11, trials = 2)
  newton <- quibra(cbind(y, n - y) ~ x, d, id = ~ community/mother, nquad = 10)
  half <- quibra(cbind(y, n - y) ~ x, d, id = ~ community/mother, nquad = 10, steps = "half")
  expect_identical(half$status, "converged")
  expect_equal(coef(half), coef(newton), tolerance = 1e-4)
  expect_equal(half$sd_coefficients, newton$sd_coefficients, tolerance = 1e-4)
  expect_gt(half$iterations, newton$iterations)
})

test_that("a three-level fit from its own logistic start or a given start reaches one maximum", {
  d <- simulate_three_level(nclust = 50, seed = 12, trials = 2)
  for (model in c("conditional", "marginal")) {
    own <- quibra(cbind(y, n - y) ~ x, d, id = ~ community/mother, model = model)
    expect_identical(own$status, "converged")
    logistic <- unname(coef(glm(cbind(y, n - y) ~ x, binomial, d)))
    starts <- list(logistic = list(beta = logistic, alpha = c(0, 0)),
                   far = list(beta = c(1, -1), alpha = c(log(2), log(0.5))))
    for (s in names(starts)) {
      given <- quibra(cbind(y, n - y) ~ x, d, id = ~ community/mother, model = model,
                      start = starts[[s]])
      se <- sqrt(diag(vcov(own)))
      expect_lt(max(abs(c(coef(given), given$sd_coefficients) -
                          c(coef(own), own$sd_coefficients)) / se), 1e-4)
      expect_lt(abs(given$loglik - own$loglik), 1e-8)
    }
  }
  expect_error(quibra(cbind(y, n - y) ~ x, d, id = ~ community/mother,
                      start = list(beta = 0, alpha = c(0, 0))),
               "'start' of a three-level fit is list\\(beta = 2 values, alpha = 2")
})
