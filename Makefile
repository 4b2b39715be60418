# The two commands of the project:
#   make demo   the main job
#   make test   every test (C++ suite, sanitizer build, libc++ build, Windows
#               cross-compile, R package tests and R CMD check)
BUILD      := build
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
RLIB       := $(BUILD)/Rlib

.PHONY: demo test deps cmake-build cpp-test asan-test libcxx-test r-install r-test r-check bench clean
.PHONY: r-exports windows-cross

# The library's sources and headers: every file in the folders under src,
# at any depth, as configure and CMakeLists.txt take them too; the .cpp
# files at the top of src are the R glue, which only the R build compiles.
LIB_SRC     := $(sort $(shell find src -mindepth 2 -name '*.cpp'))
LIB_HEADERS := $(sort $(shell find src -mindepth 2 -name '*.h'))
R_GLUE_SRC  := $(sort $(wildcard src/*.cpp))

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

# The C++ tests built by clang against libc++ instead of libstdc++, with a
# googletest built the same way from the sources that libgtest-dev ships:
# the golden files must hold with either standard library.  About half a
# minute.
LIBCXX_DIR   := $(abspath $(BUILD)/libcxx)
LIBCXX_CMAKE := -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	-DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ \
	-DCMAKE_SHARED_LINKER_FLAGS=-stdlib=libc++

libcxx-test: deps
	cmake -S /usr/src/googletest -B $(LIBCXX_DIR)/gtest $(LIBCXX_CMAKE) -DBUILD_GMOCK=OFF \
		-DCMAKE_INSTALL_PREFIX=$(LIBCXX_DIR)/gtest-install >/dev/null
	cmake --build $(LIBCXX_DIR)/gtest -j $(JOBS)
	cmake --install $(LIBCXX_DIR)/gtest >/dev/null
	cmake -S . -B $(LIBCXX_DIR)/build $(LIBCXX_CMAKE) -DGTest_DIR=$(LIBCXX_DIR)/gtest-install/lib/cmake/GTest >/dev/null
	cmake --build $(LIBCXX_DIR)/build -j $(JOBS)
	cd $(LIBCXX_DIR)/build && ctest --output-on-failure -j $(JOBS)

# The package is installed from a copy of its files, so that the R build
# leaves no objects in the source tree.
RPKG_FILES := DESCRIPTION NAMESPACE configure configure.win R src $(wildcard man data inst vignettes)

r-install: deps
	rm -rf $(BUILD)/rpkg && mkdir -p $(BUILD)/rpkg/quibra $(RLIB)
	cp -r $(RPKG_FILES) $(BUILD)/rpkg/quibra/
	mkdir -p $(BUILD)/rpkg/quibra/tests && cp -r tests/testthat tests/testthat.R $(BUILD)/rpkg/quibra/tests/
	R CMD INSTALL --no-test-load --library=$(RLIB) $(BUILD)/rpkg/quibra >$(BUILD)/r-install.log 2>&1 || (cat $(BUILD)/r-install.log; exit 1)

r-test: r-install cmake-build
	cd tests && QUIBRA_CMAKE_LIB=$(abspath $(BUILD)/release/libquibra.so) R_LIBS=$(abspath $(RLIB)) Rscript -e 'library(testthat); library(quibra); res <- test_dir("testthat", reporter = "summary", stop_on_failure = TRUE)'

# The R build exports no more than the CMake library, apart from the entry
# by which R registers the package's routines.
r-exports: r-install cmake-build
	sh tests/cpp/check_r_exports.sh $(RLIB)/quibra/libs/quibra.so $(BUILD)/release/libquibra.so

# R CMD build and R CMD check --as-cran --no-manual of the package, in
# build/check (two minutes or so).  The checks that need the network are
# left out (the remote part of the CRAN incoming checks); any NOTE, WARNING
# or ERROR fails the target, except those that only say that this machine
# lacks a tool (checkbashisms, qpdf) or a time server.
r-check: deps
	rm -rf $(BUILD)/check && mkdir -p $(BUILD)/check
	cd $(BUILD)/check && R CMD build $(CURDIR) >build.log 2>&1 || (cat build.log; exit 1)
	cd $(BUILD)/check && _R_CHECK_CRAN_INCOMING_REMOTE_=false MAKEFLAGS=-j$(JOBS) \
		R CMD check --as-cran --no-manual quibra_*.tar.gz >check.log 2>&1 || (cat check.log; exit 1)
	@tail -n 3 $(BUILD)/check/check.log
	@sh tools/check_findings.sh $(BUILD)/check/quibra.Rcheck/00check.log

# The library cross-compiled for 64-bit Windows by MinGW-w64 (POSIX
# threads), the proof that its sources build there: every library source
# with the flags of the other builds and -Werror, linked into a DLL whose
# export table must equal the CMake library's; and every source of the R
# build (the library for the R host and the R glue) compiled too, against
# this system's R headers, which is a check that they compile, not a build
# of the package for Windows.  MinGW's C99 printf, as configure.win asks.
WINDOWS_DIR      := $(BUILD)/windows
WINDOWS_CXX      ?= x86_64-w64-mingw32-g++-posix
WINDOWS_CXXFLAGS := -std=c++17 -O2 -ffp-contract=off -fno-fast-math -Wall -Wextra -Wshadow -Werror \
	-D__USE_MINGW_ANSI_STDIO=1 -Isrc
WINDOWS_R_FLAGS   = -DQUIBRA_R_HOST $(shell R CMD config --cppflags) -Wno-cast-function-type
WINDOWS_OBJ      := $(patsubst src/%.cpp,$(WINDOWS_DIR)/lib/%.o,$(LIB_SRC))
WINDOWS_R_OBJ    := $(patsubst src/%.cpp,$(WINDOWS_DIR)/r/%.o,$(LIB_SRC) $(R_GLUE_SRC))

$(WINDOWS_DIR)/lib/%.o: src/%.cpp $(LIB_HEADERS)
	@mkdir -p $(dir $@)
	$(WINDOWS_CXX) $(WINDOWS_CXXFLAGS) -c $< -o $@

$(WINDOWS_DIR)/r/%.o: src/%.cpp $(LIB_HEADERS) $(wildcard src/*.h)
	@mkdir -p $(dir $@)
	$(WINDOWS_CXX) $(WINDOWS_CXXFLAGS) $(WINDOWS_R_FLAGS) -c $< -o $@

$(WINDOWS_DIR)/quibra.dll: $(WINDOWS_OBJ)
	$(WINDOWS_CXX) -shared -static -static-libgcc -static-libstdc++ -pthread -Wl,--no-undefined \
		$(WINDOWS_OBJ) -o $@

windows-cross: cmake-build
	$(MAKE) -j $(JOBS) $(WINDOWS_DIR)/quibra.dll $(WINDOWS_R_OBJ)
	sh tests/cpp/check_dll_exports.sh $(WINDOWS_DIR)/quibra.dll $(BUILD)/release/libquibra.so

test: cpp-test asan-test libcxx-test windows-cross r-test r-exports r-check fuzz-replay repeated-fits
	@echo "All test suites passed."

# Fits the bundled data with both models, prints the summaries and writes
# the picture of the fitted probabilities into build/.
demo: r-install
	R_LIBS=$(abspath $(RLIB)) Rscript tools/demo.R $(abspath $(BUILD))

# The benchmark of the fit (several minutes; not part of test): the C
# harness for the memory and profile runs, then bench/bench.R.
BENCH_DIR := $(BUILD)/bench

bench: cmake-build r-install
	@bash tools/install-deps.sh --bench
	mkdir -p $(BENCH_DIR)
	$(CC) -O2 -Wall -Wextra -std=c11 -D_POSIX_C_SOURCE=200809L -Isrc -o $(BENCH_DIR)/qb_harness \
		bench/harness.c -L$(BUILD)/release -lquibra -Wl,-rpath,$(abspath $(BUILD)/release)
	$(CC) -O2 -ffp-contract=off -std=c11 -D_POSIX_C_SOURCE=200809L -o $(BENCH_DIR)/qb_floor bench/floor.c -lm
	$(CC) -O2 -Wall -Wextra -std=c11 -Isrc -o $(BENCH_DIR)/qb_modern_memory bench/modern_memory.c \
		-L$(BUILD)/release -lquibra -lm -Wl,-rpath,$(abspath $(BUILD)/release)
	QB_ROOT=$(CURDIR) Rscript bench/bench.R
	QB_ROOT=$(CURDIR) Rscript bench/default_path.R
	QB_ROOT=$(CURDIR) Rscript bench/speed.R
	QB_ROOT=$(CURDIR) Rscript bench/three_level.R
	R_LIBS=$(abspath $(RLIB)) Rscript bench/setup_memory.R
	R_LIBS=$(abspath $(RLIB)) Rscript bench/shards.R

# The fuzz target of the entry point, built by clang from the library
# sources with libFuzzer and the sanitizers.  `make fuzz-quibra` fuzzes for
# FUZZ_TIME seconds and merges what it finds into the kept corpus;
# `make fuzz-replay` runs the kept corpus once, without fuzzing.
FUZZ_DIR     := $(BUILD)/fuzz
FUZZ_TIME    ?= 300
FUZZ_WORKERS ?= 4
FUZZ_CORPUS  := tests/fuzz/corpus
FUZZ_LIB_SRC := $(LIB_SRC)
FUZZ_OBJ     := $(patsubst src/%.cpp,$(FUZZ_DIR)/obj/%.o,$(FUZZ_LIB_SRC))
FUZZ_HEADERS := $(LIB_HEADERS)
FUZZ_CXXFLAGS := -std=c++17 -g -O1 -ffp-contract=off -fno-fast-math -Wall -Wextra \
	-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
	-DQUIBRA_ALLOC_HOOK -Isrc

.PHONY: fuzz-quibra fuzz-replay

$(FUZZ_DIR)/obj/%.o: src/%.cpp $(FUZZ_HEADERS)
	@mkdir -p $(dir $@)
	clang++ $(FUZZ_CXXFLAGS) -c $< -o $@

$(FUZZ_DIR)/fuzz_quibra: tests/fuzz/fuzz_quibra.cpp $(FUZZ_OBJ) $(FUZZ_HEADERS)
	clang++ $(FUZZ_CXXFLAGS) tests/fuzz/fuzz_quibra.cpp $(FUZZ_OBJ) -lm -pthread -o $@

fuzz-quibra: deps
	$(MAKE) $(FUZZ_DIR)/fuzz_quibra
	mkdir -p $(FUZZ_DIR)/found
	cd $(FUZZ_DIR) && $(abspath $(FUZZ_DIR))/fuzz_quibra -max_total_time=$(FUZZ_TIME) -timeout=10 \
		-rss_limit_mb=2048 -close_fd_mask=3 -jobs=$(FUZZ_WORKERS) -workers=$(FUZZ_WORKERS) \
		found $(abspath $(FUZZ_CORPUS))
	$(FUZZ_DIR)/fuzz_quibra -merge=1 -use_counters=0 -close_fd_mask=3 $(FUZZ_CORPUS) $(FUZZ_DIR)/found

fuzz-replay: deps
	$(MAKE) $(FUZZ_DIR)/fuzz_quibra $(FUZZ_DIR)/fuzz_matread
	$(FUZZ_DIR)/fuzz_quibra -close_fd_mask=3 $(FUZZ_CORPUS)/*
	$(FUZZ_DIR)/fuzz_matread -close_fd_mask=2 tests/fuzz/corpus_matread/*

# Memory across fits hosted by R: 1,000 fits in one process with its
# resident memory watched, and one fit of each model under valgrind.
.PHONY: repeated-fits valgrind-fit stress

repeated-fits: r-install
	Rscript tests/stress/repeated_fits.R $(abspath $(RLIB))

valgrind-fit: r-install
	tests/stress/valgrind_fit.sh $(abspath $(RLIB))

stress: repeated-fits valgrind-fit

clean:
	rm -rf $(BUILD)

# The matread fuzzer, built like the entry point's.  New inputs go to
# build/fuzz/corpus_matread; the seeds under tests/fuzz/corpus_matread are
# only read.  The library's own messages on standard error are silenced
# (-close_fd_mask=2); the fuzzer's and the sanitizers' reports still appear.
FUZZ_SECONDS ?= 60

$(FUZZ_DIR)/fuzz_matread: tests/fuzz/fuzz_matread.cpp $(FUZZ_OBJ) $(FUZZ_HEADERS)
	clang++ $(FUZZ_CXXFLAGS) tests/fuzz/fuzz_matread.cpp $(FUZZ_OBJ) -lm -pthread -o $@

.PHONY: fuzz
fuzz: deps
	$(MAKE) $(FUZZ_DIR)/fuzz_matread
	mkdir -p $(FUZZ_DIR)/corpus_matread
	$(FUZZ_DIR)/fuzz_matread -max_total_time=$(FUZZ_SECONDS) -close_fd_mask=2 \
		-artifact_prefix=$(FUZZ_DIR)/ $(FUZZ_DIR)/corpus_matread tests/fuzz/corpus_matread
