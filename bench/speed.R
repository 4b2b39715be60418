# The speed benchmark: quibra's default path (adaptive quadrature, Newton
# steps) and published path (fixed rule, half steps) on 1, 2, 4, 8 and every
# core, against glmer(nAGQ = 20), glmmTMB (Laplace) and
# geeglm(corstr = "exchangeable") on the same data, at several cluster
# counts; estimates compared, the cost of one pass per observation-node
# against the floor of exp + division + log, and the peak memory of a fit
# over its input.  Every thread count must return the same bits.
#
#   Rscript bench/speed.R        (make bench runs it)
#
# The data: clusters of 5 binary observations, an intercept and one
# covariate, one random-intercept SD, 20 quadrature points (the defaults).
# Uses the R package installed in build/Rlib.  Settings (defaults in
# brackets):
#   QB_ROOT              the source tree [the parent of this file's folder]
#   QB_SPEED_SIZES       cluster counts [2000,20000,200000,1000000]
#   QB_SPEED_COUNTS      thread counts; 0 is every core [1,2,4,8,0]
#   QB_SPEED_REPS        runs of each quibra fit, the fastest counts
#                        [3, 2 from a million observations, 1 from 4 million]
#   QB_SPEED_PEERS       1 to time the peers, 0 to skip them [1]
#   QB_SPEED_PEER_LIMIT  seconds after which a peer's fit is abandoned; a
#                        peer abandoned at one size is not run at larger
#                        ones [300]
#   QB_SPEED_NODE_SIZE   cluster count of the per-pass timing [200000]
#   QB_SPEED_MEMORY      1 to measure the peak memory with /usr/bin/time [1]
#   QB_SPEED_CSV         where the table goes [inst/benchmarks/speed.csv]
#   QB_SPEED_PARTS       which parts run: speed, kernel, memory [all three]
#   QB_SPEED_HEADLINE_SIZE  the cluster count of the headline ratios [20000]
# Every fit's row records whether it converged, its log-likelihood and its
# estimates, and for a peer its warnings and convergence messages (column
# note): the plot marks a failed fit instead of drawing its time.
# Writes the speed table to QB_SPEED_CSV, the pass timing to kernel.csv
# (with the vector maths and, from a child process, with their scalar
# variant forced), the peers' times over quibra's at one size to
# headline.csv and the memory table to memory.csv beside it, and a summary
# to standard output and build/bench/speed.txt.

options(width = 200)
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
rlib <- file.path(root, "build", "Rlib")
suppressPackageStartupMessages(library(quibra, lib.loc = rlib))
parts <- strsplit(opt("QB_SPEED_PARTS", "speed,kernel,memory"), ",")[[1]]
sizes <- ints(opt("QB_SPEED_SIZES", "2000,20000,200000,1000000"))
counts <- ints(opt("QB_SPEED_COUNTS", "1,2,4,8,0"))
fixed_reps <- opt("QB_SPEED_REPS", "")
peers <- opt("QB_SPEED_PEERS", "1") == "1"
peer_limit <- as.numeric(opt("QB_SPEED_PEER_LIMIT", "300"))
node_size <- as.integer(opt("QB_SPEED_NODE_SIZE", "200000"))
measure_memory <- opt("QB_SPEED_MEMORY", "1") == "1" && file.exists("/usr/bin/time") &&
  "memory" %in% parts
csv <- opt("QB_SPEED_CSV", file.path(root, "inst", "benchmarks", "speed.csv"))
out_dir <- file.path(root, "build", "bench")
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
dir.create(dirname(csv), recursive = TRUE, showWarnings = FALSE)
cores <- local({
  a <- parallel::mcaffinity()
  if (is.null(a)) parallel::detectCores() else length(a)
})
NQUAD <- 20L
model_code_of <- function(model) if (model == "marginal") 1L else 2L

source(file.path(script_dir, "peers.R"))  # simulate(), seed_of(), peer_fits

reps_for <- function(nobs) {
  if (nzchar(fixed_reps)) return(as.integer(fixed_reps))
  if (nobs >= 4e6) 1L else if (nobs >= 1e6) 2L else 3L
}

source(file.path(script_dir, "fastest.R"))

fit_quibra <- function(d, model, path, threads, ...) suppressWarnings(
  if (path == "default")
    quibra(y ~ x, data = d, id = cluster, model = model, nquad = NQUAD, threads = threads, ...)
  else
    quibra(y ~ x, data = d, id = cluster, model = model, nquad = NQUAD,
           quadrature = "fixed", steps = "half", threads = threads, ...))

same_bits <- function(a, b) {
  keep <- c("coefficients", "sd_coefficients", "vcov", "loglik", "fitted.values", "iterations")
  identical(a[keep], b[keep])
}

# A peer's fit in a forked R process, abandoned after the time limit: its
# seconds and the result of peers.R (estimates, logLik, converged, note),
# or NULL.
timed_peer <- function(f) {
  job <- parallel::mcparallel({
    t <- system.time(v <- f())[["elapsed"]]
    c(list(seconds = t), v)
  }, silent = TRUE)
  res <- parallel::mccollect(job, wait = FALSE, timeout = peer_limit)
  if (is.null(res)) {
    tools::pskill(job$pid)
    parallel::mccollect(job, wait = TRUE)
    return(NULL)
  }
  r <- res[[1]]
  if (inherits(r, "try-error") || !is.list(r)) NULL else r
}

abandoned <- character()

rows <- list()
add_row <- function(...) rows[[length(rows) + 1L]] <<- data.frame(..., stringsAsFactors = FALSE)
write_table <- function() {
  tab <- do.call(rbind, rows)
  utils::write.csv(tab, csv, row.names = FALSE)
  tab
}

# The library's call alone, as quibra() makes it, with R's set-up (model
# frame, designs, counts, clusters; for the published path also the
# logistic start, which the default path leaves to the library) done
# beforehand: the part of the fit that runs on the threads.
ns <- asNamespace("quibra")
library_input <- function(d) {
  frame_call <- quote(stats::model.frame(data = d))
  parts <- ns$model_parts(y ~ x, ~ 1, quote(cluster), d, frame_call, environment())
  cnt <- ns$binomial_counts(parts$response, parts$weights)
  list(parts = parts, counts = cnt, clusters = ns$cluster_runs(parts$id),
       glm_start = ns$starting_values(NULL, parts$X, parts$Z, cnt))
}
library_fit <- function(li, model, path, threads) {
  s <- if (path == "default")
    ns$check_settings(NQUAD, "adaptive", "newton", 0, 1e-6, 200, FALSE, threads)
  else ns$check_settings(NQUAD, "fixed", "half", 0, 1e-6, 200, FALSE, threads)
  theta <- if (path == "default")
    ns$starting_values(NULL, li$parts$X, li$parts$Z, li$counts, in_library = TRUE)
  else li$glm_start
  ns$call_library(li$counts, li$parts$X, li$parts$Z, NULL, li$clusters, theta, model, s)
}

for (size in if ("speed" %in% parts) sizes) {
  d <- simulate(size, seed_of(size))
  li <- library_input(d)
  reps <- reps_for(nrow(d))
  for (model in c("conditional", "marginal")) {
    reference <- NULL
    for (path in c("default", "published")) {
      serial <- NULL
      serial_library <- NULL
      for (threads in counts) {
        run <- fastest(function() fit_quibra(d, model, path, threads), reps)
        lib <- fastest(function() library_fit(li, model, path, threads), reps)
        if (is.null(serial)) serial <- run
        if (is.null(serial_library)) serial_library <- lib
        if (is.null(reference)) reference <- run
        f <- run$fit
        used <- if (threads == 0) cores else threads
        add_row(clusters = size, model = model, method = paste("quibra", path),
                threads = used, seconds = round(run$seconds, 4), nobs = nrow(d),
                iterations = f$iterations, speedup = round(serial$seconds / run$seconds, 3),
                efficiency = round(serial$seconds / run$seconds / used, 3),
                library_seconds = round(lib$seconds, 4),
                library_efficiency = round(serial_library$seconds / lib$seconds / used, 3),
                same_bits = same_bits(f, serial$fit) &&
                  identical(lib$fit[c("beta", "alpha", "covariance", "logL", "eta")],
                            serial_library$fit[c("beta", "alpha", "covariance", "logL", "eta")]),
                beta_x = signif(coef(f)[["x"]], 8),
                sd = signif(exp(f$sd_coefficients[[1]]), 8),
                diff_beta_x = signif(coef(f)[["x"]] - coef(reference$fit)[["x"]], 3),
                vs_default_all = NA_real_, converged = f$converged,
                loglik = signif(c(logLik(f)), 10), note = "")
        cat(sprintf("%8d %-11s %-16s %2d threads %9.3f s (library %7.3f s)  %d iterations\n",
                    size, model, paste("quibra", path), used, run$seconds, lib$seconds,
                    f$iterations))
      }
    }
    best_default <- min(vapply(rows, function(r)
      if (r$clusters == size && r$model == model && r$method == "quibra default")
        r$seconds else Inf, 0))
    for (peer in peer_fits) {
      if (!peers || peer$model != model || peer$method %in% abandoned ||
          !requireNamespace(peer$pkg, quietly = TRUE)) next
      r <- timed_peer(function() peer$f(d))
      if (is.null(r)) {
        abandoned <- c(abandoned, peer$method)
        cat(sprintf("%8d %-11s %-16s abandoned after %g s\n", size, model, peer$method,
                    peer_limit))
        add_row(clusters = size, model = model, method = peer$method, threads = 1L,
                seconds = NA_real_, nobs = nrow(d), iterations = NA_integer_, speedup = NA,
                efficiency = NA, library_seconds = NA, library_efficiency = NA, same_bits = NA, beta_x = NA, sd = NA, diff_beta_x = NA,
                vs_default_all = NA, converged = NA, loglik = NA,
                note = sprintf("abandoned after %g s", peer_limit))
        next
      }
      cat(sprintf("%8d %-11s %-16s %9.3f s%s\n", size, model, peer$method, r[["seconds"]],
                  if (r$converged) "" else paste("  FAILED:", r$note)))
      add_row(clusters = size, model = model, method = peer$method, threads = 1L,
              seconds = round(r[["seconds"]], 3), nobs = nrow(d), iterations = NA_integer_,
              speedup = NA, efficiency = NA, library_seconds = NA, library_efficiency = NA,
              same_bits = NA,
              beta_x = signif(r[["beta_x"]], 8), sd = signif(r[["sd"]], 8),
              diff_beta_x = signif(r[["beta_x"]] - coef(reference$fit)[["x"]], 3),
              vs_default_all = round(r[["seconds"]] / best_default, 2),
              converged = r$converged, loglik = signif(r$loglik, 10), note = r$note)
    }
    write_table()
  }
}
tab <- if (length(rows)) write_table()

# ---- one pass per observation-node, on one thread ----
# The modern entry point with maxiter = 0 runs one pass at the starting
# values (scores, observed information, each cluster's mode and rule) and
# writes the results; the published one with maxiter = 1 runs one pass of
# the outer-product kind.  Whole calls of the library, from R's vectors.
# The floors (bench/floor.c): scalar libm, and glibc's vector routines.
floor_bin <- file.path(out_dir, "qb_floor")
floors <- if (file.exists(floor_bin))
  suppressWarnings(as.numeric(strsplit(system2(floor_bin, stdout = TRUE, stderr = FALSE),
                                       " ")[[1]])) else c(NA_real_, NA_real_)
floor_ns <- floors[1]
vector_floor_ns <- if (length(floors) > 1) floors[2] else NA_real_
# The library's vector maths as this process runs them: the variant asked
# for by QB_SPEED_VECTOR_MATH (through the package's option), or the widest
# the machine has.
vector_math <- Sys.getenv("QB_SPEED_VECTOR_MATH", "widest")
options(quibra.vector_math = vector_math)
pass_rows <- list()
if ("kernel" %in% parts) d <- simulate(node_size, seed_of(node_size))
for (model in if ("kernel" %in% parts) c("conditional", "marginal")) {
  frame_call <- quote(stats::model.frame(data = d))
  mp <- ns$model_parts(y ~ x, ~ 1, quote(cluster), d, frame_call, environment())
  cnt <- ns$binomial_counts(mp$response, mp$weights)
  cl <- ns$cluster_runs(mp$id)
  theta <- ns$starting_values(NULL, mp$X, mp$Z, cnt)
  for (path in c("default", "published")) {
    s <- if (path == "default")
      ns$check_settings(NQUAD, "adaptive", "newton", 0, 1e-6, 1, FALSE, 1L)
    else ns$check_settings(NQUAD, "fixed", "half", 0, 1e-6, 1, FALSE, 1L)
    if (path == "default") s$maxiter <- 0L
    run <- fastest(function() ns$call_library(cnt, mp$X, mp$Z, NULL, cl, theta, model, s),
                   3L)
    per_node <- 1e9 * run$seconds / (nrow(d) * NQUAD)
    pass_rows[[length(pass_rows) + 1L]] <- data.frame(
      clusters = node_size, nobs = nrow(d), model = model, method = paste("quibra", path),
      pass = if (path == "default") "observed information, adaptive nodes, results"
             else "outer product (score only)",
      vector_math = vector_math,
      seconds = round(run$seconds, 4), ns_per_node = round(per_node, 2),
      floor_ns = round(floor_ns, 2), over_floor = round(per_node / floor_ns, 2),
      vector_floor_ns = round(vector_floor_ns, 2),
      over_vector_floor = round(per_node / vector_floor_ns, 2))
  }
}
kernel <- do.call(rbind, pass_rows)
# The same passes with the scalar variant of the vector maths forced, in a
# child process (the variant is chosen once per process): the share of the
# vector maths in the pass.
kernel_child <- Sys.getenv("QB_SPEED_KERNEL_CHILD", "")
if (nzchar(kernel_child)) {
  utils::write.csv(kernel, kernel_child, row.names = FALSE)
  quit(save = "no")
}
if (!is.null(kernel) && vector_math == "widest") {
  child_csv <- tempfile(fileext = ".csv")
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
  status <- system2(file.path(R.home("bin"), "Rscript"), script,
                    env = c("QB_SPEED_VECTOR_MATH=scalar", "QB_SPEED_PARTS=kernel",
                            sprintf("QB_SPEED_KERNEL_CHILD=%s", child_csv),
                            sprintf("QB_ROOT=%s", root)))
  if (status == 0 && file.exists(child_csv)) kernel <- rbind(kernel, utils::read.csv(child_csv))
}
if (!is.null(kernel))
  utils::write.csv(kernel, file.path(dirname(csv), "kernel.csv"), row.names = FALSE)

# ---- peak memory of a fit over its input ----
# Each fit runs in an Rscript of its own under /usr/bin/time; the peak
# resident set of a run that only simulates the data is subtracted.  The
# input is what the library is handed: cluster identifiers, y, n, X and Z,
# (3 + p + q) doubles per observation.
memory <- NULL
if (measure_memory) {
  child <- file.path(out_dir, "speed_child.R")
  writeLines(c(
    sprintf("suppressPackageStartupMessages(library(quibra, lib.loc = %s))", deparse(rlib)),
    "a <- commandArgs(TRUE); size <- as.integer(a[1])",
    paste(c("simulate <-", deparse(simulate)), collapse = "\n"),
    "d <- simulate(size, 2000L + size)",
    "if (a[2] != 'data') invisible(suppressWarnings(if (a[2] == 'default')",
    "  quibra(y ~ x, data = d, id = cluster, model = a[3], threads = 0) else",
    "  quibra(y ~ x, data = d, id = cluster, model = a[3], threads = 0,",
    "         quadrature = 'fixed', steps = 'half')))"), child)
  peak_kb <- function(...) {
    log <- tempfile()
    system2("/usr/bin/time", c("-v", "Rscript", child, ...), stdout = FALSE, stderr = log)
    line <- grep("Maximum resident set size", readLines(log), value = TRUE)
    as.numeric(sub(".*: *", "", line))
  }
  mem_rows <- list()
  for (size in sizes) {
    base <- peak_kb(size, "data", "none")
    input_mb <- size * 5 * (3 + 2 + 1) * 8 / 2^20
    for (model in c("conditional", "marginal"))
      for (path in c("default", "published")) {
        peak <- peak_kb(size, path, model)
        mem_rows[[length(mem_rows) + 1L]] <- data.frame(
          clusters = size, model = model, method = paste("quibra", path),
          input_mb = round(input_mb, 2), data_only_mb = round(base / 1024, 1),
          fit_peak_mb = round(peak / 1024, 1),
          extra_over_input = round((peak - base) / 1024 / input_mb, 2))
      }
  }
  memory <- do.call(rbind, mem_rows)
  utils::write.csv(memory, file.path(dirname(csv), "memory.csv"), row.names = FALSE)
}

# ---- the library's own peak memory on the default path ----
# bench/modern_memory.c: the same kind of data, drawn in C, every input and
# result vector resident before the fit; the fit's high-water mark over
# its input vectors (cluster_id, y, n, X, Z).
library_memory <- NULL
lib_mem_bin <- file.path(out_dir, "qb_modern_memory")
if ("memory" %in% parts && file.exists(lib_mem_bin)) {
  lm_rows <- list()
  for (size in sizes) for (model in c("conditional", "marginal")) {
    rec <- system2(lib_mem_bin, sprintf("%d", c(size, model_code_of(model), 0L)), stdout = TRUE)
    val <- function(key) as.numeric(strsplit(grep(paste0("^", key, " "), rec, value = TRUE), " ")[[1]][2])
    input_mb <- val("input_bytes") / 2^20
    peak_mb <- (val("hwm_after_kb") - val("rss_before_kb")) / 1024
    lm_rows[[length(lm_rows) + 1L]] <- data.frame(
      clusters = size, model = model, threads = cores, seconds = round(val("fit_seconds"), 3),
      input_mb = round(input_mb, 2), library_peak_mb = round(peak_mb, 2),
      peak_over_input = round(peak_mb / input_mb, 3))
  }
  library_memory <- do.call(rbind, lm_rows)
  utils::write.csv(library_memory, file.path(dirname(csv), "library_memory.csv"),
                   row.names = FALSE)
}

# ---- the headline ratios ----
# At one size (QB_SPEED_HEADLINE_SIZE, 20,000 clusters), each peer's time
# over quibra's default path, same model, on one thread and on every core:
# a peer whose fit failed (did not converge, or was abandoned) has no ratio
# and is reported as failed.  glmer and glmmTMB fit the conditional model,
# geeglm the marginal one (and is set against both of quibra's models).
headline_size <- as.integer(opt("QB_SPEED_HEADLINE_SIZE", "20000"))
headline <- NULL
if (!is.null(tab) && any(tab$clusters == headline_size)) {
  at <- tab[tab$clusters == headline_size, ]
  quibra_seconds <- function(model, threads) {
    r <- at[at$method == "quibra default" & at$model == model & at$threads == threads, ]
    if (nrow(r)) r$seconds[1] else NA_real_
  }
  against <- list(c("glmer nAGQ=20", "conditional"), c("glmer nAGQ=1", "conditional"),
                  c("glmmTMB", "conditional"), c("geeglm", "marginal"),
                  c("geeglm", "conditional"))
  h_rows <- list()
  for (a in against) for (threads in c(1L, cores)) {
    peer <- at[at$method == a[1], ]
    ok <- nrow(peer) && isTRUE(peer$converged[1]) && is.finite(peer$seconds[1])
    q_s <- quibra_seconds(a[2], threads)
    h_rows[[length(h_rows) + 1L]] <- data.frame(
      clusters = headline_size, peer = a[1], quibra_model = a[2], threads = threads,
      peer_seconds = if (nrow(peer)) peer$seconds[1] else NA_real_, quibra_seconds = q_s,
      ratio = if (ok) round(peer$seconds[1] / q_s, 1) else NA_real_,
      peer_fit = if (!nrow(peer)) "not run" else if (ok) "converged" else
        paste("failed:", if (nzchar(peer$note[1])) peer$note[1] else "no convergence"),
      stringsAsFactors = FALSE)
  }
  headline <- do.call(rbind, h_rows)
  utils::write.csv(headline, file.path(dirname(csv), "headline.csv"), row.names = FALSE)
}

lines <- c(sprintf("quibra() on 1 to %d threads against its peers; 5 binary observations per cluster, %d points",
                   cores, NQUAD),
           capture.output(print(tab, row.names = FALSE)), "")
if (!is.null(headline))
  lines <- c(lines, sprintf("Peer over quibra default, %d clusters", headline_size),
             capture.output(print(headline, row.names = FALSE)), "")
lines <- c(lines,
           sprintf("One pass on one thread, %d clusters; floor (exp + division + log) %.2f ns scalar, %.2f ns vector",
                   node_size, floor_ns, vector_floor_ns),
           capture.output(print(kernel, row.names = FALSE)))
if (!is.null(memory))
  lines <- c(lines, "", "Peak memory (whole Rscript, all threads) over the input vectors",
             capture.output(print(memory, row.names = FALSE)))
if (!is.null(library_memory))
  lines <- c(lines, "", "Peak memory of the library's fit (default path, every core) over its input",
             capture.output(print(library_memory, row.names = FALSE)))
writeLines(lines)
writeLines(lines, file.path(out_dir, "speed.txt"))
