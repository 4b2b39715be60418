# The demo: fits the bundled trial with the marginalized and the conditional
# model, prints both summaries and a likelihood-ratio test of the
# site-dependent SD, and draws the fitted probabilities against month by
# treatment into a PNG.
#   Rscript tools/demo.R OUTPUT_DIRECTORY
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[1] else "build"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(quibra))

rule <- function(title) cat("\n", title, "\n", strrep("=", nchar(title)), "\n", sep = "")

marginal <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
                   id = patient, sd_formula = ~ site, model = "marginal")
conditional <- update(marginal, model = "conditional")
one_sd <- update(marginal, sd_formula = ~ 1)

rule("Marginalized model: population-averaged effects")
print(summary(marginal))
rule("Conditional model: patient-specific effects")
print(summary(conditional))
rule("Does the random-intercept SD differ between sites?")
print(anova(one_sd, marginal))

# Averages over the visits of each month and arm.
by_cell <- function(values)
  tapply(values, list(symptom_visits$month, symptom_visits$treatment), mean)
observed <- by_cell(symptom_visits$symptom_free)
months <- as.numeric(rownames(observed))
arms <- colnames(observed)
colours <- c(placebo = "grey35", active = "firebrick")

draw_panel <- function(curves, title, legend_text) {
  plot(range(months), c(0, 1), type = "n", xlab = "month",
       ylab = "probability symptom-free", main = title)
  for (arm in arms) {
    for (k in seq_along(curves))
      lines(months, curves[[k]][, arm], col = colours[arm], lty = k, lwd = 2)
  }
  legend("topleft", bty = "n", lwd = 2,
         legend = c(arms, legend_text),
         col = c(colours[arms], rep("black", length(legend_text))),
         lty = c(1, 1, seq_along(legend_text)))
}

png_file <- file.path(out_dir, "demo_fitted_probabilities.png")
png(png_file, width = 1200, height = 560, res = 100,
    type = if (capabilities("cairo")) "cairo" else "Xlib")
par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1))
draw_panel(list(by_cell(fitted(marginal)), by_cell(fitted(conditional))),
           "Marginal (population-averaged) probability",
           c("marginalized model", "conditional model"))
for (arm in arms) points(months, observed[, arm], pch = 19, col = colours[arm])
legend("bottomright", bty = "n", pch = 19, legend = "observed proportion")
draw_panel(list(by_cell(predict(marginal, type = "response", conditional = TRUE)),
                by_cell(predict(conditional, type = "response", conditional = TRUE))),
           "Conditional probability of a typical patient (b = 0)",
           c("marginalized model", "conditional model"))
invisible(dev.off())

rule("Picture")
cat("Fitted probabilities against month by treatment written to\n  ",
    normalizePath(png_file), "\n", sep = "")
cat("Left: the population-averaged probability of both models with the observed",
    "proportions;\nright: the probability of a patient whose random intercept is 0.\n")
