#pragma once
// Replace-all and the ten escape tokens under which translation catalogues hold
// their source texts.
#include <cstddef>

namespace vossel {

// Replaces every non-overlapping occurrence of `pattern`, left to right. Returns
// `text` itself when any argument is missing or empty or the pattern does not
// occur; otherwise a new malloc'ed copy, or null when memory ran out.
char* ReplaceAll(const char* text, const char* pattern, const char* replacement);

// The ten rules, applied in order; each step frees the intermediate copy it
// replaces but never `text`. Returns `text` when nothing changed, a new copy,
// or null when memory ran out.
char* EscapeText(const char* text);
char* UnescapeText(const char* text);

// Frees a result of the functions above unless it is the original text.
void FreeIfCopy(const char* result, const char* original);

// True when a translation keeps the printf conversions of its original in the
// same order, and uses no %n: a catalogue must not change what the arguments
// of a formatted text mean.
bool SameConversions(const char* original, const char* translation);

}  // namespace vossel
