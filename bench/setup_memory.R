# The R side of a large whole call of quibra(): its peak memory above the
# user's data frame, stage by stage, the size of the fit object, and the
# time of each stage.
#
#   Rscript bench/setup_memory.R          (or as part of make bench)
#
# The data: QB_SETUP_CLUSTERS clusters (default 1,000,000) of
# QB_SETUP_SIZE binary observations (default 5) in a data frame of an
# integer cluster id (in ascending order), an integer 0/1 response y and a
# double covariate x: 16 bytes a row, 80 MB at the defaults.  Both models
# are fitted on the default path, y ~ x, on QB_SETUP_THREADS threads
# (default 0, every core).  With QB_SETUP_SHUFFLE set (to anything) the rows
# are shuffled, so that the fit orders them by cluster.
#
# Each model is fitted in a fresh R process, which builds the data frame,
# collects the garbage and reads VmRSS from /proc/self/status.  The
# package's stage functions are traced (trace()): at the entry and exit of
# each the process's high-water mark VmHWM is read and reset (writing "5"
# to /proc/self/clear_refs), so that each stage's peak is the highest
# VmRSS while it was the innermost stage running.  Peak extra memory =
# that high-water mark - VmRSS before the call: everything the call added
# above the data frame, the fit object under construction included.  The
# ratios divide it by object.size() of the data frame.  The stages:
#   model frame   model_parts(): the frame, the designs and their checks
#   counts        binomial_counts(): the successes and trials
#   clusters      cluster_runs() and with_library_identifiers()
#   library call  the fit's call of the compiled library
#   rule check    settle_rule(): the check of the adaptive rule (and refits)
#   fit object    with_marginal_means() (model 1's predictors and means,
#                 made once the library is done), assemble_fit(), and what
#                 the call does after it
#   other         the rest of quibra(): checks, starting values, warnings
# The fit object's size is VmRSS after the call and a garbage collection
# less VmRSS before (what the object holds beyond the data frame), and its
# object.size() (which counts the columns it shares with the data frame).
# The R side's time is the call's elapsed time less that of its calls of
# the library (the time within call_library()).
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
shuffle <- nzchar(opt("QB_SETUP_SHUFFLE", ""))

child <- opt("QB_SETUP_CHILD", "")

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub(paste0(field, ":"), "", line)), " +")[[1L]][1L])
}

stage_names <- c("model frame", "counts", "clusters", "library call", "rule check",
                 "fit object", "other")

if (nzchar(child)) {
  suppressPackageStartupMessages(library(quibra))
  set.seed(23)
  nobs <- clusters * size
  id <- rep(seq_len(clusters), each = size)
  x <- stats::rnorm(nobs)
  b <- rep(stats::rnorm(clusters, sd = 0.8), each = size)
  y <- as.integer(stats::runif(nobs) < stats::plogis(-0.3 + 0.5 * x + b))
  data <- data.frame(id = id, y = y, x = x)
  if (shuffle) {
    data <- data[sample(nrow(data)), ]
    rownames(data) <- NULL
  }
  rm(id, x, b, y)
  frame_mb <- as.numeric(utils::object.size(data)) / 2^20
  reset_hwm <- function() cat("5", file = "/proc/self/clear_refs")
  can_reset <- tryCatch({ reset_hwm(); TRUE }, error = function(e) FALSE)

  # The stage of each traced function; a function traced inside another
  # stage's function belongs to that stage (call_library within
  # settle_rule is the rule check), except where it starts a stage of its
  # own.
  stage_of <- c(model_parts = "model frame", binomial_counts = "counts",
                cluster_runs = "clusters", with_library_identifiers = "clusters",
                call_library = "library call", settle_rule = "rule check",
                with_marginal_means = "fit object", assemble_fit = "fit object")
  record <- new.env()
  record$peak <- stats::setNames(numeric(length(stage_names)), stage_names)
  record$time <- record$peak
  record$stack <- "other"
  record$since <- 0
  record$library_time <- 0
  record$library_since <- NA_real_
  close_interval <- function() {
    now <- proc.time()[["elapsed"]]
    current <- record$stack[length(record$stack)]
    high <- (status_kb("VmHWM") - record$base) / 1024
    record$peak[[current]] <- max(record$peak[[current]], high)
    record$time[[current]] <- record$time[[current]] + now - record$since
    record$since <- now
    reset_hwm()
    now
  }
  enter <- function(f) {
    now <- close_interval()
    current <- record$stack[length(record$stack)]
    inner <- if (current %in% c("rule check", "fit object")) current else stage_of[[f]]
    record$stack <- c(record$stack, inner)
    if (f == "call_library") record$library_since <- now
  }
  leave <- function(f) {
    now <- close_interval()
    record$stack <- record$stack[-length(record$stack)]
    if (f == "call_library") record$library_time <- record$library_time + now -
      record$library_since
  }
  assign("qb_bench_enter", enter, envir = globalenv())
  assign("qb_bench_leave", leave, envir = globalenv())
  ns <- asNamespace("quibra")
  for (f in names(stage_of))
    suppressMessages(trace(f, tracer = bquote(qb_bench_enter(.(f))),
                           exit = bquote(qb_bench_leave(.(f))), where = ns, print = FALSE))

  invisible(gc(full = TRUE)); invisible(gc(full = TRUE))
  record$base <- status_kb("VmRSS")
  if (can_reset) reset_hwm()
  record$since <- proc.time()[["elapsed"]]
  elapsed <- system.time(fit <- quibra(y ~ x, data = data, id = id, model = child,
                                       threads = threads))[["elapsed"]]
  record$stack <- c(record$stack, "fit object")
  close_interval()
  for (f in names(stage_of)) suppressMessages(untrace(f, where = ns))
  invisible(gc(full = TRUE))
  object_mb <- (status_kb("VmRSS") - record$base) / 1024
  object_size_mb <- as.numeric(utils::object.size(fit)) / 2^20
  peak <- if (can_reset) record$peak else record$peak * NA
  cat(sprintf("RESULT %s %.0f %d %.1f %.1f %.1f %.1f %.2f %.2f %d %s %s\n", child, clusters,
              size, frame_mb, max(peak), object_mb, object_size_mb, elapsed,
              elapsed - record$library_time, fit$nquad,
              paste(sprintf("%.1f", peak), collapse = ";"),
              paste(sprintf("%.2f", record$time), collapse = ";")))
  quit(save = "no")
}

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
rscript <- file.path(R.home("bin"), "Rscript")
rows <- list()
stage_rows <- list()
for (model in c("marginal", "conditional")) {
  env <- c(sprintf("QB_SETUP_CHILD=%s", model))
  lines <- system2(rscript, script, stdout = TRUE, env = env)
  result <- grep("^RESULT ", lines, value = TRUE)
  if (!length(result)) {
    cat(lines, sep = "\n")
    stop(sprintf("the %s fit gave no result", model))
  }
  f <- strsplit(result, " ")[[1L]]
  frame_mb <- as.numeric(f[5L])
  rows[[model]] <- data.frame(model = f[2L], clusters = as.numeric(f[3L]),
                              size = as.integer(f[4L]), frame_mb = frame_mb,
                              peak_extra_mb = as.numeric(f[6L]),
                              ratio = as.numeric(f[6L]) / frame_mb,
                              object_mb = as.numeric(f[7L]),
                              object_size_mb = as.numeric(f[8L]),
                              call_s = as.numeric(f[9L]), r_side_s = as.numeric(f[10L]),
                              nquad = as.integer(f[11L]))
  stage_rows[[model]] <- data.frame(model = f[2L], stage = stage_names,
                                    peak_extra_mb = as.numeric(strsplit(f[12L], ";")[[1L]]),
                                    seconds = as.numeric(strsplit(f[13L], ";")[[1L]]))
  stage_rows[[model]]$ratio <- stage_rows[[model]]$peak_extra_mb / frame_mb
}
table <- do.call(rbind, rows)
stages <- do.call(rbind, stage_rows)
cat(sprintf("Peak extra memory of a whole quibra() call over the data frame (%s)\n",
            format(Sys.time(), "%Y-%m-%d %H:%M")))
print(format(table, digits = 3), row.names = FALSE)
cat("\nPeak extra memory (MB and x data frame) and seconds, stage by stage:\n")
print(format(stages[, c("model", "stage", "peak_extra_mb", "ratio", "seconds")], digits = 3),
      row.names = FALSE)
if (nzchar(out_csv)) {
  utils::write.csv(table, out_csv, row.names = FALSE)
  utils::write.csv(stages, sub("(\\.csv)?$", "-stages.csv", out_csv), row.names = FALSE)
}
