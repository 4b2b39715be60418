#!/bin/sh
# The R build lists its objects by hand in src/Makevars while CMake globs the
# source directories: both must name the same sources, apart from the R-only
# files at the top of src (the registration and the .Call glue), which only
# the R build compiles.
#   check_makevars.sh SOURCE_ROOT
set -u
root=${1:?usage: check_makevars.sh SOURCE_ROOT}
src=$root/src
makevars=$src/Makevars.in
[ -f "$makevars" ] || { echo "missing $makevars"; exit 1; }

# Every word ending in .o in the OBJECTS assignment and its continuation lines.
objects=$(awk '
    /^[ \t]*OBJECTS[ \t]*\+?=/ { in_list = 1; sub(/^[^=]*=/, "") }
    in_list {
        line = $0
        more = (line ~ /\\[ \t]*$/)
        gsub(/\\/, " ", line)
        n = split(line, words, /[ \t]+/)
        for (i = 1; i <= n; i++) if (words[i] ~ /\.o$/) print words[i]
        if (!more) in_list = 0
    }' "$makevars" | sort -u)
[ -n "$objects" ] || { echo "no OBJECTS found in $makevars"; exit 1; }

status=0
# Each source of the library, and each R-only source at the top of src, must
# be built by R.
for f in $(cd "$src" && find . -name '*.cpp' | sed 's|^\./||' | sort); do
    obj=${f%.cpp}.o
    if ! printf '%s\n' "$objects" | grep -qxF "$obj"; then
        echo "not in Makevars OBJECTS: $obj (from src/$f)"
        status=1
    fi
done
# CMake globs every folder of sources, and not the top of src.
cmake=$root/CMakeLists.txt
globbed=$(sed -n 's|^[ \t]*\${CMAKE_SOURCE_DIR}/src/\(.*\)/\*\.cpp.*$|\1|p' "$cmake" | sort -u)
folders=$(cd "$src" && find . -name '*.cpp' | sed 's|^\./||' |
    awk -F/ 'BEGIN { OFS = "/" } { if (NF == 1) print "."; else { NF--; print } }' | grep -vx '\.' | sort -u)
if [ "$globbed" != "$folders" ]; then
    echo "CMakeLists.txt globs:"; printf '  %s\n' $globbed
    echo "but the library's sources are in:"; printf '  %s\n' $folders
    status=1
fi
if grep -q '{CMAKE_SOURCE_DIR}/src/\*\.cpp' "$cmake"; then
    echo "CMakeLists.txt globs the top of src, whose files only the R build compiles"
    status=1
fi
# Each listed object must come from a source that exists.
for obj in $objects; do
    if [ ! -f "$src/${obj%.o}.cpp" ]; then
        echo "Makevars lists $obj but src/${obj%.o}.cpp does not exist"
        status=1
    fi
done

[ $status -eq 0 ] && echo "Makevars OBJECTS and the CMake globs agree with the sources"
exit $status
