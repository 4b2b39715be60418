#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's archive, when it
# is missing.  As root it installs with apt-get; otherwise it names what is
# missing and stops.
set -euo pipefail

missing=()
need() {  # need PACKAGE CHECK-COMMAND...
    local pkg=$1; shift
    if ! "$@" >/dev/null 2>&1; then missing+=("$pkg"); fi
}

need cmake            command -v cmake
need g++              command -v g++
need make             command -v make
need libgtest-dev     test -f /usr/include/gtest/gtest.h
need r-base-core      command -v Rscript
need r-base-dev       test -f /usr/share/R/include/R.h
need r-cran-testthat  Rscript -e 'quit(status = !requireNamespace("testthat", quietly = TRUE))'
need r-cran-lme4      Rscript -e 'quit(status = !requireNamespace("lme4", quietly = TRUE))'
need r-cran-numderiv  Rscript -e 'quit(status = !requireNamespace("numDeriv", quietly = TRUE))'
need r-cran-statmod   Rscript -e 'quit(status = !requireNamespace("statmod", quietly = TRUE))'
need r-cran-nlme      Rscript -e 'quit(status = !requireNamespace("nlme", quietly = TRUE))'
need r-cran-sandwich  Rscript -e 'quit(status = !requireNamespace("sandwich", quietly = TRUE))'
# The methods registered for emmeans, broom, insight and performance, and their tests.
need r-cran-emmeans   Rscript -e 'quit(status = !requireNamespace("emmeans", quietly = TRUE))'
need r-cran-broom     Rscript -e 'quit(status = !requireNamespace("broom", quietly = TRUE))'
need r-cran-broom.mixed Rscript -e 'quit(status = !requireNamespace("broom.mixed", quietly = TRUE))'
need r-cran-insight   Rscript -e 'quit(status = !requireNamespace("insight", quietly = TRUE))'
need r-cran-performance Rscript -e 'quit(status = !requireNamespace("performance", quietly = TRUE))'
# lmtest::lrtest() on quibra fits.
need r-cran-lmtest    Rscript -e 'quit(status = !requireNamespace("lmtest", quietly = TRUE))'
# The vignette: built by R CMD build, it compares with geepack's GEE fit.
need r-cran-geepack   Rscript -e 'quit(status = !requireNamespace("geepack", quietly = TRUE))'
need r-cran-knitr     Rscript -e 'quit(status = !requireNamespace("knitr", quietly = TRUE))'
need r-cran-rmarkdown Rscript -e 'quit(status = !requireNamespace("rmarkdown", quietly = TRUE))'
need pandoc           command -v pandoc
need clang            command -v clang++
need libclang-rt-14-dev bash -c 'ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a'
need valgrind         command -v valgrind
need libc++-dev       test -f /usr/lib/llvm-14/include/c++/v1/vector
need libc++abi-dev    test -f /usr/lib/llvm-14/lib/libc++abi.so
# The benchmark's other peer (make bench only).
if [ "${1:-}" = "--bench" ]; then
    need r-cran-glmmtmb Rscript -e 'quit(status = !requireNamespace("glmmTMB", quietly = TRUE))'
fi

if [ ${#missing[@]} -eq 0 ]; then exit 0; fi

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]}"
    echo "Install them with: sudo apt-get install -y ${missing[*]}"
    exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
