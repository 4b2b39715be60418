# The R side of a large whole call of quibra(): its peak memory above the
# user's data frame, and the time of each R stage.
#
#   Rscript bench/setup_memory.R          (or as part of make bench)
#
# The data: QB_SETUP_CLUSTERS clusters (default 1,000,000) of
# QB_SETUP_SIZE binary observations (default 5) in a data frame of an
# integer cluster id (in ascending order), an integer 0/1 response y and a
# double covariate x: 16 bytes a row, 80 MB at the defaults.  Both models
# are fitted on the default path, y ~ x, on QB_SETUP_THREADS threads
# (default 0, every core).
#
# Each model is fitted in a fresh R process, which builds the data frame,
# collects the garbage, reads VmRSS from /proc/self/status, resets VmHWM
# (writes "5" to /proc/self/clear_refs), makes the call under Rprof and
# reads VmHWM again: peak extra memory = VmHWM after - VmRSS before,
# everything the call added above the data frame, the fit object it
# returns included.  The ratio divides it by object.size() of the data
# frame.  The stage times are Rprof's total times (the function and what it
# called) of the package's functions and of the R functions they call,
# sampled every 10 ms; the whole call is timed by system.time().
#
# QB_SETUP_OUT names a file to which the table is written as CSV.

opt <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) v else default
}
clusters <- as.numeric(opt("QB_SETUP_CLUSTERS", "1000000"))
size <- as.integer(opt("QB_SETUP_SIZE", "5"))
threads <- as.integer(opt("QB_SETUP_THREADS", "0"))
out_csv <- opt("QB_SETUP_OUT", "")

child <- opt("QB_SETUP_CHILD", "")

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub(paste0(field, ":"), "", line)), " +")[[1L]][1L])
}

if (nzchar(child)) {
  suppressPackageStartupMessages(library(quibra))
  set.seed(23)
  nobs <- clusters * size
  id <- rep(seq_len(clusters), each = size)
  x <- stats::rnorm(nobs)
  b <- rep(stats::rnorm(clusters, sd = 0.8), each = size)
  y <- as.integer(stats::runif(nobs) < stats::plogis(-0.3 + 0.5 * x + b))
  data <- data.frame(id = id, y = y, x = x)
  rm(id, x, b, y)
  frame_mb <- as.numeric(utils::object.size(data)) / 2^20
  invisible(gc(full = TRUE)); invisible(gc(full = TRUE))
  rss_before <- status_kb("VmRSS")
  reset <- tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE },
                    error = function(e) FALSE)
  prof <- tempfile(fileext = ".out")
  Rprof(prof, interval = 0.01)
  elapsed <- system.time(fit <- quibra(y ~ x, data = data, id = id, model = child,
                                       threads = threads))[["elapsed"]]
  Rprof(NULL)
  hwm_after <- status_kb("VmHWM")
  peak_mb <- if (reset) (hwm_after - rss_before) / 1024 else NA_real_
  totals <- summaryRprof(prof)$by.total
  unlink(prof)
  stages <- sub('^"(.*)"$', "\\1", rownames(totals))
  own <- ls(asNamespace("quibra"), all.names = TRUE)
  watched <- c(own, "model.frame", "model.frame.default", "model.matrix",
               "model.matrix.default", "qr", "qr.default", "crossprod", "plogis",
               "match", "order", "sort", "unique", "tabulate", ".Call", ".C",
               "%*%", "na.omit", "lchoose", "as.double")
  keep <- stages %in% watched
  cat(sprintf("RESULT %s %.0f %d %.1f %.1f %.2f %.2f %s %d\n", child, clusters, size,
              frame_mb, peak_mb, peak_mb / frame_mb, elapsed,
              paste(sprintf("%s=%.2f", stages[keep], totals$total.time[keep]),
                    collapse = ";"), fit$nquad))
  quit(save = "no")
}

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
rscript <- file.path(R.home("bin"), "Rscript")
rows <- list()
for (model in c("marginal", "conditional")) {
  env <- c(sprintf("QB_SETUP_CHILD=%s", model))
  lines <- system2(rscript, script, stdout = TRUE, env = env)
  result <- grep("^RESULT ", lines, value = TRUE)
  if (!length(result)) {
    cat(lines, sep = "\n")
    stop(sprintf("the %s fit gave no result", model))
  }
  f <- strsplit(result, " ")[[1L]]
  rows[[model]] <- data.frame(model = f[2L], clusters = as.numeric(f[3L]),
                              size = as.integer(f[4L]), frame_mb = as.numeric(f[5L]),
                              peak_extra_mb = as.numeric(f[6L]),
                              ratio = as.numeric(f[7L]), call_s = as.numeric(f[8L]),
                              nquad = as.integer(f[10L]), stages = f[9L])
}
table <- do.call(rbind, rows)
cat(sprintf("Peak extra memory of a whole quibra() call over the data frame (%s)\n",
            format(Sys.time(), "%Y-%m-%d %H:%M")))
print(table[, c("model", "clusters", "size", "frame_mb", "peak_extra_mb", "ratio",
                "call_s", "nquad")], row.names = FALSE)
cat("\nSeconds in each stage (Rprof total time; a stage includes what it calls):\n")
for (i in seq_len(nrow(table))) {
  cat(sprintf("  %s:\n", table$model[i]))
  parts <- strsplit(strsplit(table$stages[i], ";")[[1L]], "=")
  secs <- vapply(parts, function(p) as.numeric(p[2L]), 0)
  names(secs) <- vapply(parts, `[`, "", 1L)
  secs <- sort(secs, decreasing = TRUE)
  cat(sprintf("    %-28s %7.2f\n", names(secs), secs), sep = "")
}
if (nzchar(out_csv)) utils::write.csv(table, out_csv, row.names = FALSE)
