# The installed help pages as the console shows them: no LaTeX in the text,
# a plain-text form for every formula, an example that calls every function
# a page documents, and links between the pages.

help_db <- function() tools::Rd_db("quibra", lib.loc = dirname(find.package("quibra")))

# Every node of an Rd object with one of the given tags.
rd_nodes <- function(rd, tags) {
  found <- list()
  walk <- function(node) {
    if (!is.null(attr(node, "Rd_tag")) && attr(node, "Rd_tag") %in% tags)
      found[[length(found) + 1L]] <<- node
    if (is.list(node)) for (child in node) walk(child)
  }
  walk(rd)
  found
}

rd_text <- function(rd) {
  out <- tempfile(fileext = ".txt")
  on.exit(unlink(out))
  tools::Rd2txt(rd, out = out, options = list(underline_titles = FALSE))
  readLines(out, warn = FALSE)
}

# What LaTeX leaves behind when it reaches the console untranslated.
latex_residue <- function(lines)
  grep("\\\\[A-Za-z]+|_\\{|\\^\\{", lines, value = TRUE)

test_that("the residue pattern finds what a one-argument formula leaves", {
  page <- tools::parse_Rd(textConnection(c(
    "\\name{x}\\alias{x}\\title{x}",
    "\\description{SD \\eqn{\\sigma_{ij} = \\exp(z_{ij}^\\top\\alpha)}, ",
    "probability \\eqn{\\mathrm{logit}^{-1}(\\eta)}.}")))
  residue <- latex_residue(rd_text(page))
  expect_true(length(residue) > 0)
  expect_match(paste(residue, collapse = " "), "\\\\exp|_\\{|\\\\mathrm")
})

test_that("the console text of every help page holds no LaTeX", {
  db <- help_db()
  expect_true(all(c("quibra.Rd", "quibra-package.Rd", "quibra-methods.Rd") %in% names(db)))
  for (page in names(db)) {
    lines <- rd_text(db[[page]])
    expect_gt(length(lines), 5)
    expect_identical(latex_residue(lines), character(0), label = page)
  }
})

test_that("every formula has a plain-text form, and the main ones read as intended", {
  db <- help_db()
  for (page in names(db)) {
    for (f in rd_nodes(db[[page]], c("\\eqn", "\\deqn")))
      expect_length(f, 2L)
  }
  text <- paste(rd_text(db[["quibra.Rd"]]), collapse = " ")
  expect_match(text, "sigma_ij = exp(z_ij'alpha)", fixed = TRUE)
  expect_match(text, "logit^-1(eta_ij + sigma_ij b_i)", fixed = TRUE)
})

# The names of the functions that a page's usage shows: f for f(...), the
# generic for \method{generic}{class}(...).
usage_functions <- function(rd) {
  usage <- rd_nodes(rd, "\\usage")
  if (!length(usage)) return(character(0))
  generics <- vapply(rd_nodes(usage[[1]], "\\method"),
                     function(m) paste(unlist(m[[1]]), collapse = ""), "")
  code <- Filter(function(node) identical(attr(node, "Rd_tag"), "RCODE"), usage[[1]])
  plain <- paste(unlist(code), collapse = "")
  calls <- regmatches(plain, gregexpr("(?m)^\\s*[A-Za-z.][A-Za-z0-9._]*(?=\\()", plain,
                                      perl = TRUE))[[1]]
  unique(c(generics, trimws(calls)))
}

test_that("every documented function is called in its page's examples", {
  db <- help_db()
  documented <- character(0)
  for (page in names(db)) {
    fns <- usage_functions(db[[page]])
    documented <- c(documented, fns)
    examples <- paste(unlist(rd_nodes(db[[page]], "\\examples")), collapse = "")
    for (fn in fns)
      expect_true(grepl(paste0("(^|[^A-Za-z0-9._])", gsub(".", "\\.", fn, fixed = TRUE), "\\("),
                        examples), label = paste(page, "calls", fn))
  }
  # The usage sections cover the exported functions and the methods.
  expect_true(all(c("quibra", "sd_intercept", "ranef", "anova", "predict", "residuals",
                    "simulate", "drop1", "estfun", "bread", "print") %in% documented))
})

test_that("the pages link to each other and the package page points to the vignette", {
  db <- help_db()
  aliases <- unlist(lapply(db, function(rd)
    vapply(rd_nodes(rd, "\\alias"), function(a) paste(unlist(a), collapse = ""), "")))
  for (page in setdiff(names(db), "symptom_visits.Rd")) {
    see <- rd_nodes(db[[page]], "\\seealso")
    expect_length(see, 1L)
    if (length(see) != 1L) next
    links <- vapply(rd_nodes(see[[1]], "\\link"), function(l) paste(unlist(l), collapse = ""), "")
    expect_true(any(links %in% aliases), label = paste(page, "links to another page"))
  }
  package_page <- paste(rd_text(db[["quibra-package.Rd"]]), collapse = " ")
  expect_match(package_page, 'vignette("quibra"', fixed = TRUE)
})
