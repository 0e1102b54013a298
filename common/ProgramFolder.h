#pragma once
// Where the running program lies, for the files an installation (or the
// build tree) keeps beside it.
#include <string>

// The folder of the running program, no trailing slash ("/" for a program
// in the root); "" when it cannot be told.
std::string RunningProgramFolder();
