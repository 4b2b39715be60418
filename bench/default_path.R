# The default fitting path (adaptive quadrature, Newton steps) against the
# published one (fixed rule, half steps) on the benchmark's data design.
#
#   Rscript bench/default_path.R        (make bench runs it after bench.R)
#
# Uses the R package installed in build/Rlib.  Settings (defaults in
# brackets):
#   QB_ROOT                 the source tree [the parent of this file's folder]
#   QB_DEFAULT_SIZES        cluster counts [2000,20000]
#   QB_DEFAULT_REPS         runs of each fit; the fastest counts [3]
# Writes its table to standard output and to build/bench/default_path.txt.

opt <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) v else default
}
script_dir <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else getwd()
})
root <- normalizePath(opt("QB_ROOT", file.path(script_dir, "..")))
library(quibra, lib.loc = file.path(root, "build", "Rlib"))
sizes <- as.integer(strsplit(opt("QB_DEFAULT_SIZES", "2000,20000"), ",")[[1]])
reps <- as.integer(opt("QB_DEFAULT_REPS", "3"))

# The design of bench.R: clusters of 5 to 10 observations, a binary
# treatment per cluster, time within the cluster, treatment by time; the SD
# 0.6 or 1.2 by a binary group; 1 to 5 trials per observation.
simulate <- function(nclust, seed) {
  set.seed(seed)
  m <- sample(5:10, nclust, replace = TRUE)
  cluster <- rep(seq_len(nclust), m)
  trt <- rbinom(nclust, 1, 0.5)[cluster]
  group <- rbinom(nclust, 1, 0.5)[cluster]
  time <- unlist(lapply(m, function(k) (seq_len(k) - 1) / 9))
  n <- sample(1:5, length(cluster), replace = TRUE)
  sigma <- exp(log(0.6) + log(2) * group)
  eta <- -0.5 + 0.5 * trt + 0.8 * time - 0.6 * trt * time + sigma * rnorm(nclust)[cluster]
  data.frame(cluster, trt, time, group, n, y = rbinom(length(cluster), n, plogis(eta)))
}

source(file.path(script_dir, "fastest.R"))

rows <- list()
for (size in sizes) {
  d <- simulate(size, 1000L + size)
  for (model in c("conditional", "marginal")) {
    for (path in c("default", "published")) {
      run <- fastest(function() suppressWarnings(
        if (path == "default")
          quibra(cbind(y, n - y) ~ trt * time, data = d, id = cluster, sd_formula = ~ group,
                 model = model)
        else
          quibra(cbind(y, n - y) ~ trt * time, data = d, id = cluster, sd_formula = ~ group,
                 model = model, quadrature = "fixed", steps = "half")), reps)
      f <- run$fit
      rows[[length(rows) + 1L]] <- data.frame(
        clusters = size, nobs = nrow(d), model = model, path = path,
        seconds = round(run$seconds, 3), iterations = f$iterations,
        s_per_iteration = round(run$seconds / max(1L, f$iterations), 4),
        converged = f$converged, logLik = round(c(logLik(f)), 4),
        sd_group = round(exp(sum(f$sd_coefficients)), 5))
    }
  }
}
tab <- do.call(rbind, rows)
out_dir <- file.path(root, "build", "bench")
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
lines <- c(sprintf("quibra() default path against the published one; fastest of %d runs, whole call", reps),
           capture.output(print(tab, row.names = FALSE)))
writeLines(lines)
writeLines(lines, file.path(out_dir, "default_path.txt"))
