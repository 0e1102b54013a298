#include "backup/cd/DiscSets.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "backup/archive/Archive.h"
#include "backup/cd/ArcCdFile.h"
#include "bio/TimeUtil.h"
#include "engine/core/PlatformStubs.h"
#include "engine/core/Settings.h"
#include "engine/core/Progress.h"
#include "platform/trannic/trannic.h"
#include "vossel/vossel.h"

namespace cdarc {
namespace {

DiscSet g_set;
bool g_active = false;

constexpr std::uint32_t kMessageFormFileSystem = 612, kMessageBackupToFile = 615, kMessageProductName = 2;
constexpr std::uint32_t kInfoValue = 0, kDescriptorValue = 1;
// Offsets of the backup parameter record.
constexpr std::size_t kParamsDiscFlags = 20, kParamsDiscWriter = 184, kParamsBootable = 188, kParamsBootImage = 192,
                      kParamsIsoFolder = 448, kParamsDisc704 = 704, kParamsDisc708 = 708, kParamsPredicted = 718;
constexpr std::uint32_t kMessageApproximateSize = 642, kMessageDiscsNeeded = 643;

void SessionWords(std::uint32_t out[2]) {
  const std::uint32_t* g = naGetSessionGuid();
  out[0] = g ? g[0] : 0;
  out[1] = g ? g[1] : 0;
}

std::string Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char* format, ...) {
  char text[600];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return std::string(text) + "\r\n";
}

// Hands the events it does not answer itself to the archive code's common handler.
int Common(int code, void* text, void* file) {
  return static_cast<int>(backup::DiscSessionCallback(static_cast<std::uint8_t>(code), nullptr, text,
                                                      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(file))));
}

int Callback(int code, void*, void* text, void* file) {
  std::uint32_t guid[2];
  SessionWords(guid);
  const std::uint32_t disc = GetDiscNumber() + 1;
  switch (code & 0xFF) {
    case kCodeImageMade: {
      LogMessage(0, kMessageFormFileSystem);
      if (g_set.disk) {
        if (AddCallbackFile(kInfoValue, "INFO.TXT", kInfoTextSize) != 0) return 1;
        return AddCallbackFile(kDescriptorValue, "DISK.ZQA", g_set.descriptorBytes) != 0 ? 1 : 0;
      }
      char time[kLogTimeSize];
      FormatLogTime(time);
      const std::string info = InfoText(g_set, disc, guid, GetComputerName(), time);
      return AddMemoryData(info.data(), static_cast<std::uint32_t>(info.size()), "INFO.TXT") != 0 ? 1 : 0;
    }
    case kCodeImageLaidOut: return 0;
    case kCodeLabels:
      if (text) FillLabels(g_set, disc, guid, GetComputerName(), static_cast<char*>(text));
      return 0;
    case kCodeCallbackFile: {
      auto* out = static_cast<CNAFile*>(file);
      const auto value = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(text));
      if (!out || !g_set.disk) return 0;
      if (value == kInfoValue) {
        LogMessage(0, kMessageBackupToFile, "INFO.TXT");
        char time[kLogTimeSize];
        FormatLogTime(time);
        const std::string info = InfoText(g_set, disc, guid, GetComputerName(), time);
        return out->WriteFile(info.data(), static_cast<std::uint32_t>(info.size()));
      }
      if (value == kDescriptorValue) {
        LogMessage(0, kMessageBackupToFile, "DISK.ZQA");
        if (!g_set.writeDescriptor) return 0;
        // What the descriptor leaves of its reserved room stays zero.
        const std::uint64_t before = out->GetFilePointer();
        if (const EngineError e = g_set.writeDescriptor(out)) return static_cast<int>(e);
        std::string zeros(64 * 1024, '\0');
        std::uint64_t left = g_set.descriptorBytes - (out->GetFilePointer() - before);
        while (left) {
          const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, zeros.size()));
          if (const int e = out->WriteFile(zeros.data(), n)) return e;
          left -= n;
        }
      }
      return 0;
    }
    default: return Common(code, text, file);
  }
}

}  // namespace

std::string InfoText(const DiscSet& set, std::uint32_t disc, const std::uint32_t guid[2], const char* computer,
                     const char* time) {
  std::string text;
  if (set.disk) {
    text += Line("DiskID: %08x:%08x:%u", guid[1], guid[0], unsigned(disc));
    text += Line("Archive of the disk #%u ", unsigned(set.diskIndex));
  } else {
    text += Line("DiskId: %08x:%08x:%u", guid[1], guid[0], unsigned(disc));
    text += Line("Archive of the Partition #%u:%u ", unsigned(set.diskIndex), unsigned(set.partitionNumber));
    if (!set.archiveName.empty()) text += Line("Archive file name: %.400s ", set.archiveName.c_str());
  }
  text += Line("Computer name: %.52s", computer ? computer : "");
  text += Line("CD creation time:  %s", time ? time : "");
  text += Line("CD Disk #%u", unsigned(disc));
  if (text.size() > kInfoTextSize) text.resize(kInfoTextSize);
  if (set.disk) text.resize(kInfoTextSize, '\0');
  return text;
}

void FillLabels(const DiscSet& set, std::uint32_t disc, const std::uint32_t guid[2], const char* computer,
                char* record) {
  std::memset(record, 0, kLabelRecordSize);
  // The volume identifier holds 32 characters: the computer name is cut to 10.
  const std::string name = std::string(computer ? computer : "").substr(0, 10);
  if (set.disk)
    std::snprintf(record + kLabelVolumeId, 32, "CD%u:%s:%u ", unsigned(disc), name.c_str(), unsigned(set.diskIndex));
  else
    std::snprintf(record + kLabelVolumeId, 32, "CD%u:%s:%u:%u ", unsigned(disc), name.c_str(), unsigned(set.diskIndex),
                  unsigned(set.partitionNumber));
  std::snprintf(record + kLabelVolumeSet, 128, "%08x:%08x:%u", guid[1], guid[0], unsigned(disc));
  const char* product = getMessage(kMessageProductName);
  std::snprintf(record + kLabelProduct, 128, "%s", product ? product : "");
  std::snprintf(record + kLabelAbstract, 37, "%s", "INFO.TXT");
}

std::uint32_t DiscsNeeded(std::uint64_t megabytes, std::uint32_t discMegabytes) {
  if (discMegabytes == 0) return 0;
  const std::uint64_t n = (megabytes + discMegabytes - 1) / discMegabytes;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, 1, 0xFFFFFFFFu));
}

DiscRun::DiscRun(bool active, const std::uint8_t* params, std::uint32_t length, std::uint32_t diskIndex,
                 std::uint32_t partitionNumber, const char* path, bool disk)
    : m_active(active) {
  if (!m_active) return;
  m_set.disk = disk;
  m_set.diskIndex = diskIndex;
  m_set.partitionNumber = partitionNumber;
  m_set.archiveName = path ? path : "";
  DiscOptions options;
  LayoutSettings settings{};
  CopyCurrentSettings(&settings);
  options.bootableDiscs = settings.bootableBackup;
  options.bootImage.assign(settings.bootCdIso, strnlen(settings.bootCdIso, sizeof settings.bootCdIso));
  if (params && length > kParamsIsoFolder + 1)
    options.isoFolder.assign(reinterpret_cast<const char*>(params + kParamsIsoFolder),
                             strnlen(reinterpret_cast<const char*>(params + kParamsIsoFolder),
                                     std::min<std::size_t>(256, length - kParamsIsoFolder)));
  options.fillEveryDisc = params && length > kParamsDiscFlags && (params[kParamsDiscFlags] & 1);
  SetDiscOptions(options);
  ResetDiscCounters();
  // The size the request predicted, and the discs it takes.
  if (params && length >= kParamsPredicted + 8) {
    std::uint64_t predicted = 0;
    std::memcpy(&predicted, params + kParamsPredicted, 8);
    if (const std::uint64_t mb = predicted >> 20) {
      LogMessage(0, kMessageApproximateSize, unsigned(std::min<std::uint64_t>(mb, 0xFFFFFFFFu)));
      LogMessage(0, kMessageDiscsNeeded, unsigned(DiscsNeeded(mb, 700)), unsigned(DiscsNeeded(mb, 4700)));
    }
  }
  // Every set names itself by a session of its own.
  naSetSessionGuid(nullptr);
  if (!disk) BeginDiscSet(m_set);
}

void DiscRun::FillParams(std::uint8_t* params, std::uint32_t length) const {
  if (!m_active || !params || length < kParamsDisc708 + 4) return;
  LayoutSettings settings{};
  CopyCurrentSettings(&settings);
  params[kParamsBootable] = settings.bootableBackup;
  std::memcpy(params + kParamsBootImage, settings.bootCdIso, 256);
  params[kParamsBootImage + 255] = 0;
  std::memcpy(params + kParamsDisc704, &settings.dvdMaxSize, 4);
  std::memcpy(params + kParamsDisc708, &settings.dvdReservedSize, 4);
  std::memset(params + kParamsDiscWriter, 0, 4);
}

EngineError DiscRun::End(EngineError result) {
  if (!m_active) return result;
  m_active = false;
  EngineError e = result;
  if (e && DiscRefusal()) e = DiscRefusal();
  if (e) {
    AbortDisc();
  } else {
    e = FinishDisc();
  }
  EndDiscSet();
  SetDiscOptions(DiscOptions{});
  naSetSessionGuid(nullptr);
  return e;
}

void BeginDiscSet(const DiscSet& set) {
  g_set = set;
  g_active = true;
  SetDiscCallback(Callback, nullptr);
}

void EndDiscSet() {
  if (g_active && GetDiscCallback() == Callback) SetDiscCallback(nullptr, nullptr);
  g_active = false;
  g_set = DiscSet{};
}

}  // namespace cdarc
