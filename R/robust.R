# The cluster-robust (sandwich) covariance of the estimates: V (sum_i u_i
# u_i^T) V, with V the model covariance (the inverse of the observed
# information) and u_i the score of cluster i's log-likelihood at the
# estimates.  It stays valid for the mean model when the distribution of the
# random intercept is misspecified, as a GEE analysis's covariance does.

#
# At a boundary the bread is the covariance of the model with the vanished
# SDs at 0 over its free directions (for a one-SD model, glm's), and the
# scores of the vanished directions are 0: the sandwich is that model's
# (for a one-SD model, glm's cluster sandwich), with NA for the SD
# coefficients that have no variance.
robust_covariance <- function(object) {
  V <- vcov(object, type = "model", complete = FALSE)
  bread <- sandwich_bread(object)
  U <- cluster_evaluation(object)$scores
  robust <- bread %*% crossprod(U) %*% bread
  robust <- (robust + t(robust)) / 2
  dimnames(robust) <- dimnames(V)
  missing <- is.na(diag(V))
  robust[missing, ] <- NA_real_
  robust[, missing] <- NA_real_
  robust
}

sandwich_bread <- function(object) {
  free <- attr(object$vcov, "free")
  V <- if (!is.null(free)) free else vcov(object, type = "model", complete = FALSE)
  dimnames(V) <- dimnames(object$vcov)
  V
}

# The estimating functions and the bread of the sandwich package.  The
# log-likelihood of a random-intercept model is a sum over clusters, not
# over observations, so estfun() has one row per cluster (in the order of
# the sorted identifiers) and bread() is nclust times the model covariance:
# sandwich::sandwich(fit) and sandwich::vcovCL(fit, cadjust = FALSE) are then
# vcov(fit, type = "robust"); vcovCL(fit) multiplies it by G / (G - 1) with G
# the number of clusters, its default small-sample adjustment.
estfun.quibra <- function(x, ...) {
  U <- cluster_evaluation(x)$scores
  dimnames(U) <- list(cluster_identifiers(x), names(estimated_coef(x)))
  U
}

#
# At a boundary bread() is that of the model with the vanished SDs at 0,
# whose rows for those SDs are 0: vcovCL() then gives 0 for them, where
# vcov(type = "robust") gives NA.
bread.quibra <- function(x, ...) x$nclust * sandwich_bread(x)
