#pragma once
// The callback interface through which the file-system driver reports to its
// host: progress, message lines, questions, requests and cancellation.
#include <cstdint>

namespace ZYNK {

// Answers of Ask: the usual dialog identifiers.
enum : int {
  MSG_ANSWER_OK = 1,
  MSG_ANSWER_CANCEL = 2,
  MSG_ANSWER_ABORT = 3,
  MSG_ANSWER_RETRY = 4,
  MSG_ANSWER_IGNORE = 5,
  MSG_ANSWER_YES = 6,
  MSG_ANSWER_NO = 7,
};

// Codes of SyncRequest: four letters read as a big-endian word.
constexpr std::uint32_t MakeRequestCode(char a, char b, char c, char d) {
  return (std::uint32_t(std::uint8_t(a)) << 24) | (std::uint32_t(std::uint8_t(b)) << 16) |
         (std::uint32_t(std::uint8_t(c)) << 8) | std::uint32_t(std::uint8_t(d));
}
constexpr std::uint32_t REQUEST_BADB = MakeRequestCode('B', 'A', 'D', 'B');
constexpr std::uint32_t REQUEST_RPRT = MakeRequestCode('R', 'P', 'R', 'T');
constexpr std::uint32_t REQUEST_MOVE = MakeRequestCode('M', 'O', 'V', 'E');
constexpr std::uint32_t REQUEST_CANC = MakeRequestCode('C', 'A', 'N', 'C');
constexpr std::uint32_t REQUEST_DFRG = MakeRequestCode('D', 'F', 'R', 'G');
static_assert(REQUEST_BADB == 0x42414442 && REQUEST_RPRT == 0x52505254 && REQUEST_MOVE == 0x4D4F5645);

// No data and no virtual destructor: an implementation is owned and destroyed
// as its own class, hence the protected destructor.
class IMessage {
 public:
  // Notifications without arguments; every implementation answers 1.
  virtual int Hook0() = 0;
  virtual int Hook1() = 0;
  virtual int Hook2() = 0;
  // Opens a nested progress section titled by the formatted text ("Progress"
  // when the format is null).
  virtual int StartProgress(const char* format, ...) = 0;
  virtual int EndProgress() = 0;
  virtual void SetTotal(const std::uint64_t& total) = 0;
  virtual std::uint64_t GetTotal() = 0;
  // The host redraws when the percentage changes.
  virtual void SetPosition(const std::uint64_t& position) = 0;
  virtual std::uint64_t GetPosition() = 0;
  virtual void AddPosition(const std::uint64_t& amount) = 0;
  // done * 100 / total; 0 when the total is 0.
  virtual std::uint32_t GetPercent() = 0;
  // Kinds 0 and 1 plain lines (0 also resets the shown percentage), 2 a
  // progress line.
  virtual int Print(int kind, const char* format, ...) = 0;
  // Kind 0 to 5; the answer is one of MSG_ANSWER_*; kind 0 is a notice
  // answered 1; a kind above 5 is answered 0.
  virtual int Ask(int kind, const char* format, ...) = 0;
  // A request named by a REQUEST_* code; the record belongs to the operation
  // that sends it. A host without a handler answers 0.
  virtual int SyncRequest(std::uint32_t code, void* request) = 0;
  // Whether the user asked to stop; the request is forgotten when clear is set.
  virtual bool IsCancelled(bool clear) = 0;

 protected:
  IMessage() = default;
  IMessage(const IMessage&) = default;
  IMessage& operator=(const IMessage&) = default;
  ~IMessage() = default;
};

}  // namespace ZYNK
