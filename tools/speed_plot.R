# The speed plot of the README, man/figures/speed.png, drawn from the
# figures that `make bench` stores in inst/benchmarks/speed.csv by the same
# function as the vignette's (inst/benchmarks/speed_plot.R).
#   Rscript tools/speed_plot.R [SOURCE_TREE]
args <- commandArgs(trailingOnly = TRUE)
root <- if (length(args)) args[1] else "."
source(file.path(root, "inst", "benchmarks", "speed_plot.R"))
speed <- read.csv(file.path(root, "inst", "benchmarks", "speed.csv"))
out <- file.path(root, "man", "figures", "speed.png")
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
png(out, width = 1000, height = 620, res = 110,
    type = if (capabilities("cairo")) "cairo" else "Xlib")
speed_plot(speed)
invisible(dev.off())
cat("Speed plot written to", normalizePath(out), "\n")
