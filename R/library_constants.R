# What the library defines about a fit and R needs as well, read from the
# library rather than written again here: the codes of its statuses, the
# size of the rule that deconvolves the marginal means, and the settings
# that its published entry point serves.

# How a fit ended, as the library reports it: the status codes named by
# their identifiers (converged = 0L, limit = 1L, ..., interrupted = 9L).
# The library is loaded with the package, and the codes with it.
status_code <- integer()

.onLoad <- function(libname, pkgname)
  assign("status_code", .Call(C_qb_r_status_codes), envir = parent.env(environment()))

# The library's codes of the rule and of the steps (enum qb_rule, qb_steps).
rule_code <- function(quadrature) if (quadrature == "adaptive") 0L else 1L
steps_code <- function(steps) if (steps == "newton") 0L else 1L

# Whether the published entry point serves the rule and steps given, with
# or without an offset (which only the modern entry point takes).
serves_published <- function(quadrature, steps, offset = NULL)
  .Call(C_qb_r_published_entry, rule_code(quadrature), steps_code(steps), !is.null(offset))

# The number of points of the rule that deconvolves the marginal means (and
# averages the conditional probabilities) of a fit of nquad points: the
# fixed rule's own, at least 20 with the adaptive rule, as the library
# chooses them.
library_deconvolution_points <- function(quadrature, nquad)
  .Call(C_qb_r_deconvolution_points, rule_code(quadrature), as.integer(nquad), 0L)
