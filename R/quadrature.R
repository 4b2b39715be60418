# Gauss-Hermite rules for the standard normal density, for predictions on new
# data.  The library's own tables cannot be read through .C, so the rule is
# computed here by the Golub-Welsch method: the nodes are the eigenvalues of
# the Jacobi matrix of the probabilists' Hermite polynomials (off-diagonal
# sqrt(k)), the weights the squared first components of its eigenvectors.
# The library's weights sum to 1 - 7.4e-9 (50 points: 1 + 5.4e-8), these to
# 1, so predictions on new data may differ from fitted values in the eighth
# digit.

hermite_rule <- function(nquad) {
  if (nquad == 1L) return(list(nodes = 0, weights = 1))
  k <- seq_len(nquad - 1L)
  jacobi <- matrix(0, nquad, nquad)
  jacobi[cbind(k, k + 1L)] <- sqrt(k)
  jacobi[cbind(k + 1L, k)] <- sqrt(k)
  e <- eigen(jacobi, symmetric = TRUE)
  nodes <- rev(e$values)
  weights <- rev(e$vectors[1L, ]^2)
  # The rule is symmetric; averaging with its mirror image removes the
  # eigensolver's rounding asymmetry.
  weights <- (weights + rev(weights)) / 2
  list(nodes = (nodes - rev(nodes)) / 2, weights = weights / sum(weights))
}

# The success probability averaged over the random intercept, for
# conditional logits eta and random-intercept SDs sigma.
average_probability <- function(eta, sigma, rule) {
  if (!length(eta)) return(numeric())
  P <- stats::plogis(outer(eta, rep(1, length(rule$nodes))) +
                     outer(sigma, rule$nodes))
  drop(P %*% rule$weights)
}

# The conditional intercept that reproduces the marginal probability mu
# after averaging: the root of average_probability(eta, sigma) = mu, which
# increases in eta.
conditional_intercept <- function(mu, sigma, rule) {
  solve_one <- function(m, s) {
    start <- stats::qlogis(m)
    if (is.na(s)) return(NA_real_)
    if (!is.finite(start) || s == 0) return(start)
    gap <- function(e) average_probability(e, s, rule) - m
    stats::uniroot(gap, c(start - 1, start + 1), extendInt = "upX",
                   tol = 1e-12)$root
  }
  mapply(solve_one, mu, sigma, USE.NAMES = FALSE)
}
