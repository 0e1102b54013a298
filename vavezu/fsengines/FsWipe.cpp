#include "vavezu/fsengines/FsWipe.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "bio/BlockDevices.h"
#include "engine/core/StepServices.h"
#include "engine/model/VObject.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fsengines/FsProbe.h"

namespace {

constexpr std::uint32_t kNoOptions = 34;
constexpr std::uint32_t kCheckFailed = 67;
constexpr std::uint32_t kWipeNoMemory = 26;
constexpr std::uint32_t kWriteBuffer = 4u << 20;
constexpr std::uint32_t kReadBuffer = 512u << 10;
// Write, the request flag of wipes, retry sector by sector.
constexpr std::uint32_t kWipeWriteFlags = bio::kAbsWrite | 0x02 | bio::kAbsRetry;

std::uint32_t WipeCode(EngineError e) { return e > 0xFFFF ? e : e + 16; }

// A buffer of the largest size up to `largest` that can be had, halving.
std::unique_ptr<std::uint8_t[]> Buffer(std::uint32_t largest, std::uint32_t* size) {
  for (std::uint32_t n = largest; n >= 512; n /= 2) {
    std::unique_ptr<std::uint8_t[]> b(new (std::nothrow) std::uint8_t[n]);
    if (b) {
      *size = n;
      return b;
    }
  }
  return nullptr;
}

// Sends a line through the sink and appends it to the log.
void Say(char* log, std::uint32_t logSize, const char* text) {
  ReportText("%s", text);
  LogAppend(log, logSize, "%s", text);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void SayBadRange(char* log, std::uint32_t logSize, std::uint64_t from, std::uint64_t to) {
  char text[160];
  std::snprintf(text, sizeof text, CoreMessage(896), static_cast<unsigned long>(from), static_cast<unsigned long>(to));
  ReportText("\r");
  Say(log, logSize, text);
}

// The known bad ranges inside a run that could not be transferred.
void ListBadRanges(std::uint8_t disk, std::uint64_t first, std::uint64_t count, char* log, std::uint32_t logSize) {
  std::uint64_t from = first;
  const std::uint64_t last = first + count - 1;
  for (int guard = 0; guard < 4096 && from <= last; ++guard) {
    std::uint64_t bad = 0, next = 0;
    const std::int64_t n = FindBadSector(disk - bio::kDriveBase, from, last, &bad, &next);
    if (n <= 0 || next <= from) break;
    SayBadRange(log, logSize, bad, bad + static_cast<std::uint64_t>(n) - 1);
    from = next;
  }
}
#pragma GCC diagnostic pop

// Walks the sectors of an area in runs the file system does not use.
template <typename RunFn>
std::uint32_t WalkRuns(std::uint64_t count, const FsVolumeInfo* info, std::uint32_t firstDataSector,
                       std::uint64_t limit, std::uint32_t bufferSectors, RunFn&& run) {
  std::uint64_t done = 0, start = 0, length = 0;
  for (std::uint64_t s = 0; s < count && done + length < limit; ++s) {
    const bool used = info && FsIsBlockUsed(*info, static_cast<std::uint32_t>(s), firstDataSector);
    if (!used) {
      if (length == 0) start = s;
      ++length;
    }
    if (length && (used || length == bufferSectors || done + length >= limit)) {
      if (const std::uint32_t code = run(start, length, done)) return code;
      done += length;
      length = 0;
    }
  }
  if (length) return run(start, length, done);
  return 0;
}

char DriveLetter(std::uint16_t deviceId) {
  return deviceId >= 1 && deviceId <= 254 ? static_cast<char>('A' + deviceId - 1) : '*';
}

struct WipeTarget {
  std::uint8_t disk = 0;
  std::uint64_t first = 0, count = 0;
  const FsVolumeInfo* info = nullptr;
  std::uint32_t firstData = 0;
  std::uint64_t limit = 0;
  bool isDisk = false;
  bool freeSpace = false;
  std::uint16_t deviceId = 0;
  std::uint8_t* diskFlags = nullptr;  // byte 2 of the disk record
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void PassLine(const WipeTarget& t, std::uint32_t verb, char* log, std::uint32_t logSize) {
  char text[256];
  const int index = t.disk - bio::kDriveBase;
  if (t.isDisk) {
    std::snprintf(text, sizeof text, CoreMessage(892), CoreMessage(verb), index);
  } else {
    const char letter[2] = {DriveLetter(t.deviceId), 0};
    std::snprintf(text, sizeof text, CoreMessage(891), CoreMessage(verb), letter, index);
  }
  Say(log, logSize, text);
}

std::uint32_t RunWipe(const WipeTarget& t, const WipeOptions& o, char* log, std::uint32_t logSize) {
  const bool write = o.flags & fscore::kWipeWrite;
  const bool complement = o.flags & fscore::kWipeComplement;
  if (t.freeSpace && write && o.passes) Say(log, logSize, CoreMessage(893));
  if (write) {
    for (int i = 1; i <= o.passes; ++i) {
      char text[128];
      std::snprintf(text, sizeof text, CoreMessage(888), i, o.passes);
      Say(log, logSize, text);
      if (!t.freeSpace) PassLine(t, 889, log, logSize);
      // The complement option alternates the byte and its complement,
      // ending with the byte itself.
      const bool flip = complement && ((o.passes - i) % 2 == 1);
      const std::uint8_t fill = flip ? static_cast<std::uint8_t>(~o.fill) : o.fill;
      const std::uint32_t code = WipeArea(t.disk, t.first, t.count, fill, t.info, t.firstData, t.limit, log, logSize);
      LogAppend(log, logSize, "  %s\n", CoreMessage(code == 0 ? 897 : 898));
      if (t.diskFlags) *t.diskFlags &= static_cast<std::uint8_t>(~1u);
      if (code != 0) return code;
    }
  }
  if (!(o.flags & fscore::kWipeCheck) || complement) return 0;
  if (t.freeSpace)
    Say(log, logSize, CoreMessage(894));
  else
    PassLine(t, 890, log, logSize);
  const std::uint32_t code = WipeCheck(t.disk, t.first, t.count, o.fill, o.percent, t.info, t.firstData, t.limit, log, logSize);
  LogAppend(log, logSize, "  %s\n", CoreMessage(code == 0 ? 897 : 898));
  return code;
}
#pragma GCC diagnostic pop

// The options a handle names, with the caller's log they name.
struct Request {
  WipeOptions options{};
  char* log = nullptr;
  std::uint32_t logSize = 0;
  bool Resolve(ZHandle h) {
    ZRecordBuffer* b = ResolveBuffer(h);
    if (!b || !b->data || !LoadRecord(options, b->data, b->capacity)) return false;
    if (ZRecordBuffer* l = options.log ? ResolveBuffer(options.log) : nullptr; l && l->data) {
      log = static_cast<char*>(l->data);
      logSize = std::min<std::uint32_t>(options.logSize, l->capacity);
    }
    return true;
  }
  std::uint32_t Run(const WipeTarget& t) const { return RunWipe(t, options, log, logSize); }
};

// The fields of the engine's records a wipe reads.
struct ZPACKED DiskWipeFields {
  std::uint8_t bios;
  std::uint8_t reserved1;
  std::uint8_t flags;         // bit 0 cleared after each pass
  std::uint8_t reserved3[5];
  LE32 sectors;
  std::uint8_t reserved12[28];
  LE32 options;               // handle of the wipe options
  std::uint8_t reserved44[5];
  std::uint8_t request;       // bit 7 asks for the wipe
};
ZRECORD_OFFSET(DiskWipeFields, sectors, 8);
ZRECORD_OFFSET(DiskWipeFields, options, 40);
ZRECORD_OFFSET(DiskWipeFields, request, 49);

struct ZPACKED PartitionWipeFields {
  std::uint8_t head[120];
  LE32 options;               // handle of the wipe options
  std::uint8_t reserved124[6];
  std::uint8_t request;       // bit 1 asks for the wipe
};
ZRECORD_OFFSET(PartitionWipeFields, options, 120);
ZRECORD_OFFSET(PartitionWipeFields, request, 130);

}  // namespace

void LogAppend(char* log, std::uint32_t size, const char* format, ...) {
  if (!log || size == 0) return;
  const std::size_t present = strnlen(log, size);
  if (present >= size - 1 || present + std::strlen(format) >= size) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(log + present, size - present, format, args);
  va_end(args);
  log[size - 1] = 0;
}

std::uint32_t WipeArea(std::uint8_t disk, std::uint64_t first, std::uint64_t count, std::uint8_t fill,
                       const FsVolumeInfo* info, std::uint32_t firstDataSector, std::uint64_t limit, char* log,
                       std::uint32_t logSize) {
  if (count == 0) return 0;
  if (!info) limit = count;
  DriveParams drive{};
  if (const EngineError e = GetDriveParameters(disk, &drive, 0)) return WipeCode(e);
  std::uint32_t size = 0;
  auto buffer = Buffer(kWriteBuffer, &size);
  if (!buffer) return kWipeNoMemory;
  std::memset(buffer.get(), fill, size);
  // The pass writes without the flush after each request; one flushed write
  // at its end makes all of it durable before the pass is reported.
  DriveParams fast = drive;
  fast.ioFlags |= bio::kIoNoFlush;
  drive.ioFlags &= static_cast<std::uint8_t>(~bio::kIoNoFlush);
  ReportBeginPercent();
  FsEnableCancel();
  std::uint32_t failed = 0;
  std::uint64_t lastWritten = 0;
  bool wrote = false;
  std::uint32_t code = WalkRuns(count, info, firstDataSector, limit, size / 512,
                                [&](std::uint64_t start, std::uint64_t length, std::uint64_t done) -> std::uint32_t {
    ReportProgress(done, limit, 0);
    const EngineError e = AbsRW(kWipeWriteFlags, &fast, first + start, static_cast<std::uint32_t>(length), buffer.get());
    if (e == 0) {
      lastWritten = first + start;
      wrote = true;
      return 0;
    }
    if (e == zerr::kAborted || DiskGetAccessCancelled()) return WipeCode(e);
    // The rest is still wiped, but this pass did not overwrite everything.
    if (!failed) failed = WipeCode(e);
    ListBadRanges(disk, first + start, length, log, logSize);
    return 0;
  });
  if (code == 0 && wrote) {
    const EngineError e = AbsRW(bio::kAbsWrite | 0x02, &drive, lastWritten, 1, buffer.get());
    if (e != 0) code = WipeCode(e);
  }
  FsDisableCancel();
  ReportEndPercent();
  return code ? code : failed;
}

std::uint32_t WipeCheck(std::uint8_t disk, std::uint64_t first, std::uint64_t count, std::uint8_t fill,
                        std::uint8_t percent, const FsVolumeInfo* info, std::uint32_t firstDataSector,
                        std::uint64_t limit, char* log, std::uint32_t logSize) {
  if (count == 0) return 0;
  if (!info) limit = count;
  if (percent < 100) std::srand(static_cast<unsigned>(GetTimeSeconds()));
  DriveParams drive{};
  if (const EngineError e = GetDriveParameters(disk, &drive, 0)) return WipeCode(e);
  std::uint32_t size = 0;
  auto buffer = Buffer(kReadBuffer, &size);
  if (!buffer) return kWipeNoMemory;
  std::uint8_t expected[512];
  std::memset(expected, fill, sizeof expected);
  ReportBeginPercent();
  FsEnableCancel();
  std::uint32_t unread = 0;
  const std::uint64_t threshold = std::uint64_t{percent} * 0x7FFFFFFF / 100;
  const std::uint32_t code = WalkRuns(count, info, firstDataSector, limit, size / 512,
                                      [&](std::uint64_t start, std::uint64_t length, std::uint64_t done) -> std::uint32_t {
    ReportProgress(done, limit, 0);
    if (percent < 100 && static_cast<std::uint64_t>(std::rand()) > threshold) return 0;
    const EngineError e = AbsRW(0x02, &drive, first + start, static_cast<std::uint32_t>(length), buffer.get());
    if (e != 0) {
      if (e == zerr::kAborted || DiskGetAccessCancelled()) return WipeCode(e);
      if (!unread) unread = WipeCode(e);
      SayBadRange(log, logSize, first + start, first + start + length - 1);
      return 0;
    }
    for (std::uint64_t i = 0; i < length; ++i) {
      if (std::memcmp(buffer.get() + i * 512, expected, 512) == 0) continue;
      char text[160];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      std::snprintf(text, sizeof text, CoreMessage(895), disk - bio::kDriveBase,
                    static_cast<unsigned long>(first + start + i));
#pragma GCC diagnostic pop
      LogAppend(log, logSize, "%s", text);
      return kCheckFailed;
    }
    return 0;
  });
  FsDisableCancel();
  ReportEndPercent();
  return code ? code : unread;
}

std::uint32_t WipeDisk(DiskRecord* disk) {
  DiskWipeFields f{};
  Request request;
  if (!disk || !LoadRecord(f, disk, sizeof *disk) || !request.Resolve(f.options)) return kNoOptions;
  if (!(f.request & 0x80)) return 0;
  WipeTarget t;
  t.disk = f.bios;
  t.count = f.sectors;
  t.isDisk = true;
  t.diskFlags = reinterpret_cast<std::uint8_t*>(disk) + offsetof(DiskWipeFields, flags);
  return request.Run(t);
}

std::uint32_t WipePartition(PartitionRecord* partition) {
  PartitionWipeFields f{};
  Request request;
  if (!partition || !LoadRecord(f, partition, sizeof *partition) || !request.Resolve(f.options)) return kNoOptions;
  if (!(f.request & 0x02)) return 0;
  WipeTarget t;
  t.disk = partition->biosDisk;
  t.first = partition->firstSector;
  t.count = partition->sectorCount;
  t.deviceId = partition->driveNumber;
  return request.Run(t);
}

std::uint32_t WipeUnusedSpace(const SectorMoveJob* job, const FsVolumeInfo* info, std::uint32_t firstDataSector,
                              std::uint32_t unusedSectors) {
  Request request;
  if (!job || !request.Resolve(job->targetFirstSector) || !(request.options.flags & fscore::kWipeFreeSpace))
    return kNoOptions;
  WipeTarget t;
  t.disk = job->sourceDisk;
  t.first = job->sourceFirstSector;
  t.count = job->sectorCount;
  t.info = info;
  t.firstData = firstDataSector;
  t.limit = unusedSectors;
  t.freeSpace = true;
  return request.Run(t);
}
