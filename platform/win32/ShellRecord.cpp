// The record of shell calls that Linux has no form of.
#include "platform/win32/ShellRecord.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace {
std::mutex g_callsLock;
std::vector<std::string> g_calls;
}  // namespace

void RecordShellCall(const std::string& call) {
  std::lock_guard<std::mutex> g(g_callsLock);
  g_calls.push_back(call);
  if (const char* log = std::getenv("ZWIN32_SHELL_LOG"); log && *log) std::ofstream(log, std::ios::app) << call << '\n';
}

std::vector<std::string> RecordedShellCalls() {
  std::lock_guard<std::mutex> g(g_callsLock);
  return g_calls;
}

void ClearRecordedShellCalls() {
  std::lock_guard<std::mutex> g(g_callsLock);
  g_calls.clear();
}
