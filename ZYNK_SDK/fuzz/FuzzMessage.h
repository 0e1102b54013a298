#pragma once
// A message interface for the driver's fuzz targets: every line it is given
// is formatted (a format that reads past its arguments is a finding), every
// question and request gets the one answer it was made with, and the
// progress figures are kept.
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "ZYNK_SDK/src/api/IMessage.h"

namespace fuzzkit {

class CFormattingMessage final : public ZYNK::IMessage {
 public:
  // answer: what Ask and SyncRequest return (0: no, stop).
  explicit CFormattingMessage(int answer = 0) : m_answer(answer) {}
  int Hook0() override { return 1; }
  int Hook1() override { return 1; }
  int Hook2() override { return 1; }
  int StartProgress(const char* format, ...) override {
    if (format != nullptr) {
      va_list args;
      va_start(args, format);
      Format(format, args);
      va_end(args);
    }
    return 1;
  }
  int EndProgress() override { return 1; }
  void SetTotal(const std::uint64_t& t) override { m_total = t; }
  std::uint64_t GetTotal() override { return m_total; }
  void SetPosition(const std::uint64_t& p) override { m_position = p; }
  std::uint64_t GetPosition() override { return m_position; }
  void AddPosition(const std::uint64_t& n) override { m_position += n; }
  std::uint32_t GetPercent() override { return m_total ? std::uint32_t(m_position * 100 / m_total) : 0; }
  int Print(int, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    Format(format, args);
    va_end(args);
    return 1;
  }
  int Ask(int, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    Format(format, args);
    va_end(args);
    return m_answer;
  }
  int SyncRequest(std::uint32_t, void*) override { return m_answer; }
  bool IsCancelled(bool) override { return false; }

 private:
  void Format(const char* format, va_list args) { (void)std::vsnprintf(m_line, sizeof m_line, format, args); }
  int m_answer;
  char m_line[512];
  std::uint64_t m_total = 0, m_position = 0;
};

}  // namespace fuzzkit
