#pragma once
// Calls of the Windows shell that have no form on Linux are not faked as done:
// they answer failure and are recorded here, so tests (and a curious user,
// through the file named in ZWIN32_SHELL_LOG) can see what was asked.
#include <string>
#include <vector>

void RecordShellCall(const std::string& call);
std::vector<std::string> RecordedShellCalls();
void ClearRecordedShellCalls();
