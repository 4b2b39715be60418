# The diagnostic plots of a fit and of its profile, drawn to files.

plot_data <- simulate_visits(nclust = 40, seed = 121)

# Draws 'code' into a PNG file and returns the file's size and the number
# of pages that the device opened.
drawn <- function(code) {
  pattern <- file.path(tempdir(), sprintf("quibra-plot-%s-%%03d.png", basename(tempfile())))
  grDevices::png(pattern, width = 400, height = 400)
  ok <- FALSE
  on.exit(if (!ok) grDevices::dev.off())
  force(code)
  grDevices::dev.off()
  ok <- TRUE
  files <- Sys.glob(sub("%03d", "*", pattern, fixed = TRUE))
  on.exit(unlink(files), add = TRUE)
  list(pages = length(files), sizes = file.size(files))
}

test_that("plot draws each diagnostic panel, chosen by which", {
  for (model in c("conditional", "marginal")) {
    fit <- quibra(cbind(y, n - y) ~ x, data = plot_data, id = id, model = model)
    for (k in 1:3) {
      out <- drawn(plot(fit, which = k))
      expect_identical(out$pages, 1L, info = paste(model, k))
      # More than an empty frame.
      expect_gt(out$sizes, drawn(plot.new())$sizes + 500)
    }
    expect_identical(drawn(plot(fit))$pages, 3L)
  }
  expect_error(plot(fit, which = 4), "subset of 1:3")
  # A fit with rows without trials and a published fit.
  d <- plot_data
  d$n[3] <- 0; d$y[3] <- 0
  published <- quibra(cbind(y, n - y) ~ x, data = d, id = id, quadrature = "fixed",
                      steps = "half", nquad = 10)
  expect_identical(drawn(plot(published, which = 1:3))$pages, 3L)
})

test_that("the binned residuals are trial-weighted means within bins of the fitted probability", {
  d <- plot_data
  d$n[3] <- 0; d$y[3] <- 0
  fit <- quibra(cbind(y, n - y) ~ x, data = d, id = id)
  keep <- fit$n > 0
  mu <- fitted(fit)[keep]; n <- fit$n[keep]; y <- fit$y[keep]
  for (nbins in c(2L, 5L)) {
    b <- quibra:::binned_residuals(fit, nbins)
    expect_identical(nrow(b), nbins)
    expect_equal(sum(b$trials), sum(n))
    # Bins of nearly equal trials, in increasing fitted probability.
    expect_lt(max(b$trials) - min(b$trials), 2 * max(n) + 1)
    expect_true(all(diff(b$fitted) > 0))
    # The first bin by hand: the rows of smallest fitted probability.
    o <- order(mu)
    first <- o[seq_len(which(cumsum(n[o]) - n[o] / 2 >= sum(n) / nbins)[1] - 1L)]
    expect_equal(b$trials[1], sum(n[first]))
    expect_equal(b$residual[1], sum(y[first] - n[first] * mu[first]) / sum(n[first]))
    expect_equal(b$band[1], 2 * sqrt(sum(n[first] * mu[first] * (1 - mu[first]))) /
                   sum(n[first]))
  }
  # The default: about the square root of the number of rows.
  expect_identical(nrow(quibra:::binned_residuals(fit)), as.integer(floor(sqrt(sum(keep)))))
})

test_that("plot of a profile draws a panel per parameter, also at a boundary", {
  fit <- quibra(cbind(y, n - y) ~ x, data = plot_data, id = id)
  pr <- profile(fit, c("x", "sd:(Intercept)"))
  expect_identical(drawn(plot(pr))$pages, 2L)
  boundary <- suppressWarnings(quibra(y ~ x, data = boundary_data(), id = id,
                                      model = "conditional"))
  expect_identical(drawn(plot(profile(boundary)))$pages, 3L)
})
