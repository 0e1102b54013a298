#include "vavezu/fat/CoreReport.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bio/BlockDevices.h"
#include "platform/mirlo/mirlo.h"
#include "vavezu/fat/CoreState.h"
#include "vossel/vossel.h"

namespace {
std::uint32_t g_lastPercent = 0xFFFFFFFF;
std::uint32_t g_lastSeconds = 0;

void SendText(const char* text) {
  if (FsMessageSink sink = GetFsMessageSink()) sink(fscore::kMsgText, text);
}

const char* Message(std::uint32_t n) {
  const char* t = getMessage(n);
  return t ? t : "";
}
}  // namespace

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

void ReportMessage(std::uint32_t number) { SendText(Message(number)); }

void ReportOperationHeader(std::uint32_t mode, std::uint8_t disk, std::uint16_t deviceId, std::uint8_t targetDisk) {
  if (mode > 8) return;
  const std::uint32_t format = mode == 8 ? 899 : 735 + mode;
  char device[256] = {};
  if (deviceId) GetPartitionDeviceName(deviceId, device);
  if (!device[0]) std::strcpy(device, "*");
  auto diskName = [](std::uint8_t bios, char* out, std::size_t size) {
    std::snprintf(out, size, Message(731), ' ', static_cast<unsigned>(bios >= 0x80 ? bios - 0x80 : bios));
  };
  char source[64];
  char target[64] = {};
  diskName(disk, source, sizeof source);
  if (targetDisk) diskName(targetDisk, target, sizeof target);
  char text[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(text, sizeof text, Message(format), Message(730), device, source, target);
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
