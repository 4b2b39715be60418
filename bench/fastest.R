# The fastest of reps runs of f() (after a garbage collection each), in
# elapsed seconds, with the value of the last run.  Sourced by the bench
# scripts.
fastest <- function(f, reps) {
  best <- Inf
  value <- NULL
  for (r in seq_len(reps)) {
    gc()
    t <- system.time(value <- f())[["elapsed"]]
    best <- min(best, t)
  }
  list(seconds = best, fit = value)
}
