#pragma once
// The engine's message objects for the file-system driver: the driver's
// counters become percentages of the engine's progress sink, its lines log
// lines, its questions the engine's question 273, and a cancel the user asks
// for is confirmed (question 3) before the driver is told. Every driver call
// that takes a message object makes one for the length of the call.
//
//   CZynkProgress message(1);          // one pass
//   message.SetSinks(nullptr, nullptr); // the current sink, the engine's questions
//   ZYNK::CZYNK::FormatFs(..., &message, ...);
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <vector>

#include "ZYNK_SDK/src/api/CStrings.h"
#include "ZYNK_SDK/src/api/IMessage.h"
#include "common/HandleTable.h"
#include "engine/model/DriverGlue.h"
#include "engine/model/VObject.h"
#include "vavezu/core/DefragRecords.h"

class CProgressSink;

class CZynkProgress : public ZYNK::IMessage {
 public:
  using QuestionFn = int (*)(int question, int additional);
  static constexpr std::uint32_t kTextSize = 1024;

  // passes: the number of passes the operation runs in; 0 is one pass
  // without pass arithmetic.
  explicit CZynkProgress(std::uint16_t passes = 0);
  // Clears a cancel request still pending at the disk layer, so that it
  // does not stop the next operation.
  virtual ~CZynkProgress();
  CZynkProgress(const CZynkProgress&) = delete;
  CZynkProgress& operator=(const CZynkProgress&) = delete;

  int Hook0() override { return 1; }
  int Hook1() override { return 1; }
  int Hook2() override { return 1; }
  // A title line (kind 1) in the sink's log.
  int StartProgress(const char* format, ...) override;
  int EndProgress() override { return 1; }
  void SetTotal(const std::uint64_t& total) override { m_total = total; }
  std::uint64_t GetTotal() override { return m_total; }
  void SetPosition(const std::uint64_t& position) override;
  std::uint64_t GetPosition() override { return m_position; }
  void AddPosition(const std::uint64_t& amount) override { SetPosition(m_position + amount); }
  std::uint32_t GetPercent() override;
  // A log line of the sink, its flag set for progress lines (kind 2); the
  // text's length.
  int Print(int kind, const char* format, ...) override;
  // Question 273 to the object's question function; the answer as the
  // kind's dialog identifier.
  int Ask(int kind, const char* format, ...) override;
  // No request is served here: 0.
  int SyncRequest(std::uint32_t code, void* request) override;
  bool IsCancelled(bool clear) override;

  // Null: the engine's current sink at each report, the engine's question
  // function. 0.
  virtual int SetSinks(CProgressSink* sink, QuestionFn question);
  virtual void SetCancelled() { m_cancelled = 1; }
  virtual std::uint16_t GetPassCount() const { return m_passes; }
  virtual void SetRequestHandled(bool handled) { m_requestHandled = handled ? 1 : 0; }
  virtual bool GetRequestHandled() const { return m_requestHandled != 0; }
  // Formats into the object's text buffer (kTextSize with the terminator)
  // and returns it; the buffer itself is returned as it is.
  virtual const char* FormatText(const char* format, va_list args);

  // The handle by which control records name this object (registered on
  // first use, released by the destructor); 0 when the table is full.
  ZHandle Handle();
  std::uint32_t PassIndex() const { return m_passIndex; }

 protected:
  // The object's question function (the engine's when none was given).
  int Question(int question, int additional);
  CProgressSink* Sink() const;
  // Translated, then formatted: the text the driver's format gives.
  const char* TranslateAndFormat(const char* format, va_list args);

  char m_text[kTextSize] = {};

 private:
  std::uint64_t m_total = 0;
  std::uint64_t m_position = 0;
  std::uint32_t m_lastPercent = 0;
  std::uint32_t m_passIndex = 0;
  std::uint16_t m_passes;
  std::uint8_t m_cancelled = 0;
  std::uint8_t m_requestHandled = 0;
  CProgressSink* m_sink = nullptr;
  QuestionFn m_question = nullptr;
  ZHandle m_handle = kNullHandle;
};

// The message object of the archive code: texts that carry names ("%s") are
// taken from the strings service's code page into UTF-8 before they are
// shown.
class CZynkTextProgress final : public CZynkProgress {
 public:
  CZynkTextProgress(std::uint16_t passes, ZYNK::CStrings* strings) : CZynkProgress(passes), m_strings(strings) {}
  ~CZynkTextProgress() override = default;
  const char* FormatText(const char* format, va_list args) override;

 private:
  ZYNK::CStrings* m_strings;
};

// The message object of a defragmentation: it also answers the driver's
// bad-block question (52), shows its analysis report (53) and follows its
// cluster moves in a status map that the progress display is handed.
class CZynkDefragProgress final : public CZynkProgress {
 public:
  // The map buffer handed to the display: cells, its size in bytes, the
  // handle of the cell reader (ReadMapCell), then 3 bits a cell.
  static constexpr std::uint32_t kMapHeader = 12;
  // The display's map text event and its pass-through code.
  static constexpr std::uint32_t kMapEvent = 8;

  // drive: the volume's letter ('C'), 0 when it has none; cells: the cells
  // of the display's map (0: no map). Four passes, or one for an analysis.
  CZynkDefragProgress(char drive, std::uint32_t cells, bool analyseOnly);
  ~CZynkDefragProgress() override;
  int SyncRequest(std::uint32_t code, void* request) override;

  std::uint32_t Clusters() const { return m_clusters; }
  CBlockStatusMap* Map() { return m_map.get(); }
  // The buffer handed to the display (null before the first move).
  const std::uint8_t* MapBuffer() const { return m_mapBuffer.get(); }

 private:
  int BadBlocks(const std::uint8_t* request);
  int Report(const std::uint8_t* request);
  int Move(const std::uint8_t* request);
  void FollowBitmap(const std::uint8_t* request);

  std::uint32_t m_cells;
  std::uint32_t m_clusters = 0;
  char m_drive;
  std::uint8_t m_analyseOnly;
  std::unique_ptr<CBlockStatusMap> m_map;
  std::unique_ptr<std::uint8_t[]> m_mapBuffer;
  ZHandle m_mapHandle = kNullHandle;
  ZRecordBuffer m_mapRecord{};
};

// The status of a cell of a map buffer (3 bits a cell); 0 past its end.
std::uint32_t ReadMapCell(const std::uint8_t* mapBuffer, std::uint32_t cell);
// The handle kind under which the map buffer's reader is registered.
inline constexpr std::uint32_t kMapReaderKind = zkind::Make(zkind::kBuffer, 0x54);
