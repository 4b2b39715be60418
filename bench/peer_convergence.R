# The peers' fits of the speed benchmark again, on the same data (the same
# simulation and seeds), without the quibra fits and timings: whether each
# fit converged, its log-likelihood, estimates and messages, written into
# the columns converged, loglik and note of the stored figures
# (inst/benchmarks/speed.csv) where the estimates agree with the stored
# ones (the same fit).  For figures stored before bench/speed.R recorded
# convergence.
#
#   Rscript bench/peer_convergence.R [SIZES [WHICH]]
#
# SIZES: cluster counts, comma-separated ("" or absent: every timed size);
# WHICH: "peers" (the default), "quibra" (quibra's fits, once per size,
# model and path on every core, from the R package in build/Rlib: every
# thread count gives the same bits) or "all".

options(width = 200)
script_dir <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else getwd()
})
root <- normalizePath(Sys.getenv("QB_ROOT", file.path(script_dir, "..")))
source(file.path(script_dir, "peers.R"))
csv <- Sys.getenv("QB_SPEED_CSV", file.path(root, "inst", "benchmarks", "speed.csv"))
speed <- read.csv(csv, stringsAsFactors = FALSE)
for (column in c("converged", "loglik", "note"))
  if (is.null(speed[[column]])) speed[[column]] <- NA
speed$note[is.na(speed$note)] <- ""
args <- commandArgs(trailingOnly = TRUE)
timed <- speed$method %in% vapply(peer_fits, `[[`, "", "method") & is.finite(speed$seconds)
sizes <- if (length(args) && nzchar(args[1])) as.integer(strsplit(args[1], ",")[[1]]) else
  sort(unique(speed$clusters[is.finite(speed$seconds)]))
which_fits <- if (length(args) >= 2L) args[2] else "peers"
if (which_fits %in% c("quibra", "all"))
  suppressPackageStartupMessages(library(quibra, lib.loc = file.path(root, "build", "Rlib")))
for (size in sizes) {
  d <- simulate(size, seed_of(size))
  for (model in if (which_fits %in% c("quibra", "all")) c("conditional", "marginal"))
    for (path in c("default", "published")) {
      rows <- which(speed$clusters == size & speed$model == model &
                      speed$method == paste("quibra", path))
      if (!length(rows)) next
      f <- suppressWarnings(if (path == "default")
        quibra(y ~ x, data = d, id = cluster, model = model, nquad = 20, threads = 0)
        else quibra(y ~ x, data = d, id = cluster, model = model, nquad = 20,
                    quadrature = "fixed", steps = "half", threads = 0))
      same <- all(signif(coef(f)[["x"]], 8) == speed$beta_x[rows])
      cat(sprintf("%8d %-11s quibra %-9s converged %-5s logLik %.10g%s\n", size, model,
                  path, f$converged, c(logLik(f)),
                  if (same) "" else "  not the stored fit: left as it is"))
      if (!same) next
      speed$converged[rows] <- f$converged
      speed$loglik[rows] <- signif(c(logLik(f)), 10)
    }
  for (peer in if (which_fits %in% c("peers", "all")) peer_fits) {
    row <- which(speed$clusters == size & speed$method == peer$method)
    if (length(row) != 1L || !is.finite(speed$seconds[row]) ||
        !requireNamespace(peer$pkg, quietly = TRUE)) next
    r <- peer$f(d)
    # The same fit: its estimate within the optimiser's tolerance of the
    # stored one (glmmTMB's refits differ in the sixth digit).
    same <- isTRUE(abs(r$beta_x - speed$beta_x[row]) <= 1e-5 * max(1, abs(r$beta_x)))
    cat(sprintf("%8d %-14s converged %-5s logLik %-12s beta_x %.8g (stored %.8g)%s\n",
                size, peer$method, r$converged, format(r$loglik, digits = 10), r$beta_x,
                speed$beta_x[row], if (nzchar(r$note)) paste(":", r$note) else ""))
    if (!same) {
      cat("         not the stored fit: the row is left as it is\n")
      next
    }
    speed$converged[row] <- r$converged
    speed$loglik[row] <- signif(r$loglik, 10)
    speed$note[row] <- r$note
  }
}
utils::write.csv(speed, csv, row.names = FALSE)
