#include "engine/core/Settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "engine/core/ActCodeTable.h"
#include "vossel/SettingsFile.h"
#include "vossel/vossel.h"

namespace {

constexpr std::size_t kRecordSize = sizeof(LayoutSettings);
constexpr std::uint8_t kLoadedBit = 0x08;  // bit 3 of byte 37
constexpr char kIniHeader[] = "[LayoutSettings]\nsize=10749\n";
constexpr std::size_t kHexPerLine = 64;

LayoutSettings g_current{};
std::string g_engineFolder;
bool g_folderSet = false;
std::uint32_t g_bufferSize = 4096;

bool PathExists(const char* path) {
  struct stat st;
  return path && *path && ::stat(path, &st) == 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void ApplyRecord() {
  if (g_current.bufferSize2k != 0) g_bufferSize = std::uint32_t{g_current.bufferSize2k} * 2048;
  g_current.hotBackup = static_cast<std::uint8_t>(g_current.hotBackup | kLoadedBit);
  if (g_current.actionAnswers[0]) {
    if (CActCodeTable* table = GetActCodeTable(true)) {
      char answers[sizeof g_current.actionAnswers + 1] = {};
      std::memcpy(answers, g_current.actionAnswers, sizeof g_current.actionAnswers);
      table->ParseAnswers(answers);
    }
  }
}

// layout.cfg: the first 172 bytes of the older fixed-format file.
void ImportLayoutCfg(const std::uint8_t* cfg) {
  auto* rec = reinterpret_cast<std::uint8_t*>(&g_current);
  std::memcpy(rec, cfg, 28);       // bytes 0-27 map one to one
  std::memcpy(rec + 28, cfg + 28, 2);
  rec[30] = cfg[30];
  rec[31] = cfg[31];
  rec[36] = cfg[32];
  rec[37] = static_cast<std::uint8_t>((rec[37] & ~0x07) | (cfg[33] & 0x07));
  std::memcpy(rec + 811, cfg + 44, 128);
}

std::string WithLocale(const std::string& name) {
  const char* locale = getLanguageLocale();
  return name + "." + (locale ? locale : "");
}

}  // namespace

EngineError LoadLayoutIni(const char* path, LayoutSettings* record) {
  if (!path || !record) return zerr::kBadParameter;
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return zerr::kCantOpenFile;
  std::string text;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    text.append(chunk, n);
    if (text.size() > 4 * kRecordSize) break;  // no settings file is this large
  }
  std::fclose(f);
  if (text.compare(0, sizeof kIniHeader - 1, kIniHeader) != 0) return zerr::kReadFile;
  // Decode into a scratch record, so a damaged file leaves the caller's intact.
  auto bytes = std::make_unique<std::uint8_t[]>(kRecordSize);
  std::size_t got = 0;
  int high = -1;
  for (std::size_t i = sizeof kIniHeader - 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') continue;
    const int v = HexValue(c);
    if (v < 0 || got >= kRecordSize) return zerr::kReadFile;
    if (high < 0) {
      high = v;
    } else {
      bytes[got++] = static_cast<std::uint8_t>(high * 16 + v);
      high = -1;
    }
  }
  if (got != kRecordSize || high >= 0) return zerr::kReadFile;
  std::memcpy(record, bytes.get(), kRecordSize);
  return zerr::kSuccess;
}

EngineError SaveLayoutIni(const char* path, const LayoutSettings* record) {
  if (!path || !record) return zerr::kBadParameter;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(kIniHeader);
  text.reserve(text.size() + 2 * kRecordSize + kRecordSize / kHexPerLine + 2);
  const auto* b = reinterpret_cast<const std::uint8_t*>(record);
  for (std::size_t i = 0; i < kRecordSize; ++i) {
    text.push_back(kDigits[b[i] >> 4]);
    text.push_back(kDigits[b[i] & 15]);
    if ((i + 1) % kHexPerLine == 0 || i + 1 == kRecordSize) text.push_back('\n');
  }
  // The record holds the SMTP password: the file is private to its owner.
  return vossel::WritePrivateFile(path, text.data(), text.size());
}

void SetModuleName(const char* path) {
  if (path && PathExists(path)) {
    std::string p(path);
    std::size_t cut = p.rfind('/');
    p = cut == std::string::npos ? std::string() : p.substr(0, cut);
    cut = p.rfind('/');
    p = cut == std::string::npos ? std::string() : p.substr(0, cut);
    g_folderSet = false;
    g_engineFolder = p;
  } else if (g_folderSet) {
    return;
  }
  if (g_engineFolder.empty()) {
    char cwd[261] = {};
    if (!::getcwd(cwd, sizeof cwd) || !cwd[0]) {
      g_engineFolder.clear();
      return;
    }
    g_engineFolder = cwd;
  }
  if (!g_engineFolder.empty() && (g_engineFolder.back() == '/' || g_engineFolder.back() == '\\'))
    g_engineFolder.pop_back();
  g_engineFolder += "/";
  g_folderSet = true;
}

const std::string& EngineFolder() {
  SetModuleName(nullptr);
  return g_engineFolder;
}

std::string SettingsFolder() {
  const std::string& e = EngineFolder();
  if (e.size() <= 1) return {};
  const std::size_t cut = e.rfind('/', e.size() - 2);
  return cut == std::string::npos ? std::string() : e.substr(0, cut + 1);
}

EngineError LoadLayout(LayoutSettings* destination) {
  SetModuleName(nullptr);
  if (!(g_current.hotBackup & kLoadedBit)) {
    const std::string s = SettingsFolder();
    const std::string& e = EngineFolder();
    const std::string inis[4] = {WithLocale(s + "layout.ini"), WithLocale(e + "layout.ini"), s + "layout.ini",
                                 e + "layout.ini"};
    bool loaded = false;
    for (const std::string& name : inis)
      if (LoadLayoutIni(name.c_str(), &g_current) == zerr::kSuccess) {
        loaded = true;
        break;
      }
    if (g_current.bufferSize2k == 0) g_current.bufferSize2k = static_cast<std::uint8_t>(g_bufferSize / 2048);
    if (!loaded) {
      const std::string cfgs[4] = {WithLocale(s + "layout.cfg"), WithLocale(e + "layout.cfg"), s + "layout.cfg",
                                   e + "layout.cfg"};
      for (const std::string& name : cfgs) {
        std::FILE* f = std::fopen(name.c_str(), "rb");
        if (!f) continue;
        std::uint8_t cfg[172] = {};
        (void)std::fread(cfg, 1, sizeof cfg, f);
        std::fclose(f);
        ImportLayoutCfg(cfg);
        break;
      }
      if (SaveLayoutIni((s + "layout.ini").c_str(), &g_current) != zerr::kSuccess)
        (void)SaveLayoutIni((e + "layout.ini").c_str(), &g_current);
    }
  }
  if (destination) std::memcpy(destination, &g_current, kRecordSize);
  ApplyRecord();
  if (destination) destination->hotBackup = g_current.hotBackup;
  return zerr::kSuccess;
}

void CopyCurrentSettings(LayoutSettings* destination) {
  if (!(g_current.hotBackup & kLoadedBit)) LoadLayout(nullptr);
  std::memcpy(destination, &g_current, kRecordSize);
}

EngineError SaveLayout(const LayoutSettings* source) {
  auto record = std::make_unique<LayoutSettings>(source ? *source : g_current);
  if (CActCodeTable* table = GetActCodeTable(true)) {
    if (char* answers = table->FormatAnswers()) {
      std::memset(record->actionAnswers, 0, sizeof record->actionAnswers);
      std::strncpy(record->actionAnswers, answers, sizeof record->actionAnswers - 1);
      delete[] answers;
    }
  }
  SetModuleName(nullptr);
  const std::string s = SettingsFolder();
  if (SaveLayoutIni((s + "layout.ini").c_str(), record.get()) != zerr::kSuccess)
    (void)SaveLayoutIni((EngineFolder() + "layout.ini").c_str(), record.get());
  if (source) {
    std::memcpy(&g_current, source, kRecordSize);
    ApplyRecord();
  }
  return zerr::kSuccess;
}

bool AreLogsEnabled() {
  LayoutSettings s{};
  LoadLayout(&s);
  return s.logMode != 1;
}

std::uint32_t EngineBufferSize() { return g_bufferSize; }

void ResetSettingsForTest() {
  std::memset(&g_current, 0, kRecordSize);
  g_engineFolder.clear();
  g_folderSet = false;
  g_bufferSize = 4096;
}
