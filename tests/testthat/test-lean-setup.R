# The set-up of a fit hands the library the data's own vectors where it
# can: integer identifiers, counts and trials are read as they are, the
# trials of 0/1 data come from a column of ones of the designs, and the
# SDs of a one-SD model are made from alpha.  None of it may change a fit.

d <- simulate_visits(nclust = 40, seed = 11, trials = 1)
d$y <- as.integer(d$y)
d$id <- as.integer(d$id)

# Everything a fit reports that the library computed.
library_results <- function(fit)
  list(coef = coef(fit), sd_coef = fit$sd_coefficients, vcov = vcov(fit),
       loglik = fit$loglik, fitted = unname(fitted(fit)),
       conditional = quibra:::conditional_predictors(fit), sd = fit$sd,
       ranef = fit$ranef_mean, scores = fit$cluster_scores, rule = fit$rule)

test_that("integer and double data give the same fit, bit for bit", {
  as_doubles <- d
  as_doubles$y <- as.double(d$y)
  as_doubles$id <- as.double(d$id)
  as_doubles$one <- 1
  # mean formula, SD formula: the trials come from X's intercept, from
  # Z's, or (no column of ones) from a converted copy.
  cases <- list(list(y ~ x, ~ 1), list(y ~ 0 + x, ~ 1), list(y ~ 0 + x, ~ 0 + group),
                list(y ~ x, ~ group))
  for (model in c("marginal", "conditional")) for (case in cases) {
    label <- paste(model, deparse(case[[1L]]), deparse(case[[2L]]))
    integers <- quibra(case[[1L]], data = d, id = id, sd_formula = case[[2L]],
                       model = model)
    expect_type(integers$y, "integer")
    expect_type(integers$n, "integer")
    # Trials as weights are doubles: the library reads R's own vector.
    doubles <- quibra(case[[1L]], data = as_doubles, id = id, sd_formula = case[[2L]],
                      model = model, weights = one)
    expect_type(doubles$n, "double")
    expect_identical(library_results(integers), library_results(doubles), info = label)
  }
})

test_that("identifiers in order are numbered by their runs, whatever their values", {
  fit <- quibra(y ~ x, data = d, id = id, model = "conditional")
  # Fractions that truncate to the same whole number, negative and large
  # values: each run of equal values is one cluster.
  for (relabel in list(function(i) i / 1000, function(i) -1e9 + 0.5 * i,
                       function(i) 2^40 + i)) {
    renamed <- d
    renamed$cluster <- relabel(d$id)
    again <- quibra(y ~ x, data = renamed, id = cluster, model = "conditional")
    expect_identical(again$nclust, fit$nclust)
    expect_identical(again$cluster, fit$cluster)
    expect_identical(library_results(again), library_results(fit))
  }
})

test_that("the cluster index left out of the runs is the one they would give", {
  for (ids in list(c(2L, 2L, 5L, 9L, 9L), c(0.25, 0.5, 0.5, 7), 4L, c(3, 1, 3, 2))) {
    full <- quibra:::cluster_runs(ids)
    lean <- quibra:::cluster_runs(ids, with_index = FALSE)
    # Rows out of order need the index to be ordered; it is kept there.
    expect_identical(is.null(lean$index), full$in_order)
    expect_identical(quibra:::cluster_index(lean), full$index)
    expect_identical(lean[c("order", "nclust", "sizes", "in_order")],
                     full[c("order", "nclust", "sizes", "in_order")])
  }
})

test_that("the SDs of a one-SD model made from alpha are the library's", {
  X <- cbind(1, d$x)
  Z <- matrix(1, nrow(d), 1L)
  fit_with <- function(sd_by_host, summary_only = FALSE, eta = NULL)
    .Call(quibra:::C_qb_r_fit, 2L, c(2L, 1L, nrow(d), 40L), d$id, d$y,
          rep.int(1L, nrow(d)), X, Z, NULL, c(-0.3, 0.7), 0, eta,
          c(0L, 10L, 0L, 50L, 0L, 1L, 0L, as.integer(summary_only), as.integer(sd_by_host)),
          c(1e-6, 0), NULL, NULL)
  library_sd <- fit_with(FALSE)
  host_sd <- fit_with(TRUE)
  expect_length(host_sd$sd, 0L)
  expect_identical(library_sd$sd, rep(exp(host_sd$alpha), nrow(d)))
  same <- setdiff(names(library_sd), c("sd", "interrupt"))
  expect_identical(host_sd[same], library_sd[same])
  # A call for the likelihood alone returns no linear predictors, also
  # where it was given starting ones.
  summary <- fit_with(FALSE, summary_only = TRUE)
  expect_length(summary$eta, 0L)
  expect_identical(summary$logL, library_sd$logL)
  expect_length(fit_with(FALSE, TRUE, eta = numeric(nrow(d)))$eta, 0L)
})

test_that("identifiers, counts or trials that are not numbers are refused", {
  X <- cbind(1, d$x)
  call_with <- function(id, y)
    .Call(quibra:::C_qb_r_fit, 2L, c(2L, 1L, nrow(d), 40L), id, y,
          rep.int(1L, nrow(d)), X, matrix(1, nrow(d), 1L), NULL, c(0, 0), 0, NULL,
          c(0L, 10L, 0L, 50L, 0L, 1L, 0L), c(1e-6, 0), NULL, NULL)
  expect_error(call_with(as.character(d$id), d$y), "cluster identifiers, counts or trials are not")
  expect_error(call_with(d$id, as.character(d$y)), "cluster identifiers, counts or trials are not")
})

test_that("a fit holds its model frame once, and the response without a copy", {
  fit <- quibra(y ~ x, data = d, id = id)
  frames <- vapply(unclass(fit), function(e) is.data.frame(e), logical(1))
  expect_identical(names(which(frames)), "model")
  expect_identical(fit$y, d$y)
  # The methods that read the frame find it there.
  expect_identical(rownames(model.matrix(fit)), rownames(d))
  expect_identical(names(residuals(fit)), rownames(d))
})

test_that("rows of the response are named by the data's rows, also after subset", {
  bad <- d
  bad$y <- as.double(bad$y)
  bad$y[7] <- Inf
  expect_error(quibra(y ~ x, data = bad, id = id),
               "non-finite values \\(Inf or NaN\\) in the response, row 7:")
  expect_error(quibra(y ~ x, data = bad, id = id, subset = -(1:3)),
               "non-finite values \\(Inf or NaN\\) in the response, row 7:")
  rownames(bad) <- paste0("visit", seq_len(nrow(bad)))
  expect_error(quibra(y ~ x, data = bad, id = id),
               "non-finite values \\(Inf or NaN\\) in the response, row visit7:")
})

test_that("anova compares fits of the same counts held as integers or doubles", {
  binary <- quibra(y ~ 1, data = d, id = id)
  counts <- quibra(cbind(y, 1 - y) ~ x, data = d, id = id)
  expect_type(binary$n, "integer")
  expect_type(counts$n, "double")
  table <- anova(binary, counts)
  expect_identical(nrow(table), 2L)
  other <- d
  other$y[1] <- 1L - other$y[1]
  expect_error(anova(binary, quibra(y ~ x, data = other, id = id)), "the same observations")
})

test_that("a constant vector behaves as the vector it stands for", {
  for (value in list(1L, 1, -2.5, 0L)) {
    v <- quibra:::constant_vector(value, 7L)
    plain <- rep(value, 7L)
    expect_identical(typeof(v), typeof(plain))
    expect_identical(v, plain)
    expect_identical(c(min(v), max(v), sum(v)), c(min(plain), max(plain), sum(plain)))
    expect_identical(v[3:4], plain[3:4])
    # A copy changed in place leaves the original as it was.
    w <- v
    w[2] <- value + 1L
    expect_identical(w[2], value + 1L)
    expect_identical(v, plain)
    expect_identical(unserialize(serialize(v, NULL)), plain)
  }
  empty <- quibra:::constant_vector(1L, 0L)
  expect_identical(sum(empty), 0L)
  expect_warning(expect_identical(max(empty), -Inf))
  expect_error(quibra:::constant_vector(1:2, 3L), "one number and a length")
  expect_error(quibra:::constant_vector(1, -1), "one number and a length")
})

test_that("the design of one SD is model.matrix's, also where the rows are shuffled", {
  fit <- quibra(y ~ x, data = d, id = id, model = "conditional")
  expect_identical(quibra:::fit_design(fit, "sd"), quibra:::without_row_names(model.matrix(~ 1, d)))
  expect_identical(fit$n, rep(1L, nrow(d)))
  expect_identical(fit$sd, rep(exp(unname(fit$sd_coefficients)), nrow(d)))
  shuffle <- sample(nrow(d))
  again <- quibra(y ~ x, data = d[shuffle, ], id = id, model = "conditional")
  # A cluster's rows come in another order, and its sums round otherwise.
  expect_equal(coef(again), coef(fit), tolerance = 1e-9)
  expect_equal(unname(fitted(again)), unname(fitted(fit))[shuffle], tolerance = 1e-9)
  expect_identical(quibra:::fit_design(again, "sd"), quibra:::fit_design(fit, "sd"))
  # Without an intercept in the mean model the library reads the SD
  # design's ones from a buffer of its own.
  no_intercept <- quibra(y ~ 0 + x, data = d, id = id, model = "conditional")
  expect_identical(quibra:::fit_design(no_intercept, "sd"), quibra:::fit_design(fit, "sd"))
  expect_true(is.finite(logLik(no_intercept)))
})

test_that("the fit reads the data's response and cluster columns without copying them", {
  skip_if_not(capabilities("profmem"))
  data <- d
  traced <- c(tracemem(data$y), tracemem(data$id))
  on.exit({ untracemem(data$y); untracemem(data$id) })
  copies <- capture.output(fit <- quibra(y ~ x, data = data, id = id,
                                         model = "conditional"))
  expect_identical(grep("^tracemem", copies, value = TRUE), character(0))
  expect_identical(fit$y, data$y)
})

test_that("clusters in another order give the fit of the sorted rows, bit for bit", {
  # Cluster by cluster in reverse, each cluster's rows in their order: the
  # library's order is that of d.  Rows all of one value (the trials, the
  # design of one SD) go to it as they are, the others reordered.
  reversed <- d[order(-d$id), ]
  back <- order(order(-d$id))
  sorted <- quibra(y ~ x, data = d, id = id, model = "conditional")
  again <- quibra(y ~ x, data = reversed, id = id, model = "conditional")
  expect_identical(coef(again), coef(sorted))
  expect_identical(logLik(again), logLik(sorted))
  expect_identical(unname(fitted(again))[back], unname(fitted(sorted)))
  # The published path starts from a logistic fit that R sums in the
  # caller's order: the same fit to rounding.
  published <- quibra(y ~ x, data = d, id = id, model = "conditional",
                      quadrature = "fixed", steps = "half")
  again <- quibra(y ~ x, data = reversed, id = id, model = "conditional",
                  quadrature = "fixed", steps = "half")
  expect_equal(coef(again), coef(published), tolerance = 1e-12)
  expect_equal(unname(fitted(again))[back], unname(fitted(published)), tolerance = 1e-12)
})

test_that("model 1's linear predictors and marginal means made by R are the library's, bit for bit", {
  shuffled <- sample(nrow(d))
  offset <- seq(-0.3, 0.3, length.out = nrow(d))
  # Designs of one, two and three columns (with and without an intercept),
  # with and without an offset, rows in order and shuffled (the clusters
  # still runs).
  cases <- list(list(X = cbind(d$x), offset = NULL),
                list(X = cbind(1, d$x), offset = NULL),
                list(X = cbind(1, d$x, d$x^2 - 1), offset = offset),
                list(X = cbind(1, -d$x * 1e3), offset = offset))
  for (k in seq_along(cases)) {
    X <- cases[[k]]$X; off <- cases[[k]]$offset
    p <- ncol(X)
    call_with <- function(means_by_host)
      .Call(quibra:::C_qb_r_fit, 1L, c(p, 1L, nrow(d), 40L), d$id, d$y,
            rep.int(1L, nrow(d)), X, matrix(1, nrow(d), 1L), off,
            c(-0.2, 0.6, 0.1)[seq_len(p)] / c(1, 1, 1e3)[seq_len(p)], log(0.9), NULL,
            c(0L, 10L, 0L, 50L, 0L, 1L, 0L, 0L, 0L, as.integer(means_by_host)),
            c(1e-6, 0), NULL, NULL)
    library_means <- call_with(FALSE)
    host <- call_with(TRUE)
    # The fit does not keep the means; everything else is the same.
    expect_length(host$fitted, 0L)
    same <- setdiff(names(host), c("fitted", "interrupt"))
    expect_identical(host[same], library_means[same], info = k)
    logits <- .Call(quibra:::C_qb_r_marginal_logits, X, host$beta, off, NULL)
    # X beta accumulated in column order from 0, then the offset.
    by_columns <- Reduce(function(s, j) s + X[, j] * host$beta[[j]], seq_len(p), 0)
    if (!is.null(off)) by_columns <- by_columns + off
    expect_identical(logits, by_columns, info = k)
    expect_identical(.Call(quibra:::C_qb_r_marginal_means, logits), library_means$fitted,
                     info = k)
    # Rows in another order land in their places.
    o <- sample(nrow(X))
    placed <- .Call(quibra:::C_qb_r_marginal_logits, X[o, , drop = FALSE], host$beta,
                    if (is.null(off)) NULL else off[o], o)
    expect_identical(placed, logits, info = k)
  }
  # Far out on the logit scale the means are 0 and 1, and a NaN stays NaN.
  expect_identical(.Call(quibra:::C_qb_r_marginal_means, c(-800, 800, 0, NaN)),
                   c(0, 1, 0.5, NaN))
})

test_that("the linear predictors refuse a design, coefficients or offset that do not match", {
  X <- cbind(1, d$x)
  # Three coefficients for two columns: 2 nobs elements would also hold
  # 3 columns of 2 nobs / 3 rows where that divides.
  bad <- list(list(X, c(1, 2, 3), NULL), list(X, c(1, 2), numeric(3)),
              list(X, 1:2, NULL), list(as.vector(X), c(1, 2), NULL),
              list(X, c(1, 2), as.integer(d$id)))
  for (args in bad)
    expect_error(do.call(.Call, c(list(quibra:::C_qb_r_marginal_logits), args, list(NULL))),
                 "quibra: the design, coefficients and offset")
  n <- nrow(X)
  expect_error(.Call(quibra:::C_qb_r_marginal_logits, X, c(1, 2), NULL, seq_len(n - 1L)),
               "one integer per row")
  expect_error(.Call(quibra:::C_qb_r_marginal_logits, X, c(1, 2), NULL, c(seq_len(n - 1L), 0L)),
               "not a permutation")
  expect_error(.Call(quibra:::C_qb_r_marginal_means, 1L), "the logits must be doubles")
})

test_that("a marginalized fit's predictors and means are those of its design, in the caller's order", {
  for (rows in list(seq_len(nrow(d)), sample(nrow(d)))) {
    data <- d[rows, ]
    data$off <- seq(-0.2, 0.2, length.out = nrow(data))
    fit <- quibra(y ~ x + offset(off), data = data, id = id)
    X <- model.matrix(fit)
    lp <- drop(X[, 1] * coef(fit)[[1]] + X[, 2] * coef(fit)[[2]]) + data$off
    expect_identical(unname(fit$linear.predictors), unname(lp))
    expect_identical(unname(fitted(fit)), .Call(quibra:::C_qb_r_marginal_means, unname(lp)))
    # The fit keeps the names of its design, not the design.
    expect_identical(names(fit$coefficients), c("(Intercept)", "x"))
    expect_null(fit[["X"]])
  }
})

# The most R's vector heap held during f(), in MB above what it held before.
peak_vector_mb <- function(f) {
  before <- gc(reset = TRUE)["Vcells", "used"]
  value <- f()
  list(value = value, mb = (gc()["Vcells", "max used"] - before) * 8 / 2^20)
}

test_that("the rank test reads a design whose row names were dropped without copying it", {
  rows <- 250000L
  frame <- data.frame(x = seq_len(rows) / rows, g = rep(c(0, 1), length.out = rows))
  design_mb <- rows * 3 * 8 / 2^20
  # Dropping the row names of a matrix that another variable holds wraps
  # it; crossprod() then copies it, the library's cross-product does not.
  wrapped <- function() quibra:::without_row_names(model.matrix(~ x + g, frame))
  M <- wrapped()
  copied <- peak_vector_mb(function() crossprod(M))
  expect_gt(copied$mb, 0.9 * design_mb)
  M <- wrapped()
  read <- peak_vector_mb(function() .Call(quibra:::C_qb_r_cross_product, M))
  expect_lt(read$mb, 0.1 * design_mb)
  expect_equal(read$value, unname(copied$value), tolerance = 1e-14)
  expect_equal(dim(read$value), c(3L, 3L))
  expect_error(.Call(quibra:::C_qb_r_cross_product, 1:4), "needs a double matrix")
  # The model frame and designs of a fit: one design, no copy of it.
  frame$id <- rep(seq_len(rows / 5L), each = 5L)
  frame$y <- rep(c(0L, 1L, 1L, 0L, 1L), length.out = rows)
  parts <- peak_vector_mb(function()
    quibra:::model_parts(y ~ x + g, ~ 1, quote(id), frame, quote(quibra(data = frame)),
                         environment()))
  expect_identical(dim(parts$value$X), c(rows, 3L))
  expect_lt(parts$mb, 1.5 * design_mb)
})

test_that("a large fit, lean with its memory, is the fit of a small one, bit for bit", {
  # The lean way (model 1's predictors and means made by R, the caller's
  # design let go and collected) starts at lean_rows rows; here at every
  # size.
  ns <- asNamespace("quibra")
  threshold <- get("lean_rows", envir = ns)
  set_threshold <- function(v) {
    unlockBinding("lean_rows", ns)
    assign("lean_rows", v, envir = ns)
    lockBinding("lean_rows", ns)
  }
  data <- d
  data$off <- seq(-0.2, 0.2, length.out = nrow(data))
  data$g <- rep(c(0, 1), length.out = nrow(data))
  shuffled <- data[sample(nrow(data)), ]
  cases <- list(list(y ~ x, data, ~ 1), list(y ~ x + offset(off), shuffled, ~ 1),
                list(y ~ x, shuffled, ~ g), list(y ~ 0 + x, data, ~ g))
  for (model in c("marginal", "conditional")) for (case in cases) {
    usual <- quibra(case[[1]], data = case[[2]], id = id, sd_formula = case[[3]],
                    model = model)
    set_threshold(1)
    lean <- tryCatch(quibra(case[[1]], data = case[[2]], id = id, sd_formula = case[[3]],
                            model = model), finally = set_threshold(threshold))
    usual$call <- lean$call <- NULL
    expect_identical(unclass(lean), unclass(usual), info = paste(model, deparse(case[[1]])))
    expect_identical(predict(lean, se.fit = TRUE), predict(usual, se.fit = TRUE))
  }
})
