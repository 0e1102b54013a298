#pragma once
// Buffered text logs: the operation journal "stubact.log", the engine's debug
// log "vxlog.txt" and the CD/DVD writing log "cdb.log". Text is kept in
// 4,096-byte chunks and appended to the file when the log is flushed (or after
// every line in write-through mode).
#include <cstdint>
#include <memory>
#include <string>

#include "bio/BioEnv.h"
#include "common/EngineError.h"

class CTextLog {
 public:
  static constexpr int kChunkSize = 4096;
  static constexpr int kMaxChunks = 2560;
  static constexpr int kMaxLine = 4095;  // longest text a formatting writer produces

  // name: the file name; reportErrors 0: every operation answers 0.
  CTextLog(const char* name, int reportErrors);
  virtual ~CTextLog();
  CTextLog(const CTextLog&) = delete;
  CTextLog& operator=(const CTextLog&) = delete;

  // Appends the buffered text to the file (log mode 1: discards it). No step: nothing.
  virtual EngineError Flush(CStep* step);
  // Appends the buffered text to a file on a volume through the file-system driver.
  virtual EngineError FlushToVolume(CStep* step);
  // path = (settings' log folder when it exists, else the engine folder, else the
  // configured log folder) + '/' + name, absolute, with '\' turned into '/'.
  virtual EngineError ResolvePath();
  virtual EngineError Write(const char* text);
  virtual EngineError Reserved1() { return 0; }
  virtual EngineError Reserved2() { return 0; }
  virtual EngineError WriteKeyU(const char* key, std::uint32_t value);
  virtual EngineError WriteKeyS(const char* key, const char* text);
  virtual EngineError WriteKeyBool(const char* key, int flag);
  virtual EngineError WriteMountPoint(CPartitionBase* partition);
  virtual EngineError WriteLine(const char* text);
  virtual EngineError WriteTimeSeparator();
  virtual EngineError SetPrefix(const char* text);
  virtual EngineError WriteStartHeader(std::uint32_t flags);
  virtual EngineError WriteApplyHeader();
  virtual EngineError WriteCloseHeader();

  const char* path() const { return m_path; }
  const char* prefix() const { return m_prefix; }
  int current() const { return m_current; }
  int fill() const { return m_fill; }
  // Bytes held in memory (for tests).
  std::size_t BufferedBytes() const;

 private:
  EngineError Result(EngineError e) const { return m_reportErrors ? e : 0; }
  EngineError Append(const char* text, std::size_t n);
  std::string BufferedText() const;
  void FreeChunks();
  EngineError WriteFormatted(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A section header: the title line and the time between two hash lines.
  EngineError WriteTimedHeader(const char* title);

  int m_reportErrors;
  char m_name[1024] = {};
  char m_path[1024] = {};
  char m_prefix[128] = {};
  std::unique_ptr<char[]> m_chunks[kMaxChunks];
  int m_fill = 0;
  int m_current = 0;
};

// Formats at most 4,095 characters and writes them; 69642 for a null log.
EngineError LogPrintf(CTextLog* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same into the engine's debug log; nothing while it is not open.
EngineError DebugLogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The engine's debug log ("vxlog.txt"), made and owned by the engine (null: closed).
void SetDebugLog(CTextLog* log);
CTextLog* GetDebugLog();
bool IsDebugLogOpen();
// The debug log's header; the engine calls it with 8 and 0x90091FC2.
void WriteLogHeader(std::uint32_t productCode, std::uint32_t productVersion);

// The CD/DVD writing log "cdb.log" in the log folder.
int OpenDiscLog();
int WriteDiscLog(const char* text);
int CloseDiscLog();

namespace bio {
inline constexpr std::uint32_t kStubVersion = 0x90091FC2;
inline constexpr std::uint32_t kProductCode = 8;
// Start flags named in the start header.
inline constexpr std::uint32_t kStartRestart = 0x01;
inline constexpr std::uint32_t kStartReinit = 0x02;
inline constexpr std::uint32_t kStartEbios = 0x04;
inline constexpr std::uint32_t kStartNoChs = 0x08;
inline constexpr std::uint32_t kStartCdbEmulator = 0x10;
// The folder a log of this name lives in, by the rule of CTextLog::ResolvePath.
std::string ResolveLogFolder();
}  // namespace bio
