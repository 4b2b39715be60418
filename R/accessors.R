# The accessors of lme4's fits for a "quibra" fit: fixef() and VarCorr()
# (nlme's generics, which lme4 uses too), sigma(), and lme4's ngrps() and
# getME(), registered when lme4 is loaded; getME() serves lme4's
# isSingular().

fixef.quibra <- function(object, ...) object$coefficients

# A binomial model has no residual scale: 1, as for binomial glmer fits.
sigma.quibra <- function(object, ...) 1

# The name of the cluster variable, as the formula of the fit wrote it.
cluster_name <- function(object) {
  if (!is.null(object$id_name)) return(object$id_name)
  expr <- cluster_variable(object)
  if (is.call(expr) && identical(expr[[1L]], as.name("I"))) expr <- expr[[2L]]
  deparse1(expr)
}

ngrps.quibra <- function(object, ...)
  stats::setNames(object$nclust, cluster_name(object))

# The random-intercept SDs of the fit: one for sd_formula = ~ 1, else one
# per distinct row of the SD design among the fit's rows, labelled by the
# values of the SD formula's variables there.  Beyond 'max_levels'
# distinct rows (a numeric SD covariate) only their range is given.
VarCorr.quibra <- function(x, sigma = 1, max_levels = 20L, ...) {
  Z <- fit_design(x, "sd")
  key <- do.call(paste, c(lapply(seq_len(ncol(Z)), function(k) Z[, k]), sep = "\r"))
  first <- which(!duplicated(key))
  sds <- x$sd[first]
  vars <- all.vars(x$sd_formula)
  labels <- if (!length(vars)) "(Intercept)"
            else vapply(first, function(r) paste0("(Intercept), ", paste(
              vapply(vars, function(v) paste(v, format(x$model[[v]][r])), ""),
              collapse = ", ")), "")
  if (length(first) > max_levels) {
    o <- order(sds)
    first <- first[o[c(1L, length(o))]]
    sds <- sds[o[c(1L, length(o))]]
    labels <- c("(Intercept), smallest SD", "(Intercept), largest SD")
  } else if (length(vars)) {
    o <- order(labels)
    sds <- sds[o]; labels <- labels[o]
  }
  structure(list(group = cluster_name(x), name = labels, sd = unname(sds),
                 levels = length(unique(key)), sd_formula = x$sd_formula,
                 boundary = identical(x$status, "boundary")),
            class = "VarCorr.quibra")
}

print.VarCorr.quibra <- function(x, digits = max(3L, getOption("digits") - 2L), ...) {
  table <- cbind(Groups = c(x$group, rep("", length(x$sd) - 1L)), Name = x$name,
                 Std.Dev. = format(x$sd, digits = digits))
  rownames(table) <- rep("", nrow(table))
  print(table, quote = FALSE, right = FALSE, ...)
  if (x$levels > length(x$sd))
    cat(sprintf(paste("(%d distinct SDs from sd_formula %s: the smallest and",
                      "the largest; sd_intercept() gives every row's)\n"),
                x$levels, deparse1(x$sd_formula)))
  invisible(x)
}

# The layout of as.data.frame() of lme4's VarCorr().
as.data.frame.VarCorr.quibra <- function(x, row.names = NULL, optional = FALSE, ...)
  data.frame(grp = x$group, var1 = x$name, var2 = NA_character_, vcov = x$sd^2,
             sdcor = x$sd, stringsAsFactors = FALSE)

# What lme4's isSingular() reads: the SDs of the random intercept (the
# relative covariance factor of a binomial fit) and their lower bound 0.
getME.quibra <- function(object, name, ...) {
  name <- match.arg(name, c("theta", "lower", "beta", "fixef", "ngrps", "flist"))
  theta <- function() {
    sds <- VarCorr(object, max_levels = .Machine$integer.max)
    stats::setNames(sds$sd, paste0(sds$group, ".", sds$name))
  }
  switch(name,
         theta = theta(),
         lower = rep(0, length(theta())),
         beta = unname(object$coefficients),
         fixef = object$coefficients,
         ngrps = ngrps.quibra(object),
         flist = stats::setNames(list(factor(object$id)), cluster_name(object)))
}
