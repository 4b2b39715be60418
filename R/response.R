# The binomial counts (successes y out of n trials) of every observation,
# from a response in any of the forms that glm's binomial family accepts:
#   a 0/1 vector, a logical, or a two-level factor (first level = failure);
#   cbind(successes, failures);
#   a proportion, with the numbers of trials in 'weights'.
# A 0/1 or factor response with weights counts weights trials per row.

binomial_counts <- function(response, weights) {
  if (is.null(response))
    stop("'formula' has no response", call. = FALSE)
  if (is.factor(response)) response <- factor_successes(response)
  if (is.logical(response)) response <- as.integer(response)
  if (!is.numeric(response))
    stop(sprintf("the response must be numeric, logical or a factor, not %s",
                 class(response)[1L]), call. = FALSE)
  if (any(!is.finite(response)))
    stop("non-finite values (Inf or NaN) in the response", call. = FALSE)
  if (is.matrix(response)) {
    if (!is.null(weights))
      stop(paste("'weights' are not used with a cbind(successes, failures)",
                 "response: put the counts in the response"), call. = FALSE)
    return(counts_from_matrix(response))
  }
  if (is.null(weights)) return(counts_from_binary(response))
  counts_from_proportion(response, weights)
}

factor_successes <- function(response) {
  if (nlevels(response) > 2L)
    stop(sprintf(paste("a factor response must have two levels (the first",
                       "counts as failure), not %d: %s"),
                 nlevels(response),
                 paste(sQuote(levels(response), FALSE), collapse = ", ")),
         call. = FALSE)
  as.integer(response != levels(response)[1L])
}

is_whole <- function(x) abs(x - round(x)) <= 1e-8 * pmax(1, abs(x))

counts_from_matrix <- function(response) {
  if (ncol(response) != 2L)
    stop(sprintf(paste("a matrix response must have two columns,",
                       "cbind(successes, failures), not %d"), ncol(response)),
         call. = FALSE)
  successes <- response[, 1L]; failures <- response[, 2L]
  if (any(successes < 0))
    stop("negative success counts in the response", call. = FALSE)
  if (any(failures < 0))
    stop(paste("negative failure counts in the response: in",
               "cbind(successes, failures) the second column is",
               "trials - successes (are there more successes than trials?)"),
         call. = FALSE)
  if (!all(is_whole(successes)) || !all(is_whole(failures)))
    stop("the counts in the response must be whole numbers", call. = FALSE)
  list(y = round(successes), n = round(successes) + round(failures))
}

counts_from_binary <- function(response) {
  if (all(response == 0 | response == 1))
    return(list(y = as.double(response), n = rep(1, length(response))))
  if (all(response >= 0 & response <= 1))
    stop(paste("a proportion response needs the numbers of trials in",
               "'weights'"), call. = FALSE)
  stop(paste("a vector response must hold 0/1 values; give counts as",
             "cbind(successes, failures), or proportions with",
             "'weights' = trials"), call. = FALSE)
}

counts_from_proportion <- function(response, weights) {
  if (any(!is.finite(weights)))
    stop("non-finite values in 'weights'", call. = FALSE)
  if (any(weights < 0))
    stop("negative values in 'weights' (the numbers of trials)", call. = FALSE)
  if (!all(is_whole(weights)))
    stop("'weights' (the numbers of trials) must be whole numbers",
         call. = FALSE)
  if (any(response < 0))
    stop("negative proportions in the response", call. = FALSE)
  if (any(response > 1))
    stop(paste("proportions above 1 in the response: more successes than",
               "trials"), call. = FALSE)
  successes <- response * weights
  if (!all(is_whole(successes)))
    stop(paste("the successes, response x 'weights', must be whole numbers:",
               "is the response a proportion of 'weights' trials?"),
         call. = FALSE)
  list(y = round(successes), n = round(as.double(weights)))
}
