# The tools used after a three-level fit: predictions on new data with
# their standard errors, residuals, frames and designs, VarCorr() and
# ngrps(), profile intervals, broom's, emmeans' and insight's methods, each
# checked against a computation of its own (integrals by integrate(),
# derivatives by differences, profiles by fits with an offset).

# Children in mothers in communities: a covariate, a three-level factor,
# an offset and 2 trials per row.
tools_data <- function(nclust = 30, seed = 21, sd3 = 0.9, sd2 = 1.1) {
  set.seed(seed)
  d <- do.call(rbind, lapply(seq_len(nclust), function(i) {
    b <- rnorm(1)
    do.call(rbind, lapply(1:5, function(j) {
      m <- sample(1:3, 1)
      data.frame(community = i, mother = j, x = rnorm(m),
                 f = factor(sample(c("a", "b", "c"), m, TRUE), levels = c("a", "b", "c")),
                 x2 = rep(rbinom(1, 1, 0.5), m), off = runif(m, -0.2, 0.2),
                 c = rnorm(1), b = b)
    }))
  }))
  p <- plogis(-0.3 + 0.6 * d$x + 0.3 * (d$f == "b") + d$off + sd3 * d$b + sd2 * d$c)
  d$n <- 2
  d$y <- rbinom(nrow(d), 2, p)
  d[c("community", "mother", "x", "f", "x2", "off", "n", "y")]
}

td <- tools_data()
tools_fits <- lapply(c(conditional = "conditional", marginal = "marginal"), function(m)
  quibra(cbind(y, n - y) ~ x + f + offset(off), td, id = ~ community/mother, model = m))

# The average of plogis(eta + tau z) over z ~ N(0, 1), by integrate().
averaged <- function(eta, tau)
  vapply(seq_along(eta), function(k)
    integrate(function(z) plogis(eta[k] + tau[k] * z) * dnorm(z), -Inf, Inf,
              rel.tol = 1e-12)$value, 0)

test_that("predictions on the fit's own data as new data are those of the fit", {
  for (fit in tools_fits) {
    for (args in list(list(), list(conditional = TRUE), list(re = TRUE, level = 1),
                      list(re = TRUE, level = 2), list(type = "response"),
                      list(re = TRUE, type = "response"))) {
      own <- do.call(predict, c(list(fit), args))
      new <- do.call(predict, c(list(fit, newdata = td), args))
      expect_equal(new, own, tolerance = 1e-13)
    }
    own <- predict(fit, se.fit = TRUE)
    new <- predict(fit, newdata = td, se.fit = TRUE)
    expect_equal(new$se.fit, own$se.fit, tolerance = 1e-12)
    expect_true(all(own$se.fit > 0))
    # Shuffled new rows give the same predictions in their order.
    o <- c(7, 3, 50, 1)
    expect_equal(unname(predict(fit, td[o, ], re = TRUE)), unname(predict(fit, re = TRUE)[o]))
  }
})

test_that("marginal and conditional predictions on new data are the model's integrals", {
  nd <- data.frame(x = c(-1, 0, 1.5), f = factor(c("a", "b", "c"), levels = c("a", "b", "c")),
                   off = c(0, 0.1, -0.1))
  X <- model.matrix(~ x + f, nd)
  for (fit in tools_fits) {
    xb <- unname(drop(X %*% coef(fit)) + nd$off)
    tau <- rep(sqrt(sum(exp(2 * fit$sd_coefficients))), 3)
    marginal <- unname(predict(fit, nd, type = "response"))
    at_zero <- unname(predict(fit, nd, conditional = TRUE))
    # The fit averages over the sum of the effects by its deconvolution
    # rule, the Gauss-Hermite rule of max(points, 20) points (statmod's
    # nodes and weights), which is the integral to a few parts in 1e7.
    gh <- statmod::gauss.quad.prob(max(fit$points, 20L), "normal")
    by_rule <- function(eta) vapply(seq_along(eta), function(k)
      sum(gh$weights * plogis(eta[k] + tau[k] * gh$nodes)), 0)
    if (fit$model == "marginal") {
      expect_equal(marginal, plogis(xb), tolerance = 1e-14)
      # The conditional intercept whose average is the marginal mean.
      expect_equal(by_rule(at_zero), plogis(xb), tolerance = 1e-12)
      expect_equal(averaged(at_zero, tau), plogis(xb), tolerance = 1e-5)
    } else {
      expect_equal(at_zero, xb, tolerance = 1e-14)
      expect_equal(marginal, by_rule(xb), tolerance = 1e-12)
      expect_equal(marginal, averaged(xb, tau), tolerance = 1e-5)
    }
    # The offset of the new data is added (the mean model's logit moves with it).
    moved <- transform(nd, off = off + 0.5)
    expect_equal(unname(predict(fit, moved, conditional = fit$model == "conditional") -
                          predict(fit, nd, conditional = fit$model == "conditional")),
                 rep(0.5, 3), tolerance = 1e-12)
  }
})

test_that("standard errors of new predictions are the delta method's, by differences", {
  nd <- data.frame(x = c(-1, 2), f = factor(c("b", "c"), levels = c("a", "b", "c")),
                   off = 0)
  for (fit in tools_fits) {
    for (args in list(list(type = "link"), list(type = "response"),
                      list(type = "link", conditional = TRUE))) {
      at <- function(theta) {
        moved <- fit
        moved$coefficients[] <- theta[1:4]
        moved$sd_coefficients[] <- theta[5:6]
        do.call(predict, c(list(moved, nd), args))
      }
      theta <- c(coef(fit), fit$sd_coefficients)
      h <- 1e-5
      G <- sapply(seq_along(theta), function(r) {
        up <- theta; up[r] <- up[r] + h
        down <- theta; down[r] <- down[r] - h
        (at(up) - at(down)) / (2 * h)
      })
      se <- sqrt(rowSums((G %*% vcov(fit)) * G))
      got <- do.call(predict, c(list(fit, nd, se.fit = TRUE), args))
      expect_equal(unname(got$se.fit), unname(se), tolerance = 1e-6)
    }
  }
})

test_that("new rows of seen and unseen clusters and units take the effects they have", {
  fit <- tools_fits$conditional
  re <- ranef(fit)
  nd <- data.frame(community = c(3, 3, 99), mother = c(2, 77, 1), x = 0.5,
                   f = factor("a", levels = c("a", "b", "c")), off = 0)
  expect_error(predict(fit, nd, re = TRUE), "did not see.*allow.new.levels")
  expect_error(predict(fit, nd[1:2, ], re = TRUE), "1 unit that the fit did not see \\('3:77'\\)")
  # At level 1 only the clusters must be known.
  expect_silent(predict(fit, nd[1:2, ], re = TRUE, level = 1))
  p2 <- predict(fit, nd, re = TRUE, allow.new.levels = TRUE)
  base <- predict(fit, nd, conditional = TRUE)
  s3 <- exp(fit$sd_coefficients[[1]]); s2 <- exp(fit$sd_coefficients[[2]])
  expect_equal(unname(p2), unname(base + c(s3 * re$community["3", "b"] +
                                             s2 * re$mother["3:2", "c"],
                                           s3 * re$community["3", "b"], 0)))
  # A row whose cluster is missing has no prediction given the effects.
  expect_identical(unname(is.na(predict(fit, transform(nd, community = c(NA, 3, 3)),
                                        re = TRUE, allow.new.levels = TRUE))),
                   c(TRUE, FALSE, FALSE))
  expect_error(predict(fit, nd, re = TRUE, se.fit = TRUE), "not available with re = TRUE")
  expect_error(predict(fit, re = TRUE, level = 3), "'level' must be 1")
})

test_that("residuals are glm's against the marginal or the effects' fitted probabilities", {
  for (fit in tools_fits) {
    mu <- fitted(fit)
    prop <- td$y / td$n
    expect_equal(residuals(fit, "response"), prop - mu, ignore_attr = TRUE)
    expect_equal(unname(residuals(fit, "pearson")),
                 unname((prop - mu) * sqrt(td$n) / sqrt(mu * (1 - mu))))
    dev <- residuals(fit)
    unit <- 2 * (ifelse(td$y > 0, td$y * log(td$y / (td$n * mu)), 0) +
                   ifelse(td$y < td$n, (td$n - td$y) * log((td$n - td$y) / (td$n * (1 - mu))), 0))
    expect_equal(unname(dev^2), unit, tolerance = 1e-10)
    expect_equal(sign(unname(dev)), sign(unname(prop - mu)))
    given <- predict(fit, re = TRUE, type = "response")
    expect_equal(residuals(fit, "response", conditional = TRUE), prop - given,
                 ignore_attr = TRUE)
    expect_equal(unname(weights(fit, "working")), unname(td$n * mu * (1 - mu)))
    expect_error(residuals(fit, "partial"), "'type' must be one of")
  }
})

test_that("frames, designs, terms and the fit's degrees of freedom", {
  fit <- quibra(cbind(y, n - y) ~ x + f, td, id = ~ community/mother,
                sd_formula = list(mother = ~ x2))
  expect_identical(nrow(model.frame(fit)), nrow(td))
  expect_equal(model.matrix(fit), model.matrix(~ x + f, td), ignore_attr = TRUE)
  Z <- model.matrix(fit, "sd")
  expect_identical(colnames(Z), c("community:(Intercept)", "mother:(Intercept)", "mother:x2"))
  expect_equal(unname(Z[, 3]), td$x2)
  expect_equal(unname(exp(drop(Z[, 2:3] %*% fit$sd_coefficients[2:3]))),
               unname(sd_intercept(fit)[, "mother"]))
  expect_identical(names(terms(fit, "sd")), c("community", "mother"))
  expect_identical(attr(terms(fit, "sd")$mother, "term.labels"), "x2")
  expect_identical(df.residual(fit), nrow(td) - 7L)
  expect_equal(deviance(fit), -2 * as.numeric(logLik(fit)))
  # A subset of the data through model.frame(data = ).
  expect_identical(nrow(model.frame(fit, data = td[1:20, ])), 20L)
})

test_that("VarCorr gives each level's SDs and ngrps the numbers of clusters and units", {
  fit <- tools_fits$marginal
  v <- VarCorr(fit)
  expect_identical(names(v), c("community", "mother"))
  expect_equal(c(v$community$sd, v$mother$sd), unname(exp(fit$sd_coefficients)))
  frame <- as.data.frame(v)
  expect_identical(frame$grp, c("community", "mother"))
  expect_equal(frame$vcov, unname(exp(2 * fit$sd_coefficients)))
  expect_output(print(v), "community +\\(Intercept\\)")
  expect_identical(unname(lme4::ngrps(fit)),
                   c(length(unique(td$community)),
                     nrow(unique(td[c("community", "mother")]))))
  # An SD model at the unit level: one SD per distinct row of its design.
  fit2 <- quibra(cbind(y, n - y) ~ x, td, id = ~ community/mother,
                 sd_formula = list(mother = ~ x2))
  a <- fit2$sd_coefficients
  w <- VarCorr(fit2)$mother
  expect_equal(sort(w$sd), sort(unname(exp(c(a[2], a[2] + a[3])))))
  expect_identical(sort(w$name), c("(Intercept), x2 0", "(Intercept), x2 1"))
})

test_that("tidy, glance and augment of both levels", {
  skip_if_not_installed("generics")
  fit <- tools_fits$conditional
  t <- generics::tidy(fit, conf.int = TRUE)
  se <- sqrt(diag(vcov(fit)))
  fixed <- t[t$effect == "fixed", ]
  expect_equal(fixed$estimate, unname(coef(fit)))
  expect_equal(fixed$std.error, unname(se[1:4]))
  expect_equal(fixed$conf.low, unname(confint(fit)[1:4, 1]))
  pars <- t[t$effect == "ran_pars", ]
  expect_identical(pars$group, c("community", "mother"))
  expect_identical(pars$term, rep("sd__(Intercept)", 2))
  expect_equal(pars$estimate, unname(exp(fit$sd_coefficients)))
  expect_equal(pars$std.error, unname(exp(fit$sd_coefficients) * se[5:6]))
  expect_equal(pars$conf.high, unname(exp(confint(fit)[5:6, 2])))
  vals <- generics::tidy(fit, effects = "ran_vals")
  re <- ranef(fit)
  expect_identical(vals$level, c(rownames(re$community), rownames(re$mother)))
  expect_equal(vals$estimate, c(re$community$intercept, re$mother$intercept))
  expect_identical(table(vals$group)[["mother"]], fit$nunits)
  # An SD model with a covariate is tidied on the log scale.
  fit2 <- quibra(cbind(y, n - y) ~ x, td, id = ~ community/mother,
                 sd_formula = list(mother = ~ x2))
  p2 <- generics::tidy(fit2, effects = "ran_pars")
  expect_identical(p2$term, c("sd__(Intercept)", "log_sd__(Intercept)", "log_sd__x2"))
  expect_equal(p2$estimate[2:3], unname(fit2$sd_coefficients[2:3]))
  g <- generics::glance(fit)
  expect_equal(g$logLik, as.numeric(logLik(fit)))
  expect_identical(c(g$nobs, g$clusters, g$units), c(nobs(fit), fit$nclust, fit$nunits))
  a <- generics::augment(fit, se_fit = TRUE)
  expect_equal(a$.fitted, unname(predict(fit)))
  expect_equal(a$.se.fit, unname(predict(fit, se.fit = TRUE)$se.fit))
  expect_equal(a$.resid, unname(residuals(fit)))
})

test_that("emmeans' grid means are the predictions and their standard errors", {
  skip_if_not_installed("emmeans")
  grid <- data.frame(f = factor(c("a", "b", "c"), levels = c("a", "b", "c")), x = 0.25,
                     off = 0)
  fit0 <- lapply(c("conditional", "marginal"), function(m)
    quibra(cbind(y, n - y) ~ x + f, td, id = ~ community/mother, model = m))
  for (fit in fit0) {
    em <- summary(emmeans::emmeans(fit, ~ f, at = list(x = 0.25)))
    pr <- predict(fit, grid, se.fit = TRUE, conditional = fit$model == "conditional")
    expect_equal(em$emmean, unname(pr$fit), tolerance = 1e-12)
    expect_equal(em$SE, unname(pr$se.fit), tolerance = 1e-10)
  }
  # A conditional fit on the population scale: the averaged probabilities.
  em <- summary(emmeans::emmeans(fit0[[1]], ~ f, at = list(x = 0.25), population = TRUE))
  pr <- predict(fit0[[1]], grid, se.fit = TRUE)
  expect_equal(em$emmean, unname(pr$fit), tolerance = 1e-12)
  expect_equal(em$SE, unname(pr$se.fit), tolerance = 1e-10)
  expect_error(summary(emmeans::emmeans(fit0[[2]], ~ f, population = FALSE)),
               "population-averaged")
  # The units' SD model enters the grid: each row averages over its own SDs.
  fit2 <- quibra(cbind(y, n - y) ~ x + f, td, id = ~ community/mother,
                 sd_formula = list(mother = ~ x2), model = "conditional")
  em <- summary(emmeans::emmeans(fit2, ~ f | x2, at = list(x = 0.25, x2 = c(0, 1)),
                                 population = TRUE))
  grid2 <- data.frame(f = em$f, x2 = em$x2, x = 0.25)
  pr <- predict(fit2, grid2, se.fit = TRUE)
  expect_equal(em$emmean, unname(pr$fit), tolerance = 1e-12)
  expect_equal(em$SE, unname(pr$se.fit), tolerance = 1e-10)
  expect_false(isTRUE(all.equal(em$emmean[em$x2 == 0], em$emmean[em$x2 == 1])))
})

test_that("profile intervals of a mean coefficient are where fits with an offset cross", {
  fit <- quibra(cbind(y, n - y) ~ x + f, td, id = ~ community/mother, model = "conditional")
  pr <- profile(fit, which = "x")
  ci <- confint(pr)
  wald <- confint(fit)["x", ]
  expect_true(ci[1] < coef(fit)[["x"]] && coef(fit)[["x"]] < ci[2])
  expect_equal(unname(ci[1, ]), unname(wald), tolerance = 0.05)
  # At each limit, the fit with x's coefficient held there (as an offset)
  # is below the maximum by half the chi-squared quantile.
  for (v in ci[1, ]) {
    held <- quibra(cbind(y, n - y) ~ f + offset(v * x), td, id = ~ community/mother,
                   model = "conditional")
    expect_equal(2 * (as.numeric(logLik(fit)) - as.numeric(logLik(held))),
                 qchisq(0.95, 1), tolerance = 1e-4)
  }
  expect_identical(confint(fit, "x", method = "profile"), ci)
})

test_that("a level's SD is profiled toward the model without that level", {
  d <- tools_data(nclust = 30, seed = 22, sd3 = 0.2, sd2 = 1.2)
  fit <- quibra(cbind(y, n - y) ~ x, d, id = ~ community/mother, model = "marginal")
  ci <- confint(fit, c("sd:community:(Intercept)", "sd:mother:(Intercept)"),
                method = "profile")
  # The fit without the community level (the units are the clusters).
  d$unit <- paste(d$community, d$mother)
  units <- quibra(cbind(y, n - y) ~ x, d, id = unit, model = "marginal")
  statistic <- 2 * (as.numeric(logLik(fit)) - as.numeric(logLik(units)))
  expect_identical(is.infinite(ci[1, 1]), statistic < qchisq(0.95, 1))
  expect_true(is.finite(ci[1, 2]) && ci[1, 2] > fit$sd_coefficients[[1]])
  expect_true(all(is.finite(ci[2, ])))
  expect_true(ci[2, 1] < fit$sd_coefficients[[2]] && fit$sd_coefficients[[2]] < ci[2, 2])
  # A level at its boundary: its interval runs from -Inf (SD 0) upwards.
  d0 <- tools_data(nclust = 40, seed = 7, sd3 = 0, sd2 = 1)
  fit0 <- suppressWarnings(quibra(cbind(y, n - y) ~ x, d0, id = ~ community/mother,
                                  model = "conditional"))
  expect_identical(fit0$status, "boundary")
  b <- confint(fit0, c("x", "sd:community:(Intercept)"), method = "profile")
  expect_identical(b[2, 1], -Inf)
  expect_true(is.finite(b[2, 2]))
  # The slope's limits from the boundary fit are where its fits with an
  # offset (at the boundary too) cross the cut-off.
  for (v in b[1, ]) {
    held <- suppressWarnings(quibra(cbind(y, n - y) ~ offset(v * x), d0,
                                    id = ~ community/mother, model = "conditional"))
    expect_equal(2 * (as.numeric(logLik(fit0)) - as.numeric(logLik(held))),
                 qchisq(0.95, 1), tolerance = 1e-4)
  }
})

test_that("insight and performance see both levels' variances", {
  skip_if_not_installed("insight")
  skip_if_not_installed("performance")
  fit <- tools_fits$conditional
  v <- insight::get_variance(fit)
  sds <- sd_intercept(fit)
  expect_equal(v$var.intercept, c(community = mean(sds[, 1]^2), mother = mean(sds[, 2]^2)))
  expect_equal(v$var.random, sum(colMeans(sds^2)))
  xb <- drop(model.matrix(~ x + f, td) %*% coef(fit)) + td$off
  expect_equal(v$var.fixed, var(xb))
  r2 <- performance::r2(fit)
  total <- var(xb) + sum(colMeans(sds^2)) + pi^2 / 3
  expect_equal(unname(r2$R2_marginal), var(xb) / total)
  expect_equal(unname(r2$R2_conditional), (var(xb) + sum(colMeans(sds^2))) / total)
  f <- insight::find_formula(fit)
  expect_identical(vapply(f$random, deparse1, ""), c("~1 | community", "~1 | community:mother"))
  expect_false(performance::check_singularity(fit))
  expect_false(lme4::isSingular(fit))
  # A level at its boundary is singular.
  d0 <- tools_data(nclust = 40, seed = 7, sd3 = 0, sd2 = 1)
  fit0 <- suppressWarnings(quibra(cbind(y, n - y) ~ x, d0, id = ~ community/mother,
                                  model = "conditional"))
  expect_true(performance::check_singularity(fit0))
  expect_true(lme4::isSingular(fit0))
  expect_equal(unname(lme4::getME(fit0, "theta")), unname(sd_intercept(fit0)[1, ]))
})

test_that("an aliased column of a three-level mean design is reported as glm reports it", {
  set.seed(31)
  d <- data.frame(g = rep(1:40, each = 6), u = rep(1:120, each = 2), x = rnorm(240))
  d$x2 <- 2 * d$x
  d$y <- rbinom(240, 1, plogis(0.3 * d$x + rnorm(40)[d$g] + rnorm(120)[d$u]))
  fit <- quibra(y ~ x + x2, data = d, id = ~ g/u)
  reduced <- quibra(y ~ x, data = d, id = ~ g/u)
  expect_identical(names(coef(fit)), c("(Intercept)", "x", "x2"))
  expect_true(is.na(coef(fit)[["x2"]]))
  expect_identical(names(coef(glm(y ~ x + x2, binomial, d))), names(coef(fit)))
  expect_identical(coef(fit, complete = FALSE), coef(reduced))
  expect_identical(fixef(fit), coef(fit))
})
