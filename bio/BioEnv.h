#pragma once
// What the block-device layer needs of the world around it, each behind a small
// seam so tests run on fakes: the engine's services (question function, root
// step, settings, engine folder), the clock, the folders it reads and writes,
// and the trace file.
#include <cstdint>
#include <string>
#include <vector>

#include "common/EngineError.h"

class CStep;           // the engine's step (model kind 3)
class CPartitionBase;  // the engine's partition object

namespace bio {

// Size of the engine's settings record (`LayoutSettings`) and the fields the
// logs read from it.
inline constexpr std::size_t kLayoutSettingsSize = 10749;
inline constexpr std::size_t kLayoutLogMode = 42;    // 1 off, 2 write-through, else buffered
inline constexpr std::size_t kLayoutLogFolder = 43;  // NUL-terminated text

// The engine's services as this layer sees them. The engine installs its own
// at start; until then (and in tests without an engine) the defaults answer
// "no engine": no question function, no root step, no settings.
class IEngineHooks {
 public:
  virtual ~IEngineHooks() = default;
  // The engine's question function (`CallCritAns`); 0 means no.
  virtual std::uint32_t CallCritAns(std::uint32_t question, std::uint32_t additional) { return 0; }
  // `ResolveStep`(null): the engine's root step, null before the engine starts.
  virtual CStep* ResolveRootStep() { return nullptr; }
  // `LoadLayout`: fills the kLayoutSettingsSize-byte settings record. Without
  // an engine: all zero (buffered logs, no log folder).
  virtual EngineError LoadLayout(std::uint8_t* record);
  // The engine folder set by `setModuleName` (ends with '/'), or "" when none.
  virtual std::string GetModuleName() { return {}; }
  // Text of a message of the message module (`getMessage`).
  virtual std::string GetMessage(std::uint32_t number) { return {}; }
  // The mount-point text of a partition's information record (offset 682).
  virtual EngineError GetPartitionMountPoint(CPartitionBase* partition, std::string* out) {
    return zerr::kInvalidOpcode;
  }
  // Appends text to a file on a volume through the file-system driver
  // (`CTextLog::FlushToVolume`): path is "X:\\dir\\file" as the log holds it.
  virtual EngineError AppendToVolumeFile(CStep* step, const std::string& path, const std::string& text) {
    return zerr::kInvalidOpcode;
  }
};
// Installs the engine's hooks (null restores the defaults). Not owned.
void SetEngineHooks(IEngineHooks* hooks);
IEngineHooks& EngineHooks();

// Wall clock. Tests install a fake; nothing in the layer reads the system clock
// except through this.
class IClock {
 public:
  virtual ~IClock() = default;
  // Seconds since 1970-01-01 UTC and microseconds; false when the clock cannot be read.
  virtual bool Now(std::int64_t* seconds, std::int32_t* microseconds) = 0;
};
void SetClock(IClock* clock);  // null restores the system clock; not owned
IClock& Clock();

// Folders and files of the layer. Every log path is built from these, never
// from the current directory.
struct CBioPaths {
  std::string traceFile = "/tmp/bio.c.log";  // one line per event
  std::string logFolder = "/tmp/";           // logs when neither the engine folder nor the settings name one
  std::string devRoot = "/dev";
  std::string procRoot = "/proc";
  std::string sysRoot = "/sys";
  std::string driveLinkRoot = "/MyComputer";         // drive-letter links "X:"
  std::string halScript = "/etc/init.d/haldaemon";   // none on most systems: then nothing is run
  // Where mount(8) and the FUSE mount helpers are looked for, in order (never
  // the caller's PATH: the names run as root).
  std::vector<std::string> programFolders = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
};
CBioPaths& BioPaths();

// Pauses of the layer (settling waits of the kernel update, mount retries,
// waits for device nodes). Tests install one that does not sleep.
using SleepFunc = void (*)(unsigned milliseconds);
void SetSleepFunc(SleepFunc func);  // null: really sleep
void BioSleep(unsigned milliseconds);

// Runs a program with an argument vector (no shell), standard output and error
// to /dev/null; its exit status, or -1 when it could not be started.
int RunProgram(const std::vector<std::string>& argv);

// Appends one formatted line to the trace file (opened, written, closed).
void BioTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Converts log text from UTF-8 to the locale's multibyte form (`utf8stombs`).
// Returns false when it cannot (the text is then used unchanged).
using TextConverter = bool (*)(const std::string& utf8, std::string* out);
void SetLogTextConverter(TextConverter converter);  // null: libmirlo's utf8stombs
TextConverter LogTextConverter();

}  // namespace bio
