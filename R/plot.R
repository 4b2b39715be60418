# Diagnostic plots of a fit for binary and binomial data, in base graphics,
# chosen by 'which' as plot.lm's are:
#   1. binned residuals: observed minus fitted (marginal) proportions,
#      averaged in bins of the fitted probability, with +-2 binomial SEs;
#   2. Pearson residuals by cluster, the clusters ordered by their random
#      intercepts: what the random intercepts explain;
#   3. the posterior means of the random effects b_i against normal
#      quantiles, with +-2 posterior SDs.

plot.quibra <- function(x, which = 1:3, nbins = NULL,
                        ask = prod(graphics::par("mfcol")) < length(which) &&
                          grDevices::dev.interactive(),
                        caption = c("Binned residuals", "Residuals by cluster",
                                    "Normal Q-Q of the random effects"), ...) {
  if (!is.numeric(which) || anyNA(which) || any(!which %in% 1:3))
    stop("'which' must be a subset of 1:3", call. = FALSE)
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  }
  if (1 %in% which) plot_binned_residuals(x, nbins, caption[1L], ...)
  if (2 %in% which) plot_cluster_residuals(x, caption[2L], ...)
  if (3 %in% which) plot_ranef_quantiles(x, caption[3L], ...)
  invisible(x)
}

# Bins of about equal numbers of trials by the fitted probability: by
# default sqrt(number of rows) bins, at most 50 and at least 2 (fewer if
# there are fewer distinct fitted values).  Per bin: its trials, the mean
# fitted probability and the mean of observed minus fitted proportions
# (trial-weighted), and twice the binomial SE of that mean.
binned_residuals <- function(x, nbins = NULL) {
  keep <- x$n > 0
  mu <- x$fitted.values[keep]; n <- x$n[keep]; y <- x$y[keep]
  if (is.null(nbins)) nbins <- max(2L, min(50L, floor(sqrt(length(mu)))))
  nbins <- min(nbins, length(unique(mu)))
  o <- order(mu)
  # Each row goes to the bin that holds the middle of its trials.
  middle <- (cumsum(n[o]) - n[o] / 2) / sum(n)
  bin <- integer(length(mu))
  bin[o] <- pmin(nbins, 1L + floor(nbins * middle))
  trials <- as.vector(tapply(n, bin, sum))
  data.frame(trials = trials,
             fitted = as.vector(tapply(n * mu, bin, sum)) / trials,
             residual = as.vector(tapply(y - n * mu, bin, sum)) / trials,
             band = 2 * sqrt(as.vector(tapply(n * mu * (1 - mu), bin, sum))) / trials)
}

plot_binned_residuals <- function(x, nbins, caption, ...) {
  b <- binned_residuals(x, nbins)
  graphics::plot(b$fitted, b$residual, pch = 19,
                 ylim = range(c(b$residual, b$band, -b$band), na.rm = TRUE),
                 xlab = "Fitted probability (marginal), bin average",
                 ylab = "Observed minus fitted proportion", main = caption, ...)
  graphics::abline(h = 0, lty = 3)
  graphics::lines(b$fitted, b$band, col = "grey40")
  graphics::lines(b$fitted, -b$band, col = "grey40")
}

plot_cluster_residuals <- function(x, caption, ...) {
  r <- residuals(x, type = "pearson")
  r <- r[!is.na(r)]
  re <- cluster_evaluation(x)$mean
  # Clusters in the order of their posterior means.
  rank <- match(x$cluster, order(re))
  keep <- x$n > 0
  graphics::plot(rank[keep], r[keep], pch = 20, cex = 0.6,
                 xlab = "Cluster, ordered by its random intercept",
                 ylab = "Pearson residual (marginal)", main = caption, ...)
  graphics::abline(h = 0, lty = 3)
  means <- tapply(r[keep], rank[keep], mean)
  graphics::points(as.numeric(names(means)), means, col = "red", pch = 19, cex = 0.6)
}

plot_ranef_quantiles <- function(x, caption, ...) {
  moments <- cluster_evaluation(x)
  o <- order(moments$mean)
  q <- stats::qnorm(stats::ppoints(length(o)))
  b <- moments$mean[o]; s <- moments$sd[o]
  graphics::plot(q, b, pch = 20, ylim = range(c(b - 2 * s, b + 2 * s)),
                 xlab = "Standard normal quantile",
                 ylab = "Posterior mean of b (+-2 posterior SD)", main = caption, ...)
  graphics::segments(q, b - 2 * s, q, b + 2 * s, col = "grey60")
  graphics::abline(0, 1, lty = 3)
}
