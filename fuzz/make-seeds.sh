#!/usr/bin/env bash
# Writes the fuzz targets' seed corpora into fuzz/corpus/: archives made by Info-ZIP and by
# wiro-package as the tests make them, answers, queries and request heads as the tests send
# them. Run by hand when a format changes; the corpora are kept in the repository.
#   fuzz/make-seeds.sh BUILD_DIR     (a build with the tools, for example build/dev)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
corpus="$here/corpus"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$corpus"/{fuzz_answer_reader,fuzz_package_archive,fuzz_release_query,fuzz_release_http,fuzz_catalogue_writers}

# Archives: deflated and stored, zip64 records, directories, a manifest, an empty archive.
mkdir -p "$work/src/lib" "$work/src/docs"
printf 'twelve bytes' > "$work/src/small"
head -c 3000 /dev/zero | tr '\0' 'w' > "$work/src/lib/x.so"
printf '<package project="wiro" name="abc" type="app"><file path="lib" name="x.so" action="add"/></package>' > "$work/src/abc.xml"
(cd "$work/src" && zip -q -r -X "$corpus/fuzz_package_archive/deflated.zip" .)
(cd "$work/src" && zip -q -r -X -0 "$corpus/fuzz_package_archive/stored.zip" .)
(cd "$work/src" && zip -q -r -X -fz "$corpus/fuzz_package_archive/zip64-deflated.zip" .)
(cd "$work/src" && zip -q -r -X -fz -0 "$corpus/fuzz_package_archive/zip64-stored.zip" .)
(cd "$work/src" && zip -q -X -fz -0 "$corpus/fuzz_package_archive/zip64-one-entry.zip" small)
cp -r "$work/src" "$work/package" && rm "$work/package/abc.xml"
"$build/tools/wiro-package" --project wiro --name abc --type app --remove old.so \
    --out "$work/abc.zip" "$work/package"
cp "$work/abc.zip" "$corpus/fuzz_package_archive/wiro-package.zip"
printf 'PK\005\006\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0' > "$corpus/fuzz_package_archive/empty.zip"

# Answers, each after two bytes that choose the pieces.
answer() { printf '\001\007%s' "$2" > "$corpus/fuzz_answer_reader/$1"; }
answer full "<answer><request project='wiro' name='core' type='app'><version>2.0</version><description>Core</description><changelog>a&#10;b</changelog><critical>true</critical><timestamp>1765500000</timestamp><link>http://h/core.zip</link></request><request name='x'><latest/></request></answer>"
answer declared "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><r><request><description>Za$(printf '\277\363\263\346')</description></request></r>"
answer cdata "<r><request><changelog><![CDATA[ <b> ]]> and <!-- c --> text</changelog></request></r>"
answer malformed "<r><request></r>"
printf '\003\001\377\376<\000r\000/\000>\000' > "$corpus/fuzz_answer_reader/utf16"

# Queries as the messenger prints them.
query() { printf '%s' "$2" > "$corpus/fuzz_release_query/$1"; }
query two "<s><update><component project='wiro' name='core' type='app' version='1.0' /><component project='wiro' name='emoticons' type='plugin' version='1.0' /></update></s>"
query latest "<s><update><component project='wiro' name='core' type='app' version='2.0'/></update></s>"
query noise "hello <s><update><component name='x&amp;y'/></update></s> trailing"

# HTTP request heads.
http() { printf '%b' "$2" > "$corpus/fuzz_release_http/$1"; }
http get 'GET /core-2.0.zip HTTP/1.1\r\nHost: h\r\n\r\n'
http head 'HEAD /alias.zip?x=1 HTTP/1.1\r\nHost: h\r\n\r\n'
http range 'GET /core-2.0.zip HTTP/1.1\r\nRange: bytes=10-20\r\n\r\n'
http suffix 'GET /core-2.0.zip HTTP/1.1\r\nrange: bytes=-5\r\n\r\n'
http outside 'GET /%2e%2e/release-sibling/secret HTTP/1.1\r\n\r\n'
http link 'GET /out.zip HTTP/1.1\r\n\r\n'

# Catalogue values: a length byte, then the value.
values() { printf '%b' "$2" > "$corpus/fuzz_catalogue_writers/$1"; }
values plain '\004wiro\004core\003app\0031.0\004Core\001c\001a\001w\001e'
values markup '\005a]]>b\003\x27&<\002\t\n\003\xbe\x01x\003\xc5\xbc\x7f'
echo "seeds written to $corpus"
