# simulate(): responses from the fitted model, one fresh random intercept per
# cluster.  The moments of many simulations are checked against the fitted
# marginal probabilities and against covariances computed by integrate().

d <- simulate_visits(nclust = 40, seed = 41, sd = c(1, 2))

# E[p_j p_k] for rows j, k of one cluster, p = plogis(eta + sigma b).
joint_mean <- function(eta, sigma)
  integrate(function(b) plogis(eta[1] + sigma[1] * b) * plogis(eta[2] + sigma[2] * b) *
              dnorm(b), -Inf, Inf, rel.tol = 1e-10)$value

for (model in c("marginal", "conditional")) {
  test_that(paste("simulated counts have the moments of the", model, "fit"), {
    fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group,
                  model = model)
    nsim <- 10000
    sims <- as.matrix(simulate(fit, nsim = nsim, seed = 17))
    expect_true(all(sims >= 0 & sims <= d$n & sims == round(sims)))
    mu <- unname(fitted(fit))
    eta <- unname(predict(fit, conditional = TRUE))
    sigma <- unname(sd_intercept(fit))
    # Means: successes / trials against the population-averaged probability,
    # in units of the standard error of the simulated mean.
    second <- mapply(function(e, s) joint_mean(c(e, e), c(s, s)), eta, sigma)
    variance <- d$n * mu * (1 - mu) + d$n * (d$n - 1) * (second - mu^2)
    z <- (rowMeans(sims) - d$n * mu) / sqrt(variance / nsim)
    expect_lt(max(abs(z)), 4.5)
    expect_equal(unname(apply(sims, 1, var)), variance, tolerance = 0.1)
    # The rows of a cluster share their intercept; rows of different
    # clusters do not.
    first <- which(d$id == 1)[1:2]
    other <- which(d$id == 2)[1]
    expected <- prod(d$n[first]) * (joint_mean(eta[first], sigma[first]) - prod(mu[first]))
    expect_gt(expected, 0.05)
    se <- sqrt(prod(variance[first]) / nsim)
    expect_lt(abs(cov(sims[first[1], ], sims[first[2], ]) - expected), 4 * se)
    expect_lt(abs(cov(sims[first[1], ], sims[other, ])), 4 * sqrt(variance[first[1]] * variance[other] / nsim))
  })
}

test_that("simulate() takes and records its seed as stats::simulate does", {
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id)
  set.seed(3)
  before <- .Random.seed
  a <- simulate(fit, nsim = 3, seed = 99)
  expect_identical(.Random.seed, before)
  expect_identical(simulate(fit, nsim = 3, seed = 99), a)
  expect_identical(attr(a, "seed"), structure(99, kind = as.list(RNGkind())))
  expect_identical(names(a), c("sim_1", "sim_2", "sim_3"))
  expect_identical(row.names(a), row.names(d))
  # Without a seed, the attribute is the generator's state before the draws.
  b <- simulate(fit, nsim = 2)
  assign(".Random.seed", attr(b, "seed"), envir = globalenv())
  expect_identical(simulate(fit, nsim = 2), b)
  expect_false(identical(a$sim_1, a$sim_2))
  expect_error(simulate(fit, nsim = 0), "'nsim'")
})

test_that("a 0/1 response gives 0/1 vectors, padded for rows that na.exclude dropped", {
  binary <- simulate_visits(nclust = 30, seed = 42, trials = 1)
  binary$x[4] <- NA
  fit <- quibra(y ~ x, data = binary, id = id, na.action = na.exclude)
  sims <- simulate(fit, nsim = 50, seed = 1)
  expect_identical(dim(sims), c(nrow(binary), 50L))
  expect_true(all(is.na(sims[4, ])))
  expect_setequal(unique(unlist(sims[-4, ])), c(0, 1))
})
