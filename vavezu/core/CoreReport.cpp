#include "vavezu/core/CoreReport.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "common/HandleTable.h"
#include "platform/mirlo/mirlo.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/DefragRecords.h"
#include "common/Packed.h"
#include "vossel/vossel.h"

namespace {
std::uint32_t g_lastPercent = 0xFFFFFFFF;
std::uint32_t g_lastSeconds = 0;
std::uint8_t g_step = 0;

void SendText(const char* text) {
  if (FsMessageSink sink = GetFsMessageSink()) sink(fscore::kMsgText, text);
}

}  // namespace

const char* CoreMessage(std::uint32_t n) {
  const char* t = getMessage(n);
  return t ? t : "";
}

void ReportText(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  Utf8FormatV(text, sizeof text, format, args);
  va_end(args);
  const std::size_t length = std::strlen(text);
  if (length <= 256) {
    SendText(text);
    return;
  }
  char* tail = text + length - 256;
  std::memcpy(tail, "...", 3);
  SendText(tail);
}

void ReportMessage(std::uint32_t number) { SendText(CoreMessage(number)); }

void ReportMessageNumber(std::uint32_t n) {
  char text[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(text, sizeof text, CoreMessage(776), static_cast<unsigned>(n));
#pragma GCC diagnostic pop
  SendText(text);
}

void ReportResetSteps() { g_step = 0; }

void ReportNextStep() { ReportMessageNumber(++g_step); }

void ReportFileName(const char* path) {
  constexpr std::size_t kWidth = 254;
  char line[kWidth + 2];
  std::memset(line, ' ', kWidth);
  const std::size_t n = path ? std::strlen(path) : 0;
  if (n >= 255) {
    std::memcpy(line, "...", 3);
    std::memcpy(line + 3, path + n - 251, 251);
  } else if (n) {
    std::memcpy(line, path, n);
  }
  line[kWidth] = '\r';
  line[kWidth + 1] = 0;
  SendText(line);
}

void ReportOperationHeader(std::uint32_t mode, std::uint8_t disk, std::uint16_t deviceId, std::uint8_t targetDisk) {
  if (mode > 8) return;
  const std::uint32_t format = mode == 8 ? 899 : 735 + mode;
  char device[256] = {};
  if (deviceId) GetPartitionDeviceName(deviceId, device);
  if (!device[0]) std::strcpy(device, "*");
  auto diskName = [](std::uint8_t bios, char* out, std::size_t size) {
    std::snprintf(out, size, CoreMessage(731), ' ', static_cast<unsigned>(bios >= 0x80 ? bios - 0x80 : bios));
  };
  char source[64];
  char target[64] = {};
  diskName(disk, source, sizeof source);
  if (targetDisk) diskName(targetDisk, target, sizeof target);
  char text[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(text, sizeof text, CoreMessage(format), CoreMessage(730), device, source, target);
#pragma GCC diagnostic pop
  SendText(text);
}

void ReportBeginPercent() {
  g_lastPercent = 0xFFFFFFFF;
  if (FsMessageSink sink = GetFsMessageSink()) sink(fscore::kMsgBeginPercent, nullptr);
}

void ReportEndPercent() {
  if (FsMessageSink sink = GetFsMessageSink()) sink(fscore::kMsgEndPercent, nullptr);
}

std::uint32_t ReportProgress(std::uint64_t done, std::uint64_t total, std::int64_t startTime) {
  if (total == 0) return 0;
  const std::uint32_t percent = static_cast<std::uint32_t>(done >= total ? 100 : done * 100 / total);
  if (percent != g_lastPercent) {
    g_lastPercent = percent;
    // The sink takes the number in place of the text.
    if (FsMessageSink sink = GetFsMessageSink())
      sink(fscore::kMsgPercent, reinterpret_cast<const char*>(static_cast<std::uintptr_t>(percent)));
  }
  if (!startTime) return 0;
  std::int64_t elapsed = GetTimeSeconds() - startTime;
  if (elapsed < 0) elapsed += 86400;
  g_lastSeconds = static_cast<std::uint32_t>(elapsed);
  return g_lastSeconds;
}

void MbrLog(std::uint8_t disk, std::uint32_t sector) {
  if (!IsDebugLogOpen()) return;
  DebugLogPrintf("MBR sector log:  Drive - 0X%X, sector - %u (%#X)\n", disk, sector, sector);
  DriveParams dp{};
  std::uint8_t s[512];
  if (GetDriveParameters(disk, &dp, 0) != 0 || AbsRW(0, &dp, sector, 1, s) != 0) return;
  DebugLogPrintf("    Boot  FSys  BCyl  BHd  BS  FCyl  FHd  FS     AbsSect     TotSect\n");
  for (unsigned i = 0; i < 4; ++i) {
    const std::uint8_t* e = s + 446 + i * 16;
    const unsigned bCyl = e[3] | (e[2] & 0xC0u) << 2, eCyl = e[7] | (e[6] & 0xC0u) << 2;
    const unsigned bSec = e[2] & 0x3Fu, eSec = e[6] & 0x3Fu;
    const std::uint32_t first = zbits::GetLE32(e + 8), count = zbits::GetLE32(e + 12);
    DebugLogPrintf("%1u.   %3s  %#4X  %4u  %3u  %2u  %4u  %3u  %2u  %10u  %10u\n"
                   "                %4X  %3X  %2X  %4X  %3X  %2X  %10X  %10X\n",
                   i + 1, (e[0] & 0x80) ? "Yes" : " No", e[4], bCyl, e[1], bSec, eCyl, e[5], eSec, first, count,
                   bCyl, e[1], bSec, eCyl, e[5], eSec, first, count);
  }
  DebugLogPrintf("\n");
}

void HexDumpLog(const std::uint8_t* sector) {
  if (!IsDebugLogOpen()) return;
  for (int line = 0; line < 32; ++line) {
    char text[16 * 3 + 2];
    char* p = text;
    for (int i = 0; i < 16; ++i) p += std::snprintf(p, 4, " %02X", sector[line * 16 + i]);
    *p++ = '\n';
    *p = 0;
    DebugLogPrintf("%s", text);
  }
}

int AskDefragReport(FsReport* report, std::vector<FatFragNode>* worst) {
  CHandleTable& handles = CHandleTable::Instance();
  const ZHandle list = handles.Add(worst, fatdefrag::kFragListKind);
  report->fragList = list;
  const ZHandle h = handles.Add(report, fatdefrag::kReportKind);
  const int answer = h ? FsAsk(fatdefrag::kQuestionReport, static_cast<int>(h)) : 0;
  handles.Remove(h);
  handles.Remove(list);
  report->fragList = 0;
  // The host read the list during the question.
  worst->clear();
  return answer;
}
