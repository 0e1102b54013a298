#include "zynkhost/CoreMessage.h"

#include <cstdarg>
#include <cstdio>

#include "bio/BlockDevices.h"
#include "vavezu/fat/CoreReport.h"

int CCoreMessage::StartProgress(const char*, ...) {
  // Only the outermost section shows: nested ones are parts of it.
  if (m_depth++ == 0) {
    m_start = GetTimeSeconds();
    m_total = m_position = 0;
    ReportBeginPercent();
  }
  return 1;
}

int CCoreMessage::EndProgress() {
  if (m_depth > 0 && --m_depth == 0) ReportEndPercent();
  return 1;
}

void CCoreMessage::SetPosition(const std::uint64_t& position) {
  m_position = position;
  if (m_depth > 0 && m_total != 0) (void)ReportProgress(m_position < m_total ? m_position : m_total, m_total, m_start);
}

std::uint32_t CCoreMessage::GetPercent() {
  return m_total == 0 ? 0 : static_cast<std::uint32_t>((m_position < m_total ? m_position : m_total) * 100 / m_total);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int CCoreMessage::Print(int kind, const char* format, ...) {
  if (format == nullptr || kind == 2) return 1;
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  ReportText("%s\n", line);
  return 1;
}
#pragma GCC diagnostic pop

int CCoreMessage::Ask(int kind, const char*, ...) { return kind == 0 ? 1 : kind > 5 ? 0 : ZYNK::MSG_ANSWER_CANCEL; }
