# Fits on data that stay on the workers of an R cluster.
#
# The log-likelihood of the model, its score, its information and the outer
# products of the cluster scores are sums over independent clusters.  Each
# worker of a 'parallel' cluster reads its shards (files, or a function of
# the shard's index evaluated there), builds their model frames, designs and
# the library's working data once, and keeps them between the iterations of
# a fit, with the conditional intercepts and the modes from which each pass
# starts.  Per pass the master sends the parameters and receives, shard by
# shard, the sums at them, and adds them in shard order: the fit is the same
# bits for any number of workers and threads on the same shards.  The
# iteration is the library's (its start, Newton or half steps and the edges
# of the parameter space), run on the master over these passes and over
# facts of the data that each worker forms on its shards.
#
# Every call to the workers goes through shard_call(), which waits for the
# answers at most 'timeout' seconds and turns a worker that errs, dies or
# does not answer into an R error of class "quibra_shard_error" that names
# the shard and the worker.

# ---- The shards ------------------------------------------------------------

quibra_shards <- function(sources, cluster, n = NULL, timeout = 600) {
  if (!inherits(cluster, "cluster") || !length(cluster))
    stop(paste("'cluster' must be a cluster of the parallel package with at least",
               "one worker, e.g. parallel::makePSOCKcluster(4)"), call. = FALSE)
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) || timeout <= 0)
    stop("'timeout' must be one number of seconds > 0", call. = FALSE)
  if (is.function(sources)) {
    if (is.null(n)) n <- length(cluster)
    if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1 || n != round(n))
      stop("'n', the number of shards of a function 'sources', must be a whole number >= 1",
           call. = FALSE)
    nshards <- as.integer(n)
    labels <- sprintf("shard %d", seq_len(nshards))
  } else {
    if (!is.character(sources) || !length(sources) || anyNA(sources))
      stop(paste("'sources' must name the shards' files (.rds or .csv) or be a",
                 "function of the shard's index that returns its data frame"),
           call. = FALSE)
    if (!is.null(n)) stop("'n' is for a function 'sources' only", call. = FALSE)
    kind <- tolower(tools::file_ext(sources))
    if (any(!kind %in% c("rds", "csv")))
      stop(sprintf("shard files must be .rds or .csv files, not %s",
                   paste(sQuote(sources[!kind %in% c("rds", "csv")], FALSE),
                         collapse = ", ")), call. = FALSE)
    sources <- normalizePath(sources, mustWork = FALSE)
    nshards <- length(sources)
    labels <- sprintf("shard %d (%s)", seq_len(nshards), basename(sources))
  }
  # Shards in order, in contiguous runs, to the workers in order.
  owner <- integer(nshards)
  runs <- parallel::splitIndices(nshards, min(nshards, length(cluster)))
  for (w in seq_along(runs)) owner[runs[[w]]] <- w
  shards <- structure(list(cluster = cluster, nshards = nshards, owner = owner,
                           labels = labels, key = shard_key(), timeout = as.double(timeout),
                           files = if (is.character(sources)) sources,
                           state = new.env(parent = emptyenv())),
                      class = "quibra_shards")
  shards$state$tag <- 0L
  shards$state$sent <- 0
  shards$state$received <- 0
  shards$state$passes <- 0L
  shards$state$pass_bytes <- 0
  shards$state$pass_seconds <- 0
  workers <- shard_workers(shards)
  shards$host <- vapply(cluster[workers], function(node)
    if (is.null(node$host)) "localhost" else as.character(node$host), "")
  shards$pid <- unlist(shard_call(shards, load_on_worker,
                                  lapply(workers, function(w) list(.libPaths())),
                                  workers = workers, bare = TRUE))
  # Once the shards object is gone, its data are dropped from the workers
  # at their next call (a finalizer must not talk to them itself: it may
  # run in the middle of another call).
  ids <- paste(shards$host, shards$pid)
  key <- shards$key
  reg.finalizer(shards$state, function(state) released_shards[[key]] <- ids)
  read <- shard_call(shards, "shard_read", lapply(workers, function(w) {
    mine <- which(owner == w)
    list(indices = mine, sources = if (is.function(sources)) sources else sources[mine])
  }))
  shards$prototype <- shared_prototype(unlist(read, recursive = FALSE), labels)
  shards$rows <- vapply(unlist(read, recursive = FALSE), `[[`, 0, "rows")
  shard_call(shards, "shard_set_levels",
             lapply(workers, function(w) list(prototype = shards$prototype)))
  shards
}

print.quibra_shards <- function(x, ...) {
  cat(sprintf("Sharded data: %d shards, %s rows, on %d workers\n", x$nshards,
              format(sum(x$rows), big.mark = ","), length(unique(x$owner))))
  cat("Columns:", paste(names(x$prototype), collapse = ", "), "\n")
  invisible(x)
}

# The package on a worker, from the master's library paths.  Its environment
# is the global one, so that the worker can read it before it has the
# package.
load_on_worker <- function(paths) {
  .libPaths(unique(c(paths, .libPaths())))
  loadNamespace("quibra")
  Sys.getpid()
}
environment(load_on_worker) <- globalenv()

shard_key <- function()
  paste0("quibra-", Sys.getpid(), "-", format(as.numeric(Sys.time()) * 1e6, scientific = FALSE),
         "-", sample.int(.Machine$integer.max, 1L))

shard_workers <- function(shards) sort(unique(shards$owner))

# The columns and the factor levels of the bound data: every shard must have
# the same columns; a factor's levels are those of all shards in the order
# in which rbind() would collect them, a character column's are the sorted
# distinct values of all shards (as model.frame() codes it).  Returns the
# zero-row data frame with those columns and levels.
shared_prototype <- function(read, labels) {
  first <- read[[1L]]$prototype
  for (s in seq_along(read)[-1L]) {
    cols <- names(read[[s]]$prototype)
    if (!identical(cols, names(first)))
      stop(sprintf(paste("the shards do not have the same columns: %s has %s, %s has %s;",
                         "give every shard the columns of the others"),
                   labels[1L], paste(sQuote(names(first), FALSE), collapse = ", "),
                   labels[s], paste(sQuote(cols, FALSE), collapse = ", ")), call. = FALSE)
  }
  for (v in names(first)) {
    kinds <- vapply(read, function(r) shard_column_kind(r$prototype[[v]]), "")
    # A column read as text from a .csv shard and kept as a factor in an
    # .rds shard is one factor.
    coded <- kinds %in% c("factor", "character")
    if (length(unique(kinds[!coded])) + any(coded) > 1L) {
      other <- which(kinds != kinds[1L])[1L]
      stop(sprintf(paste("the column %s is %s in %s but %s in %s: give it one type",
                         "in every shard"), sQuote(v, FALSE), kinds[1L], labels[1L],
                   kinds[other], labels[other]), call. = FALSE)
    }
    if (!any(coded)) next
    # A factor's levels in the order in which rbind() collects them, then
    # the values of the shards that hold text, sorted (as factor() sorts
    # them); text alone is coded as model.frame() codes it.
    from_factors <- unique(unlist(lapply(read[kinds == "factor"], function(r)
      levels(r$prototype[[v]]))))
    from_text <- sort(setdiff(unique(unlist(lapply(read[kinds == "character"], function(r)
      r$values[[v]]))), from_factors))
    first[[v]] <- factor(character(), levels = c(from_factors, from_text))
  }
  first
}

shard_column_kind <- function(x) {
  if (is.factor(x)) "factor" else if (is.character(x)) "character"
  else if (is.logical(x)) "logical" else if (is.numeric(x)) "numeric" else class(x)[1L]
}

# ---- On the workers ----------------------------------------------------------
#
# Each worker keeps its shards in shard_store, under the key of the shards
# object: per shard its source, its data frame until a fit has built its
# working data (then read again from the source when a later fit needs
# it), the model frame and designs on the way, and the handle of the
# library's working data, which holds the only copy of what the passes
# read.

shard_store <- new.env(parent = emptyenv())

shard_entry <- function(key) {
  entry <- shard_store[[key]]
  if (is.null(entry))
    stop("this worker holds no shards of these data (was it restarted?)", call. = FALSE)
  entry
}

# The data frame of shard s from its source: a file, or the function of
# the shard's index.
read_shard_source <- function(source, s) {
  data <- if (is.function(source)) source(s)
          else if (tolower(tools::file_ext(source)) == "rds") readRDS(source)
          else utils::read.csv(source, stringsAsFactors = FALSE)
  if (!is.data.frame(data))
    stop(sprintf("the shard's source gave a %s, not a data frame", class(data)[1L]),
         call. = FALSE)
  data
}

# Reads the worker's shards; returns, per shard, its rows, a zero-row copy
# and the distinct values of its character columns.
shard_read <- function(key, indices, sources) {
  entry <- new.env(parent = emptyenv())
  entry$shards <- list()
  shard_store[[key]] <- entry
  out <- vector("list", length(indices))
  for (k in seq_along(indices)) {
    s <- indices[[k]]
    shard_store$current <- s
    source <- if (is.function(sources)) sources else sources[[k]]
    data <- read_shard_source(source, s)
    entry$shards[[as.character(s)]] <- list(data = data, source = source, rows = nrow(data),
                                            bytes = as.numeric(utils::object.size(data)))
    chars <- names(data)[vapply(data, is.character, TRUE)]
    out[[k]] <- list(rows = nrow(data), prototype = data[0L, , drop = FALSE],
                     values = lapply(stats::setNames(chars, chars),
                                     function(v) unique(data[[v]])))
  }
  shard_store$current <- NULL
  out
}

# The levels of the bound data on a shard's factor and character columns.
with_shared_levels <- function(data, prototype) {
  for (v in names(prototype))
    if (is.factor(prototype[[v]]))
      data[[v]] <- factor(as.character(data[[v]]), levels = levels(prototype[[v]]))
  data
}

shard_set_levels <- function(key, prototype) {
  entry <- shard_entry(key)
  entry$prototype <- prototype
  for (s in names(entry$shards)) {
    shard_store$current <- as.integer(s)
    entry$shards[[s]]$data <- with_shared_levels(entry$shards[[s]]$data, prototype)
  }
  shard_store$current <- NULL
  length(entry$shards)
}

# The data frame of a shard: the one kept, or, once an earlier fit has
# dropped it, its source read again, which must give the rows it gave
# before.
shard_data <- function(entry, s) {
  shard <- entry$shards[[s]]
  if (!is.null(shard$data)) return(shard$data)
  data <- read_shard_source(shard$source, as.integer(s))
  columns <- function(d) paste(sQuote(names(d), FALSE), collapse = ", ")
  if (nrow(data) != shard$rows)
    stop(sprintf(paste("read again for this fit, the shard's source gave %d rows where",
                       "it first gave %d: make the shards anew with quibra_shards()"),
                 nrow(data), shard$rows), call. = FALSE)
  if (!identical(names(data), names(entry$prototype)))
    stop(sprintf(paste("read again for this fit, the shard's source gave the columns %s",
                       "where it first gave %s: make the shards anew with quibra_shards()"),
                 columns(data), columns(entry$prototype)), call. = FALSE)
  with_shared_levels(data, entry$prototype)
}

# The model frame of every shard, with all levels kept: its rows, the
# levels each factor uses and the distinct cluster identifiers.
shard_frames <- function(key, plan) {
  entry <- shard_entry(key)
  lapply(names(entry$shards), function(s) {
    shard_store$current <- as.integer(s)
    # What an earlier fit built goes: a shard that this fit's subset leaves
    # empty must not add the earlier fit's sums.
    shard <- entry$shards[[s]]
    entry$shards[[s]] <- list(data = shard_data(entry, s), source = shard$source,
                              rows = shard$rows, bytes = shard$bytes)
    frame_call <- plan$frame_call
    frame_call$data <- entry$shards[[s]]$data
    frame_call$drop.unused.levels <- FALSE
    frame <- eval(frame_call, globalenv())
    if (plan$default_omit && anyNA(frame)) frame <- stats::na.omit(frame)
    entry$shards[[s]]$frame <- frame
    if (nrow(frame) == 0L) return(list(rows = 0L, used = list(), ids = NULL))
    check_frame(frame)
    factors <- names(frame)[vapply(frame, is.factor, TRUE)]
    id <- without_asis(frame[[plan$id_column]])
    # The clusters as runs, kept for the designs: their identifiers without
    # a hash table of the rows where the rows stand in cluster order.
    clusters <- cluster_runs(id, with_index = FALSE)
    entry$shards[[s]]$clusters <- clusters
    ids <- id[first_rows(clusters)]
    list(rows = nrow(frame),
         used = lapply(stats::setNames(factors, factors), function(v)
           levels(frame[[v]])[tabulate(frame[[v]], nlevels(frame[[v]])) > 0L]),
         ids = if (is.factor(ids)) as.character(ids) else ids)
  })
}

# Designs and counts of every shard, built as a fit on one process builds
# them (the SD design of one SD for every row and the trials of 0/1 data as
# constant vectors, integer counts kept integers), with the bound data's
# used levels; then the data frame and model frame go, and the parts keep
# only what the library and the results read.  Returns the cross-products
# of the designs for the rank test, and what the master reports about the
# data.
shard_designs <- function(key, plan) {
  entry <- shard_entry(key)
  out <- lapply(names(entry$shards), function(s) {
    shard_store$current <- as.integer(s)
    frame <- entry$shards[[s]]$frame
    entry$shards[[s]]$frame <- NULL
    entry$shards[[s]]$data <- NULL
    if (nrow(frame) == 0L) return(NULL)
    for (v in names(plan$used)) frame[[v]] <- factor(frame[[v]], levels = plan$used[[v]])
    X <- without_row_names(stats::model.matrix(stats::delete.response(plan$terms), frame))
    Z <- sd_design(plan$sd_terms, frame)
    check_finite_design(X, "formula", "mean model")
    check_finite_design(Z, "sd_formula", "SD model")
    offset <- frame_offset(frame)
    counts <- binomial_counts(frame_response(frame), stats::model.weights(frame))
    clusters <- entry$shards[[s]]$clusters
    entry$shards[[s]]$clusters <- NULL
    id <- if (clusters$in_order) clusters$id else without_asis(frame[[plan$id_column]])
    entry$shards[[s]]$parts <- list(X = X, Z = Z, offset = offset, counts = counts,
                                    clusters = clusters,
                                    # One identifier per cluster, in cluster order.
                                    cluster_id = id[first_rows(clusters)],
                                    # Compact where the frame's are automatic.
                                    row_names = .row_names_info(frame, 0L))
    # The shard's data go before the next shard's design is built.
    rm(frame)
    return_memory()
    list(XX = design_crossprod(X), ZZ = design_crossprod(Z), rows = nrow(X),
         nclust = clusters$nclust,
         singletons = all(clusters$sizes == 1L) && max(counts$n) <= 1,
         constants = binomial_constants(counts), informative = sum(counts$n > 0),
         empty = sum(counts$n == 0))
  })
  out
}

# M'M, summed over blocks of rows: crossprod() of the whole design copies
# it, and would make a constant column of ones hold its elements.
design_crossprod <- function(M) {
  if (one_sd_design(M))
    return(matrix(as.double(nrow(M)), 1L, 1L, dimnames = list(colnames(M), colnames(M))))
  C <- 0
  block <- 65536L
  for (start in seq(1L, nrow(M), by = block))
    C <- C + crossprod(M[start:min(nrow(M), start + block - 1L), , drop = FALSE])
  C
}

# What R no longer holds, given back to the system.
return_memory <- function() {
  invisible(gc())
  invisible(.Call(C_qb_r_shard_return_memory))
}

# The first row of each cluster, in cluster order.
first_rows <- function(clusters) {
  if (clusters$in_order) c(1L, cumsum(clusters$sizes) + 1L)[seq_len(clusters$nclust)]
  else match(seq_len(clusters$nclust), clusters$index)
}

# The library's handle of every shard's working data, with the designs'
# estimable columns.  The handle holds the vectors the library reads, in
# its order: R's own where they are in it already (integer identifiers,
# counts and trials, the designs), and the parts keep no other reference
# to them.
shard_handles <- function(key, model, keep_X, keep_Z) {
  entry <- shard_entry(key)
  for (s in names(entry$shards)) {
    shard_store$current <- as.integer(s)
    parts <- entry$shards[[s]]$parts
    if (is.null(parts)) next
    clusters <- parts$clusters
    X <- parts$X; Z <- parts$Z
    if (length(keep_X) < ncol(X)) X <- X[, keep_X, drop = FALSE]
    if (length(keep_Z) < ncol(Z)) Z <- Z[, keep_Z, drop = FALSE]
    entry$shards[[s]]$parts$X <- entry$shards[[s]]$parts$Z <- NULL
    entry$shards[[s]]$parts$offset <- entry$shards[[s]]$parts$counts <- NULL
    # Identifiers the library reads as they are: an integer cluster
    # variable in order, else the clusters' numbers.
    id <- if (clusters$in_order && is.integer(clusters$id)) clusters$id
          else in_library_rows(cluster_index(clusters), clusters)
    entry$shards[[s]]$parts$clusters$id <- NULL
    entry$shards[[s]]$handle <- .Call(
      C_qb_r_shard_new, model_code[[model]],
      as.integer(c(ncol(X), ncol(Z), length(clusters$order), clusters$nclust)), id,
      in_library_rows(parts$counts$y, clusters), in_library_rows(parts$counts$n, clusters),
      in_library_order(X, clusters), in_library_order(Z, clusters),
      if (is.null(parts$offset)) NULL else in_library_order(parts$offset, clusters))
    rm(parts, X, Z, id)
  }
  shard_store$current <- NULL
  return_memory()
  TRUE
}

# Applies f(handle, parts) to every shard of the worker that has a handle,
# in shard order.
each_handle <- function(key, f) {
  entry <- shard_entry(key)
  out <- list()
  for (s in names(entry$shards)) {
    shard <- entry$shards[[s]]
    if (is.null(shard$handle)) next
    shard_store$current <- as.integer(s)
    out[[s]] <- f(shard$handle, shard$parts)
  }
  shard_store$current <- NULL
  out
}

shard_configure <- function(key, options, lambda, beta) {
  entry <- shard_entry(key)
  entry$rule <- list(options = options, lambda = lambda)
  each_handle(key, function(h, parts)
    .Call(C_qb_r_shard_configure, h, options, lambda, beta))
}

# An interrupted pass drops the shard's fit state (the next fit configures
# it anew): the rule is forgotten until the passes have ended.
shard_evaluate <- function(key, beta, alpha, full) {
  entry <- shard_entry(key)
  rule <- entry$rule
  entry$rule <- NULL
  sums <- each_handle(key, function(h, parts) .Call(C_qb_r_shard_pass, h, beta, alpha, full))
  entry$rule <- rule
  sums
}

# Every shard's part of one fact of the data that the library's start and
# edge tests ask for (see the library's shard_fact), in shard order; the
# master adds them.
shard_fact <- function(key, what, arg)
  each_handle(key, function(h, parts) .Call(C_qb_r_shard_fact, h, what, arg))

# Per-row and per-cluster results of every shard at the estimates, in the
# shard's own row order, with the clusters' identifiers; each shard's
# results go to f(s, results) (s the shard's index), whose values are
# returned in shard order.
each_result <- function(key, beta, alpha, rule, f = function(s, r) r) {
  # The working data at the fit's rule (a check of the rule may have left
  # them at another).
  entry <- shard_entry(key)
  if (!identical(entry$rule, rule)) shard_configure(key, rule$options, rule$lambda, beta)
  entry$rule <- NULL
  results <- each_handle(key, function(h, parts) {
    r <- .Call(C_qb_r_shard_results, h, beta, alpha)
    order <- parts$clusters$order
    back <- function(v) caller_order(v, order)
    # The clusters in the order in which they first appear in the shard.
    first <- first_rows(parts$clusters)
    o <- order(first)
    sd <- back(r$sd)
    f(shard_store$current,
      list(fitted = back(r$fitted), eta = back(r$eta), sd = sd,
           row_names = if (is.character(parts$row_names)) parts$row_names
                       else as.character(attr(structure(list(), row.names = parts$row_names),
                                              "row.names")),
           ranef_mean = r$ranef_mean[o], ranef_sd = r$ranef_sd[o],
           id = parts$cluster_id[o], cluster_sd = sd[first[o]]))
  })
  entry$rule <- rule
  results
}

shard_results <- function(key, beta, alpha, rule) each_result(key, beta, alpha, rule)

# Writes every shard's results to the files paths[[s]] (rows, clusters),
# .rds or .csv by their extension; returns the rows and clusters written.
shard_write <- function(key, beta, alpha, rule, paths, id_name, overwrite) {
  for (s in names(shard_entry(key)$shards))
    for (file in paths[[s]])
      if (!overwrite && file.exists(file))
        stop(sprintf("%s exists already: give overwrite = TRUE to replace it, or another 'dir'",
                     sQuote(file, FALSE)), call. = FALSE)
  each_result(key, beta, alpha, rule, function(s, r) {
    rows <- data.frame(row = r$row_names, fitted = r$fitted, sd = r$sd,
                       stringsAsFactors = FALSE)
    clusters <- data.frame(id = r$id, ranef_frame(r$ranef_mean, r$ranef_sd, r$cluster_sd),
                           stringsAsFactors = FALSE)
    names(clusters)[1L] <- id_name
    file <- paths[[as.character(s)]]
    write_table(rows, file[["rows"]])
    write_table(clusters, file[["clusters"]])
    c(rows = nrow(rows), clusters = nrow(clusters))
  })
}

# The random intercepts of clusters as ranef() gives them: on the linear
# predictor's scale and standardised, with the clusters' SDs.
ranef_frame <- function(mean, sd, sigma)
  data.frame(intercept = sigma * mean, intercept_sd = sigma * sd, b = mean, b_sd = sd,
             sigma = sigma)

write_table <- function(table, file) {
  if (tolower(tools::file_ext(file)) == "csv") utils::write.csv(table, file, row.names = FALSE)
  else saveRDS(table, file)
}

# For the tests of the faults: the worker's call of 'what' after 'after'
# such calls ends its process ("quit") or sleeps for a minute ("stall").
shard_fault_at <- function(key, what, after = 0L, action = c("quit", "stall")) {
  shard_store$fault <- list(what = what, after = as.integer(after),
                            action = match.arg(action))
  TRUE
}

inject_fault <- function(what) {
  fault <- shard_store$fault
  if (is.null(fault) || !identical(fault$what, what)) return(invisible())
  if (fault$after > 0L) {
    shard_store$fault$after <- fault$after - 1L
    return(invisible())
  }
  shard_store$fault <- NULL
  if (fault$action == "quit") quit(save = "no", status = 1L)
  Sys.sleep(60)
}

# Every call from the master: the worker function by name, its answer or
# its error with the shard it was working on.
shard_run <- function(tag, what, key, args, forget = character()) {
  inject_fault(what)
  for (old in intersect(forget, ls(shard_store))) rm(list = old, envir = shard_store)
  shard_store$current <- NULL
  value <- tryCatch(list(ok = TRUE, value = do.call(what, c(list(key), args))),
                    error = function(e)
                      list(ok = FALSE, message = conditionMessage(e),
                           shard = shard_store$current))
  value$tag <- tag
  value
}

# ---- On the master: calls to the workers -------------------------------------

# The keys of shards objects that are gone, with the workers ("host pid")
# that have not yet been told to drop their data.
released_shards <- new.env(parent = emptyenv())

# The released keys for one worker, which it is told now.
keys_to_forget <- function(id) {
  keys <- character()
  for (key in ls(released_shards)) {
    holders <- released_shards[[key]]
    if (!id %in% holders) next
    keys <- c(keys, key)
    holders <- setdiff(holders, id)
    if (length(holders)) released_shards[[key]] <- holders
    else rm(list = key, envir = released_shards)
  }
  keys
}

# What travels as the function of every call: shard_run by name, a few
# bytes, where the function itself would carry its byte code.
shard_trampoline <- function(...) get("shard_run", envir = asNamespace("quibra"))(...)
environment(shard_trampoline) <- globalenv()

# Sends what(key, args[[k]]) to each worker workers[k] (what a function and
# bare = TRUE: what(args[[k]]) as it is) and returns the answers in the
# order of 'workers'.  The answers are awaited at most shards$timeout
# seconds in all.  A worker that errs, dies or does not answer in time is
# an error of class "quibra_shard_error" naming it and its shard; the other
# workers' answers are awaited first, so that the cluster stays usable.
shard_call <- function(shards, what, args, workers = shard_workers(shards), bare = FALSE) {
  state <- shards$state
  tag <- state$tag <- state$tag + 1L
  nodes <- shards$cluster[workers]
  message <- function(k) {
    if (bare) list(fun = what, args = args[[k]], return = TRUE, tag = tag)
    else {
      j <- match(workers[k], shard_workers(shards))
      list(fun = shard_trampoline,
           args = list(tag, what, shards$key, args[[k]],
                       keys_to_forget(paste(shards$host[j], shards$pid[j]))),
           return = TRUE, tag = tag)
    }
  }
  if (!all(vapply(nodes, function(node) inherits(node$con, "connection"), TRUE)))
    return(shard_call_generic(shards, nodes, workers, message, bare))
  answers <- vector("list", length(workers))
  pending <- rep(TRUE, length(workers))
  faults <- list()
  on.exit(if (any(pending)) shard_abandon(shards, workers[pending]))
  for (k in seq_along(workers)) {
    sent <- tryCatch({
      shard_send(nodes[[k]], list(type = "EXEC", data = message(k), tag = NULL), state)
      TRUE
    }, error = function(e) e)
    if (!isTRUE(sent)) {
      pending[k] <- FALSE
      faults[[length(faults) + 1L]] <- shard_fault(shards, workers[k],
        sprintf("cannot be reached (%s)", conditionMessage(sent)))
    }
  }
  deadline <- Sys.time() + shards$timeout
  while (any(pending)) {
    left <- as.numeric(difftime(deadline, Sys.time(), units = "secs"))
    if (left <= 0) break
    waiting <- which(pending)
    cons <- lapply(nodes[waiting], `[[`, "con")
    ready <- socketSelect(cons, timeout = min(left, 1))
    for (k in waiting[ready]) {
      reply <- tryCatch(unserialize(nodes[[k]]$con), error = function(e) e)
      if (inherits(reply, "error")) {
        pending[k] <- FALSE
        faults[[length(faults) + 1L]] <- shard_fault(shards, workers[k],
          "stopped (its process ended or its connection broke)")
        next
      }
      if (!is.list(reply) || !identical(reply$tag, tag)) next  # a stale answer
      if (isTRUE(state$count_traffic))
        state$received <- state$received + length(serialize(reply, NULL))
      pending[k] <- FALSE
      value <- reply$value
      if (bare) {
        if (inherits(value, "try-error"))
          faults[[length(faults) + 1L]] <- shard_fault(shards, workers[k], value)
        else answers[[k]] <- value
      } else if (!is.list(value) || !isTRUE(value$ok)) {
        why <- if (is.list(value)) value$message else as.character(value)
        faults[[length(faults) + 1L]] <- shard_fault(shards, workers[k], why,
                                                     if (is.list(value)) value$shard)
      } else answers[[k]] <- value$value
    }
  }
  if (any(pending)) {
    for (k in which(pending))
      faults[[length(faults) + 1L]] <- shard_fault(shards, workers[k],
        sprintf("did not answer within the timeout of %g seconds", shards$timeout))
  }
  if (length(faults)) stop(faults[[1L]])
  answers
}

shard_send <- function(node, msg, state) {
  if (isTRUE(state$count_traffic)) state$sent <- state$sent + length(serialize(msg, NULL))
  serialize(msg, node$con, xdr = !inherits(node, "SOCK0node"))
}

# A cluster that is not of sockets (e.g. MPI): parallel's own calls, worker
# by worker in turn, without the timeout.
shard_call_generic <- function(shards, nodes, workers, message, bare) {
  lapply(seq_along(workers), function(k) {
    m <- message(k)
    value <- tryCatch(parallel::clusterCall(shards$cluster[workers[k]], m$fun, m$args)[[1L]],
                      error = function(e) e)
    if (inherits(value, "error"))
      stop(shard_fault(shards, workers[k], conditionMessage(value)))
    if (bare) return(value)
    if (!isTRUE(value$ok)) stop(shard_fault(shards, workers[k], value$message, value$shard))
    value$value
  })
}

# A master interrupted while the workers compute: the local workers are
# interrupted too (their pass ends, and they answer nothing), and what
# answers they sent before are read and dropped.
shard_abandon <- function(shards, workers) {
  local <- shards$host[match(workers, shard_workers(shards))] %in%
    c("localhost", "127.0.0.1", Sys.info()[["nodename"]])
  pids <- shards$pid[match(workers, shard_workers(shards))]
  for (pid in pids[local & !is.na(pids)]) tools::pskill(pid, tools::SIGINT)
  nodes <- shards$cluster[workers]
  cons <- lapply(nodes, `[[`, "con")
  if (!all(vapply(cons, inherits, TRUE, "connection"))) return(invisible())
  for (round in 1:3) {
    ready <- tryCatch(socketSelect(cons, timeout = 0.5), error = function(e) FALSE)
    if (!any(ready)) break
    for (j in which(ready)) tryCatch(unserialize(cons[[j]]), error = function(e) NULL)
  }
  invisible()
}

shard_fault <- function(shards, worker, why, shard = NULL) {
  mine <- which(shards$owner == worker)
  which_shard <- if (length(shard) == 1L && !is.na(shard)) shards$labels[shard]
                 else if (length(mine) == 1L) shards$labels[mine]
                 else sprintf("its shards %s", paste(shards$labels[mine], collapse = ", "))
  pid <- shards$pid[match(worker, shard_workers(shards))]
  structure(class = c("quibra_shard_error", "error", "condition"),
            list(message = sprintf("worker %d (%s%s), working on %s, %s", worker,
                                   shards$host[match(worker, shard_workers(shards))] %||% "?",
                                   if (length(pid) && !is.na(pid)) sprintf(", process %d", pid)
                                   else "", which_shard, why),
                 call = NULL, worker = worker,
                 shard = if (length(shard) == 1L) shard else mine))
}

`%||%` <- function(a, b) if (is.null(a) || !length(a) || is.na(a)) b else a

# Results of the workers' shards, flattened in shard order.
in_shard_order <- function(answers) unlist(answers, recursive = FALSE)

# ---- On the master: the fit ----------------------------------------------------

# The sum of the shards' values in shard order, from 0.
add_in_order <- function(values) {
  total <- 0 * values[[1L]]
  for (v in values) total <- total + v
  total
}

sharded_quibra <- function(call, formula, shards, id_expr, sd_formula, model, settings,
                           start, singular.ok, frame_args) {
  if (settings$published)
    stop(paste("quadrature = \"fixed\" with steps = \"half\" (the published fit) is not",
               "available with sharded data: its bits need its sums in one process; use",
               "the adaptive rule, or Newton steps"), call. = FALSE)
  if (settings$trace)
    stop(paste("trace = TRUE is not available with sharded data: the iteration on",
               "the shards' sums writes no trace"), call. = FALSE)
  prototype <- shards$prototype
  check_variables(all.vars(formula), "formula", prototype, emptyenv())
  check_variables(all.vars(sd_formula), "sd_formula", prototype, emptyenv())
  check_variables(all.vars(id_expr), "id", prototype, emptyenv())
  formula <- stats::formula(stats::terms(formula, data = prototype))
  environment(formula) <- globalenv()
  environment(sd_formula) <- globalenv()
  sd_terms <- stats::terms(sd_formula)
  if (!is.null(attr(sd_terms, "offset")))
    stop(paste("offset() terms are not supported in 'sd_formula': put the offset in",
               "'formula' or 'offset'"), call. = FALSE)
  combined <- formula
  combined[[3L]] <- call("+", call("+", formula[[3L]], sd_formula[[2L]]), id_expr)
  frame_call <- as.call(c(list(quote(stats::model.frame), formula = combined), frame_args))
  default_omit <- is.null(frame_args$na.action) && identical(getOption("na.action"), "na.omit")
  if (default_omit) frame_call$na.action <- quote(stats::na.pass)

  frames <- in_shard_order(shard_call(shards, "shard_frames", list_for_workers(shards,
    list(plan = list(frame_call = frame_call, default_omit = default_omit,
                     id_column = frame_name(id_expr))))))
  rows <- vapply(frames, `[[`, 0, "rows")
  if (!any(rows > 0))
    stop(paste("no observations: no shard has rows left after 'subset' and",
               "'na.action'"), call. = FALSE)
  check_ids_in_one_shard(lapply(frames, `[[`, "ids"), shards$labels)
  used <- used_levels(frames, prototype)

  proto_frame <- prototype_frame(frame_call, prototype, used, default_omit)
  terms <- stats::terms(formula)
  designs <- in_shard_order(shard_call(shards, "shard_designs", list_for_workers(shards,
    list(plan = list(used = used, terms = terms, sd_terms = sd_terms,
                     id_column = frame_name(id_expr))))))
  designs <- designs[!vapply(designs, is.null, TRUE)]
  X0 <- without_row_names(stats::model.matrix(terms, proto_frame))
  Z0 <- without_row_names(stats::model.matrix(sd_terms, proto_frame))
  X_aliased <- aliased_from_crossprod(add_in_order(lapply(designs, `[[`, "XX")),
                                      colnames(X0), "formula", "mean model", singular.ok)
  Z_aliased <- aliased_from_crossprod(add_in_order(lapply(designs, `[[`, "ZZ")),
                                      colnames(Z0), "sd_formula", "SD model", singular.ok)
  aliased <- list(mean = X_aliased, sd = Z_aliased)
  X0 <- X0[, !X_aliased, drop = FALSE]; Z0 <- Z0[, !Z_aliased, drop = FALSE]
  nclust <- as.integer(sum(vapply(designs, `[[`, 0, "nclust")))
  if (nclust == 1L)
    warning("the data hold only one cluster: the random-intercept SD is not identifiable",
            call. = FALSE)
  else if (all(vapply(designs, `[[`, TRUE, "singletons")))
    warning(paste("every cluster holds one observation of one trial: the",
                  "random-intercept SD is not identifiable"), call. = FALSE)
  shard_call(shards, "shard_handles", list_for_workers(shards,
    list(model = model, keep_X = which(!X_aliased), keep_Z = which(!Z_aliased))))

  p <- ncol(X0); q <- ncol(Z0)
  provider <- shard_provider(shards, model, settings, p, q, nclust)
  provider$names <- parameter_names(colnames(X0), colnames(Z0))
  start <- without_aliased(start, aliased)
  theta0 <- if (is.null(start)) sharded_start(provider, p, q)
            else starting_values(start, X0, Z0, NULL)
  # A worker's fault after the start (in the iteration, the check of the
  # rule, a refit with more points) leaves the last accepted estimates in
  # the condition, from which the fit resumes.
  provider$accepted <- c(theta0$beta, theta0$alpha)
  provider$iterations_before <- provider$iterations_done <- 0L
  out <- withCallingHandlers({
    out <- provider$newton(theta0, settings$nquad)
    fit_rule <- provider$rule
    if (settings$quadrature == "adaptive")
      out <- sharded_settle_rule(provider, out, theta0, settings)
    out
  }, quibra_shard_error = function(e)
    stop(with_resume_point(e, provider$accepted, provider$iterations_done, provider$names)))
  settings$nquad <- out$rule$points %||% settings$nquad

  fit <- sharded_fit_object(out, X0, Z0, aliased, designs, formula, sd_formula, terms,
                            sd_terms, proto_frame, id_expr, theta0, model, settings, shards,
                            nclust)
  fit$call <- call
  # The rule of the fit's working data, for the results gathered later.
  fit$shard_rule <- if (is.null(out$fit_rule)) fit_rule else out$fit_rule
  warn_about_sharded_fit(fit, out, settings)
  if (settings$quadrature == "fixed" && all(is.finite(out$at$theta)))
    withCallingHandlers(
      sharded_check_fixed_rule(provider, out, settings,
                               add_in_order(lapply(designs, `[[`, "constants"))),
      quibra_shard_error = function(e)
        stop(with_resume_point(e, out$at$theta, out$iterations, provider$names)))
  fit
}

# The fixed rule centred at 0 misses the likelihood of clusters whose
# integrand is a narrow peak away from 0: at the estimates its
# log-likelihood is compared with that of the adaptive rule (check_fixed_rule).
sharded_check_fixed_rule <- function(provider, out, settings, constants) {
  theta <- out$at$theta
  provider$configure(max(settings$nquad, 20L), theta[seq_len(provider$p)],
                     quadrature = "adaptive")
  fixed <- out$at$logL + constants
  adaptive <- provider$pass(theta, full = FALSE)$logL + constants
  warn_unreliable_fixed_rule(fixed, adaptive)
}

list_for_workers <- function(shards, args)
  lapply(shard_workers(shards), function(w) args)

# An identifier found in two shards splits its cluster: refused, named.
check_ids_in_one_shard <- function(ids, labels) {
  all_ids <- unlist(lapply(ids, function(v) if (is.factor(v)) as.character(v) else v))
  owner <- rep(seq_along(ids), lengths(ids))
  twice <- duplicated(all_ids)
  if (!any(twice)) return(invisible())
  first <- which(twice)[1L]
  value <- all_ids[first]
  where <- unique(owner[all_ids == value])
  stop(sprintf(paste("the cluster identifier %s is found in %s and %s: every",
                     "cluster must lie in one shard; move its rows into one shard%s"),
               sQuote(format(value), FALSE), labels[where[1L]], labels[where[2L]],
               if (sum(twice) > 1L) sprintf(" (%d identifiers are split so)",
                                            length(unique(all_ids[twice]))) else ""),
       call. = FALSE)
}

# The levels that the bound data's frame uses: in the order of the data's
# levels for a factor column, sorted for a factor that the formula makes
# (factor(x), which sorts the values it finds).
used_levels <- function(frames, prototype) {
  vars <- unique(unlist(lapply(frames, function(f) names(f$used))))
  stats::setNames(lapply(vars, function(v) {
    all <- unique(unlist(lapply(frames, function(f) f$used[[v]])))
    if (is.factor(prototype[[v]])) intersect(levels(prototype[[v]]), all) else sort(all)
  }), vars)
}

# A zero-row model frame with the bound data's levels: the terms, levels and
# contrasts of the fit, for predict() and the design's column names.
prototype_frame <- function(frame_call, prototype, used, default_omit) {
  for (v in names(used)) if (is.factor(prototype[[v]]))
    prototype[[v]] <- factor(character(), levels = intersect(levels(prototype[[v]]), used[[v]]))
  frame_call$data <- prototype
  frame_call$subset <- NULL
  frame_call$drop.unused.levels <- FALSE
  frame <- eval(frame_call, globalenv())
  for (v in names(used)) if (v %in% names(frame) && is.factor(frame[[v]]))
    frame[[v]] <- factor(frame[[v]], levels = used[[v]])
  frame
}

# The aliased columns of a design from its cross-product M'M summed over
# the shards: none when every column stands clearly apart from the span of
# those before it (as the one-process check decides), otherwise those that a
# pivoted Cholesky factor of the cross-product cannot take in.
aliased_from_crossprod <- function(C, names, argument, what, singular.ok) {
  if (ncol(C) == 0L)
    stop(sprintf("'%s' gives the %s no columns: it needs at least one term",
                 argument, what), call. = FALSE)
  aliased <- stats::setNames(logical(ncol(C)), names)
  if (clearly_full_rank_crossprod(C)) return(aliased)
  scale <- sqrt(diag(C))
  zero <- !(diag(C) > 0)
  keep <- which(!zero)
  if (length(keep)) {
    S <- C[keep, keep, drop = FALSE] / outer(scale[keep], scale[keep])
    R <- suppressWarnings(chol(S, pivot = TRUE, tol = 1e-14))
    rank <- attr(R, "rank")
    pivot <- attr(R, "pivot")
    if (rank < length(keep)) aliased[keep[pivot[-seq_len(rank)]]] <- TRUE
  }
  aliased[zero] <- TRUE
  if (!any(aliased)) return(aliased)
  labels <- sQuote(names[aliased], FALSE)
  labels[zero[aliased]] <- paste(labels[zero[aliased]], "(all zeros)")
  if (all(aliased))
    stop(sprintf(paste("the %s design ('%s') has no column to fit: %s; give '%s' a term",
                       "that is not zero for every row"),
                 what, argument, paste(labels, collapse = ", "), argument), call. = FALSE)
  if (!singular.ok)
    stop(sprintf(paste("the %s design ('%s') is rank deficient: %s %s linearly dependent",
                       "on the other columns; drop the redundant terms from '%s', or leave",
                       "singular.ok = TRUE to fit without them (their coefficients NA)"),
                 what, argument, paste(labels, collapse = ", "),
                 if (length(labels) == 1L) "is" else "are", argument), call. = FALSE)
  aliased
}

# ---- The passes at theta, and the iteration on them ----------------------------

# The master's view of the sharded data at a rule: pass(theta, full) adds
# the shards' sums in shard order.  configure() builds every shard's working
# data for a rule of 'points' points, its conditional intercepts from beta.
shard_provider <- function(shards, model, settings, p, q, nclust) {
  npar <- p + q
  env <- environment()
  points <- NA_integer_
  iterations_before <- iterations_done <- 0L
  configure <- function(nquad, beta, deconvolution_points = 0L,
                        quadrature = settings$quadrature) {
    options <- as.integer(c(if (quadrature == "adaptive") 0L else 1L, nquad,
                            deconvolution_points, thread_count(settings)))
    shard_call(shards, "shard_configure",
               list_for_workers(shards, list(options = options, lambda = settings$lambda,
                                             beta = as.double(beta))))
    env$points <- as.integer(nquad)
    env$rule <- list(options = options, lambda = settings$lambda)
    env$last <- NULL
    invisible()
  }
  # The last pass, where it was a full one: asked again at the same theta
  # (the outer products at the estimates, after the iteration's last pass
  # there), its sums are those the workers would send again.
  last <- NULL
  pass <- function(theta, full = TRUE) {
    if (full && !is.null(last) && identical(last$theta, as.double(theta))) return(last)
    env$last <- NULL
    state <- shards$state
    state$passes <- state$passes + 1L
    before <- state$sent + state$received
    started <- proc.time()[["elapsed"]]
    beta <- as.double(theta[seq_len(p)]); alpha <- as.double(theta[p + seq_len(q)])
    sums <- in_shard_order(shard_call(shards, "shard_evaluate",
                                      list_for_workers(shards, list(beta = beta, alpha = alpha,
                                                                    full = full))))
    state$pass_bytes <- state$pass_bytes + (state$sent + state$received - before)
    state$pass_seconds <- state$pass_seconds + (proc.time()[["elapsed"]] - started)
    logL <- 0; failures <- c(0L, 0L)
    U <- numeric(npar); H <- B <- matrix(0, npar, npar)
    for (s in sums) {
      logL <- logL + s$logL
      failures <- failures + c(s$deconvolution_failures, s$mode_failures)
      if (full) {
        U <- U + s$U; H <- H + s$H; B <- B + s$B
      }
    }
    at <- list(theta = c(beta, alpha), logL = logL, U = if (full) U, H = if (full) H,
               B = if (full) B, deconvolution_failures = failures[[1L]],
               mode_failures = failures[[2L]], full = full)
    if (full) env$last <- at
    at
  }
  fact <- function(what, arg)
    in_shard_order(shard_call(shards, "shard_fact",
                              list_for_workers(shards, list(what = what, arg = arg))))
  newton <- function(theta0, nquad) {
    configure(nquad, theta0$beta, settings$deconvolution_points %||% 0L)
    sharded_fit(env, c(theta0$beta, theta0$alpha), settings)
  }
  env
}

# The start without 'start', as the library starts a fit on one process:
# beta from the ordinary logistic regression, alpha where every SD is 1,
# moved to a moment estimate of the SD where the data measure one; the
# library's start, its sums the shards'.
sharded_start <- function(provider, p, q) {
  provider$configure(first_auto_points, numeric(p))
  run <- sharded_policy(provider, numeric(p + q), provider$settings, start = 2L)
  list(beta = run$theta[seq_len(p)], alpha = run$theta[p + seq_len(q)], logistic = TRUE)
}

# The library's iteration on the shards' sums: its start, or its safeguarded
# Newton steps (or half steps) with the start, the SD boundary (all SDs or
# some at 0), separation and the escape from a stall of a fit on one
# process.  The policy runs in the library and asks for its passes through
# evaluate() and for the facts of the data through fact(), both sending to
# the workers; an error there ends the policy and is raised again here,
# with the last accepted iterate.
sharded_policy <- function(provider, theta, settings, start = 0L) {
  evaluate <- function(theta, information, outer_product_too) {
    at <- provider$pass(theta, full = information != 0L)
    list(at$logL, at$U, if (information == 2L) at$B else at$H, at$B,
         at$deconvolution_failures, at$mode_failures)
  }
  run <- .Call(C_qb_r_shard_fit, evaluate, provider$fact,
               as.integer(c(provider$p, provider$q, provider$nclust)), as.double(theta),
               as.double(c(settings$lambda, settings$tol)),
               as.integer(c(settings$maxiter, if (settings$steps == "half") 1L else 0L,
                            if (settings$quadrature == "adaptive") 0L else 1L,
                            provider$points, model_code[[provider$model]], start)))
  if (!is.null(run$condition)) {
    e <- run$condition
    if (!inherits(e, "quibra_shard_error")) raise_caught(e)
    stop(with_resume_point(e, run$accepted,
                           provider$iterations_before + run$accepted_iterations,
                           provider$names))
  }
  if (run$status == status_code[["library_error"]] || run$status == status_code[["rejected"]])
    stop(paste("the compiled iteration on the shards' sums stopped without results",
               "(see the message above)"), call. = FALSE)
  run
}

sharded_fit <- function(provider, theta, settings) {
  run <- sharded_policy(provider, theta, settings)
  provider$accepted <- run$theta
  provider$iterations_done <- provider$iterations_before + run$iterations
  # The outer products of the cluster scores at the estimates (the
  # sandwich's meat) and the sums that the check of the rule compares.
  at <- provider$pass(run$theta)
  list(at = at, status = names(status_code)[match(run$status, status_code)],
       code = run$status, iterations = run$iterations, step_se = run$step_se,
       alpha = run$alpha, covariance = run$covariance, information_pd = run$information_pd,
       diverging = run$diverging, boundary_partial = run$boundary_partial != 0L)
}

# A worker's fault as the error of the fit, with the estimates to resume from.
with_resume_point <- function(e, theta, iterations, names) {
  if (!is.null(e$theta)) return(e)
  e$theta <- stats::setNames(theta, names)
  e$iterations <- iterations
  e$message <- paste0(conditionMessage(e), "; the fit stopped after ", iterations,
                      " iterations: the condition's 'theta' holds the last accepted ",
                      "estimates, from which quibra(..., start = theta) resumes it")
  e
}

# The adaptive rule settled as on one process (settle_rule): the check at
# the estimates with the larger rule, and with nquad = "auto" refits with
# more points until it passes.  The shards' working data are left at the
# fit's rule and estimates.
sharded_settle_rule <- function(provider, out, theta0, settings) {
  nquad <- settings$nquad
  iterations <- out$iterations
  p <- provider$p
  repeat {
    theta <- out$at$theta
    if (!is.finite(out$at$logL) || !all(is.finite(theta))) {
      check <- list(points = nquad, against = NA_integer_, loglik_change = NA_real_,
                    step_se = NA_real_, settled = NA)
      break
    }
    against <- if (nquad < max_adaptive_points) check_points(nquad) else previous_points(nquad)
    check <- sharded_rule_check(provider, out, nquad, against, settings)
    stopped_short <- out$status %in% c("not_pd", "no_ascent", "failures") && nquad < 20L
    if (check$settled && !(settings$auto && stopped_short) || !settings$auto ||
        nquad >= max_adaptive_points) break
    nquad <- against
    warm <- if (stopped_short) theta0
            else list(beta = theta[seq_len(p)], alpha = theta[-seq_len(p)])
    provider$iterations_before <- iterations
    out <- provider$newton(warm, nquad)
    out$fit_rule <- provider$rule
    iterations <- iterations + out$iterations
  }
  check$requested <- if (settings$auto) "auto" else nquad
  out$iterations <- iterations
  out$rule <- check
  out
}

sharded_rule_check <- function(provider, out, nquad, against, settings) {
  fit_rule <- library_deconvolution_points("adaptive", nquad)
  check_rule <- library_deconvolution_points("adaptive", against)
  theta <- out$at$theta
  provider$configure(against, theta[seq_len(provider$p)],
                     if (check_rule - fit_rule <= 1L) fit_rule else check_rule)
  at <- provider$pass(theta)
  change <- at$logL - out$at$logL
  step_se <- NA_real_
  A <- at$H
  diag(A) <- diag(A) + settings$lambda
  R <- if (all(is.finite(A))) tryCatch(chol(A), error = or_value(NULL))
  if (!is.null(R)) {
    V <- chol2inv(R)
    step_se <- max(abs(drop(V %*% (at$U - settings$lambda * theta))) / sqrt(diag(V)))
  }
  list(points = as.integer(nquad), against = as.integer(against), loglik_change = change,
       step_se = step_se,
       settled = is.finite(change) && abs(change) <= rule_loglik_tolerance &&
         (is.na(step_se) || step_se <= rule_step_tolerance))
}

# ---- The fit object ----------------------------------------------------------------

sharded_fit_object <- function(out, X0, Z0, aliased, designs, formula, sd_formula, terms,
                               sd_terms, proto_frame, id_expr, theta0, model, settings,
                               shards, nclust) {
  at <- out$at
  p <- ncol(X0); q <- ncol(Z0)
  names <- parameter_names(colnames(X0), colnames(Z0))
  converged <- out$status %in% c("converged", "boundary")
  library_out <- list(status = out$code, diverging = out$diverging, alpha = out$alpha)
  covariance <- out$covariance
  if (!out$information_pd && out$status != "boundary") covariance[] <- NA_real_
  kernel <- at$logL
  constants <- add_in_order(lapply(designs, `[[`, "constants"))
  structure(list(
    coefficients = stats::setNames(at$theta[seq_len(p)], colnames(X0)),
    sd_coefficients = stats::setNames(out$alpha, colnames(Z0)),
    # The SD coefficients of the workers' working data (finite at a
    # boundary, where sd_coefficients holds -Inf or +Inf).
    library_alpha = at$theta[p + seq_len(q)],
    vcov = boundary_vcov(covariance_matrix(covariance, TRUE, names), library_out),
    meat = matrix(at$B, p + q, dimnames = list(names, names)),
    diverging = names[out$diverging != 0L],
    loglik = kernel + constants, loglik_kernel = kernel,
    converged = converged, iterations = out$iterations, last_step = out$step_se,
    parameterisation = model, nquad = settings$nquad, quadrature = settings$quadrature,
    steps = settings$steps, rule = out$rule,
    deconvolution_points = deconvolution_points(settings),
    status = out$status,
    deconvolution_failures = at$deconvolution_failures, mode_failures = at$mode_failures,
    offset = NULL, lambda = settings$lambda, tol = settings$tol, maxiter = settings$maxiter,
    start = theta0, X = X0, Z = Z0, aliased = aliased, id_name = id_expression_name(id_expr),
    nclust = nclust,
    nobs_informative = as.integer(sum(vapply(designs, `[[`, 0, "informative"))),
    nobs_empty = as.integer(sum(vapply(designs, `[[`, 0, "empty"))),
    formula = formula, sd_formula = sd_formula, terms = terms, sd_terms = sd_terms,
    xlevels = stats::.getXlevels(terms, proto_frame),
    sd_xlevels = stats::.getXlevels(sd_terms, proto_frame),
    contrasts = attr(stats::model.matrix(terms, proto_frame), "contrasts"),
    sd_contrasts = attr(stats::model.matrix(sd_terms, proto_frame), "contrasts"),
    shards = shards, id_is_factor = is.factor(proto_frame[[frame_name(id_expr)]]),
    id_levels = if (is.factor(proto_frame[[frame_name(id_expr)]]))
      levels(proto_frame[[frame_name(id_expr)]])),
    class = c("quibra_sharded", "quibra"))
}

warn_about_sharded_fit <- function(fit, out, settings) {
  if (out$status == "limit")
    warning(sprintf(paste("quibra() did not converge in %d iterations: the last Newton",
                          "step was %.3g (largest component in standard errors), not below",
                          "tol = %g; raise 'maxiter' or give other starting values ('start')"),
                    fit$iterations, fit$last_step, settings$tol), call. = FALSE)
  else if (out$status == "no_ascent")
    warning(sprintf(paste("quibra() stopped after %d iterations: no step along the Newton",
                          "direction increased the log-likelihood; the estimates may not",
                          "be at the maximum"), fit$iterations), call. = FALSE)
  else if (out$status == "failures")
    warning(sprintf(paste("the last pass of the fit had %d failed deconvolutions and %d",
                          "failed mode searches, or a log-likelihood that is not finite:",
                          "the estimates are unreliable"),
                    fit$deconvolution_failures, fit$mode_failures), call. = FALSE)
  else if (out$status == "not_pd")
    warning(paste("the information is not positive definite at the estimates:",
                  "standard errors are not available"), call. = FALSE)
  if (out$status == "boundary") {
    # warn_boundary tells a fit whose every SD vanished by its row SDs.
    warn_boundary(list(sd = if (out$boundary_partial) 1 else 0, n = 1,
                       diverging = fit$diverging))
  }
  if (out$status == "separation") warn_separation(fit)
  if (settings$quadrature == "adaptive" && !is.null(out$rule)) warn_unsettled_rule(out$rule)
}

print.quibra_sharded <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Clustered binomial fit (%s model) on %d shards\n",
              x$parameterisation, x$shards$nshards))
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat(sprintf("%d observations in %d clusters of %s; log-likelihood %s; %s after %d iterations\n",
              x$nobs_informative, x$nclust, x$id_name, format(x$loglik, digits = 8),
              x$status, x$iterations))
  cat("Mean model:\n"); print(x$coefficients, digits = digits)
  cat("SD model (log SD):\n"); print(x$sd_coefficients, digits = digits)
  invisible(x)
}

summary.quibra_sharded <- function(object, ...) {
  V <- vcov(object, complete = FALSE)
  est <- estimated_coef(object)
  se <- sqrt(diag(V))
  table <- cbind(Estimate = est, `Std. Error` = se, `z value` = est / se,
                 `Pr(>|z|)` = 2 * stats::pnorm(-abs(est / se)))
  structure(list(call = object$call, coefficients = table, loglik = object$loglik,
                 status = object$status, nobs = object$nobs_informative,
                 nclust = object$nclust), class = "summary.quibra_sharded")
}

print.summary.quibra_sharded <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  stats::printCoefmat(x$coefficients, digits = digits)
  cat(sprintf("\n%d observations in %d clusters; log-likelihood %s (%s)\n", x$nobs, x$nclust,
              format(x$loglik, digits = 8), x$status))
  invisible(x)
}

# type = "robust": the sandwich V B V with B the outer products of the
# cluster scores at the estimates, summed on the workers.
vcov.quibra_sharded <- function(object, type = c("model", "robust"), complete = TRUE, ...) {
  type <- match_choice(type, "type")
  V <- object$vcov
  attr(V, "unavailable") <- NULL
  if (type == "robust") {
    # At a boundary the bread is the covariance over the free directions
    # (sandwich_bread), as for a fit on one process.
    bread <- sandwich_bread(object)
    robust <- bread %*% object$meat %*% bread
    robust <- (robust + t(robust)) / 2
    dimnames(robust) <- dimnames(V)
    missing <- is.na(diag(V))
    robust[missing, ] <- NA_real_
    robust[, missing] <- NA_real_
    V <- robust
  }
  if (complete) complete_covariance(object, V) else V
}

nobs.quibra_sharded <- function(object, ...) object$nobs_informative

# The per-row and per-cluster results stay with the shards; these gather
# them at the estimates (one pass over every shard).
sharded_results <- function(object) {
  answers <- in_shard_order(shard_call(object$shards, "shard_results",
    list_for_workers(object$shards, list(beta = as.double(object$coefficients),
                                         alpha = fit_library_alpha(object),
                                         rule = object$shard_rule))))
  answers
}

fitted.quibra_sharded <- function(object, ...) {
  r <- sharded_results(object)
  stats::setNames(unlist(lapply(r, `[[`, "fitted")), unlist(lapply(r, `[[`, "row_names")))
}

ranef.quibra_sharded <- function(object, ...) {
  r <- sharded_results(object)
  mean <- unlist(lapply(r, `[[`, "ranef_mean")); sd <- unlist(lapply(r, `[[`, "ranef_sd"))
  sigma <- unlist(lapply(r, `[[`, "cluster_sd"))
  id <- unlist(lapply(r, function(s) as.character(s$id)))
  out <- ranef_frame(mean, sd, sigma)
  row.names(out) <- id
  if (isTRUE(object$id_is_factor)) out[order(match(id, object$id_levels)), , drop = FALSE]
  else out
}

# The per-row and per-cluster results written by the workers beside each
# shard: for a shard file "part01.rds", "part01-fitted.rds" with a row per
# row of the fit (its row name in the shard, its fitted probability and
# its random-intercept SD) and "part01-ranef.rds" with a row per cluster
# (its identifier and the columns of ranef()), in the shard's format (.rds
# or .csv); in 'dir' instead where it is given (a function's shards are
# written there as "shard1-fitted.rds", ...).  Paths are those of the
# workers' file systems.  Returns a data frame of the files and their rows.
quibra_write_results <- function(fit, dir = NULL, overwrite = FALSE) {
  if (!inherits(fit, "quibra_sharded"))
    stop("'fit' must be a fit on sharded data (quibra(..., data = quibra_shards(...)))",
         call. = FALSE)
  check_flag(overwrite, "overwrite")
  shards <- fit$shards
  if (!is.null(dir) && (!is.character(dir) || length(dir) != 1L || is.na(dir)))
    stop("'dir' must be one directory name", call. = FALSE)
  if (is.null(dir) && is.null(shards$files))
    stop(paste("the shards come from a function, not from files: give 'dir', the",
               "directory in which the workers write the results"), call. = FALSE)
  stem <- if (is.null(shards$files)) sprintf("shard%d", seq_len(shards$nshards))
          else tools::file_path_sans_ext(basename(shards$files))
  ext <- if (is.null(shards$files)) rep("rds", shards$nshards)
         else tolower(tools::file_ext(shards$files))
  where <- if (!is.null(dir)) rep(dir, shards$nshards) else dirname(shards$files)
  files <- data.frame(shard = seq_len(shards$nshards),
                      rows_file = file.path(where, paste0(stem, "-fitted.", ext)),
                      clusters_file = file.path(where, paste0(stem, "-ranef.", ext)),
                      stringsAsFactors = FALSE)
  paths <- lapply(stats::setNames(files$shard, files$shard), function(s)
    c(rows = files$rows_file[s], clusters = files$clusters_file[s]))
  written <- in_shard_order(shard_call(shards, "shard_write", lapply(shard_workers(shards),
    function(w) list(beta = as.double(fit$coefficients), alpha = fit_library_alpha(fit),
                     rule = fit$shard_rule, paths = paths[shards$owner == w],
                     id_name = fit$id_name, overwrite = overwrite))))
  done <- as.integer(names(written))
  counts <- do.call(rbind, written)
  files$rows <- 0L
  files$clusters <- 0L
  files$rows[done] <- as.integer(counts[, "rows"])
  files$clusters[done] <- as.integer(counts[, "clusters"])
  # A shard that the fit's subset left empty has nothing to write.
  files <- files[files$shard %in% done, , drop = FALSE]
  rownames(files) <- NULL
  invisible(files)
}

fit_library_alpha <- function(fit)
  as.double(if (is.null(fit$library_alpha)) fit$sd_coefficients else fit$library_alpha)

predict.quibra_sharded <- function(object, newdata, ...) {
  if (missing(newdata) || is.null(newdata))
    stop(paste("the rows of a sharded fit stay on the workers: predict() needs 'newdata';",
               "fitted(fit) gathers the fitted values of the fit's rows"), call. = FALSE)
  if (isTRUE(list(...)$re))
    stop("re = TRUE is not available for a sharded fit; ranef(fit) gathers the random intercepts",
         call. = FALSE)
  NextMethod()
}

# What needs the rows of the fit, which stay with the shards, says so
# instead of working on the empty designs the fit object keeps.
rows_on_workers <- function(what, instead)
  stop(sprintf("%s needs the rows of the fit, which stay on the workers of a sharded fit; %s",
               what, instead), call. = FALSE)

residuals.quibra_sharded <- function(object, ...)
  rows_on_workers("residuals()", "fitted(fit) gathers the fitted values")

weights.quibra_sharded <- function(object, ...)
  rows_on_workers("weights()", "the weights are those the shards' frames gave")

model.frame.quibra_sharded <- function(formula, ...)
  rows_on_workers("model.frame()", "the shards hold their frames")

model.matrix.quibra_sharded <- function(object, ...)
  rows_on_workers("model.matrix()", "the shards hold their designs")

simulate.quibra_sharded <- function(object, nsim = 1, seed = NULL, ...)
  rows_on_workers("simulate()", "simulate from a fit on one process")

profile.quibra_sharded <- function(fitted, ...)
  rows_on_workers("profile()", "confint(fit) gives Wald intervals")

plot.quibra_sharded <- function(x, ...)
  rows_on_workers("plot()", "fitted(fit) and ranef(fit) gather what the plots show")

VarCorr.quibra_sharded <- function(x, sigma = 1, ...)
  rows_on_workers("VarCorr()", "sd_intercept(fit, newdata) gives the SDs of given rows")
