# A fit on sharded data against the same fit in one process, at equal cores.
#
#   Rscript bench/shards.R          (or as part of make bench)
#
# The data: QB_SHARD_ROWS binary observations (default 20,000,000) in
# clusters of QB_SHARD_SIZE (default 20), an integer cluster id, an integer
# 0/1 response y and a double covariate x, written as QB_SHARD_FILES .rds
# files (default 10) of consecutive clusters into a temporary directory.
# The model y ~ x, marginalized, on the default path.
#
# One process: a fresh R process reads the files, binds them and fits with
# QB_SHARD_THREADS threads (default 12); its peak memory is VmHWM.
# Sharded: QB_SHARD_WORKERS local PSOCK workers (default 4) with
# QB_SHARD_THREADS / QB_SHARD_WORKERS threads each; the master counts the
# bytes it sends and receives; each worker reports its peak memory (VmHWM)
# and the size of its shards' data frames (object.size, as read), against
# the peak memory of an idle worker with the package loaded.
#
# Reported: total time of the fit, iterations, passes, time per iteration,
# traffic per pass and per iteration, peak memory per worker against its
# shards' size, and the agreement of the two fits.
# QB_SHARD_OUT names a file to which the table is written as CSV.

opt <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) v else default
}
rows <- as.numeric(opt("QB_SHARD_ROWS", "20000000"))
size <- as.integer(opt("QB_SHARD_SIZE", "20"))
nfiles <- as.integer(opt("QB_SHARD_FILES", "10"))
threads <- as.integer(opt("QB_SHARD_THREADS", "12"))
workers <- as.integer(opt("QB_SHARD_WORKERS", "4"))
out_csv <- opt("QB_SHARD_OUT", "")
child <- opt("QB_SHARD_CHILD", "")

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub(paste0(field, ":"), "", line)), " +")[[1L]][1L])
}

suppressPackageStartupMessages(library(quibra))

if (nzchar(child)) {
  files <- strsplit(child, ",", fixed = TRUE)[[1L]]
  data <- do.call(rbind, lapply(files, readRDS))
  frame_mb <- as.numeric(utils::object.size(data)) / 2^20
  invisible(gc(full = TRUE))
  elapsed <- system.time(fit <- quibra(y ~ x, data = data, id = id, threads = threads))[["elapsed"]]
  cat(sprintf("RESULT %.6f %d %.17g %.17g %.17g %.1f %.1f\n", elapsed, fit$iterations,
              coef(fit)[[1L]], coef(fit)[[2L]], fit$sd_coefficients[[1L]],
              status_kb("VmHWM") / 1024, frame_mb))
  quit(save = "no")
}

dir <- tempfile("quibra-shards-bench-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)
set.seed(24)
nclust <- round(rows / size)
cut <- parallel::splitIndices(nclust, nfiles)
files <- file.path(dir, sprintf("part%02d.rds", seq_len(nfiles)))
for (k in seq_len(nfiles)) {
  ids <- cut[[k]]
  id <- rep(ids, each = size)
  x <- stats::rnorm(length(id))
  b <- rep(stats::rnorm(length(ids), sd = 0.8), each = size)
  y <- as.integer(stats::runif(length(id)) < stats::plogis(-0.3 + 0.5 * x + b))
  saveRDS(data.frame(id = id, y = y, x = x), files[k], compress = FALSE)
}
cat(sprintf("%s observations in %s clusters of %d, %d shard files\n",
            format(rows, big.mark = ","), format(nclust, big.mark = ","), size, nfiles))

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
one <- system2("Rscript", script, stdout = TRUE,
               env = c(paste0("QB_SHARD_CHILD=", paste(files, collapse = ",")),
                       paste0("QB_SHARD_THREADS=", threads)))
one <- as.numeric(strsplit(sub("^RESULT ", "", grep("^RESULT", one, value = TRUE)), " ")[[1L]])
names(one) <- c("elapsed", "iterations", "beta0", "beta1", "alpha", "peak_mb", "frame_mb")

# The memory of an idle worker with the package loaded, which every
# worker's peak includes.
idle <- parallel::makePSOCKcluster(1L)
idle_mb <- parallel::clusterCall(idle, function(paths) {
  .libPaths(c(paths, .libPaths()))
  loadNamespace("quibra")
  line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub("VmHWM:", "", line)), " +")[[1L]][1L]) / 1024
}, .libPaths())[[1L]]
parallel::stopCluster(idle)

cl <- parallel::makePSOCKcluster(workers)
on.exit(parallel::stopCluster(cl), add = TRUE)
setup <- system.time(shards <- quibra_shards(files, cl, timeout = 3600))[["elapsed"]]
shards$state$count_traffic <- TRUE
elapsed <- system.time(fit <- quibra(y ~ x, data = shards, id = id,
                                     threads = threads %/% workers))[["elapsed"]]
passes <- shards$state$passes
worker_memory <- do.call(rbind, parallel::clusterCall(cl, function(key) {
  status_kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(strsplit(trimws(sub(paste0(field, ":"), "", line)), " +")[[1L]][1L])
  }
  entry <- get("shard_store", envir = asNamespace("quibra"))[[key]]
  # The size of each shard's data frame as read (the worker drops the
  # frames once the fit's working data are built).
  shards_mb <- sum(vapply(entry$shards, `[[`, 0, "bytes"))
  c(peak_mb = status_kb("VmHWM") / 1024, shards_mb = shards_mb / 2^20)
}, shards$key))

agree <- max(abs(c(fit$coefficients, fit$sd_coefficients) - one[c("beta0", "beta1", "alpha")]) /
             pmax(1, abs(one[c("beta0", "beta1", "alpha")])))
table <- data.frame(
  fit = c("one process", sprintf("%d workers", workers)),
  threads = c(sprintf("%d", threads), sprintf("%d x %d", workers, threads %/% workers)),
  total_s = c(one[["elapsed"]], elapsed),
  iterations = c(one[["iterations"]], fit$iterations),
  per_iteration_s = c(one[["elapsed"]] / one[["iterations"]], elapsed / fit$iterations),
  passes = c(NA, passes),
  pass_s = c(NA, shards$state$pass_seconds / passes),
  traffic_kb_per_pass = c(NA, shards$state$pass_bytes / passes / 1024),
  traffic_kb_per_iteration = c(NA, shards$state$pass_bytes / fit$iterations / 1024),
  peak_mb = c(one[["peak_mb"]], max(worker_memory[, "peak_mb"])),
  data_mb = c(one[["frame_mb"]], max(worker_memory[, "shards_mb"])))
print(table, digits = 4, row.names = FALSE)
cat(sprintf("set-up of the shards %.1f s; overhead of the sharded fit %.1f %%; largest relative difference of the estimates %.2g\n",
            setup, 100 * (elapsed / one[["elapsed"]] - 1), agree))
cat(sprintf("memory per worker (MB): peak, its shards' data frames, and the ratios of the peak and of the peak above an idle worker (%.1f MB) to the frames\n",
            idle_mb))
print(round(cbind(worker_memory, peak_ratio = worker_memory[, "peak_mb"] / worker_memory[, "shards_mb"],
                  above_idle_ratio = (worker_memory[, "peak_mb"] - idle_mb) / worker_memory[, "shards_mb"]), 2))
if (nzchar(out_csv)) utils::write.csv(table, out_csv, row.names = FALSE)
