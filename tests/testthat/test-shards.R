# Fits on sharded data kept on the workers of a local PSOCK cluster: the
# same fit as on the bound data, the same bits for any number of workers,
# the levels and identifiers checked across shards, and the faults of a
# worker turned into errors that name it.

# Local PSOCK workers, started once for the file and stopped at its end;
# the tests skip where none can start.  Under R CMD check, which allows two
# processes, only the two-worker cluster is made.
shard_clusters <- local({
  made <- list()
  function(workers) {
    if (identical(workers, "stop")) {
      for (cl in made) try(parallel::stopCluster(cl), silent = TRUE)
      made <<- list()
      return(invisible())
    }
    key <- as.character(workers)
    if (is.null(made[[key]])) {
      if (workers > 2L && nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_")))
        skip("R CMD check allows two worker processes")
      cl <- tryCatch(parallel::makePSOCKcluster(workers, timeout = 60),
                     error = function(e) NULL)
      if (is.null(cl)) skip("local PSOCK workers cannot be started here")
      made[[key]] <<- cl
    }
    made[[key]]
  }
})

# The visits data with an offset and a three-level site, cut into shards by
# cluster: files in a temporary directory (the first as .csv, the others
# as .rds).
shard_fixture <- local({
  cache <- NULL
  function() {
    if (!is.null(cache)) return(cache)
    d <- simulate_visits(nclust = 90, seed = 24)
    d$site <- factor(c("north", "south", "west")[(d$id %% 3) + 1])
    d$exposure <- log(1 + (d$id %% 4))
    cut <- findInterval(d$id, c(0, 31, 61)) # clusters 1-30, 31-60, 61-90
    dir <- tempfile("quibra-shards-")
    dir.create(dir)
    files <- file.path(dir, c("part1.csv", "part2.rds", "part3.rds"))
    utils::write.csv(d[cut == 1L, ], files[1L], row.names = FALSE)
    saveRDS(d[cut == 2L, ], files[2L])
    saveRDS(d[cut == 3L, ], files[3L])
    # The bound data as the shards hold them (the csv keeps no factors).
    bound <- rbind(utils::read.csv(files[1L]), readRDS(files[2L]), readRDS(files[3L]))
    bound$site <- factor(as.character(bound$site))
    bound$group <- factor(as.character(bound$group))
    cache <<- list(data = bound, files = files, dir = dir)
    cache
  }
})

# Finite values within the tolerance, relative to the largest; values that
# are infinite or NA at the same places, and equal there.
expect_relative <- function(object, expected, tolerance = 1e-8) {
  object <- unclass(object); expected <- unclass(expected)
  attributes(object) <- attributes(expected) <- NULL
  finite <- is.finite(expected)
  expect_identical(is.finite(object), finite)
  expect_identical(object[!finite], expected[!finite])
  if (!any(finite)) return(invisible())
  scale <- max(abs(expected[finite]), 1)
  expect_lt(max(abs(object[finite] - expected[finite])) / scale, tolerance)
}

# Data frames cut into three shard files by cluster, made once per data.
shards_of <- local({
  made <- list()
  function(name, d) {
    if (is.null(made[[name]])) {
      dir <- tempfile("quibra-shards-")
      dir.create(dir)
      cut <- cut(d$id, 3L, labels = FALSE)
      files <- file.path(dir, sprintf("part%d.rds", 1:3))
      for (k in 1:3) saveRDS(d[cut == k, ], files[k])
      made[[name]] <<- files
    }
    made[[name]]
  }
})

# Data at the edges of the parameter space: no variation between clusters
# (the SD at 0), a random intercept in the rows of one level only (the SD
# of the other at 0), and a covariate that separates the responses.
edge_data <- list(
  no_variation = function() simulate_visits(nclust = 60, seed = 1, sd = c(0, 0)),
  one_level_varies = function() {
    set.seed(3)
    id <- rep(1:30, each = 8)
    g <- factor(rep(c("a", "b"), length.out = length(id)))
    x <- rnorm(length(id))
    b <- rnorm(30)[id]
    y <- rbinom(length(id), 5, plogis(-0.2 + 0.5 * x + ifelse(g == "a", 0, 1.4) * b))
    data.frame(id = id, g = g, x = x, y = y, n = 5)
  },
  separated = function() {
    d <- simulate_visits(nclust = 60, seed = 3)
    d$y <- as.integer(d$x > 0)
    d$n <- 1
    d
  })

# The arguments of quibra() besides data and id; the sums of the shards
# must give the fit of the bound data in each.
fit_cases <- list(
  list(name = "marginal, one SD",
       args = list(formula = cbind(y, n - y) ~ x + site, model = "marginal")),
  list(name = "conditional, SD by group, offset",
       args = list(formula = cbind(y, n - y) ~ x + site, sd_formula = ~ group,
                   model = "conditional", offset = quote(exposure))),
  list(name = "proportions weighted by trials, a subset that drops a level",
       args = list(formula = y / n ~ x, weights = quote(n), subset = quote(site != "west"))),
  # Both warn that the rule is not accurate: the check of the rule at the
  # estimates runs on the shards' sums too.
  list(name = "the fixed rule with a ridge",
       args = list(formula = cbind(y, n - y) ~ x, quadrature = "fixed", nquad = 10,
                   lambda = 0.5), warns = "fixed Gauss-Hermite rule is unreliable"),
  # Two points: the information is the difference of the scores.
  list(name = "a small adaptive rule",
       args = list(formula = cbind(y, n - y) ~ x, nquad = 2), warns = "not accurate enough"),
  # The library's own half-step policy, its passes asked of the workers.
  list(name = "half steps",
       args = list(formula = cbind(y, n - y) ~ x + site, steps = "half", nquad = 10)),
  # After the fits above: the last shard keeps no row and adds nothing.
  list(name = "a subset that empties a shard",
       args = list(formula = cbind(y, n - y) ~ x, model = "conditional",
                   subset = quote(id <= 60))),
  # The edges of the parameter space, found from the shards' sums as on one
  # process: the status, the parameters that run off and the estimates.
  list(name = "the SD at 0", data = "no_variation", status = "boundary",
       args = list(formula = cbind(y, n - y) ~ x), warns = "estimated at 0 \\(boundary\\)"),
  list(name = "the SD of one level at 0, marginal model", data = "one_level_varies",
       status = "boundary",
       args = list(formula = cbind(y, n - y) ~ x, sd_formula = ~ g, model = "marginal"),
       warns = "SD runs to 0 for some observations"),
  list(name = "separation", data = "separated", status = "separation",
       args = list(formula = y ~ x), warns = "run off to infinity")
)

test_that("a sharded fit is the fit of the bound data", {
  fx <- shard_fixture()
  visits <- quibra_shards(fx$files, shard_clusters(2L))
  for (case in fit_cases) {
    fit_on <- function(data) {
      said <- character()
      fit <- withCallingHandlers(
        do.call(quibra, c(list(data = data, id = quote(id)), case$args)),
        warning = function(w) {
          said <<- c(said, conditionMessage(w))
          invokeRestart("muffleWarning")
        })
      if (is.null(case$warns)) expect_length(said, 0L)
      else expect_match(said, case$warns, all = FALSE)
      fit
    }
    if (is.null(case$data)) {
      bound <- fx$data
      shards <- visits
    } else {
      bound <- edge_data[[case$data]]()
      shards <- quibra_shards(shards_of(case$data, bound), shard_clusters(2L))
    }
    one <- fit_on(bound)
    sharded <- fit_on(shards)
    expect_s3_class(sharded, "quibra_sharded")
    status <- if (is.null(case$status)) "converged" else case$status
    expect_identical(one$status, status, label = case$name)
    expect_identical(sharded$status, status, label = case$name)
    expect_identical(sharded$diverging, one$diverging, label = case$name)
    expect_identical(names(coef(sharded)), names(coef(one)))
    expect_relative(coef(sharded), coef(one))
    expect_relative(sharded$sd_coefficients, one$sd_coefficients)
    expect_relative(as.numeric(logLik(sharded)), as.numeric(logLik(one)))
    expect_relative(vcov(sharded), vcov(one))
    # The sandwich from the outer products summed on the workers.
    expect_relative(vcov(sharded, type = "robust"), vcov(one, type = "robust"))
    expect_identical(nobs(sharded), nobs(one))
    expect_identical(sharded$nclust, one$nclust)
    expect_identical(sharded$rule$points, one$rule$points)
    # Per-row and per-cluster results, gathered from the workers.
    f <- fitted(sharded)
    expect_identical(names(f), names(fitted(one)))
    expect_relative(unname(f), unname(fitted(one)))
    r1 <- ranef(sharded); r0 <- ranef(one)
    expect_identical(rownames(r1), rownames(r0))
    expect_relative(as.matrix(r1), as.matrix(r0))
  }
})

test_that("the fit is the same bits on two and on three workers", {
  fx <- shard_fixture()
  # Inside the parameter space, and at a partial boundary, whose tests read
  # the SD design's runs of every shard and the predictor's spread.
  cases <- list(
    list(files = fx$files,
         args = list(formula = cbind(y, n - y) ~ x + site, sd_formula = ~ group)),
    list(files = shards_of("one_level_varies", edge_data$one_level_varies()),
         args = list(formula = cbind(y, n - y) ~ x, sd_formula = ~ g)))
  for (case in cases) {
    fits <- lapply(c(2L, 3L), function(workers) {
      shards <- quibra_shards(case$files, shard_clusters(workers))
      suppressWarnings(do.call(quibra, c(list(data = shards, id = quote(id),
                                              threads = workers - 1L), case$args)))
    })
    expect_identical(fits[[1]]$status, fits[[2]]$status)
    expect_identical(fits[[1]]$diverging, fits[[2]]$diverging)
    expect_identical(coef(fits[[1]]), coef(fits[[2]]))
    expect_identical(fits[[1]]$sd_coefficients, fits[[2]]$sd_coefficients)
    expect_identical(vcov(fits[[1]]), vcov(fits[[2]]))
    expect_identical(vcov(fits[[1]], type = "robust"), vcov(fits[[2]], type = "robust"))
    expect_identical(fits[[1]]$loglik, fits[[2]]$loglik)
    expect_identical(fits[[1]]$iterations, fits[[2]]$iterations)
  }
})

test_that("a shard without a level codes it as the other shards do", {
  fx <- shard_fixture()
  d <- fx$data
  # Level "west" only in the last shard; the character column's values too.
  d$zone <- ifelse(d$id > 60 & d$id %% 2 == 0, "west", ifelse(d$x > 0, "east", "centre"))
  d$zone_f <- factor(d$zone, levels = c("west", "east", "centre"))
  parts <- split(d, findInterval(d$id, c(0, 31, 61)))
  source <- local({
    p <- parts
    function(i) p[[i]]
  })
  shards <- quibra_shards(source, shard_clusters(2L), n = 3L)
  expect_false("west" %in% parts[[1]]$zone)
  for (term in c("zone", "zone_f")) {
    f <- stats::as.formula(paste("cbind(y, n - y) ~ x +", term))
    one <- quibra(f, data = d, id = id)
    sharded <- quibra(f, data = shards, id = id)
    expect_identical(names(coef(sharded)), names(coef(one)), label = term)
    expect_relative(coef(sharded), coef(one))
    expect_identical(sharded$xlevels, one$xlevels)
    new <- d[c(1, 150, 300), ]
    expect_relative(predict(sharded, new, type = "response"), predict(one, new, type = "response"))
  }
})

test_that("the results are written beside each shard", {
  fx <- shard_fixture()
  shards <- quibra_shards(fx$files, shard_clusters(2L))
  args <- list(formula = cbind(y, n - y) ~ x + site, sd_formula = ~ group, id = quote(id),
               model = "conditional", subset = quote(id <= 60))
  fit <- do.call(quibra, c(list(data = shards), args))
  one <- do.call(quibra, c(list(data = fx$data), args))
  out <- quibra_write_results(fit)
  on.exit(unlink(c(out$rows_file, out$clusters_file)))
  # The subset leaves the third shard empty: it has nothing to write.
  expect_identical(out$shard, 1:2)
  expect_identical(out$rows_file, file.path(fx$dir, c("part1-fitted.csv", "part2-fitted.rds")))
  expect_identical(out$clusters_file, file.path(fx$dir, c("part1-ranef.csv", "part2-ranef.rds")))
  expect_false(any(file.exists(file.path(fx$dir, c("part3-fitted.rds", "part3-ranef.rds")))))
  read <- function(f) if (grepl("csv$", f)) utils::read.csv(f) else readRDS(f)
  rows <- lapply(out$rows_file, read)
  expect_identical(out$rows, vapply(rows, nrow, 0L))
  rows <- do.call(rbind, rows)
  expect_identical(as.character(rows$row), names(fitted(one)))
  expect_relative(rows$fitted, unname(fitted(one)))
  expect_relative(rows$sd, one$sd)
  clusters <- do.call(rbind, lapply(out$clusters_file, read))
  r0 <- ranef(one)
  expect_identical(as.character(clusters$id), rownames(r0))
  expect_relative(as.matrix(clusters[names(r0)]), as.matrix(r0))
  expect_identical(out$clusters, as.integer(table(findInterval(clusters$id, c(0, 31)))))
  # Every worker finds its files; whichever answers first is named.
  expect_error(quibra_write_results(fit), "part[12]-fitted\\.(csv|rds).* exists already")
  expect_identical(quibra_write_results(fit, overwrite = TRUE), out)
  # A function's shards have no files to write beside: into 'dir'.
  parts <- split(fx$data, findInterval(fx$data$id, c(0, 31, 61)))
  from_function <- quibra_shards(local({
    p <- parts
    function(i) p[[i]]
  }), shard_clusters(2L), n = 3L)
  fit <- quibra(cbind(y, n - y) ~ x, data = from_function, id = id)
  expect_error(quibra_write_results(fit), "give 'dir'")
  dir <- tempfile("quibra-results-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  out <- quibra_write_results(fit, dir)
  expect_identical(basename(out$rows_file), sprintf("shard%d-fitted.rds", 1:3))
  expect_identical(out$rows, vapply(parts, nrow, 0L, USE.NAMES = FALSE))
  expect_relative(unlist(lapply(out$rows_file, function(f) readRDS(f)$fitted)),
                  unname(fitted(fit)))
  expect_error(quibra_write_results(one), "fit on sharded data")
})

test_that("a source read again for a later fit must give the same rows", {
  fx <- shard_fixture()
  parts <- split(fx$data, findInterval(fx$data$id, c(0, 31, 61)))
  # Each worker counts its reads of a shard; from the second on, the
  # first shard's source loses a row.
  counter <- paste0(".quibra_reads_", sample.int(1e6, 1L))
  source <- local({
    p <- parts
    function(i) {
      name <- paste0(counter, "_", i)
      reads <- get0(name, globalenv(), ifnotfound = 0) + 1
      assign(name, reads, globalenv())
      if (reads > 1 && i == 1L) p[[i]][-1L, ] else p[[i]]
    }
  })
  shards <- quibra_shards(source, shard_clusters(2L), n = 3L)
  fit <- quibra(cbind(y, n - y) ~ x, data = shards, id = id)
  expect_identical(fit$status, "converged")
  expect_error(quibra(cbind(y, n - y) ~ x + site, data = shards, id = id),
               sprintf(paste("worker 1 .*shard 1, read again for this fit, the shard's source",
                             "gave %d rows where it first gave %d"),
                       nrow(parts[[1]]) - 1L, nrow(parts[[1]])))
})

test_that("faulty shards are refused with the shard named", {
  fx <- shard_fixture()
  d <- fx$data
  parts <- split(d, findInterval(d$id, c(0, 31, 61)))
  split_id <- parts
  split_id[[2]] <- rbind(split_id[[2]], transform(split_id[[1]][1:2, ], x = 0))
  bad_counts <- parts
  bad_counts[[3]]$y[5] <- bad_counts[[3]]$n[5] + 1L
  fewer_columns <- parts
  fewer_columns[[2]]$site <- NULL
  cases <- list(
    list(parts = split_id, pattern = "identifier .*1.* is found in shard 1 and shard 2"),
    list(parts = bad_counts, pattern = "shard 3"),
    list(parts = fewer_columns, pattern = "do not have the same columns.*shard 2"),
    list(parts = function(i) stop("the database is down"),
         # Every worker fails; whichever answers first is named.
         pattern = "working on shard [0-9], the database is down"))
  for (case in cases) {
    source <- if (is.function(case$parts)) case$parts else local({
      p <- case$parts
      function(i) p[[i]]
    })
    expect_error({
      shards <- quibra_shards(source, shard_clusters(2L), n = 3L)
      quibra(cbind(y, n - y) ~ x + site, data = shards, id = id)
    }, case$pattern)
  }
})

test_that("a worker that dies in a fit ends it with an error that resumes", {
  fx <- shard_fixture()
  one <- quibra(cbind(y, n - y) ~ x + site, data = fx$data, id = id)
  # Worker 2 ends its process at its fourth pass (in the second iteration),
  # or when the rule is set for its check at the estimates (its third
  # configuration, after the start's and the fit's).
  # Or in the start, at its first ask for the logistic regression's sums,
  # before any iteration.
  cases <- list(list(steps = "newton", at = "shard_evaluate", after = 3L),
                list(steps = "half", at = "shard_evaluate", after = 3L),
                list(steps = "newton", at = "shard_configure", after = 2L),
                list(steps = "newton", at = "shard_fact", after = 0L, iterations = 0L))
  for (case in cases) {
    cl <- parallel::makePSOCKcluster(2L, timeout = 60)
    shards <- quibra_shards(fx$files, cl)
    parallel::clusterCall(cl[2], function(key, at, after)
      quibra:::shard_fault_at(key, at, after), shards$key, case$at, case$after)
    started <- Sys.time()
    e <- tryCatch(quibra(cbind(y, n - y) ~ x + site, data = shards, id = id,
                         steps = case$steps), error = function(e) e)
    try(parallel::stopCluster(cl), silent = TRUE)
    expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), 60)
    expect_s3_class(e, "quibra_shard_error")
    expect_match(conditionMessage(e), "worker 2 .*shard 2 \\(part2.rds\\).*stopped")
    expect_identical(e$worker, 2L)
    expect_named(e$theta, c("(Intercept)", "x", "sitesouth", "sitewest", "sd:(Intercept)"))
    expect_true(all(is.finite(e$theta)))
    if (is.null(case$iterations)) expect_gte(e$iterations, 1L)
    else expect_identical(e$iterations, case$iterations)
    # Resumed on workers that are well, from the condition's estimates.
    shards <- quibra_shards(fx$files, shard_clusters(2L))
    resumed <- quibra(cbind(y, n - y) ~ x + site, data = shards, id = id, start = e$theta)
    expect_identical(resumed$status, "converged", label = case$steps)
    expect_relative(coef(resumed), coef(one), 1e-5)
    # Stopped in the check of the rule, the fit had converged: it resumes
    # where it was, at the estimates of the one-process fit.
    if (case$at == "shard_configure") {
      expect_relative(unname(e$theta), unname(coef(one)), 1e-8)
      expect_identical(resumed$iterations, 0L)
    }
  }
})

test_that("a worker that does not answer is an error after the timeout", {
  fx <- shard_fixture()
  shards <- quibra_shards(fx$files, shard_clusters(2L), timeout = 5)
  parallel::clusterCall(shard_clusters(2L)[1],
                        function(key) quibra:::shard_fault_at(key, "shard_evaluate", 0L, "stall"),
                        shards$key)
  started <- Sys.time()
  expect_error(quibra(cbind(y, n - y) ~ x + site, data = shards, id = id),
               "worker 1 .*did not answer within the timeout of 5 seconds",
               class = "quibra_shard_error")
  expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), 30)
  # The stalled worker was interrupted: the cluster serves the next fit.
  shards <- quibra_shards(fx$files, shard_clusters(2L))
  fit <- quibra(cbind(y, n - y) ~ x + site, data = shards, id = id)
  expect_identical(fit$status, "converged")
})

test_that("a master stopped in a pass interrupts the workers' passes", {
  fx <- shard_fixture()
  shards <- quibra_shards(fx$files, shard_clusters(2L))
  parallel::clusterCall(shard_clusters(2L)[2],
                        function(key) quibra:::shard_fault_at(key, "shard_evaluate", 1L, "stall"),
                        shards$key)
  started <- Sys.time()
  setTimeLimit(elapsed = 5, transient = TRUE)
  e <- tryCatch(quibra(cbind(y, n - y) ~ x + site, data = shards, id = id),
                error = function(e) e)
  setTimeLimit(elapsed = Inf)
  expect_match(conditionMessage(e), "time limit")
  expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), 30)
  # The stalled worker's call was interrupted, not left to answer later:
  # the next fit on the same workers is the undisturbed one.
  again <- quibra(cbind(y, n - y) ~ x + site, data = quibra_shards(fx$files, shard_clusters(2L)),
                  id = id)
  one <- quibra(cbind(y, n - y) ~ x + site, data = fx$data, id = id)
  expect_relative(coef(again), coef(one))
})

test_that("predictions for new data need no workers", {
  fx <- shard_fixture()
  cl <- parallel::makePSOCKcluster(2L, timeout = 60)
  shards <- quibra_shards(fx$files, cl)
  sharded <- quibra(cbind(y, n - y) ~ x + site, data = shards, id = id, model = "conditional")
  parallel::stopCluster(cl)
  one <- quibra(cbind(y, n - y) ~ x + site, data = fx$data, id = id, model = "conditional")
  new <- fx$data[c(3, 150, 300), ]
  for (type in c("link", "response"))
    expect_relative(predict(sharded, new, type = type, se.fit = TRUE)$se.fit,
                    predict(one, new, type = type, se.fit = TRUE)$se.fit, 1e-7)
  expect_error(predict(sharded), "needs 'newdata'")
  expect_error(fitted(sharded), "worker 1 .*cannot be reached|stopped", class = "quibra_shard_error")
})

test_that("what needs the fit's rows says that they stay on the workers", {
  fx <- shard_fixture()
  fit <- quibra(cbind(y, n - y) ~ x, data = quibra_shards(fx$files, shard_clusters(2L)),
                id = id)
  calls <- list(quote(residuals(fit)), quote(weights(fit)), quote(model.frame(fit)),
                quote(model.matrix(fit)), quote(simulate(fit)), quote(profile(fit)),
                quote(plot(fit)), quote(VarCorr(fit)), quote(sd_intercept(fit)))
  for (call in calls)
    expect_error(eval(call), "stay on the workers of a sharded fit", info = deparse(call))
  # What the estimates and the log-likelihood give works as on one process.
  one <- quibra(cbind(y, n - y) ~ x, data = fx$data, id = id)
  expect_equal(AIC(fit), AIC(one), tolerance = 1e-10)
  expect_equal(confint(fit), confint(one), tolerance = 1e-8)
  expect_equal(sd_intercept(fit, fx$data[1:3, ]), sd_intercept(one, fx$data[1:3, ]),
               tolerance = 1e-8)
})

test_that("the workers drop the data of a shards object that is gone", {
  fx <- shard_fixture()
  cl <- shard_clusters(2L)
  held <- function(key) unlist(parallel::clusterCall(cl, function(key)
    exists(key, envir = get("shard_store", envir = asNamespace("quibra")), inherits = FALSE), key))
  old <- quibra_shards(fx$files, cl)
  key <- old$key
  expect_identical(held(key), c(TRUE, TRUE))
  rm(old)
  invisible(gc())
  kept <- quibra_shards(fx$files, cl)
  expect_identical(held(key), c(FALSE, FALSE))
  expect_identical(held(kept$key), c(TRUE, TRUE))
})

test_that("settings that need the whole data in one process are refused", {
  fx <- shard_fixture()
  shards <- quibra_shards(fx$files, shard_clusters(2L))
  expect_error(quibra(cbind(y, n - y) ~ x, data = shards, id = id, quadrature = "fixed",
                      steps = "half"), "the published fit\\) is not available")
  expect_error(quibra(cbind(y, n - y) ~ x + nowhere, data = shards, id = id), "nowhere")
  expect_error(quibra_shards(c("a.txt"), shard_clusters(2L)), ".rds or .csv")
  expect_error(quibra_shards(fx$files, list()), "cluster of the parallel package")
})

shard_clusters("stop")
if (!is.null(environment(shard_fixture)$cache))
  unlink(environment(shard_fixture)$cache$dir, recursive = TRUE)
