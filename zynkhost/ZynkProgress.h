#pragma once
// The driver's message interface over the engine's progress display: the
// driver's progress sections become the operation percentage of a progress
// sink (the engine's current one unless another is given), its plain lines
// log lines, and requests and cancellation go to the engine. This is the one
// message object every driver call of the engine hands in.
#include <cstdint>
#include <memory>

#include "ZYNK_SDK/src/api/IMessage.h"
#include "common/HandleTable.h"
#include "engine/model/DriverGlue.h"

class CProgressSink;

class CZynkProgress : public ZYNK::IMessage {
 public:
  using QuestionFn = int (*)(int question, int additional);
  // kind 0 a check or format, 1 a maintenance control, 2 defragmentation.
  explicit CZynkProgress(std::uint32_t kind = 0) : m_kind(kind) {}
  // Clears a cancel request the block layer still holds for the driver's
  // transfers, so that it does not stop the next operation.
  virtual ~CZynkProgress();
  CZynkProgress(const CZynkProgress&) = delete;
  CZynkProgress& operator=(const CZynkProgress&) = delete;

  // Null: the sink current when a report is made, the engine's question
  // function.
  void SetSinks(CProgressSink* sink, QuestionFn question);
  // The handle by which control records name this object (registered on
  // first use, released by the destructor); 0 when the table is full.
  ZHandle Handle();
  std::uint32_t Kind() const { return m_kind; }

  int Hook0() override { return 1; }
  int Hook1() override { return 1; }
  int Hook2() override { return 1; }
  int StartProgress(const char* format, ...) override;
  int EndProgress() override;
  void SetTotal(const std::uint64_t& total) override;
  std::uint64_t GetTotal() override { return m_total; }
  void SetPosition(const std::uint64_t& position) override;
  std::uint64_t GetPosition() override { return m_position; }
  void AddPosition(const std::uint64_t& amount) override { SetPosition(m_position + amount); }
  std::uint32_t GetPercent() override;
  int Print(int kind, const char* format, ...) override;
  // Notices are taken (1); a question nobody here can put to the user is
  // declined (cancel), so that nothing goes ahead unasked.
  int Ask(int kind, const char* format, ...) override;
  int SyncRequest(std::uint32_t code, void* request) override;
  bool IsCancelled(bool clear) override;

 protected:
  int Question(int question, int additional);
  void ReportPercent(std::uint32_t percent);
  void ReportLine(const char* text);

 private:
  std::uint32_t m_kind;
  CProgressSink* m_sink = nullptr;
  QuestionFn m_question = nullptr;
  std::uint64_t m_total = 0, m_position = 0;
  std::uint32_t m_shown = 0xFFFFFFFF;
  int m_depth = 0;
  bool m_cancelled = false;
  ZHandle m_handle = kNullHandle;
};

// The message object of a defragmentation: the volume's drive number for
// its lines, the request's progress word, whether a second pass follows;
// it answers the driver's report (go on), bad-block (question 52) and move
// requests, the last of which it keeps as the highlight of its status map.
class CZynkDefragProgress final : public CZynkProgress {
 public:
  CZynkDefragProgress(std::uint8_t drive, std::uint32_t progressValue, bool secondPass);
  ~CZynkDefragProgress() override = default;
  int SyncRequest(std::uint32_t code, void* request) override;

  std::uint8_t Drive() const { return m_drive; }
  std::uint32_t ProgressValue() const { return m_progressValue; }
  bool SecondPass() const { return m_secondPass; }
  std::uint32_t Moves() const { return m_moves; }
  const BlockHighlight& LastMove() const { return m_highlight; }
  // The status map of the display over the volume's bitmap (not owned),
  // with cells of its own.
  bool AttachMap(std::uint32_t clusters, std::uint8_t* bitmap, std::uint32_t cells);
  CBlockStatusMap* Map() { return m_map.get(); }

 private:
  std::uint8_t m_drive;
  std::uint32_t m_progressValue;
  bool m_secondPass;
  std::uint32_t m_moves = 0;
  BlockHighlight m_highlight{};
  std::unique_ptr<CBlockStatusMap> m_map;
  std::unique_ptr<std::uint8_t[]> m_cells;
};

struct DriverMessageParams;
// The message objects the partition objects ask for by handle
// (VolumeDriverServices::openMessage): made here, attached to the engine's
// current sink and question function, owned until closed.
std::uint32_t OpenDriverMessage(const DriverMessageParams* params);
void CloseDriverMessage(std::uint32_t handle);
// The object behind a handle OpenDriverMessage gave (null for any other).
CZynkProgress* DriverMessageOf(std::uint32_t handle);
