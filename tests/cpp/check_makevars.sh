#!/bin/sh
# configure writes the R build's object list from the source folders, and
# CMake globs the same folders: both must build the same library sources,
# the R build adding the R-only files at the top of src (the registration
# and the .Call glue); and a new source file, in a folder that exists or in
# a new one, must reach the R build without a list to edit.  Where CMake
# wrote which vector routines it found ("libmvec" or "none"), configure
# must have found the same.  configure runs in a scratch copy of the
# package's build files.
#   check_makevars.sh SOURCE_ROOT CMAKE_SOURCE_LIST [CMAKE_VECTOR_ROUTINES]
set -u
root=${1:?usage: check_makevars.sh SOURCE_ROOT CMAKE_SOURCE_LIST}
cmake_list=${2:?usage: check_makevars.sh SOURCE_ROOT CMAKE_SOURCE_LIST}
cmake_vector=${3:-}
[ -f "$cmake_list" ] || { echo "missing $cmake_list"; exit 1; }

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pkg"
cp "$root/configure" "$work/pkg/" && cp -r "$root/src" "$work/pkg/" || exit 1
rm -f "$work/pkg/src/Makevars"

# The objects that configure writes into src/Makevars, one a line, sorted.
configured_objects() {
    (cd "$work/pkg" && sh ./configure >configure.log 2>&1) || {
        echo "configure failed:"; cat "$work/pkg/configure.log"; return 1
    }
    sed -n 's/^OBJECTS[ \t]*=//p' "$work/pkg/src/Makevars" | tr ' \t' '\n\n' | grep . | sort
}

status=0
objects=$(configured_objects) || exit 1
[ -n "$objects" ] || { echo "configure wrote no OBJECTS into src/Makevars"; exit 1; }

for obj in $objects; do
    if [ ! -f "$root/src/${obj%.o}.cpp" ]; then
        echo "Makevars lists $obj but src/${obj%.o}.cpp does not exist"
        status=1
    fi
done

# The library's objects in the R build are those of the sources CMake builds.
r_library=$(printf '%s\n' "$objects" | grep /)
cmake_library=$(sed -e 's|\.cpp$|.o|' "$cmake_list" | grep . | sort)
if [ "$r_library" != "$cmake_library" ]; then
    echo "the R build and CMake build different library sources:"
    printf '%s\n' "$r_library" >"$work/r.txt"
    printf '%s\n' "$cmake_library" >"$work/cmake.txt"
    diff "$work/r.txt" "$work/cmake.txt" | sed -e 's/^</  R only:/' -e 's/^>/  CMake only:/' | grep only
    status=1
fi
# Both builds call the same vector routines, or neither does.
if [ -n "$cmake_vector" ]; then
    if grep -q -- '-DQUIBRA_LIBMVEC' "$work/pkg/src/Makevars"; then r_vector=libmvec; else r_vector=none; fi
    if [ "$r_vector" != "$(cat "$cmake_vector")" ]; then
        echo "vector routines: the R build has $r_vector, CMake $(cat "$cmake_vector")"
        status=1
    fi
fi
# The files at the top of src are the R build's alone.
glue=$(cd "$root/src" && ls *.cpp | sed 's|\.cpp$|.o|' | sort)
r_glue=$(printf '%s\n' "$objects" | grep -v /)
if [ "$glue" != "$r_glue" ]; then
    echo "the R build's objects at the top of src:"; printf '  %s\n' $r_glue
    echo "but the sources there are:"; printf '  %s\n' $glue
    status=1
fi
if grep -qx '[^/]*\.cpp' "$cmake_list"; then
    echo "CMake builds a file of the top of src, which only the R build compiles"
    status=1
fi

# New sources: one in a folder that exists, one two folders deep in a new one.
echo 'int quibra_new_source(void) { return 1; }' >"$work/pkg/src/estimator/added_source.cpp"
mkdir -p "$work/pkg/src/added_subsystem/part"
echo 'int quibra_newer_source(void) { return 2; }' >"$work/pkg/src/added_subsystem/part/deep.cpp"
grown=$(configured_objects) || exit 1
expected=$(printf '%s\n' $objects estimator/added_source.o added_subsystem/part/deep.o | sort)
if [ "$grown" != "$expected" ]; then
    echo "after two sources were added, configure's OBJECTS differ:"
    printf '%s\n' "$grown" >"$work/grown.txt"
    printf '%s\n' "$expected" >"$work/expected.txt"
    diff "$work/grown.txt" "$work/expected.txt" | sed -e 's/^</  listed:/' -e 's/^>/  missing:/' | grep :
    status=1
fi

[ $status -eq 0 ] && echo "configure's OBJECTS and the CMake sources agree, and take in new sources"
exit $status
