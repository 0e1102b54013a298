#pragma once
// The driver's message interface over the core's progress reports: the
// driver's progress sections become the core's percent display, its plain
// lines text lines. Questions are answered as a host without a user would.
#include <cstdint>

#include "ZYNK_SDK/src/api/IMessage.h"

class CCoreMessage final : public ZYNK::IMessage {
 public:
  CCoreMessage() = default;
  ~CCoreMessage() = default;
  int Hook0() override { return 1; }
  int Hook1() override { return 1; }
  int Hook2() override { return 1; }
  int StartProgress(const char* format, ...) override;
  int EndProgress() override;
  void SetTotal(const std::uint64_t& total) override { m_total = total; }
  std::uint64_t GetTotal() override { return m_total; }
  void SetPosition(const std::uint64_t& position) override;
  std::uint64_t GetPosition() override { return m_position; }
  void AddPosition(const std::uint64_t& amount) override { SetPosition(m_position + amount); }
  std::uint32_t GetPercent() override;
  int Print(int kind, const char* format, ...) override;
  // Notices are taken (1); any other question is declined (cancel).
  int Ask(int kind, const char* format, ...) override;
  int SyncRequest(std::uint32_t, void*) override { return 0; }
  bool IsCancelled(bool) override { return false; }

 private:
  std::uint64_t m_total = 0, m_position = 0;
  std::int64_t m_start = 0;
  int m_depth = 0;
};
