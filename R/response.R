# The binomial counts (successes y out of n trials) of every observation,
# from a response in any of the forms that glm's binomial family accepts:
#   a 0/1 vector, a logical, or a two-level factor (first level = failure);
#   cbind(successes, failures);
#   a proportion, with the numbers of trials in 'weights'.
# A 0/1 or factor response with weights counts weights trials per row.

binomial_counts <- function(response, weights) {
  if (is.null(response))
    stop("'formula' has no response: give a two-sided formula, response ~ terms",
         call. = FALSE)
  rows <- if (is.matrix(response)) rownames(response) else names(response)
  if (is.factor(response)) response <- factor_successes(response)
  if (is.logical(response)) response <- as.integer(response)
  if (!is.numeric(response))
    stop(sprintf(paste("the response must be numeric, logical or a factor, not %s:",
                       "give 0/1 values, a two-level factor, cbind(successes,",
                       "failures), or proportions with 'weights' = trials"),
                 class(response)[1L]), call. = FALSE)
  # min() and max() tell without a vector of flags that all are finite.
  if (!(is.finite(min(response)) && is.finite(max(response))))
    stop(sprintf(paste("non-finite values (Inf or NaN) in the response, %s:",
                       "correct them or leave those rows out with 'subset'"),
                 rows_at_fault(!is.finite(response), rows)), call. = FALSE)
  if (is.matrix(response)) {
    if (!is.null(weights))
      stop(paste("'weights' are not used with a cbind(successes, failures)",
                 "response: put the counts in the response"), call. = FALSE)
    return(require_trials(counts_from_matrix(response, rows), "the response"))
  }
  if (is.null(weights)) return(counts_from_binary(response))
  require_trials(counts_from_proportion(response, weights, rows), "'weights'")
}

# "row 7" or "rows 3, 7, 12", by the row names of the model frame (the
# rows of 'data'), at most five shown; bad may be a matrix of the rows.
rows_at_fault <- function(bad, rows) {
  if (is.matrix(bad)) bad <- rowSums(bad) > 0
  at <- which(bad)
  shown <- if (is.null(rows)) as.character(at) else rows[at]
  if (length(shown) > 5L)
    shown <- c(shown[1:5], sprintf("and %d more", length(shown) - 5L))
  paste(if (length(at) == 1L) "row" else "rows", paste(shown, collapse = ", "))
}

# A fit needs at least one trial: with none, every likelihood is flat and
# even the ordinary logistic fit for the starting values fails.
require_trials <- function(counts, source) {
  if (sum(counts$n) > 0) return(counts)
  if (source == "'weights'")
    stop(paste("every value of 'weights' is 0, so the data hold no trials:",
               "'weights' gives the number of trials of each row; give at",
               "least one row a positive weight"), call. = FALSE)
  stop(paste("every row of the response cbind(successes, failures) has 0",
             "successes and 0 failures, so the data hold no trials: check the",
             "counts, and the rows that 'subset' selects"), call. = FALSE)
}

factor_successes <- function(response) {
  if (nlevels(response) > 2L)
    stop(sprintf(paste("a factor response must have two levels (the first",
                       "counts as failure), not %d: %s; recode it to two levels"),
                 nlevels(response),
                 paste(sQuote(levels(response), FALSE), collapse = ", ")),
         call. = FALSE)
  as.integer(response != levels(response)[1L])
}

is_whole <- function(x) abs(x - round(x)) <= 1e-8 * pmax(1, abs(x))

counts_from_matrix <- function(response, rows) {
  if (ncol(response) != 2L)
    stop(sprintf(paste("a matrix response must have two columns,",
                       "cbind(successes, failures), not %d"), ncol(response)),
         call. = FALSE)
  successes <- response[, 1L]; failures <- response[, 2L]
  if (any(successes < 0))
    stop(sprintf(paste("negative success counts in the response, %s: the",
                       "first column of cbind(successes, failures) counts",
                       "successes, 0 or more"),
                 rows_at_fault(successes < 0, rows)), call. = FALSE)
  if (any(failures < 0))
    stop(sprintf(paste("negative failure counts in the response, %s: in",
                       "cbind(successes, failures) the second column is",
                       "trials - successes (are there more successes than trials?)"),
                 rows_at_fault(failures < 0, rows)), call. = FALSE)
  fractional <- !is_whole(successes) | !is_whole(failures)
  if (any(fractional))
    stop(sprintf(paste("the counts in the response must be whole numbers, not",
                       "so in %s: give cbind(successes, failures) as counts, or",
                       "proportions with 'weights' = trials"),
                 rows_at_fault(fractional, rows)), call. = FALSE)
  list(y = round(successes), n = round(successes) + round(failures))
}

# The successes of a 0/1 response: integers as they are, without the names
# or class they may carry (a copy then), other numbers as doubles.
whole_counts <- function(response) {
  if (!is.integer(response)) return(as.double(response))
  if (!is.null(attributes(response))) attributes(response) <- NULL
  response
}

counts_from_binary <- function(response) {
  # min() and max() read the response without a copy: integer values from
  # 0 to 1 are 0/1, other numbers are looked at value by value.
  lo <- min(response); hi <- max(response)
  binary <- lo >= 0 && hi <= 1 &&
    (is.integer(response) || all(response == 0 | response == 1))
  # Integer counts stay integers, read by the library as they are; the
  # trials of 0/1 data are integer ones, a constant vector.
  if (binary)
    return(list(y = whole_counts(response), n = constant_vector(1L, length(response))))
  if (all(response >= 0 & response <= 1))
    stop(paste("a proportion response needs the numbers of trials in",
               "'weights'"), call. = FALSE)
  stop(paste("a vector response must hold 0/1 values; give counts as",
             "cbind(successes, failures), or proportions with",
             "'weights' = trials"), call. = FALSE)
}

counts_from_proportion <- function(response, weights, rows) {
  if (any(!is.finite(weights)))
    stop(sprintf(paste("non-finite values in 'weights', %s: 'weights' gives",
                       "the number of trials of each row, a whole number 0",
                       "or more"), rows_at_fault(!is.finite(weights), rows)),
         call. = FALSE)
  if (any(weights < 0))
    stop(sprintf(paste("negative values in 'weights' (the numbers of trials),",
                       "%s: give 0 or more trials"),
                 rows_at_fault(weights < 0, rows)), call. = FALSE)
  if (!all(is_whole(weights)))
    stop(sprintf(paste("'weights' (the numbers of trials) must be whole numbers,",
                       "not so in %s"), rows_at_fault(!is_whole(weights), rows)),
         call. = FALSE)
  if (any(response < 0))
    stop(sprintf(paste("negative proportions in the response, %s: a proportion",
                       "response lies between 0 and 1"),
                 rows_at_fault(response < 0, rows)), call. = FALSE)
  if (any(response > 1))
    stop(sprintf(paste("proportions above 1 in the response, %s: more successes",
                       "than trials; a proportion response lies between 0 and 1",
                       "(give counts as cbind(successes, failures))"),
                 rows_at_fault(response > 1, rows)), call. = FALSE)
  successes <- response * weights
  if (!all(is_whole(successes)))
    stop(sprintf(paste("the successes, response x 'weights', must be whole numbers,",
                       "not so in %s: is the response a proportion of 'weights'",
                       "trials?"), rows_at_fault(!is_whole(successes), rows)),
         call. = FALSE)
  list(y = round(successes), n = round(as.double(weights)))
}
