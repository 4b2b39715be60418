test_that("the package's shared object exports the library's entry points", {
  dll <- getLoadedDLLs()[["quibra"]]
  expect_false(is.null(dll))
  for (name in c("create_matrix", "get_GH_z", "split", "logit"))
    expect_true(is.loaded(name, PACKAGE = "quibra"), info = name)
})
