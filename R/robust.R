# The cluster-robust (sandwich) covariance of the estimates: V (sum_i u_i
# u_i^T) V, with V the model covariance (the inverse of the observed
# information) and u_i the score of cluster i's log-likelihood at the
# estimates.  It stays valid for the mean model when the distribution of the
# random intercept is misspecified, as a GEE analysis's covariance does.

robust_covariance <- function(object) {
  V <- vcov(object, type = "model", complete = FALSE)
  U <- cluster_evaluation(object)$scores
  robust <- V %*% crossprod(U) %*% V
  dimnames(robust) <- dimnames(V)
  (robust + t(robust)) / 2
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

bread.quibra <- function(x, ...) x$nclust * vcov(x, type = "model", complete = FALSE)
