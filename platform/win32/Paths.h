#pragma once
// Paths read from settings files and records are names inside a folder, never
// a way out of it.
#include <string>

// folder + name when the name stays inside the folder: not absolute, no
// drive letter, no ".." that climbs above the folder, and no symbolic link on
// the way that leads outside it. False, with *out untouched, otherwise.
bool ResolveInsideFolder(const std::string& folder, const std::string& name, std::string* out);

// Whether settings may be taken from a folder: it exists and neither its
// group nor others may write into it, and it belongs to root or to this
// user. Anyone who can write there could plant the file another user reads.
bool IsPrivateFolder(const std::string& folder);
