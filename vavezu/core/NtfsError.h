#pragma once
// Error reporting and progress shared by the NTFS engine and the FAT engine:
// every failure is logged with its internal number, source module and line,
// and the caller returns the public engine code of that number.
//
//   #define ZNTFS_MODULE "vavezu/ntfs/run"   (after the includes; #undef at the end)
//   if (!node) return ZNTFS_FAIL(2);        // logs "NTFS Error 2 ..." and answers 0x1001A
//   ZNTFS_RETURN_IF_ERROR(list.Io(...));    // logs again with this line, passes it on
#include <cstdint>

#include "common/CUInt64.h"
#include "common/EngineError.h"

// Internal results that are never logged.
inline constexpr std::uint32_t NtfsQuietStop = 0xDEAD;   // declined or nothing to do
inline constexpr std::uint32_t NtfsRepeatPass = 0xFFFE;  // the caller runs its pass again

// Writes "NTFS Error n, file 'module', ..., line l" to the engine's debug log
// while it is open; nothing for NtfsQuietStop, NtfsRepeatPass and 0x10091.
void NtfsError(std::uint32_t error, const char* module, int line);

// The public engine code of an internal error number; an engine code
// (0x10000 and up) and the two quiet results pass unchanged. A number no
// module gives is an internal error (0x10022).
EngineError NtfsErrorCode(std::uint32_t internal);

// Reports an internal number and returns its public code.
inline EngineError NtfsFail(std::uint32_t internal, const char* module, int line) {
  NtfsError(internal, module, line);
  return NtfsErrorCode(internal);
}
// Reports a callee's result once more on the way up and returns it unchanged.
inline EngineError NtfsPass(EngineError error, const char* module, int line) {
  if (error != zerr::kSuccess) NtfsError(error, module, line);
  return error;
}

// Reports an internal number and returns the public code the caller names.
inline EngineError NtfsFailAs(EngineError public_, std::uint32_t internal, const char* module, int line) {
  NtfsError(internal, module, line);
  return public_;
}

#define ZNTFS_FAIL(n) ::NtfsFail((n), ZNTFS_MODULE, __LINE__)
#define ZNTFS_PASS(e) ::NtfsPass((e), ZNTFS_MODULE, __LINE__)
#define ZNTFS_RETURN_IF_ERROR(expr)                                   \
  do {                                                                \
    const EngineError zntfs_err_ = (expr);                            \
    if (zntfs_err_ != ::zerr::kSuccess) return ZNTFS_PASS(zntfs_err_); \
  } while (0)

// Formats message n of the message module with printf arguments (at most 511
// characters are kept), shows it as a text line and writes it to the debug log.
void NtfsReportMessage(std::uint32_t number, ...);

// One phase of a job: shows the phase's message, then the percentage of a
// 64-bit amount of work, and logs the phase's duration when it ends. Given an
// owner slot, the running object is reachable there for code deeper down.
class CNtfsProgress {
 public:
  CNtfsProgress(std::uint32_t message, const CUInt64& total, CNtfsProgress** owner);
  ~CNtfsProgress();
  CNtfsProgress(const CNtfsProgress&) = delete;
  CNtfsProgress& operator=(const CNtfsProgress&) = delete;

  void Advance(const CUInt64& amount);
  void SetPosition(const CUInt64& done);
  const CUInt64& Done() const { return m_done; }
  const CUInt64& Total() const { return m_total; }

 private:
  const char* m_text;
  std::int64_t m_start;
  CUInt64 m_total;
  std::uint32_t m_shift;
  std::uint32_t m_scaledTotal;
  CUInt64 m_done;
  std::int32_t m_lastPercent;
  CNtfsProgress** m_owner;
};
