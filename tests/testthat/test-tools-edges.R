# The analysis tools (broom, emmeans, lme4's accessors, summary) on the fits
# where they are easiest to get wrong: aliased columns, whose NA
# coefficients must not shift the others, and SDs estimated at 0.

set.seed(31)
edge <- data.frame(id = factor(rep(1:30, each = 6)), x = rnorm(180),
                   g = rep(c("a", "b", "c"), length.out = 180))
edge$y <- rbinom(180, 1, plogis(-0.3 + 0.8 * edge$x + 0.5 * (edge$g == "b") +
                                  rnorm(30)[as.integer(edge$id)]))
edge$x2 <- 2 * edge$x                  # aliased with x

# Two groups of clusters, the first without random variation: a fit of
# sd_formula = ~ h holds h = "u"'s SD at 0 (a partial boundary).
set.seed(3)
held <- data.frame(id = factor(rep(1:40, each = 5)), x = rnorm(200),
                   h = rep(c("u", "v"), each = 100))
held$y <- rbinom(200, 1, plogis(-0.3 + 0.8 * held$x +
                                  ifelse(held$h == "v", 1.5, 0) * rnorm(40)[as.integer(held$id)]))

# No random variation at all: the one SD is estimated at 0.
set.seed(1)
flat <- data.frame(id = factor(rep(1:20, each = 4)), x = rnorm(80))
flat$y <- rbinom(80, 1, plogis(-0.3 + 0.8 * flat$x))

quiet_fit <- function(...) suppressWarnings(quibra(...))

test_that("tidy() of a fit with an aliased column lines every term up with coef and vcov", {
  skip_if_not_installed("generics")
  for (model in c("marginal", "conditional")) {
    with <- quibra(y ~ x + x2 + g, data = edge, id = id, model = model)
    without <- quibra(y ~ x + g, data = edge, id = id, model = model)
    t_with <- as.data.frame(generics::tidy(with, conf.int = TRUE))
    t_without <- as.data.frame(generics::tidy(without, conf.int = TRUE))
    fixed <- t_with[t_with$effect == "fixed", ]
    expect_identical(fixed$term, c("(Intercept)", "x", "x2", "gb", "gc"), info = model)
    expect_true(all(is.na(unlist(fixed[fixed$term == "x2", c("estimate", "std.error",
                                                          "conf.low", "conf.high")]))))
    # Every other row is the fit without the column, term by term.
    expect_equal(t_with[t_with$term != "x2", ], t_without, ignore_attr = TRUE, info = model)
    expect_equal(fixed$std.error[-3], unname(sqrt(diag(vcov(without)))[1:4]), info = model)
  }
})

test_that("emmeans of a fit with an aliased column: the fit without it; NA where not estimable", {
  skip_if_not_installed("emmeans")
  for (model in c("marginal", "conditional")) {
    with <- quibra(y ~ x + x2 + g, data = edge, id = id, model = model)
    without <- quibra(y ~ x + g, data = edge, id = id, model = model)
    e_with <- summary(emmeans::emmeans(with, ~ g))
    e_without <- summary(emmeans::emmeans(without, ~ g))
    expect_equal(e_with$emmean, e_without$emmean, tolerance = 1e-12, info = model)
    expect_equal(e_with$SE, e_without$SE, tolerance = 1e-12, info = model)
    c_with <- summary(emmeans::contrast(emmeans::emmeans(with, ~ g), "revpairwise"))
    c_without <- summary(emmeans::contrast(emmeans::emmeans(without, ~ g), "revpairwise"))
    expect_equal(c_with$estimate, c_without$estimate, tolerance = 1e-12, info = model)
    # The slope of x with x2 held fixed is not identified.
    expect_true(is.na(summary(emmeans::emtrends(with, ~ 1, var = "x"))$SE), info = model)
  }
  with <- quibra(y ~ x + x2 + g, data = edge, id = id, model = "conditional")
  without <- quibra(y ~ x + g, data = edge, id = id, model = "conditional")
  expect_equal(summary(emmeans::emmeans(with, ~ g, population = TRUE))$SE,
               summary(emmeans::emmeans(without, ~ g, population = TRUE))$SE,
               tolerance = 1e-12)
})

boundary_cases <- list(
  list(name = "one SD at 0", data = flat, sd_formula = ~ 1,
       grid = data.frame(x = c(-1, 0.5))),
  list(name = "SD of h = u at 0", data = held, sd_formula = ~ h,
       grid = data.frame(x = c(-1, 0.5, -1, 0.5), h = c("u", "u", "v", "v"))))

test_that("at an SD of 0 the population means are predict()'s", {
  skip_if_not_installed("emmeans")
  for (case in boundary_cases) {
    fit <- quiet_fit(y ~ x, data = case$data, id = id, sd_formula = case$sd_formula,
                     model = "conditional")
    expect_identical(fit$status, "boundary", info = case$name)
    at <- lapply(case$grid, unique)
    e <- summary(emmeans::emmeans(fit, names(case$grid), at = at, population = TRUE))
    grid <- as.data.frame(e)[names(case$grid)]
    expected <- predict(fit, grid, se.fit = TRUE)
    expect_equal(e$emmean, unname(expected$fit), tolerance = 1e-10, info = case$name)
    expect_equal(e$SE, unname(expected$se.fit), tolerance = 1e-8, info = case$name)
    expect_true(all(is.finite(e$SE)), info = case$name)
  }
})

test_that("a fit with an SD at 0 is singular for lme4, and VarCorr shows the 0", {
  skip_if_not_installed("lme4")
  for (case in boundary_cases) for (model in c("conditional", "marginal")) {
    fit <- quiet_fit(y ~ x, data = case$data, id = id, sd_formula = case$sd_formula,
                     model = model)
    expect_identical(min(VarCorr(fit)$sd), 0, info = case$name)
    expect_true(lme4::isSingular(fit), info = case$name)
  }
  expect_false(lme4::isSingular(quibra(y ~ x + g, data = edge, id = id)))
})

test_that("performance's check_singularity() sees an SD at 0", {
  skip_if_not_installed("performance")
  for (case in boundary_cases) {
    fit <- quiet_fit(y ~ x, data = case$data, id = id, sd_formula = case$sd_formula)
    expect_true(performance::check_singularity(fit), info = case$name)
  }
  fit <- quibra(y ~ x + g, data = edge, id = id)
  expect_false(performance::check_singularity(fit))
  # Every SD is below a tolerance above the largest.
  expect_true(performance::check_singularity(fit, tolerance = 2 * max(VarCorr(fit)$sd)))
})

test_that("summary() of a one-SD fit at 0 says where its interval is", {
  fit <- quiet_fit(y ~ x, data = flat, id = id)
  s <- summary(fit)
  expect_identical(unname(s$sd_scale[1, ]), c(0, NA, NA))
  expect_output(print(s), "No Wald interval at SD 0; confint(fit, \"sd:(Intercept)\"",
                fixed = TRUE)
  expect_false(any(grepl("No Wald interval", capture.output(print(summary(
    quibra(y ~ x, data = edge, id = id)))))))
})

test_that("summary() at a partial boundary shows each group's SD, 0 for the held one", {
  for (model in c("conditional", "marginal")) {
    for (sd_formula in list(~ h, ~ 0 + h)) {
      fit <- quiet_fit(y ~ x, data = held, id = id, sd_formula = sd_formula, model = model)
      info <- paste(model, deparse(sd_formula))
      expect_identical(fit$status, "boundary", info = info)
      scale <- summary(fit)$sd_scale
      expect_identical(rownames(scale), c("h = u", "h = v"), info = info)
      expect_equal(unname(scale[, "SD"]),
                   unname(sd_intercept(fit, data.frame(h = c("u", "v")))), info = info)
      expect_identical(scale["h = u", "SD"], 0, info = info)
      expect_true(all(is.na(scale["h = u", 2:3])), info = info)
      expect_output(print(summary(fit)), "-Inf", fixed = TRUE)
    }
    # With a coefficient of its own, the SD that stays keeps its interval.
    fit <- quiet_fit(y ~ x, data = held, id = id, sd_formula = ~ 0 + h, model = model)
    se <- sqrt(vcov(fit)["sd:hv", "sd:hv"])
    expect_equal(unname(summary(fit)$sd_scale["h = v", 2:3]),
                 exp(coef(fit)[["sd:hv"]] + c(-1, 1) * qnorm(0.975) * se), info = model)
  }
})

test_that("glance() names the rule of the fit, the chosen one with nquad = \"auto\"", {
  skip_if_not_installed("generics")
  cases <- list(list(args = list(), quadrature = "adaptive"),
                list(args = list(nquad = 7), quadrature = "adaptive", nquad = 7L),
                list(args = list(quadrature = "fixed", nquad = 10), quadrature = "fixed",
                     nquad = 10L))
  for (case in cases) {
    fit <- do.call(quibra, c(list(y ~ x, data = edge, id = quote(id)), case$args))
    g <- generics::glance(fit)
    expect_identical(g$quadrature, case$quadrature)
    expected <- if (is.null(case$nquad)) fit$rule$points else case$nquad
    expect_identical(g$nquad, expected)
    if (case$quadrature == "adaptive")
      expect_output(print(fit), sprintf("Adaptive rule: %d points", expected), fixed = TRUE)
  }
})
