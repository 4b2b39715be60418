# Every form of a binomial response that glm accepts describes the same
# counts, and so the same fit.

d <- simulate_visits(nclust = 40, seed = 11)

# The same data with one row per trial: a 0/1 outcome.
bernoulli <- d[rep(seq_len(nrow(d)), d$n), c("id", "x", "group")]
bernoulli$y01 <- unlist(lapply(seq_len(nrow(d)), function(i)
  rep(c(1, 0), c(d$y[i], d$n[i] - d$y[i]))))
bernoulli$outcome <- factor(ifelse(bernoulli$y01 == 1, "yes", "no"),
                            levels = c("no", "yes"))
bernoulli$success <- bernoulli$y01 == 1
d$prop <- ifelse(d$n > 0, d$y / d$n, 0)

for (model in c("marginal", "conditional")) {
  test_that(paste("counts and proportions with weights give one", model, "fit"), {
    by_counts <- quibra(cbind(y, n - y) ~ x, data = d, id = id,
                        sd_formula = ~ group, model = model)
    by_prop <- quibra(prop ~ x, data = d, id = id, weights = n,
                      sd_formula = ~ group, model = model)
    expect_true(by_counts$converged)
    expect_identical(coef(by_prop), coef(by_counts))
    expect_identical(vcov(by_prop), vcov(by_counts))
    expect_identical(logLik(by_prop), logLik(by_counts))
    expect_identical(fitted(by_prop), fitted(by_counts))
  })

  test_that(paste("0/1, logical and factor responses give one", model, "fit"), {
    by_01 <- quibra(y01 ~ x, data = bernoulli, id = id, sd_formula = ~ group,
                    model = model)
    by_factor <- quibra(outcome ~ x, data = bernoulli, id = id,
                        sd_formula = ~ group, model = model)
    by_logical <- quibra(success ~ x, data = bernoulli, id = id,
                         sd_formula = ~ group, model = model)
    expect_identical(coef(by_factor), coef(by_01))
    expect_identical(coef(by_logical), coef(by_01))
    expect_identical(logLik(by_factor), logLik(by_01))
  })

  test_that(paste("one row per trial fits as the counts do,", model), {
    by_counts <- quibra(cbind(y, n - y) ~ x, data = d, id = id,
                        sd_formula = ~ group, model = model)
    by_01 <- quibra(y01 ~ x, data = bernoulli, id = id, sd_formula = ~ group,
                    model = model)
    # The likelihood kernel is the same; only the rounding of its sums and
    # the stopping point within tol differ.
    expect_equal(coef(by_01), coef(by_counts), tolerance = 1e-6)
    expect_equal(vcov(by_01), vcov(by_counts), tolerance = 1e-5)
    # The binomial coefficients are the whole difference of the logLiks.
    expect_equal(c(logLik(by_counts)) - c(logLik(by_01)),
                 sum(lchoose(d$n, d$y)), tolerance = 1e-9)
    expect_equal(nobs(by_01), nrow(bernoulli))
  })
}

test_that("a factor response counts every level but the first as success", {
  flipped <- bernoulli
  flipped$outcome <- factor(flipped$outcome, levels = c("yes", "no"))
  fit <- quibra(outcome ~ x, data = flipped, id = id, model = "conditional")
  reference <- quibra(I(1 - y01) ~ x, data = bernoulli, id = id,
                      model = "conditional")
  expect_identical(coef(fit), coef(reference))
})

test_that("a 0/1 response with weights counts weights trials per row", {
  weighted <- quibra(y01 ~ x, data = bernoulli, id = id, weights = rep(2, nrow(bernoulli)),
                     model = "conditional")
  doubled <- quibra(cbind(2 * y01, 2 - 2 * y01) ~ x, data = bernoulli, id = id,
                    model = "conditional")
  expect_identical(coef(weighted), coef(doubled))
})
