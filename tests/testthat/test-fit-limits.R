# Fits that end at an edge of the parameter space or from a poor start:
# the maximum reached or an honest warning, never a wrong fit reported as
# converged.

binary_clusters <- function(nclust = 60, m = 5, sd = 1, beta = c(-0.3, 0.5), seed = 1) {
  set.seed(seed)
  id <- rep(seq_len(nclust), each = m)
  x <- rnorm(length(id))
  y <- rbinom(length(id), 1, plogis(beta[1] + beta[2] * x + sd * rnorm(nclust)[id]))
  data.frame(id = id, x = x, y = y)
}

caught_warnings <- function(expr) {
  messages <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    messages <<- c(messages, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = messages)
}

test_that("poor starts reach the maximum of the default start or are not called converged", {
  d <- binary_clusters()
  reference <- quibra(y ~ x, data = d, id = id, nquad = 50)
  expect_identical(reference$status, "converged")
  glm_start <- unname(coef(glm(y ~ x, binomial, d)))
  for (start in list(c(glm_start, 5), c(50, 1, 0))) {
    run <- caught_warnings(quibra(y ~ x, data = d, id = id, nquad = 50, start = start))
    fit <- run$value
    if (fit$converged) {
      expect_equal(c(logLik(fit)), c(logLik(reference)), tolerance = 1e-6)
      expect_equal(coef(fit), coef(reference), tolerance = 1e-4)
    } else {
      expect_gt(length(run$warnings), 0L)
    }
  }
})

test_that("a large true SD gives a fit at the maximum or a warning, never a silent huge z", {
  d <- binary_clusters(sd = 8, seed = 2)
  for (model in c("marginal", "conditional")) {
    run <- caught_warnings(quibra(y ~ x, data = d, id = id, model = model))
    fit <- run$value
    z <- coef(fit) / sqrt(diag(vcov(fit)))
    if (run$value$converged && !length(run$warnings)) {
      expect_true(all(is.finite(sqrt(diag(vcov(fit))))))
      expect_lt(abs(z[["sd:(Intercept)"]]), 100)
    } else {
      expect_gt(length(run$warnings), 0L)
    }
  }
})

test_that("one cluster: the SD at 0 and the logistic fit, not a falling logLik called converged", {
  d <- binary_clusters(nclust = 1, m = 300, seed = 3)
  peer <- glm(y ~ x, binomial, d)
  for (model in c("marginal", "conditional")) {
    run <- caught_warnings(quibra(y ~ x, data = d, id = id, model = model))
    expect_identical(run$value$status, "boundary")
    expect_equal(c(logLik(run$value)), c(logLik(peer)), tolerance = 1e-8)
  }
})

boundary_data <- function() binary_clusters(nclust = 100, sd = 0, seed = 4)

test_that("an SD whose maximum is at 0 gives the boundary fit: glm's estimates and SEs", {
  d <- boundary_data()
  peer <- glm(y ~ x, binomial, d, control = glm.control(epsilon = 1e-14, maxit = 100))
  starts <- list(NULL, c(unname(coef(peer)), -30))
  for (model in c("marginal", "conditional")) for (start in starts) {
    run <- caught_warnings(quibra(y ~ x, data = d, id = id, model = model, start = start))
    fit <- run$value
    expect_match(run$warnings, "^the random-intercept SD is estimated at 0 \\(boundary\\): ",
                 all = FALSE)
    expect_identical(fit$status, "boundary")
    expect_identical(unname(fit$sd_coefficients), -Inf)
    expect_equal(unname(fit$sd), rep(0, nrow(d)))
    expect_lt(max(abs(coef(fit)[1:2] - coef(peer))), 1e-6)
    se <- sqrt(diag(vcov(fit)))
    expect_lt(max(abs(se[1:2] - sqrt(diag(vcov(peer))))), 1e-6)
    expect_true(is.na(se[[3]]))
    expect_equal(c(logLik(fit)), c(logLik(peer)), tolerance = 1e-10)
    expect_output(print(summary(fit)), "SD is\\s+estimated at 0")
    expect_identical(unname(summary(fit)$sd_scale[1, 1]), 0)
  }
})

test_that("a start with log SD -30 does not converge at the start in one iteration", {
  d <- binary_clusters(seed = 5)
  reference <- quibra(y ~ x, data = d, id = id)
  expect_identical(reference$status, "converged")
  glm_fit <- glm(y ~ x, binomial, d)
  fit <- quibra(y ~ x, data = d, id = id, start = c(unname(coef(glm_fit)), -30))
  expect_identical(fit$status, "converged")
  expect_equal(c(logLik(fit)), c(logLik(reference)), tolerance = 1e-6)
  expect_gt(c(logLik(fit)), c(logLik(glm_fit)) + 1)
})

test_that("anova(quibra, glm) tests SD = 0 with the boundary-corrected p-value", {
  d <- binary_clusters(seed = 5)
  glm_fit <- glm(y ~ x, binomial, d)
  fit <- quibra(y ~ x, data = d, id = id)
  for (table in list(anova(fit, glm_fit), stats::anova(fit, glm_fit))) {
    statistic <- 2 * (c(logLik(fit)) - c(logLik(glm_fit)))
    expect_equal(table$Chisq[2], statistic)
    expect_equal(table[["Pr(>Chisq)"]][2], 0.5 * pchisq(statistic, 1, lower.tail = FALSE))
    expect_match(attr(table, "heading"), "50:50 mixture", all = FALSE)
  }
  boundary <- suppressWarnings(quibra(y ~ x, data = boundary_data(), id = id))
  null <- glm(y ~ x, binomial, boundary_data())
  table <- anova(boundary, null)
  expect_equal(table$Chisq[2], 0, tolerance = 1e-8)
  expect_equal(table[["Pr(>Chisq)"]][2], 0.5, tolerance = 1e-6)
  expect_error(anova(fit, glm(y ~ 1, binomial, d)), "same mean model")
  # Other classes go on to stats' methods.
  expect_s3_class(anova(glm_fit), "anova")
})

separation_cases <- list(
  list(name = "complete separation", response = function(d) as.integer(d$x > 0),
       running = "x"),
  list(name = "an all-zero response", response = function(d) rep(0L, nrow(d)),
       running = "(Intercept)"))

for (case in separation_cases) for (model in c("marginal", "conditional"))
  for (path in c("modern", "published")) {
    test_that(sprintf("%s, %s model, %s path: warned, no negative variance", case$name,
                      model, path), {
      d <- binary_clusters()
      d$y <- case$response(d)
      args <- list(y ~ x, data = d, id = as.name("id"), model = model)
      if (path == "published") args <- c(args, quadrature = "fixed", steps = "half")
      run <- caught_warnings(do.call(quibra, args))
      fit <- run$value
      expect_match(run$warnings, "fitted probabilities numerically 0 or 1 occurred",
                   all = FALSE)
      if (path == "modern") {
        expect_identical(fit$status, "separation")
        expect_match(run$warnings, sQuote(case$running, FALSE), fixed = TRUE, all = FALSE)
      }
      v <- diag(vcov(fit))
      expect_true(all(is.na(v) | v > 0))
      table <- summary(fit)$coefficients
      expect_false(any(table[, "Std. Error"] == 0, na.rm = TRUE))
      expect_false(any(is.infinite(table[, "z value"])))
    })
  }

test_that("negative or non-finite variances become NA, named in a warning", {
  V <- quibra:::covariance_matrix(c(2, 0.1, 0.1, -1), TRUE, c("a", "b"))
  expect_identical(attr(V, "unavailable"), "b")
  expect_true(all(is.na(V[2, ])) && all(is.na(V[, 2])))
  expect_identical(V[1, 1], 2)
})

test_that("an all-zero response ends as separation whatever the data's draw", {
  # The intercept's Newton step tends to -1 exactly on the way to -infinity,
  # and once every cluster is fitted at 0 the derivatives underflow: either
  # used to end some of these fits converged, not positive definite or
  # without ascent.
  for (seed in 1:8) for (model in c("marginal", "conditional")) {
    set.seed(seed)
    m <- sample(3:8, 40, replace = TRUE)
    d <- data.frame(id = rep(seq_along(m), m), y = 0L)
    d$x <- rnorm(nrow(d))
    fit <- suppressWarnings(quibra(y ~ x, data = d, id = id, model = model))
    expect_identical(fit$status, "separation", info = paste(seed, model))
    expect_true("(Intercept)" %in% fit$diverging, info = paste(seed, model))
  }
})
