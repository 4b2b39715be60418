# lme4's accessors on quibra fits: fixef, VarCorr, sigma, ngrps, isSingular,
# and the order of ranef()'s rows.

accessor_data <- simulate_visits(nclust = 40, seed = 71)

test_that("fixef, sigma and VarCorr give the mean coefficients, 1 and the SDs", {
  fit <- quibra(cbind(y, n - y) ~ x, data = accessor_data, id = id, model = "conditional")
  expect_identical(fixef(fit), fit$coefficients)
  expect_identical(names(fixef(fit)), c("(Intercept)", "x"))
  expect_identical(sigma(fit), 1)
  vc <- VarCorr(fit)
  expect_equal(vc$sd, exp(fit$sd_coefficients[[1]]))
  expect_identical(as.data.frame(vc)$grp, "id")
  expect_equal(as.data.frame(vc)$vcov, exp(2 * fit$sd_coefficients[[1]]))
  printed <- capture.output(print(vc))
  expect_match(printed[1], "^ *Groups +Name +Std.Dev.")
  expect_match(printed[2], sprintf("^ *id +\\(Intercept\\) +%s",
                                   format(vc$sd, digits = max(3L, getOption("digits") - 2L))))
  # One SD per level of the SD model's factor, labelled by it.
  by_group <- quibra(cbind(y, n - y) ~ x, data = accessor_data, id = id,
                     sd_formula = ~ group, model = "conditional")
  vc <- VarCorr(by_group)
  alpha <- by_group$sd_coefficients
  expect_identical(vc$name, c("(Intercept), group a", "(Intercept), group b"))
  expect_equal(vc$sd, unname(exp(c(alpha[1], alpha[1] + alpha[2]))))
  # A numeric SD covariate: the smallest and the largest SD.
  by_x <- quibra(cbind(y, n - y) ~ x, data = accessor_data, id = id, sd_formula = ~ x)
  vc <- VarCorr(by_x)
  expect_equal(vc$sd, range(sd_intercept(by_x)))
  expect_match(paste(capture.output(print(vc)), collapse = "\n"), "distinct SDs from sd_formula ~x")
})

test_that("lme4's ngrps and isSingular work on a fit, without masking anything", {
  skip_if_not_installed("lme4")
  fit <- quibra(cbind(y, n - y) ~ x, data = accessor_data, id = id)
  expect_identical(lme4::ngrps(fit), c(id = 40L))
  expect_false(lme4::isSingular(fit))
  # No between-cluster variation: the SD at 0.
  flat <- boundary_data()
  boundary <- suppressWarnings(quibra(y ~ x, data = flat, id = id, model = "conditional"))
  expect_identical(boundary$status, "boundary")
  expect_true(lme4::isSingular(boundary))
  expect_identical(VarCorr(boundary)$sd, 0)
  # quibra's generics are nlme's, which lme4 uses: the same objects.
  for (name in c("fixef", "ranef", "VarCorr"))
    expect_identical(getExportedValue("quibra", name), getExportedValue("lme4", name),
                     info = name)
})

test_that("ranef rows follow the levels of a factor identifier, else first appearance", {
  d <- accessor_data
  d$id <- factor(d$id)   # levels "1", "2", ..., "40"; sorted strings would be "1", "10", ...
  d <- d[sample(nrow(d)), ]
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, model = "conditional")
  re <- ranef(fit)
  expect_identical(rownames(re), levels(d$id))
  # Each row is its cluster's: the posterior means of the stored (sorted) order.
  sorted <- sort(as.character(unique(d$id)))
  expect_identical(re$b, fit$ranef_mean[match(levels(d$id), sorted)])
  # Reversed levels reverse the rows.
  d$id <- factor(d$id, levels = rev(levels(d$id)))
  expect_identical(rownames(ranef(update(fit, data = d))), rev(rownames(re)))
  # Character identifiers: the order of first appearance.
  d$id <- paste0("c", d$id)
  again <- ranef(update(fit, data = d))
  expect_identical(rownames(again), unique(d$id))
  expect_equal(again[paste0("c", rownames(re)), "b"], re$b, tolerance = 1e-10)
})

test_that("ranef of a factor identifier lines up with glmer's modes", {
  skip_if_not_installed("lme4")
  d <- simulate_visits(nclust = 30, seed = 73, sd = c(1.2, 1.2), trials = 1, sizes = 6:12)
  d$id <- factor(d$id)
  fit <- quibra(y ~ x, data = d, id = id, model = "conditional")
  peer <- lme4::glmer(y ~ x + (1 | id), data = d, family = binomial, nAGQ = 20)
  modes <- lme4::ranef(peer)$id
  expect_identical(rownames(ranef(fit)), rownames(modes))
  expect_gt(cor(ranef(fit)$intercept, modes[, "(Intercept)"]), 0.99)
})
