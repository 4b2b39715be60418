# The random intercepts of the clusters: posterior moments of the standard
# normal effect b_i given the cluster's responses, at the estimates, and the
# predictions and residuals that condition on them.

# One row per cluster, named by its identifier: in the order of the levels
# of a factor identifier (as glmer orders its modes), else in the order in
# which the clusters first appear in the data.  The intercept on the logit
# scale is sigma b_i with sigma the SD of the cluster's first row: the SD is
# usually a property of the cluster, and where it varies within one,
# predict(re = TRUE) uses each row's own.
ranef.quibra <- function(object, ...) {
  warn_unused_arguments("ranef", match.call(expand.dots = FALSE)$...,
                        paste("the random intercepts are predicted for the clusters",
                              "of the fit; for new data use predict(object, newdata)"))
  moments <- cluster_evaluation(object)
  sigma <- cluster_sigma(object)
  rows <- ranef_order(object)
  data.frame(intercept = (sigma * moments$mean)[rows],
             intercept_sd = (sigma * moments$sd)[rows],
             b = moments$mean[rows], b_sd = moments$sd[rows], sigma = sigma[rows],
             row.names = cluster_identifiers(object)[rows])
}

# The fit's cluster numbers (which follow the sorted identifiers) in the
# order of ranef()'s rows.
ranef_order <- function(object) {
  id <- object$id
  if (is.factor(id)) {
    present <- levels(id)[levels(id) %in% as.character(id)]
    return(object$cluster[match(present, as.character(id))])
  }
  unique(object$cluster)
}

cluster_sigma <- function(object)
  object$sd[match(seq_len(object$nclust), object$cluster)]

# The conditional logit of every row of the fit at the posterior mean of
# its cluster's effect: the row's logit at b = 0 plus sigma E(b_i | y_i).
fitted_cluster_links <- function(object) {
  b <- cluster_evaluation(object)$mean
  conditional_predictors(object) + object$sd * b[object$cluster]
}

# The same for new rows of known clusters: 'designs' from new_designs()
# with the cluster variable, 'link' the rows' conditional logits at b = 0.
# Rows of clusters the fit did not see get b = 0 when allowed.
new_cluster_links <- function(object, designs, link, allow.new.levels) {
  known <- cluster_identifiers(object)
  id <- designs$id
  if (is.factor(id)) id <- as.character(id)
  at <- match(as.character(id), known)
  unknown <- is.na(at) & !is.na(id)
  if (any(unknown) && !allow.new.levels) {
    new <- unique(id[unknown])
    stop(sprintf(paste("'newdata' holds %d %s that the fit did not see (%s%s);",
                       "predict them at b = 0 with allow.new.levels = TRUE"),
                 length(new), if (length(new) == 1L) "cluster" else "clusters",
                 paste(sQuote(new[seq_len(min(5L, length(new)))], FALSE), collapse = ", "),
                 if (length(new) > 5L) ", ..." else ""), call. = FALSE)
  }
  b <- cluster_evaluation(object)$mean[at]
  b[unknown] <- 0
  sigma <- row_sds(object, designs$Z)
  link + sigma * b
}

# The cluster variable of the fit, as an expression: the last term of the
# formula from which the fit built its frame.
cluster_variable <- function(object) {
  frame_formula <- stats::formula(attr(object$model, "terms"))
  frame_formula[[3L]][[3L]]
}
