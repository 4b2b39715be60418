#!/bin/sh
# The Windows DLL of the library, cross-compiled, exports the same names as
# the CMake library does on this system: the names marked for export and
# nothing else (no C++ internals, no test-only probes).
#   check_dll_exports.sh DLL CMAKE_LIBRARY [OBJDUMP]
set -u
dll=${1:?usage: check_dll_exports.sh DLL CMAKE_LIBRARY [OBJDUMP]}
c_lib=${2:?usage: check_dll_exports.sh DLL CMAKE_LIBRARY [OBJDUMP]}
objdump=${3:-x86_64-w64-mingw32-objdump}

# The DLL's export table: the lines of the name pointer table, "[ n] name".
table=$("$objdump" -p "$dll") || { echo "$objdump could not read $dll"; exit 1; }
dll_names=$(printf '%s\n' "$table" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[ \t]*\[[ 0-9]*\][ \t]*\([^ \t]*\)$/\1/p' | sort -u)
c_names=$(nm -D --defined-only "$c_lib" | awk 'NF >= 3 { print $3 }' | sort -u)
[ -n "$c_names" ] || { echo "$c_lib exports nothing"; exit 1; }
[ -n "$dll_names" ] || { echo "$dll exports nothing"; exit 1; }

if [ "$dll_names" != "$c_names" ]; then
    printf '%s\n' "$dll_names" >"${TMPDIR:-/tmp}/quibra-dll.$$"
    printf '%s\n' "$c_names" >"${TMPDIR:-/tmp}/quibra-lib.$$"
    echo "the DLL's exports differ from those of $c_lib:"
    diff "${TMPDIR:-/tmp}/quibra-dll.$$" "${TMPDIR:-/tmp}/quibra-lib.$$" |
        sed -n -e 's/^</  only the DLL:/p' -e 's/^>/  only the library:/p'
    rm -f "${TMPDIR:-/tmp}/quibra-dll.$$" "${TMPDIR:-/tmp}/quibra-lib.$$"
    exit 1
fi
echo "exports of $dll: the library's $(printf '%s\n' "$dll_names" | wc -l | tr -d ' ') names"
