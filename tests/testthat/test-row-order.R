# The library wants each cluster's rows together; the caller's data need
# not be so, and every per-row result comes back in the caller's order.

d <- simulate_visits(nclust = 50, seed = 5)
set.seed(99)
shuffle <- sample(nrow(d))
shuffled <- d[shuffle, ]

for (model in c("marginal", "conditional")) {
  test_that(paste("a shuffled data set gives the same", model, "fit, row by row"), {
    fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group,
                  model = model)
    again <- quibra(cbind(y, n - y) ~ x, data = shuffled, id = id,
                    sd_formula = ~ group, model = model)
    expect_equal(coef(again), coef(fit), tolerance = 1e-7)
    expect_equal(c(logLik(again)), c(logLik(fit)), tolerance = 1e-10)
    expect_equal(unname(fitted(again)), unname(fitted(fit)[shuffle]), tolerance = 1e-7)
    expect_identical(names(fitted(again)), rownames(shuffled))
    expect_equal(unname(predict(again, conditional = TRUE)),
                 unname(predict(fit, conditional = TRUE)[shuffle]), tolerance = 1e-7)
    expect_equal(unname(sd_intercept(again)), unname(sd_intercept(fit)[shuffle]),
                 tolerance = 1e-7)
  })
}

test_that("per-row results follow each row's own covariates", {
  fit <- quibra(cbind(y, n - y) ~ x, data = shuffled, id = id,
                sd_formula = ~ group, model = "marginal")
  expect_equal(unname(fitted(fit)), plogis(coef(fit)[1] + coef(fit)[2] * shuffled$x))
  sd_b <- exp(sum(fit$sd_coefficients))
  expect_equal(unname(sd_intercept(fit)),
               ifelse(shuffled$group == "b", sd_b, exp(fit$sd_coefficients[1])))
})

test_that("identifiers of any type and order name the same clusters", {
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id, model = "conditional")
  relabelled <- d
  relabelled$patient <- paste0("p", 1000 - d$id)
  by_string <- quibra(cbind(y, n - y) ~ x, data = relabelled, id = "patient",
                      model = "conditional")
  relabelled$patient <- factor(relabelled$patient)
  by_factor <- quibra(cbind(y, n - y) ~ x, data = relabelled, id = patient,
                      model = "conditional")
  expect_equal(coef(by_string), coef(fit), tolerance = 1e-7)
  expect_identical(coef(by_factor), coef(by_string))
  expect_equal(by_string$nclust, 50L)
})

# Identifiers already in ascending numeric order take a shortcut; it must
# give the partition that sorting gives.
test_that("sorted numeric identifiers are their own runs", {
  for (ids in list(c(2, 2, 5, 9, 9, 9, 11.5), 7L, c(-3L, -3L, 0L, 4L))) {
    runs <- quibra:::cluster_runs(ids)
    expect_true(runs$in_order)
    expect_identical(runs$order, seq_along(ids))
    expect_identical(runs$index, match(ids, unique(ids)))
    expect_identical(runs$sizes, as.integer(table(factor(ids, unique(ids)))))
    expect_identical(runs$nclust, length(unique(ids)))
  }
  unsorted <- quibra:::cluster_runs(c(5, 2, 5, 2))
  expect_false(unsorted$in_order)
  expect_identical(unsorted$index, c(2L, 1L, 2L, 1L))
})

test_that("rows that na.action drops are padded back by na.exclude", {
  holes <- d
  holes$x[c(3, 17)] <- NA
  omitted <- quibra(cbind(y, n - y) ~ x, data = holes, id = id, model = "conditional")
  complete <- quibra(cbind(y, n - y) ~ x, data = d[-c(3, 17), ], id = id,
                     model = "conditional")
  expect_identical(coef(omitted), coef(complete))
  expect_length(fitted(omitted), nrow(d) - 2)
  expect_identical(as.vector(omitted$na.action), c(3L, 17L))
  expect_s3_class(omitted$na.action, "omit")
  excluded <- quibra(cbind(y, n - y) ~ x, data = holes, id = id,
                     model = "conditional", na.action = na.exclude)
  expect_length(fitted(excluded), nrow(d))
  expect_true(all(is.na(fitted(excluded)[c(3, 17)])))
  expect_identical(fitted(excluded)[-c(3, 17)], fitted(omitted))
})

test_that("subset selects rows for the mean model, the SD model and the clusters alike", {
  sub <- quibra(cbind(y, n - y) ~ x, data = d, id = id, sd_formula = ~ group,
                subset = id <= 30, model = "conditional")
  direct <- quibra(cbind(y, n - y) ~ x, data = d[d$id <= 30, ], id = id,
                   sd_formula = ~ group, model = "conditional")
  expect_identical(coef(sub), coef(direct))
  expect_equal(sub$nclust, 30L)
})
