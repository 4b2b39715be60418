#!/usr/bin/env bash
# One R-hosted fit of each model of the small problem under valgrind's
# memcheck, with full leak checking.  Errors are judged by where they
# happen: an error or leak with a frame in the package's shared object
# (quibra.so) fails the run; anything else is R's own and is only counted.
#
#   tests/stress/valgrind_fit.sh [library directory, default build/Rlib]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
lib=$(cd "${1:-build/Rlib}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quibra-valgrind-XXXXXX")
trap 'rm -rf "$work"' EXIT

cat >"$work/fit.R" <<RSCRIPT
library(quibra, lib.loc = "$lib")
source("$here/small_problem.R")
setwd("$work")
for (model in 1:2) {
  r <- check_converged(fit(model))
  cat(sprintf("model %d: %d iterations, logL %.6f\n", model, r\$maxiter, r\$logL))
}
RSCRIPT

status=0
R -d "valgrind --tool=memcheck --leak-check=full --error-exitcode=1 --track-origins=yes \
      --xml=yes --xml-file=$work/memcheck.xml" \
  --vanilla --slave -f "$work/fit.R" || status=$?

# One <error> element per error context, leaks included: its kind, the
# bytes of a leak, and whether one of its frames is in the library.
summary=$(awk '
    /<error>/          { e = 1; hit = 0; kind = ""; bytes = 0 }
    e && /<kind>/      { kind = $0; gsub(/.*<kind>|<\/kind>.*/, "", kind) }
    e && /<leakedbytes>/ { bytes = $0; gsub(/.*<leakedbytes>|<\/leakedbytes>.*/, "", bytes) }
    e && /<obj>.*\/quibra\.so<\/obj>/ { hit = 1 }
    /<\/error>/        { n++; if (hit) lib++; count[kind]++; leaked[kind] += bytes; e = 0 }
    END {
        printf "valgrind: %d error contexts, %d with a frame in quibra.so\n", n, lib
        for (k in count) printf "valgrind:   %s: %d (%d bytes)\n", k, count[k], leaked[k]
        print lib + 0 > "/dev/stderr"
    }' "$work/memcheck.xml" 2>"$work/in_library")
echo "$summary"
in_library=$(cat "$work/in_library")

if [ "$in_library" -ne 0 ]; then
    echo "FAIL: memcheck reports errors in the library; see the report below"
    awk '/<error>/,/<\/error>/' "$work/memcheck.xml"
    exit 1
fi
if [ "$status" -ne 0 ] && ! grep -q '<error>' "$work/memcheck.xml"; then
    # valgrind exits with 1 only for errors it has reported.
    echo "FAIL: the R fit ended with status $status"
    exit 1
fi
[ "$status" -eq 0 ] || echo "valgrind: the errors counted above are outside the library"
echo "valgrind fit: clean"
