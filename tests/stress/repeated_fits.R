# Memory across repeated fits: 1,000 consecutive fits of a small problem in
# one R process, alternating the two models, with the resident set size
# read at the start, after 100 fits and at the end.  Whatever a fit
# allocates is released before it returns, so after the first fits have
# warmed up the process the resident memory must stay flat.
#
#   Rscript tests/stress/repeated_fits.R [library directory, default build/Rlib]

args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) >= 1) args[1] else file.path("build", "Rlib"))
library(quibra, lib.loc = lib)

n_fits <- 1000L
checkpoint <- 100L
allowed_growth_kb <- 2048  # after the checkpoint, for the remaining 900 fits

rss_kb <- function() {
  gc(verbose = FALSE)
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^VmRSS:[[:space:]]+([0-9]+) kB$", "\\1", line))
}

here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
source(file.path(here, "small_problem.R"))

scratch <- tempfile("quibra-stress-")
dir.create(scratch)
old <- setwd(scratch)  # the trace file of every fit goes here

first <- list(check_converged(fit(1L)), check_converged(fit(2L)))

start_kb <- rss_kb()
started <- proc.time()[["elapsed"]]
for (k in seq_len(n_fits)) {
  r <- fit(1L + k %% 2L)
  # R's collector lets its own heap grow between collections as the
  # allocations of the .C copies pile up; collecting every ten fits keeps
  # that growth out of the figures, which then show the library's memory.
  if (k %% 10L == 0L) invisible(gc(verbose = FALSE))
  if (!identical(r$beta, first[[1L + k %% 2L]]$beta))
    stop(sprintf("fit %d differs from the first fit of its model", k))
  if (k == checkpoint) checkpoint_kb <- rss_kb()
}
end_kb <- rss_kb()
elapsed <- proc.time()[["elapsed"]] - started

setwd(old)
unlink(scratch, recursive = TRUE)

cat(sprintf("repeated fits: %d fits in %.1f s (model 1: %d iterations, model 2: %d)\n",
            n_fits, elapsed, first[[1]]$maxiter, first[[2]]$maxiter))
cat(sprintf("VmRSS at the start:     %8.0f kB\n", start_kb))
cat(sprintf("VmRSS after %4d fits:  %8.0f kB\n", checkpoint, checkpoint_kb))
cat(sprintf("VmRSS after %4d fits:  %8.0f kB (%+.0f kB since fit %d, %+.0f kB in all)\n",
            n_fits, end_kb, end_kb - checkpoint_kb, checkpoint, end_kb - start_kb))
if (end_kb - checkpoint_kb > allowed_growth_kb) {
  cat(sprintf("FAIL: resident memory grew by more than %.0f kB over %d fits\n",
              allowed_growth_kb, n_fits - checkpoint))
  quit(status = 1)
}
cat("repeated fits: memory stays flat\n")
