#!/bin/sh
# The R build lists its objects by hand in src/Makevars while CMake globs the
# source directories: both must name the same sources.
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
# Each globbed source must be built by R.
for dir in host matrix matrix/linpack quadrature estimator; do
    [ -d "$src/$dir" ] || continue
    for f in "$src/$dir"/*.cpp; do
        [ -e "$f" ] || continue
        obj=${f#"$src"/}
        obj=${obj%.cpp}.o
        if ! printf '%s\n' "$objects" | grep -qxF "$obj"; then
            echo "not in Makevars OBJECTS: $obj (from ${f#"$root"/})"
            status=1
        fi
    done
done
# Each listed object must come from a source that exists.
for obj in $objects; do
    if [ ! -f "$src/${obj%.o}.cpp" ]; then
        echo "Makevars lists $obj but src/${obj%.o}.cpp does not exist"
        status=1
    fi
done

[ $status -eq 0 ] && echo "Makevars OBJECTS agree with the sources"
exit $status
