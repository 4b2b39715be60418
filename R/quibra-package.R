# The quibra package: R front end to the compiled library.
NULL
