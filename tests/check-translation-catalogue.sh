#!/bin/sh
# Runs lupdate as the target updater_core_lupdate does, on a copy of the committed catalogue, and
# fails when the copy changes: a text of the code or forms is missing from the catalogue, or the
# catalogue holds a text that nothing shows any more. Fails too while a text the user can see
# has no translation.
#   check-translation-catalogue.sh LUPDATE CATALOGUE SOURCE_LIST [LUPDATE_OPTION...]
set -eu
lupdate=$1
catalogue=$2
sources=$3
shift 3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

copy="$scratch/$(basename "$catalogue")"
cp "$catalogue" "$copy"
"$lupdate" -silent @"$sources" "$@" -ts "$copy"
if ! cmp -s "$catalogue" "$copy"; then
    diff -u "$catalogue" "$copy" || true
    echo "The catalogue is out of date: cmake --build --preset dev --target updater_core_lupdate," \
         "translate what is new, and commit it."
    exit 1
fi
untranslated=$(grep -c -e 'type="unfinished"' -e '<translation></translation>' "$catalogue" || true)
if [ "$untranslated" -ne 0 ]; then
    grep -B3 -e 'type="unfinished"' -e '<translation></translation>' "$catalogue"
    echo "$untranslated texts have no translation: translate them in $catalogue."
    exit 1
fi
