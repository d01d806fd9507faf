#pragma once

#include <QString>

// A text of the updater's code as the installed catalogue translates it. The texts live in the
// context "translation" and are looked up with the comment "nc" unless another is given; the
// catalogue stores most of them without a comment, which such a lookup falls back to. lupdate
// reads every call like QT_TRANSLATE_NOOP, so the catalogue holds each text written at a call.
QString translated(const char *context, const char *text, const char *comment = "nc");
