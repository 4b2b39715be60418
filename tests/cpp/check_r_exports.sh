#!/bin/sh
# The R build of the library exports no more than the CMake library does,
# apart from the entry by which R registers the package's routines: the
# inline C++ of both builds stays hidden, and R finds every routine through
# the registration, not through the symbol table.
#   check_r_exports.sh R_SHARED_OBJECT CMAKE_LIBRARY
set -u
r_so=${1:?usage: check_r_exports.sh R_SHARED_OBJECT CMAKE_LIBRARY}
c_lib=${2:?usage: check_r_exports.sh R_SHARED_OBJECT CMAKE_LIBRARY}

# The defined dynamic symbols of a shared object, one a line, sorted.
exported() {
    table=$(nm -D --defined-only "$1") || { echo "nm could not read $1" >&2; return 1; }
    printf '%s\n' "$table" | awk 'NF >= 3 { print $3 }' | sort -u
}

r_names=$(exported "$r_so") || exit 1
c_names=$(exported "$c_lib") || exit 1
[ -n "$c_names" ] || { echo "$c_lib exports nothing"; exit 1; }

status=0
if ! printf '%s\n' "$r_names" | grep -qx R_init_quibra; then
    echo "$r_so does not export R_init_quibra, by which R registers its routines"
    status=1
fi
allowed=$(printf '%s\n' $c_names R_init_quibra | sort -u)
extra=$(printf '%s\n' "$r_names" | grep -vxF "$allowed")
if [ -n "$extra" ]; then
    echo "the R build exports names that the CMake library does not:"
    printf '%s\n' "$extra" | while read -r name; do
        printf '  %s' "$name"
        demangled=$(printf '%s\n' "$name" | c++filt 2>/dev/null)
        [ -n "$demangled" ] && [ "$demangled" != "$name" ] && printf '  (%s)' "$demangled"
        printf '\n'
    done
    status=1
fi

[ $status -eq 0 ] && echo "exports of $r_so: ok ($(printf '%s\n' "$r_names" | wc -l | tr -d ' ') names)"
exit $status
