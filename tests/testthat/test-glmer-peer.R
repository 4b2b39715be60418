# With one random-intercept SD the conditional model is the one that
# lme4::glmer fits; with 20-point adaptive quadrature there as a reference.

test_that("the conditional one-SD fit agrees with glmer(nAGQ = 20)", {
  skip_if_not_installed("lme4")
  d <- simulate_visits(nclust = 150, seed = 3, sd = c(1, 1))
  peer <- lme4::glmer(cbind(y, n - y) ~ x + (1 | id), data = d,
                      family = binomial, nAGQ = 20,
                      control = lme4::glmerControl(optimizer = "bobyqa",
                                                   optCtrl = list(rhoend = 1e-10)))
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, model = "conditional")
  reference <- c(lme4::fixef(peer), log(lme4::getME(peer, "theta")))
  expect_lt(max(abs(coef(fit) - reference)), 1e-3)
  expect_equal(unname(sqrt(diag(vcov(fit)))[1:2]),
               unname(sqrt(diag(as.matrix(vcov(peer))))), tolerance = 1e-2)
})

test_that("glmer's log-likelihood is relative to the saturated model, equal for 0/1 data", {
  skip_if_not_installed("lme4")
  counts <- simulate_visits(nclust = 100, seed = 5, sd = c(1, 1))
  binary <- simulate_visits(nclust = 100, seed = 5, sd = c(1, 1), trials = 1)
  for (d in list(counts, binary)) {
    peer <- lme4::glmer(cbind(y, n - y) ~ x + (1 | id), data = d, family = binomial,
                        nAGQ = 20)
    fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, model = "conditional")
    saturated <- sum(dbinom(d$y, d$n, d$y / d$n, log = TRUE))
    expect_lt(abs(c(logLik(fit)) - saturated - c(logLik(peer))), 1e-4)
  }
  # The saturated log-likelihood vanishes for 0/1 data only.
  expect_identical(sum(dbinom(binary$y, 1, binary$y, log = TRUE)), 0)
  expect_lt(sum(dbinom(counts$y, counts$n, counts$y / counts$n, log = TRUE)), -50)
})
