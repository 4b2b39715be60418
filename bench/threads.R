# The fit on 1, 2, 4, 8 and every core, on the default path (adaptive
# quadrature, Newton steps) and the published one (fixed rule, half steps),
# against glmer(nAGQ = 20), glmmTMB (Laplace) and geeglm (exchangeable)
# where they are installed, on one data set per size: clusters of 5 binary
# observations, an intercept and one covariate, one random-intercept SD, 20
# quadrature points.  Checks that every thread count gives the same bits.
#
#   Rscript bench/threads.R        (make bench runs it)
#
# Uses the R package installed in build/Rlib.  Settings (defaults in
# brackets):
#   QB_ROOT               the source tree [the parent of this file's folder]
#   QB_THREADS_SIZES      cluster counts [20000]
#   QB_THREADS_COUNTS     thread counts; 0 is every core [1,2,4,8,0]
#   QB_THREADS_REPS       runs of each quibra fit; the fastest counts [3]
#   QB_THREADS_PEERS      1 to time the peers, 0 to skip them [1]
#   QB_THREADS_PEER_LIMIT seconds after which a peer is abandoned [300]
# Writes its table to standard output and to build/bench/threads.txt.

opt <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) v else default
}
ints <- function(text) as.integer(strsplit(text, ",")[[1]])
script_dir <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else getwd()
})
root <- normalizePath(opt("QB_ROOT", file.path(script_dir, "..")))
library(quibra, lib.loc = file.path(root, "build", "Rlib"))
sizes <- ints(opt("QB_THREADS_SIZES", "20000"))
counts <- ints(opt("QB_THREADS_COUNTS", "1,2,4,8,0"))
reps <- as.integer(opt("QB_THREADS_REPS", "3"))
peers <- opt("QB_THREADS_PEERS", "1") == "1"
peer_limit <- as.numeric(opt("QB_THREADS_PEER_LIMIT", "300"))
cores <- local({
  a <- parallel::mcaffinity()
  if (is.null(a)) parallel::detectCores() else length(a)
})

simulate <- function(nclust, seed) {
  set.seed(seed)
  cluster <- rep(seq_len(nclust), each = 5)
  x <- rnorm(length(cluster))
  eta <- -0.4 + 0.7 * x + rnorm(nclust)[cluster]
  data.frame(cluster, x, y = rbinom(length(cluster), 1, plogis(eta)))
}

source(file.path(script_dir, "fastest.R"))

# A peer's fit, abandoned after the time limit; NULL when it is not
# installed, fails or takes too long.
timed_peer <- function(pkg, f) {
  if (!peers || !requireNamespace(pkg, quietly = TRUE)) return(NULL)
  setTimeLimit(elapsed = peer_limit, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  t <- tryCatch(system.time(v <- suppressWarnings(f()))[["elapsed"]],
                error = function(e) NA_real_)
  if (is.na(t)) NULL else list(seconds = t, fit = v)
}

same_bits <- function(a, b)
  identical(a[c("coefficients", "sd_coefficients", "vcov", "loglik", "fitted.values",
                "iterations")],
            b[c("coefficients", "sd_coefficients", "vcov", "loglik", "fitted.values",
                "iterations")])

rows <- list()
add_row <- function(...) rows[[length(rows) + 1L]] <<- data.frame(...)
for (size in sizes) {
  d <- simulate(size, 2000L + size)
  for (model in c("conditional", "marginal")) {
    for (path in c("default", "published")) {
      fit_on <- function(threads) suppressWarnings(
        if (path == "default")
          quibra(y ~ x, data = d, id = cluster, model = model, nquad = 20, threads = threads)
        else
          quibra(y ~ x, data = d, id = cluster, model = model, nquad = 20,
                 quadrature = "fixed", steps = "half", threads = threads))
      serial <- NULL
      for (threads in counts) {
        run <- fastest(function() fit_on(threads), reps)
        if (is.null(serial)) serial <- run
        f <- run$fit
        add_row(clusters = size, model = model, method = paste("quibra", path),
                threads = if (threads == 0) sprintf("all (%d)", cores) else as.character(threads),
                seconds = round(run$seconds, 3),
                speedup = round(serial$seconds / run$seconds, 2),
                efficiency = round(serial$seconds / run$seconds /
                                     (if (threads == 0) cores else threads), 2),
                iterations = f$iterations, same_bits = same_bits(f, serial$fit),
                beta_x = round(coef(f)[["x"]], 5), sd = round(exp(f$sd_coefficients[[1]]), 5))
      }
    }
    peer_row <- function(method, run, beta_x, sd) {
      if (is.null(run)) return(invisible())
      add_row(clusters = size, model = model, method = method, threads = "1",
              seconds = round(run$seconds, 3), speedup = NA, efficiency = NA,
              iterations = NA, same_bits = NA, beta_x = round(beta_x, 5), sd = round(sd, 5))
    }
    if (model == "conditional") {
      g <- timed_peer("lme4", function()
        lme4::glmer(y ~ x + (1 | cluster), data = d, family = binomial, nAGQ = 20))
      if (!is.null(g)) peer_row("glmer nAGQ=20", g, lme4::fixef(g$fit)[["x"]],
                                attr(lme4::VarCorr(g$fit)$cluster, "stddev")[[1]])
      g <- timed_peer("glmmTMB", function()
        glmmTMB::glmmTMB(y ~ x + (1 | cluster), data = d, family = binomial))
      if (!is.null(g)) peer_row("glmmTMB Laplace", g, glmmTMB::fixef(g$fit)$cond[["x"]],
                                attr(glmmTMB::VarCorr(g$fit)$cond$cluster, "stddev")[[1]])
    } else {
      g <- timed_peer("geepack", function()
        geepack::geeglm(y ~ x, id = cluster, data = d, family = binomial,
                        corstr = "exchangeable"))
      if (!is.null(g)) peer_row("geeglm exchangeable", g, coef(g$fit)[["x"]], NA)
    }
  }
}
tab <- do.call(rbind, rows)
out_dir <- file.path(root, "build", "bench")
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
lines <- c(sprintf(paste("quibra() on 1 to %d threads against its peers; 5 binary",
                         "observations per cluster, 20 points; fastest of %d runs, whole call"),
                   cores, reps),
           capture.output(print(tab, row.names = FALSE)))
writeLines(lines)
writeLines(lines, file.path(out_dir, "threads.txt"))
