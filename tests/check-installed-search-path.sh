#!/bin/sh
# Installs the build's two components into temporary prefixes: the updater into the root of an
# installation, where its run-time library search path must name the installation layout's
# directories, and the publisher's tools apart, in bin/, without the updater.
set -eu
build_dir=$1
installation=$(mktemp -d)
publisher=$(mktemp -d)
trap 'rm -rf "$installation" "$publisher"' EXIT

cmake --install "$build_dir" --component updater --prefix "$installation" > /dev/null
cmake --install "$build_dir" --component publisher --prefix "$publisher" > /dev/null
filler=SPACE_FOR_LONG_PATH_SPACE_FOR_LONG_PATH_SPACE_FOR_LONG_PATH_SPACE_FOR_LONG_PATH_SPACE_FOR_LONG_PATH
expected="/opt/wiro/qt_libs:/opt/wiro/wiro_libs:$filler"
[ ${#filler} -eq 99 ] || { echo "filler of ${#filler} characters"; exit 1; }

actual=$(readelf -d "$installation/wiro-updater" | sed -n 's/.*Library r[un]*path: \[\(.*\)\]/\1/p')
if [ "$actual" != "$expected" ]; then
    echo "search path: '$actual'"
    echo "expected:    '$expected'"
    exit 1
fi
[ "$(ls "$installation")" = wiro-updater ] ||
    { echo "the updater's component holds more: $(ls "$installation")"; exit 1; }
for tool in wiro-package wiro-publish wiro-update-server; do
    [ -x "$publisher/bin/$tool" ] || { echo "$tool is not in the publisher's component"; exit 1; }
done
[ ! -e "$publisher/bin/wiro-updater" ] || { echo "the updater is in the publisher's component"; exit 1; }
echo "the updater in the installation's root with its search path, the tools apart"
