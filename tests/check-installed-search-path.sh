#!/bin/sh
# Installs the build into a temporary prefix and checks the run-time library search path of the
# installed updater, and that the tools are installed beside it.
set -eu
build_dir=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" > /dev/null
filler=SPACE_FOR_LONG_PATH_SPACE_FOR_LONG_PATH_SPACE_FOR_LONG_PATH_SPACE_FOR_LONG_PATH_SPACE_FOR_LONG_PATH
expected="/opt/wiro/qt_libs:/opt/wiro/wiro_libs:$filler"
[ ${#filler} -eq 99 ] || { echo "filler of ${#filler} characters"; exit 1; }

actual=$(readelf -d "$prefix/bin/wiro-updater" | sed -n 's/.*Library r[un]*path: \[\(.*\)\]/\1/p')
if [ "$actual" != "$expected" ]; then
    echo "search path: '$actual'"
    echo "expected:    '$expected'"
    exit 1
fi
for tool in wiro-package wiro-update-server; do
    [ -x "$prefix/bin/$tool" ] || { echo "$tool is not installed beside the updater"; exit 1; }
done
echo "search path and tools as expected"
