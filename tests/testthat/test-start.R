# Starting values: matched by name when named, by position otherwise.

d <- simulate_visits(nclust = 60, seed = 51)
fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group)
refit <- function(start, ...)
  quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group,
         start = start, maxiter = 40, ...)

test_that("named starting values are taken by name, whatever their order", {
  forward <- refit(coef(fit))
  backward <- refit(rev(coef(fit)))
  expect_identical(forward$start, backward$start)
  expect_identical(backward$start,
                   list(beta = unname(fit$coefficients), alpha = unname(fit$sd_coefficients)))
  expect_identical(coef(backward), coef(forward))
  expect_true(backward$converged)
  expect_lt(backward$iterations, fit$iterations)
  # By position when unnamed.
  expect_identical(refit(unname(coef(fit)))$start, forward$start)
  by_position <- suppressWarnings(refit(unname(rev(coef(fit)))))
  expect_identical(by_position$start$beta, unname(rev(coef(fit)))[1:2])
})

test_that("a list start matches its components' names too", {
  from_list <- refit(list(alpha = rev(coef(fit)[3:4]), beta = rev(fit$coefficients)))
  expect_identical(from_list$start, refit(coef(fit))$start)
  # The SD values may carry the prefix of coef() or the design's names.
  plain_names <- refit(list(beta = fit$coefficients, alpha = fit$sd_coefficients))
  expect_identical(plain_names$start, from_list$start)
})

bad_starts <- list(
  list("an unknown name", replace_names(coef(fit), 2, "slope"),
       "'start' names 'slope', which is no parameter of the model; its parameters are '\\(Intercept\\)', 'x', 'sd:\\(Intercept\\)', 'sd:groupb'"),
  list("a missing name", coef(fit)[-4], "'start' has no value for 'sd:groupb'"),
  list("a name twice", c(coef(fit), x = 1), "'start' names 'x' more than once"),
  list("some names only", replace_names(coef(fit), 3, ""),
       "names some values and not others"),
  list("a list with other components", list(beta = 1:2, sd = 0:1),
       "components beta \\(the mean model's values\\) and alpha"),
  list("a list with a wrong name", list(beta = fit$coefficients, alpha = c(a = 0, b = 0)),
       "'start\\$alpha' names 'a', 'b', which are no parameter"),
  list("a short unnamed vector", c(0, 0, 0), "'start' must hold 4 values"),
  list("text", c("0", "0", "0", "0"), "'start' must hold 4 values"),
  list("a non-finite value", replace(coef(fit), 1, NA), "non-finite"))

for (case in bad_starts) {
  test_that(paste("start with", case[[1]], "is refused"), {
    expect_error(refit(case[[2]]), case[[3]])
  })
}

# Without 'start' the library starts beta at the ordinary logistic
# regression; the fit reports it as it reports a given start.
test_that("the default start is glm's logistic regression, with the offset", {
  v <- simulate_visits(nclust = 80, seed = 7)
  v$o <- 0.3 * v$x
  for (path in list(list(), list(quadrature = "fixed", steps = "half"))) {
    for (with_offset in c(FALSE, TRUE)) {
      args <- c(list(cbind(y, n - y) ~ x, data = v, id = as.name("id")), path)
      reference <- glm(cbind(y, n - y) ~ x, binomial, v, offset = if (with_offset) o)
      if (with_offset) args$offset <- v$o
      fit <- do.call(quibra, args)
      expect_equal(fit$start$beta, unname(coef(reference)), tolerance = 1e-7)
      expect_identical(fit$start$alpha, 0)
    }
  }
})
