#pragma once
// What a journal comparison leaves out: the times of its lines, and the
// model's layout dump after an apply, which has a form of its own.
#include <regex>
#include <string>

namespace journaltest {

inline std::string ScrubTimes(const std::string& text) {
  static const std::regex kTime(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d \(GM\))");
  return std::regex_replace(text, kTime, "<time>");
}

// The layout dump goes to *dump; the text keeps a placeholder in its place.
inline std::string ScrubDump(const std::string& text, std::string* dump) {
  const std::string rule(80, '#');
  const std::string open = "\n" + rule + "\nDisk ";
  const std::size_t at = text.find(open);
  if (at == std::string::npos) return text;
  const std::size_t end = text.find("\n" + rule + "\nClosing stub engine.", at + 1);
  if (end == std::string::npos) return text;
  *dump = text.substr(at + rule.size() + 2, end - at - rule.size() - 2);
  return text.substr(0, at + rule.size() + 2) + "<layout dump>\n" + text.substr(end);
}

}  // namespace journaltest
