# The two commands of the project:
#   make demo   the main job
#   make test   every test (C++ suite, sanitizer build, R package tests)
BUILD      := build
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
RLIB       := $(BUILD)/Rlib

.PHONY: demo test deps cmake-build cpp-test asan-test r-install r-test bench clean

deps:
	@bash tools/install-deps.sh

cmake-build: deps
	cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD)/release -j $(JOBS)

cpp-test: cmake-build
	cd $(BUILD)/release && ctest --output-on-failure -j $(JOBS)

asan-test: deps
	cmake -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Release -DQUIBRA_SANITIZE=ON >/dev/null
	cmake --build $(BUILD)/asan -j $(JOBS)
	cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

# The package is installed from a copy of its files, so that the R build
# leaves no objects in the source tree.
RPKG_FILES := DESCRIPTION NAMESPACE R src $(wildcard man data inst vignettes)

r-install: deps
	rm -rf $(BUILD)/rpkg && mkdir -p $(BUILD)/rpkg/quibra $(RLIB)
	cp -r $(RPKG_FILES) $(BUILD)/rpkg/quibra/
	mkdir -p $(BUILD)/rpkg/quibra/tests && cp -r tests/testthat tests/testthat.R $(BUILD)/rpkg/quibra/tests/
	R CMD INSTALL --no-test-load --library=$(RLIB) $(BUILD)/rpkg/quibra >$(BUILD)/r-install.log 2>&1 || (cat $(BUILD)/r-install.log; exit 1)

r-test: r-install
	cd tests && R_LIBS=$(abspath $(RLIB)) Rscript -e 'library(testthat); library(quibra); res <- test_dir("testthat", reporter = "summary", stop_on_failure = TRUE)'

test: cpp-test asan-test r-test
	@echo "All test suites passed."

demo: cmake-build
	$(BUILD)/release/quibra_demo

# The benchmark of the fit (several minutes; not part of test): the C
# harness for the memory and profile runs, then bench/bench.R.
BENCH_DIR := $(BUILD)/bench

bench: cmake-build
	mkdir -p $(BENCH_DIR)
	$(CC) -O2 -Wall -Wextra -std=c11 -D_POSIX_C_SOURCE=200809L -Isrc -o $(BENCH_DIR)/qb_harness \
		bench/harness.c -L$(BUILD)/release -lquibra -Wl,-rpath,$(abspath $(BUILD)/release)
	QB_ROOT=$(CURDIR) Rscript bench/bench.R

clean:
	rm -rf $(BUILD)
