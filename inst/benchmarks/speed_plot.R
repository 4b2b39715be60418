# The speed plot: fit time against the number of clusters, log-log, one
# panel per model, from the figures that `make bench` stores in
# speed.csv (columns clusters, model, method, threads, seconds).  quibra's
# default path on one thread and on all the threads of the run, its
# published path on one thread, and the peers.  Series the file does not
# hold are left out, so a partial file still gives a plot.  A fit that did
# not converge (column converged FALSE, where the file has it) is no
# timing: it is left out of its series and marked apart (failed_fits()).
speed_series <- function(speed) {
  speed <- speed[is.finite(speed$seconds) & speed$seconds > 0 & !failed(speed), ]
  # "8", 8 or "all (15)": the number of threads.
  speed$threads <- as.integer(sub("^\\D*(\\d+)\\D*$", "\\1", as.character(speed$threads)))
  most <- suppressWarnings(max(speed$threads[startsWith(speed$method, "quibra")]))
  pick <- function(method, threads = NULL, label = method) {
    rows <- speed[startsWith(speed$method, method) &
                    (if (is.null(threads)) TRUE else speed$threads == threads), ]
    if (!nrow(rows)) return(NULL)
    rows <- rows[order(rows$clusters), ]
    rows$label <- label
    rows
  }
  list(
    pick("quibra default", most, sprintf("quibra default, %d threads", most)),
    pick("quibra default", 1L, "quibra default, 1 thread"),
    pick("quibra published", 1L, "quibra published, 1 thread"),
    pick("glmer nAGQ=20", label = "lme4::glmer, nAGQ = 20"),
    pick("glmer nAGQ=1", label = "lme4::glmer, nAGQ = 1 (Laplace)"),
    pick("glmmTMB", label = "glmmTMB (Laplace)"),
    pick("geeglm", label = "geepack::geeglm (exchangeable)"))
}

# The rows of fits that did not converge; FALSE for all when the file does
# not say.
failed <- function(speed)
  if (is.null(speed$converged)) logical(nrow(speed)) else
    !is.na(speed$converged) & !as.logical(speed$converged)

# The failed fits that have a time, as the plot marks them.
failed_fits <- function(speed)
  speed[failed(speed) & is.finite(speed$seconds) & speed$seconds > 0, , drop = FALSE]

# Powers of ten within a range, for the axes of the log-log plot.
decades <- function(range) 10^seq(floor(log10(range[1])), ceiling(log10(range[2])))

speed_plot <- function(speed) {
  series <- speed_series(speed)
  style <- data.frame(col = c("firebrick", "firebrick", "grey40", "steelblue", "steelblue",
                              "darkgreen", "darkorange"),
                      lty = c(1, 2, 3, 1, 2, 1, 1), pch = c(19, 1, 2, 15, 0, 17, 18))
  held <- !vapply(series, is.null, TRUE)
  if (!any(held)) {
    plot.new()
    text(0.5, 0.5, "The benchmark figures hold no timed fits.")
    return(invisible(NULL))
  }
  all_rows <- do.call(rbind, series[held])
  failures <- failed_fits(speed)
  op <- par(no.readonly = TRUE)
  on.exit(par(op))
  layout(matrix(c(1, 2, 3, 3), 2, byrow = TRUE), heights = c(4, 1))
  par(mar = c(4.5, 4.5, 2.5, 2), mgp = c(2.6, 0.8, 0))
  xlim <- range(all_rows$clusters)
  ylim <- range(all_rows$seconds, failures$seconds)
  for (model in c("conditional", "marginal")) {
    plot(xlim, ylim, log = "xy", type = "n", axes = FALSE, xlab = "clusters",
         ylab = "seconds per fit",
         main = if (model == "conditional") "Conditional model" else "Marginalized model")
    x_at <- sort(unique(all_rows$clusters))
    axis(1, at = x_at, labels = format(x_at, big.mark = ",", scientific = FALSE, trim = TRUE))
    y_at <- decades(ylim)
    axis(2, at = y_at, labels = format(y_at, drop0trailing = TRUE, scientific = FALSE,
                                       trim = TRUE), las = 1)
    box()
    abline(h = y_at, col = "grey90")
    for (k in which(held)) {
      rows <- series[[k]][series[[k]]$model == model, ]
      if (nrow(rows))
        lines(rows$clusters, rows$seconds, col = style$col[k], lty = style$lty[k], lwd = 2,
              type = "b", pch = style$pch[k])
    }
    here <- failures[failures$model == model, , drop = FALSE]
    if (nrow(here)) {
      points(here$clusters, here$seconds, pch = 4, cex = 2, lwd = 2.5, col = "black")
      text(here$clusters, here$seconds, paste(sub(" .*", "", here$method), "failed"),
           pos = 2, cex = 0.8)
    }
  }
  par(mar = c(0, 0, 0, 0))
  plot.new()
  labels <- vapply(series[held], function(s) s$label[1], "")
  marks <- style[held, ]
  if (nrow(failures)) {
    labels <- c(labels, "fit failed (did not converge): not a timing")
    marks <- rbind(marks, data.frame(col = "black", lty = 0, pch = 4))
  }
  legend("center", bty = "n", ncol = 2, lwd = 2, cex = 0.9, legend = labels,
         col = marks$col, lty = marks$lty, pch = marks$pch)
  invisible(all_rows)
}
