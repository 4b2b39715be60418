# Benchmark of the quibra fit.
#
#   Rscript bench/bench.R            (or: make bench, which builds first)
#
# Loads build/release/libquibra.so with dyn.load and calls the entry point
# through .C with its sixteen vectors.  Everything runs in a fresh temporary
# directory, because every fit writes its trace "VUX2.out" into the current
# directory.  Settings come from environment variables (defaults in
# brackets):
#
#   QB_ROOT               the source tree [the parent of this file's folder]
#   QB_BENCH_SIZES        cluster counts of the timing runs [1000,5000,20000,100000]
#   QB_BENCH_GLMER_SIZES  cluster counts of the comparison with glmer [1000,5000,20000]
#   QB_BENCH_GLMER_LIMIT  seconds after which a glmer fit is abandoned [600]
#   QB_BENCH_MIN_TIME     a timed fit is repeated (at most 5 times) until the
#                         repetitions add up to this many seconds; the
#                         fastest repetition is reported [2]
#   QB_BENCH_PROFILE_SIZE cluster count of the perf profile of model 1 [5000]
#   QB_BENCH_CALLGRIND    1: also count instructions with callgrind on
#                         1,000 clusters of model 1 (about 25 s) [1]
#   QB_BENCH_MEMORY       1: time the iterations one by one and measure the
#                         peak memory with the C harness [1]
#   QB_BENCH_C_REPS       runs of each fit in the C harness [2]

suppressPackageStartupMessages(library(parallel))
options(width = 200, scipen = 4)

opt <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) v else default
}
num_list <- function(s) as.numeric(strsplit(s, ",", fixed = TRUE)[[1]])

script_dir <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else getwd()
})
root <- normalizePath(opt("QB_ROOT", file.path(script_dir, "..")))
lib_path <- file.path(root, "build", "release", "libquibra.so")
harness <- file.path(root, "build", "bench", "qb_harness")
sizes <- as.integer(num_list(opt("QB_BENCH_SIZES", "1000,5000,20000,100000")))
glmer_sizes <- as.integer(num_list(opt("QB_BENCH_GLMER_SIZES", "1000,5000,20000")))
glmer_sizes <- glmer_sizes[glmer_sizes >= 1L]  # "0": no comparison with glmer
glmer_limit <- as.numeric(opt("QB_BENCH_GLMER_LIMIT", "600"))
min_time <- as.numeric(opt("QB_BENCH_MIN_TIME", "2"))
profile_size <- as.integer(opt("QB_BENCH_PROFILE_SIZE", "5000"))
use_callgrind <- opt("QB_BENCH_CALLGRIND", "1") == "1"
use_memory <- opt("QB_BENCH_MEMORY", "1") == "1"
c_reps <- as.integer(opt("QB_BENCH_C_REPS", "2"))
max_reps <- 5L

NQUAD <- 20L
TOL <- 1e-6
MAXITER <- 200L
OUTER_ITERS <- 15L  # iterations 1..15 (iter 0..14) use the outer product

if (!file.exists(lib_path)) stop("no ", lib_path, ": run make cmake-build first")
dyn.load(lib_path)
if (!is.loaded("quibra")) stop("libquibra.so does not export quibra")

work_dir <- tempfile("quibra-bench-")
dir.create(work_dir)
old_wd <- setwd(work_dir)  # removed at the end; R's session directory holds it


now <- function() as.numeric(Sys.time())
say <- function(...) cat(sprintf(...), "\n", sep = "")
rule <- function(title) {
  cat("\n== ", title, " ", strrep("=", max(3, 70 - nchar(title))), "\n", sep = "")
  load_note()
}
show_table <- function(df) { print(df, row.names = FALSE, right = TRUE); cat("\n") }
# The machine may be shared: the load average goes with every section.
load_note <- function() {
  la <- tryCatch(strsplit(readLines("/proc/loadavg", 1), " ")[[1]][1:3], error = function(e) NULL)
  if (length(la) == 3) say("(load average %s %s %s on %d CPUs)", la[1], la[2], la[3], detectCores())
}

# ---------------------------------------------------------------------------
# Simulated data
#
# nclust clusters of 5 to 10 observations (uniform).  X: intercept, a binary
# treatment drawn per cluster, a time covariate (0, 1/9, ..., (m-1)/9 within
# each cluster) and the treatment-by-time interaction.  Binomial trials 1 to 5
# per observation.  With q = 2 the random-intercept SD depends on a binary
# cluster-level group, log SD = log(0.6) + log(2) * group (SD 0.6 or 1.2); with
# q = 1 it is 0.8 in every cluster.  The data are drawn from the conditional
# model; both models are fitted to the same data.
# ---------------------------------------------------------------------------
BETA_TRUE <- c(-0.5, 0.5, 0.8, -0.6)
simulate <- function(nclust, q, seed) {
  set.seed(seed)
  m <- sample(5:10, nclust, replace = TRUE)
  id <- rep(seq_len(nclust), m)
  nobs <- length(id)
  trt <- rbinom(nclust, 1, 0.5)[id]
  grp <- rbinom(nclust, 1, 0.5)[id]
  time <- sequence(m) - 1
  time <- time / 9
  df <- data.frame(cluster = factor(id), trt = trt, time = time)
  X <- model.matrix(~ trt * time, df)
  if (q == 2) {
    Z <- cbind(1, grp)
    sd <- exp(log(0.6) + log(2) * grp)
  } else {
    Z <- matrix(1, nobs, 1)
    sd <- rep(0.8, nobs)
  }
  b <- rnorm(nclust)[id]
  n <- sample(1:5, nobs, replace = TRUE)
  y <- rbinom(nobs, n, plogis(drop(X %*% BETA_TRUE) + sd * b))
  df$y <- y
  df$n <- n
  list(id = as.double(id), y = as.double(y), n = as.double(n), X = X, Z = Z,
       p = ncol(X), q = q, nobs = nobs, nclust = nclust, df = df)
}

# Start values: beta from the binomial glm that ignores the clusters, alpha 0,
# eta (model 1) the marginal linear predictor of that start.
start_values <- function(d) {
  t0 <- now()
  g <- glm.fit(d$X, d$y / d$n, weights = d$n, family = binomial())
  beta <- unname(g$coefficients)
  list(beta = beta, alpha = rep(0, d$q), eta = drop(d$X %*% beta),
       seconds = now() - t0)
}

# ---------------------------------------------------------------------------
# Fitting through .C
# ---------------------------------------------------------------------------
fit_args <- function(d, s, model, maxiter) {
  npar <- d$p + d$q
  list("quibra",
       cluster_id = d$id, y = d$y, n = d$n, X = as.double(d$X),
       beta = as.double(s$beta), Z = as.double(d$Z), alpha = as.double(s$alpha),
       model = as.integer(model),
       eta = if (model == 1) as.double(s$eta) else double(d$nobs),
       dims = as.integer(c(d$p, d$q, NQUAD, d$nobs, d$nclust)),
       lambda = 0, logL = 0, maxiter = as.integer(maxiter), tol = TOL,
       covariance = double(npar * npar), beta_aux = as.double(s$beta))
}

# Runs the fit until the repetitions add up to min_time seconds (at most
# max_reps), and at least min_reps times; returns the fastest repetition and
# the last result.
timed_fit <- function(d, s, model, maxiter, min_reps = 1L) {
  args <- fit_args(d, s, model, maxiter)
  times <- numeric(0)
  repeat {
    t0 <- now()
    r <- do.call(.C, args)
    times <- c(times, now() - t0)
    if (r$maxiter == 0L) stop("quibra made no fit (model ", model, ")")
    if (length(times) >= min_reps && (sum(times) >= min_time || length(times) >= max_reps)) break
  }
  list(seconds = min(times), reps = length(times), result = r)
}

# ---------------------------------------------------------------------------
# 1. Time per fit and per iteration, from R
#
# Each (size, model) is fitted three times from the same start: maxiter = 1,
# maxiter = 15 (the outer-product iterations only) and to convergence.
#   outer-product s/iter = (T15 - T1) / 14
#   observed-info s/iter = (Tfull - T15) / (iterations - 15)
#   set-up              = T1 - outer-product s/iter
# The differences cancel the set-up (copies, partition) and the results.  In
# model 1 the deconvolutions are warm-started, so early iterations cost a
# little more than late ones; each figure is the mean over its iterations.
# ---------------------------------------------------------------------------
rule("quibra: time per fit and per iteration")
say("nquad = %d, tol = %g, maxiter = %d, lambda = 0; start beta from glm.fit, alpha = 0", NQUAD, TOL, MAXITER)
say("times are the fastest of repeated runs (repeated until %.1f s, at most %d runs)", min_time, max_reps)
cat("\n")

data_q2 <- list()
timing <- list()
for (size in sizes) {
  d <- simulate(size, q = 2, seed = 20240 + size)
  s <- start_values(d)
  data_q2[[as.character(size)]] <- list(d = d, s = s)
  for (model in c(2L, 1L)) {
    f1 <- timed_fit(d, s, model, 1L)
    f15 <- timed_fit(d, s, model, OUTER_ITERS)
    ff <- timed_fit(d, s, model, MAXITER)
    iters <- ff$result$maxiter
    converged <- ff$result$tol < TOL
    op <- (f15$seconds - f1$seconds) / (OUTER_ITERS - 1)
    obs <- if (iters > OUTER_ITERS) (ff$seconds - f15$seconds) / (iters - OUTER_ITERS) else NA
    nodes <- d$nobs * NQUAD
    row <- data.frame(
      clusters = size, nobs = d$nobs, model = model,
      fit_s = ff$seconds, iters = iters, conv = converged,
      setup_ms = 1e3 * (f1$seconds - op),
      op_ms_iter = 1e3 * op, obs_ms_iter = 1e3 * obs,
      op_ns_node = 1e9 * op / nodes, obs_ns_node = 1e9 * obs / nodes,
      all_ns_node = 1e9 * ff$seconds / (iters * nodes),
      reps = ff$reps)
    timing[[length(timing) + 1]] <- row
    say("  %6d clusters, model %d: %.3f s, %d iterations%s", size, model, ff$seconds, iters,
        if (converged) "" else " (NOT converged)")
  }
}
timing <- do.call(rbind, timing)
cat("\n")
tab <- timing
num_cols <- c("fit_s", "setup_ms", "op_ms_iter", "obs_ms_iter", "op_ns_node", "obs_ns_node", "all_ns_node")
for (col in num_cols) tab[[col]] <- signif(tab[[col]], 4)
show_table(tab[order(tab$model, tab$clusters), ])
say("op = outer-product iterations (1-15), obs = observed-information iterations (16 on);")
say("ns_node = time per iteration / (nobs * nquad); all_ns_node = whole fit / (iters * nobs * nquad)")

# Writes the data of one size for the C harness: four int32 (p, q, nobs,
# nclust), then the doubles cluster_id, y, n, X, Z, beta, alpha, eta.
write_harness_data <- function(d, s, path) {
  con <- file(path, "wb")
  on.exit(close(con))
  writeBin(as.integer(c(d$p, d$q, d$nobs, d$nclust)), con)
  writeBin(c(d$id, d$y, d$n, as.double(d$X), as.double(d$Z), s$beta, s$alpha, s$eta), con)
  path
}

# Runs the harness, optionally under a wrapper command (/usr/bin/time);
# returns its records by key ("iter" records as a matrix) and its stderr.
run_harness <- function(data_file, model, maxiter, nofit = FALSE, wrap = character(0)) {
  args <- c(data_file, model, maxiter, if (nofit) "nofit")
  err <- tempfile("harness-err-", tmpdir = work_dir)
  cmd <- if (length(wrap)) wrap[1] else harness
  cargs <- if (length(wrap)) c(wrap[-1], harness, args) else args
  out <- suppressWarnings(system2(cmd, shQuote(cargs), stdout = TRUE, stderr = err))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) stop("harness failed: ", paste(readLines(err), collapse = "\n"))
  kv <- strsplit(out, " ", fixed = TRUE)
  keys <- vapply(kv, `[`, "", 1)
  vals <- lapply(kv[keys != "iter"], function(x) x[-1])
  names(vals) <- keys[keys != "iter"]
  iters <- NULL
  if (any(keys == "iter")) {
    iters <- do.call(rbind, lapply(kv[keys == "iter"], function(x) as.numeric(x[-1])))
    colnames(iters) <- c("k", "loop_s", "iter_s", "loop_allocs", "iter_allocs")
  }
  list(values = vals, iters = iters, stderr = readLines(err))
}
hv <- function(h, key) as.numeric(h$values[[key]])

# ---------------------------------------------------------------------------
# 2. The same fits in C: every iteration timed, and the peak memory
#
# The C harness (bench/harness.c) fits each size and model to convergence.
# It notes the time of the trace markers that open and close each
# iteration's cluster loop, so every iteration is timed within the one fit;
# the medians over iterations 1-15 and 16 on are robust against the other
# work of a shared machine.  It also counts malloc/calloc calls per cluster
# loop and per iteration.
#
# Peak memory: the harness mallocs and fills the sixteen vectors, reads
# VmRSS, resets VmHWM (writing "5" to /proc/self/clear_refs), fits, and reads
# VmHWM again: peak = VmHWM after - VmRSS before, everything the fit added
# at its worst moment, code pages of the library and libm touched for the
# first time included.  As a cross-check the run goes under /usr/bin/time,
# whose maximum resident size is compared with that of a run that loads the
# data and skips the fit.
# ---------------------------------------------------------------------------
have_harness <- file.exists(harness)
harness_rows <- list()
if (have_harness && use_memory) {
  rule("quibra in C: iterations timed one by one, and peak memory")
  say("each fit run %d times; iteration k's time is the fastest of its %d runs", c_reps, c_reps)
  gnu_time <- if (file.exists("/usr/bin/time")) "/usr/bin/time" else ""
  wrap <- if (nzchar(gnu_time)) c(gnu_time, "-f", "maxrss_kb %M") else character(0)
  maxrss <- function(h) if (nzchar(gnu_time)) as.numeric(sub("maxrss_kb ", "", tail(h$stderr, 1))) else NA
  peak_kb_of <- function(h) if (hv(h, "hwm_reset") == 1) hv(h, "hwm_after_kb") - hv(h, "rss_before_kb")
                            else hv(h, "hwm_after_kb") - hv(h, "hwm_before_kb")
  mem <- list()
  for (size in sizes) {
    dd <- data_q2[[as.character(size)]]
    data_file <- write_harness_data(dd$d, dd$s, file.path(work_dir, sprintf("data%d.bin", size)))
    base_max <- maxrss(run_harness(data_file, 2L, 1L, nofit = TRUE, wrap = wrap))
    nodes <- dd$d$nobs * NQUAD
    for (model in c(2L, 1L)) {
      runs <- lapply(seq_len(c_reps), function(r) run_harness(data_file, model, MAXITER, wrap = wrap))
      h <- runs[[1]]
      iters <- vapply(runs, function(r) hv(r, "iterations"), 0)
      if (any(iters != iters[1])) stop("repeated fits differ in their iteration counts")
      # Iteration k: the fastest of the runs.
      it <- Reduce(function(a, b) pmin(a, b), lapply(runs, function(r) r$iters))
      op <- it[it[, "k"] <= OUTER_ITERS, "iter_s"]
      ob <- it[it[, "k"] > OUTER_ITERS, "iter_s"]
      stat <- function(x, f) if (length(x)) f(x) else NA
      fit_s <- min(vapply(runs, function(r) hv(r, "fit_seconds"), 0))
      harness_rows[[length(harness_rows) + 1]] <- data.frame(
        clusters = size, nobs = dd$d$nobs, model = model,
        fit_s = fit_s, iters = iters[1],
        op_ms_min = 1e3 * stat(op, min), op_ms_med = 1e3 * stat(op, median),
        obs_ms_min = 1e3 * stat(ob, min), obs_ms_med = 1e3 * stat(ob, median),
        op_ns_node = 1e9 * stat(op, min) / nodes, obs_ns_node = 1e9 * stat(ob, min) / nodes,
        op_ns_node_med = 1e9 * stat(op, median) / nodes, obs_ns_node_med = 1e9 * stat(ob, median) / nodes,
        first_ms = 1e3 * it[1, "iter_s"],
        setup_ms = 1e3 * min(vapply(runs, function(r) hv(r, "setup_seconds"), 0)),
        results_ms = 1e3 * min(vapply(runs, function(r) hv(r, "results_seconds"), 0)),
        loop_share = sum(h$iters[, "loop_s"]) / hv(h, "fit_seconds"),
        loop_allocs = max(it[, "loop_allocs"]), iter_allocs = max(it[, "iter_allocs"]))
      peaks <- vapply(runs, peak_kb_of, 0)
      input <- hv(h, "input_bytes")
      mem[[length(mem) + 1]] <- data.frame(
        clusters = size, nobs = dd$d$nobs, model = model,
        input_MB = input / 2^20, fit_peak_MB = max(peaks) / 1024,
        ratio = max(peaks) * 1024 / input,
        time_v_ratio = (max(vapply(runs, maxrss, 0)) - base_max) * 1024 / input)
      say("  %6d clusters, model %d: %.3f s, %d iterations (C, fastest of %d)", size, model,
          fit_s, iters[1], c_reps)
    }
  }
  cat("\n")
  harness_tab <- do.call(rbind, harness_rows)
  tab <- harness_tab[, c("clusters", "nobs", "model", "fit_s", "iters", "op_ms_min", "op_ms_med",
                         "obs_ms_min", "obs_ms_med", "op_ns_node", "obs_ns_node", "first_ms",
                         "setup_ms", "results_ms", "loop_share", "loop_allocs", "iter_allocs")]
  for (col in c("fit_s", "op_ms_min", "op_ms_med", "obs_ms_min", "obs_ms_med", "op_ns_node",
                "obs_ns_node", "first_ms", "setup_ms", "results_ms", "loop_share"))
    tab[[col]] <- signif(tab[[col]], 4)
  say("Per-iteration times:")
  show_table(tab[order(tab$model, tab$clusters), ])
  say("op = iterations 1-15 (outer product), obs = 16 on (observed information); _min, _med = the")
  say("fastest and the median iteration of the kind; ns_node = fastest iteration / (nobs * nquad);")
  say("first_ms = the first iteration; setup_ms = from the call to the first iteration (copies,")
  say("partition); results_ms = from the last iteration to the return; loop_share = time in the")
  say("cluster loops / whole fit;")
  say("loop_allocs, iter_allocs = most malloc/calloc calls in one cluster loop, in one iteration")
  say("(the trace file's fopen buffers included).")
  cat("\n")
  mem <- do.call(rbind, mem)
  for (col in c("input_MB", "fit_peak_MB")) mem[[col]] <- signif(mem[[col]], 4)
  for (col in c("ratio", "time_v_ratio")) mem[[col]] <- signif(mem[[col]], 3)
  say("Peak memory of a fit (the largest of the runs):")
  show_table(mem)
  say("ratio = (VmHWM after the fit - VmRSS before it) / bytes of the sixteen input vectors;")
  say("time_v_ratio = (max RSS of the fitting run - max RSS of a run without the fit) / input bytes,")
  say("both max RSS from /usr/bin/time.")
} else if (!have_harness) {
  say("no %s: run make bench to build it; the C measurements are skipped", harness)
}

# ---------------------------------------------------------------------------
# 3. Linear growth: the cost per observation-node across sizes
# ---------------------------------------------------------------------------
rule("quibra: linear growth of the cost of an iteration")
for (model in c(2L, 1L)) {
  t <- timing[timing$model == model, ]
  t <- t[order(t$clusters), ]
  g <- data.frame(clusters = t$clusters, nobs = t$nobs)
  if (length(harness_rows)) {
    h <- harness_tab[harness_tab$model == model, ]
    h <- h[match(t$clusters, h$clusters), ]
    g$op_ns_node <- signif(h$op_ns_node, 4)
    g$op_vs_smallest <- signif(h$op_ns_node / h$op_ns_node[1], 3)
    g$obs_ns_node <- signif(h$obs_ns_node, 4)
    g$obs_vs_smallest <- signif(h$obs_ns_node / h$obs_ns_node[1], 3)
    g$op_med <- signif(h$op_ns_node_med, 4)
    g$obs_med <- signif(h$obs_ns_node_med, 4)
  }
  g$R_op <- signif(t$op_ns_node, 4)
  g$R_obs <- signif(t$obs_ns_node, 4)
  say("model %d, ns per observation-node", model)
  show_table(g)
}
say("op_/obs_ns_node: the fastest iteration of each kind in C (the per-iteration table), and its ratio to the")
say("smallest size; op_med/obs_med: the median iteration in C; R_op/R_obs: from the R timings by")
say("subtraction (the first table).  A constant ns per observation-node across sizes means that the")
say("cost of an iteration grows linearly with the number of observations.")

# ---------------------------------------------------------------------------
# 4. Share of model 1's time spent in deconvolution
# ---------------------------------------------------------------------------
rule("quibra model 1: share of time in deconvolve_GH")
if (!have_harness) say("no %s: run make bench to build it; skipped", harness)
perf_bin <- Sys.which("perf")
if (profile_size < 1L) {
  say("QB_BENCH_PROFILE_SIZE is %d; the profile is skipped", profile_size)
  perf_bin <- ""
}
prof_key <- as.character(profile_size)
if (have_harness && profile_size >= 1L && !(prof_key %in% names(data_q2))) {
  d <- simulate(profile_size, q = 2, seed = 20240 + profile_size)
  data_q2[[prof_key]] <- list(d = d, s = start_values(d))
}
children_share <- function(report, symbol) {
  line <- grep(paste0("\\[\\.\\] ", symbol, "$"), report, value = TRUE)
  if (!length(line)) return(NA)
  as.numeric(sub("%.*", "", trimws(line[1])))
}
if (have_harness && nzchar(perf_bin)) {
  pd <- data_q2[[prof_key]]
  data_file <- write_harness_data(pd$d, pd$s, file.path(work_dir, "profile.bin"))
  rows <- list()
  for (mi in c(MAXITER, OUTER_ITERS)) {
    perf_data <- file.path(work_dir, "perf.data")
    rec <- system2(perf_bin, shQuote(c("record", "-q", "-F", "2000", "--call-graph", "dwarf",
                                       "-o", perf_data, harness, data_file, "1", mi)),
                   stdout = FALSE, stderr = FALSE)
    if (rec != 0) { say("perf record failed (status %d); skipped", rec); break }
    report <- system2(perf_bin, shQuote(c("report", "-i", perf_data, "--children", "--stdio",
                                          "--sort", "sym", "--percent-limit", "0.1")),
                      stdout = TRUE, stderr = FALSE)
    total <- children_share(report, "quibra")
    dec <- children_share(report, "deconvolve_GH")
    ls <- children_share(report, "qb::\\(anonymous namespace\\)::likelihood_sweep")
    rows[[length(rows) + 1]] <- data.frame(
      run = if (mi == MAXITER) "full fit" else "iterations 1-15",
      quibra_pct_of_samples = total, deconvolve_GH_pct = dec,
      deconvolution_share = signif(dec / total, 3),
      likelihood_sweep_share = signif(ls / total, 3))
    unlink(perf_data)
  }
  if (length(rows)) {
    say("perf record --call-graph dwarf -F 2000 on the C harness, %d clusters (%d observations), model 1;",
        profile_size, pd$d$nobs)
    say("share = inclusive (children) samples of deconvolve_GH / inclusive samples of quibra")
    show_table(do.call(rbind, rows))
  }
} else if (have_harness && profile_size >= 1L) {
  say("perf not found; skipped")
}
if (have_harness && use_callgrind && nzchar(Sys.which("valgrind"))) {
  key <- "1000"
  cd <- if (key %in% names(data_q2)) data_q2[[key]] else {
    d <- simulate(1000, q = 2, seed = 20240 + 1000); list(d = d, s = start_values(d))
  }
  data_file <- write_harness_data(cd$d, cd$s, file.path(work_dir, "callgrind.bin"))
  cg_out <- file.path(work_dir, "callgrind.out")
  system2("valgrind", shQuote(c("--tool=callgrind", paste0("--callgrind-out-file=", cg_out),
                                harness, data_file, "1", MAXITER)), stdout = FALSE, stderr = FALSE)
  ann <- system2("callgrind_annotate", shQuote(c("--inclusive=yes", "--tree=calling", cg_out)),
                 stdout = TRUE, stderr = FALSE)
  ir_of <- function(pattern) {
    l <- grep(pattern, ann, value = TRUE)
    l <- l[grepl("^ *[0-9,]+ \\(", l)]
    if (!length(l)) return(NA)
    as.numeric(gsub(",", "", sub("^ *([0-9,]+).*", "\\1", l[1])))
  }
  calls_of <- function(l) as.numeric(gsub(",", "", sub(".*\\(([0-9,]+)x\\).*", "\\1", l)))
  total_ir <- ir_of("\\* +\\?\\?\\?:quibra ")
  dec_ir <- ir_of("\\* +\\?\\?\\?:deconvolve_GH ")
  # The calls of deconvolve_GH, and of exp from it (one per node per Newton step).
  i <- grep("\\* +\\?\\?\\?:deconvolve_GH ", ann)
  exp_calls <- NA
  if (length(i)) {
    j <- i[1] + 1
    while (j <= length(ann) && grepl("^ .*>", ann[j])) {
      if (grepl("exp@", ann[j])) exp_calls <- calls_of(ann[j])
      j <- j + 1
    }
  }
  dec_line <- grep(">.*\\?\\?\\?:deconvolve_GH \\(", ann, value = TRUE)
  dec_calls <- if (length(dec_line)) calls_of(dec_line[1]) else NA
  say("valgrind --tool=callgrind on the C harness, 1000 clusters (%d observations), model 1, full fit:",
      cd$d$nobs)
  show_table(data.frame(
    quibra_Ir = total_ir, deconvolve_GH_Ir = dec_ir,
    instruction_share = signif(dec_ir / total_ir, 3),
    deconvolutions = dec_calls,
    newton_steps_per_deconvolution = signif(exp_calls / NQUAD / dec_calls, 3)))
}

# ---------------------------------------------------------------------------
# 5. Against lme4::glmer on the one-SD data
# ---------------------------------------------------------------------------
rule("quibra model 2 (q = 1) against lme4::glmer(nAGQ = 20)")
have_lme4 <- requireNamespace("lme4", quietly = TRUE)
if (!have_lme4) say("lme4 is not installed; skipped")
if (have_lme4 && !length(glmer_sizes)) say("QB_BENCH_GLMER_SIZES names no size; skipped")

# glmer in a forked child, abandoned after glmer_limit seconds.
glmer_fit <- function(df) {
  job <- mcparallel({
    suppressPackageStartupMessages(library(lme4))
    warn <- character(0)
    t0 <- as.numeric(Sys.time())
    g <- withCallingHandlers(
      glmer(cbind(y, n - y) ~ trt * time + (1 | cluster), data = df,
            family = binomial, nAGQ = 20),
      warning = function(w) { warn <<- c(warn, conditionMessage(w)); invokeRestart("muffleWarning") })
    secs <- as.numeric(Sys.time()) - t0
    list(seconds = secs, beta = unname(lme4::fixef(g)),
         sd = unname(lme4::getME(g, "theta")), warnings = warn)
  }, silent = TRUE)
  t0 <- now()
  repeat {
    res <- mccollect(job, wait = FALSE, timeout = 1)
    if (!is.null(res)) return(res[[1]])
    if (now() - t0 > glmer_limit) {
      tools::pskill(job$pid)
      suppressWarnings(mccollect(job, wait = TRUE))
      return(NULL)
    }
  }
}

if (have_lme4 && length(glmer_sizes)) {
  cmp <- list()
  for (size in glmer_sizes) {
    d <- simulate(size, q = 1, seed = 30240 + size)
    s <- start_values(d)
    f <- timed_fit(d, s, 2L, MAXITER, min_reps = 3L)
    qb_beta <- f$result$beta
    qb_logsd <- f$result$alpha
    gl <- glmer_fit(d$df)
    if (is.null(gl)) {
      say("  %6d clusters: glmer did not finish within %g s", size, glmer_limit)
      cmp[[length(cmp) + 1]] <- data.frame(
        clusters = size, nobs = d$nobs, quibra_s = signif(f$seconds + s$seconds, 4),
        quibra_C_s = signif(f$seconds, 4), iters = f$result$maxiter,
        glmer_s = NA, ratio = NA, ratio_C = NA, max_diff_beta = NA, diff_log_sd = NA, max_abs_diff = NA)
      next
    }
    if (inherits(gl, "try-error")) stop("glmer failed: ", gl)
    if (length(gl$warnings)) say("  glmer warnings at %d clusters: %s", size, paste(gl$warnings, collapse = "; "))
    db <- max(abs(qb_beta - gl$beta))
    ds <- abs(qb_logsd - log(gl$sd))
    quibra_s <- f$seconds + s$seconds
    cmp[[length(cmp) + 1]] <- data.frame(
      clusters = size, nobs = d$nobs,
      quibra_s = signif(quibra_s, 4), quibra_C_s = signif(f$seconds, 4), iters = f$result$maxiter,
      glmer_s = signif(gl$seconds, 4),
      ratio = signif(gl$seconds / quibra_s, 3), ratio_C = signif(gl$seconds / f$seconds, 3),
      max_diff_beta = signif(db, 3), diff_log_sd = signif(ds, 3), max_abs_diff = signif(max(db, ds), 3))
    say("  %6d clusters: quibra %.3f s, glmer %.2f s", size, quibra_s, gl$seconds)
    say("      quibra beta %s  log SD %.7f", paste(sprintf("%.7f", qb_beta), collapse = " "), qb_logsd)
    say("      glmer  beta %s  log SD %.7f", paste(sprintf("%.7f", gl$beta), collapse = " "), log(gl$sd))
  }
  cat("\n")
  show_table(do.call(rbind, cmp))
  say("quibra: the fastest of at least 3 fits; glmer: one fit, timed in a forked R process.")
  say("quibra_s = glm.fit start + .C fit; quibra_C_s = the .C fit alone; ratio = glmer_s / quibra_s,")
  say("ratio_C = glmer_s / quibra_C_s.  glmer: cbind(y, n - y) ~ trt * time + (1 | cluster),")
  say("binomial, nAGQ = 20 (adaptive), default optimizer; quibra: model 2, non-adaptive 20-point rule.")
  say("Differences: beta, and log SD (log of glmer's theta against quibra's alpha).")
}

rule("machine")
cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
say("%s; %d logical CPUs (the fit is single-threaded)", sub(".*: ", "", cpu[1]), length(cpu))
commit <- suppressWarnings(tryCatch(
  system2("git", c("-C", shQuote(root), "rev-parse", "--short", "HEAD"), stdout = TRUE, stderr = FALSE),
  error = function(e) character(0)))
if (length(commit) == 1) say("source tree %s at commit %s", root, commit)
say("%s; lme4 %s", R.version.string,
    if (have_lme4) as.character(packageVersion("lme4")) else "absent")

setwd(old_wd)
unlink(work_dir, recursive = TRUE)
