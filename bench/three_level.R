# The benchmark of three-level fits: quibra's nested adaptive quadrature
# (both models, on one thread and on every core) against glmer's Laplace
# fit of (1 | community/mother), the only approximation glmer takes for two
# levels, on simulated children in mothers in communities:
#   small: 160 communities of 10 mothers with 1 to 2 children (about 2,200
#          observations);
#   large: 20,000 communities of 5 mothers with 3 children (300,000).
# Every quibra fit is the whole call (model frame, fit and the check of the
# rule).  Uses the R package installed in build/Rlib.  Settings (defaults
# in brackets):
#   QB_ROOT              the source tree [the parent of this file's folder]
#   QB_THREE_SIZES       which data sets: small, large [small,large]
#   QB_THREE_GLMER       1 to time glmer, 0 to skip it [1]
#   QB_THREE_GLMER_LIMIT seconds after which glmer's fit is abandoned [600]
#   QB_THREE_CSV         the table [build/bench/three_level.csv]
# Prints the table: seconds, estimates (log SDs as SDs), log-likelihood and
# status of every fit.

options(width = 200)
opt <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) v else default
}
script_dir <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else getwd()
})
root <- normalizePath(opt("QB_ROOT", file.path(script_dir, "..")))
suppressPackageStartupMessages(library(quibra, lib.loc = file.path(root, "build", "Rlib")))
sizes <- strsplit(opt("QB_THREE_SIZES", "small,large"), ",")[[1]]
with_glmer <- opt("QB_THREE_GLMER", "1") == "1" && requireNamespace("lme4", quietly = TRUE)
glmer_limit <- as.numeric(opt("QB_THREE_GLMER_LIMIT", "600"))
csv <- opt("QB_THREE_CSV", file.path(root, "build", "bench", "three_level.csv"))
dir.create(dirname(csv), recursive = TRUE, showWarnings = FALSE)

simulate_three <- function(communities, mothers, children, seed) {
  set.seed(seed)
  n <- communities * mothers
  size <- if (is.function(children)) children(n) else rep(children, n)
  mother <- rep(seq_len(n), size)
  community <- (mother - 1L) %/% mothers + 1L
  b <- rnorm(communities)[community]
  c <- rnorm(n)[mother]
  x <- rnorm(length(mother))
  data.frame(community = community, mother = (mother - 1L) %% mothers + 1L, x = x,
             y = rbinom(length(x), 1, plogis(-0.5 + 0.5 * x + 0.8 * b + 1.2 * c)))
}

data_sets <- list(
  small = function() simulate_three(160, 10, function(n) sample(1:2, n, TRUE, c(0.6, 0.4)), 1),
  large = function() simulate_three(20000, 5, 3, 2))

row_of <- function(size, d, method, threads, seconds, beta, sds, loglik, status)
  data.frame(data = size, observations = nrow(d), method = method, threads = threads,
             seconds = round(seconds, 3), intercept = beta[1], x = beta[2],
             sd_community = sds[1], sd_mother = sds[2], loglik = loglik, status = status)

rows <- list()
for (size in sizes) {
  d <- data_sets[[size]]()
  for (model in c("conditional", "marginal")) {
    for (threads in c(1L, 0L)) {
      t <- system.time(fit <- quibra(y ~ x, d, id = ~ community/mother, model = model,
                                     threads = threads))[["elapsed"]]
      rows[[length(rows) + 1L]] <- row_of(size, d, paste("quibra", model), threads, t,
                                          coef(fit), exp(fit$sd_coefficients),
                                          as.numeric(logLik(fit)), fit$status)
      print(rows[[length(rows)]])
    }
  }
  if (with_glmer) {
    setTimeLimit(elapsed = glmer_limit, transient = TRUE)
    warned <- character()
    t <- system.time(g <- tryCatch(withCallingHandlers(
      lme4::glmer(y ~ x + (1 | community/mother), d, family = binomial),
      warning = function(w) { warned <<- c(warned, conditionMessage(w))
                              invokeRestart("muffleWarning") }),
      error = function(e) NULL))[["elapsed"]]
    setTimeLimit(elapsed = Inf)
    if (!is.null(g)) {
      vc <- as.data.frame(lme4::VarCorr(g))
      sds <- c(vc$sdcor[vc$grp == "community"], vc$sdcor[vc$grp == "mother:community"])
      rows[[length(rows) + 1L]] <- row_of(size, d, "glmer Laplace", 1L, t, lme4::fixef(g),
                                          sds, as.numeric(logLik(g)),
                                          if (length(warned)) "warned" else "converged")
    } else {
      rows[[length(rows) + 1L]] <- row_of(size, d, "glmer Laplace", 1L, t, c(NA, NA),
                                          c(NA, NA), NA, "abandoned")
    }
    print(rows[[length(rows)]])
  }
}
table <- do.call(rbind, rows)
write.csv(table, csv, row.names = FALSE)
cat("\nThree-level fits (threads 0 = every core;", parallel::detectCores(), "cores):\n")
print(table, row.names = FALSE)
