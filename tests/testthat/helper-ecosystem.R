# Binary data without between-cluster variation beyond the binomial: the
# conditional model's SD is estimated at 0 (a boundary fit).
boundary_data <- function() {
  set.seed(5)
  d <- data.frame(id = rep(1:30, each = 5), x = rnorm(150))
  d$y <- rbinom(150, 1, plogis(0.2 + 0.5 * d$x))
  d
}
