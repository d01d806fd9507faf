#pragma once

// How a delta package carries a changed file as a binary patch: under this directory of the
// archive, at the file's own path, in this format (one zstd frame of the new file compressed
// with the former file as its prefix, as `zstd --patch-from` makes). Updaters announce the
// format in their query, and a description records it as "patches=".
class PatchFormat
{
public:
    static constexpr char directory[] = ".wiro-patches";
    static constexpr char name[] = "zstd";
};
