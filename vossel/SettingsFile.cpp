#include "vossel/SettingsFile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "vossel/SettingsKeys.h"
#include "vossel/TextEscape.h"
#include "vossel/vossel.h"

namespace vossel {
namespace {

constexpr std::size_t kMaxValueChars = 259;
// A settings file is a few kilobytes; anything this large is not one.
constexpr long kMaxSettingsFileBytes = 16L << 20;

constexpr int kCustomStringKeys[kCustomStringCount] = {61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 74, 75};

LayoutSettings g_settings{};
const char* g_customStrings[kCustomStringCount] = {};
std::vector<char*> g_customCopies;
bool g_customLoaded = false;

struct SettingsLine {
  const SettingsKey* key;
  char value[kMaxValueChars + 1];
};

// Overwrites a buffer that held a secret before it is released.
void Wipe(void* p, std::size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n-- != 0) *v++ = 0;
}

unsigned char* Field(LayoutSettings& rec, std::uint16_t offset) {
  return reinterpret_cast<unsigned char*>(&rec) + offset;
}

void StoreValue(LayoutSettings& rec, const SettingsKey& k, std::uint32_t value) {
  unsigned char* p = Field(rec, k.offset);
  if (k.mask != 0) {
    *p = static_cast<unsigned char>((*p & ~k.mask) | ((value << k.shift) & k.mask));
    return;
  }
  switch (k.width) {
    case 1: *p = static_cast<unsigned char>(value); break;
    case 2: zbits::PutLE16(p, static_cast<std::uint16_t>(value)); break;
    default: zbits::PutLE32(p, value); break;
  }
}

void StoreText(LayoutSettings& rec, const SettingsKey& k, const char* text, std::size_t len) {
  char* p = reinterpret_cast<char*>(Field(rec, k.offset));
  if (len > k.textLimit) len = k.textLimit;
  std::memset(p, 0, static_cast<std::size_t>(k.textLimit) + 1);
  std::memcpy(p, text, len);
}

// The decimal number at the start of a value: blanks, a sign and digits;
// anything else gives 0. A number too wide keeps its low bits.
std::int64_t ParseNumber(const char* v) {
  while (*v == ' ' || *v == '\t' || *v == '\n' || *v == '\r' || *v == '\v' || *v == '\f') ++v;
  bool negative = false;
  if (*v == '+' || *v == '-') negative = *v++ == '-';
  std::uint64_t n = 0;
  while (*v >= '0' && *v <= '9') n = n * 10 + static_cast<std::uint64_t>(*v++ - '0');
  return static_cast<std::int64_t>(negative ? (0 - n) : n);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void ApplyKey(LayoutSettings& rec, const SettingsKey& k, const char* value) {
  const std::size_t len = std::strlen(value);
  switch (k.form) {
    case ValueForm::kFlag:
      StoreValue(rec, k, strncasecmp(value, "on", 2) == 0 ? 1u : 0u);
      break;
    case ValueForm::kNumber: {
      std::int64_t n = ParseNumber(value);
      switch (k.rule) {
        case NumberRule::kClamp: n = n < k.a ? k.a : (n > k.b ? k.b : n); break;
        case NumberRule::kZeroBecomes: if (n == 0) n = k.a; break;
        case NumberRule::kAtLeastBecomes: if (n >= k.a) n = k.b; break;
        case NumberRule::kNone: break;
      }
      StoreValue(rec, k, static_cast<std::uint32_t>(n));
      break;
    }
    case ValueForm::kText: {
      if (k.keepOnEmptyQuotes && len >= 2 && value[0] == '"' && value[1] == '"') break;
      const char* text = len < 2 ? "" : value + 1;
      std::size_t textLen = len < 2 ? 0 : len - 2;
      if (textLen == 0 && k.emptyText != nullptr) {
        text = k.emptyText;
        textLen = std::strlen(text);
      }
      StoreText(rec, k, text, textLen);
      break;
    }
    case ValueForm::kWord: {
      std::int32_t result = k.otherwise;
      for (std::uint8_t i = 0; i < k.wordCount; ++i) {
        if (strncasecmp(value, k.words[i].word, std::strlen(k.words[i].word)) == 0) {
          result = k.words[i].value;
          break;
        }
      }
      StoreValue(rec, k, static_cast<std::uint32_t>(result));
      break;
    }
    case ValueForm::kDrive: {
      if (len < 2 || (value[0] == '"' && value[1] == '"')) break;
      const char c = value[1];
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) break;
      // C is 0; A and B wrap round to 30 and 31.
      const int distance = (std::toupper(static_cast<unsigned char>(c)) - 'C') & 0x1F;
      StoreValue(rec, k, static_cast<std::uint32_t>(distance));
      break;
    }
    case ValueForm::kMasked: {
      char plain[256] = {};
      const char* hex = len < 2 ? "" : value + 1;
      std::size_t hexLen = len < 2 ? 0 : len - 2;
      if (hexLen > 2 * 255) hexLen = 2 * 255;
      bool ok = true;
      for (std::size_t i = 0; i < hexLen; ++i) ok = ok && HexDigit(hex[i]) >= 0;
      std::size_t out = 0;
      for (std::size_t i = 0; ok && i + 1 < hexLen; i += 2) {
        plain[out++] = static_cast<char>(((HexDigit(hex[i]) << 4) | HexDigit(hex[i + 1])) ^ kSmtpPasswordMask);
      }
      if (!ok) out = 0;
      StoreText(rec, k, plain, std::strlen(plain) < out ? std::strlen(plain) : out);
      Wipe(plain, sizeof plain);
      break;
    }
  }
}

void ApplyDefaults(LayoutSettings& rec) {
  std::size_t count = 0;
  const SettingsKey* keys = SettingsKeys(count);
  for (std::size_t i = 0; i < count; ++i) {
    const SettingsKey& k = keys[i];
    if (!k.hasDefault) continue;
    if (k.form == ValueForm::kText) {
      StoreText(rec, k, k.defaultText, std::strlen(k.defaultText));
    } else {
      StoreValue(rec, k, static_cast<std::uint32_t>(k.defaultValue));
    }
  }
  rec.tempDrive = static_cast<std::uint8_t>(rec.tempDrive | zlayout::kTempDriveDefaultBit);
}

}  // namespace

const char* CustomStringName(int index) {
  if (index < 0 || index >= kCustomStringCount) return "";
  return SettingsKeyName(kCustomStringKeys[index]);
}

const char* CustomStringValue(int index) {
  if (!g_customLoaded || index < 0 || index >= kCustomStringCount) return nullptr;
  return g_customStrings[index];
}

bool CustomStringsLoaded() { return g_customLoaded; }

const char* SettingsKeyName(int key) {
  std::size_t count = 0;
  const SettingsKey* keys = SettingsKeys(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (keys[i].key == key) return keys[i].name;
  }
  return "";
}

EngineError ParseSettingsText(const char* text, std::size_t size, LayoutSettings& record) {
  ApplyDefaults(record);
  std::size_t count = 0;
  const SettingsKey* keys = SettingsKeys(count);
  // The last line of each key wins, so only the latest value is kept per key.
  std::vector<SettingsLine> last;
  try {
    last.resize(count);
  } catch (const std::bad_alloc&) {
    return zerr::kNoMemory;
  }
  bool any = false;
  std::size_t pos = 0;
  // The text ends at its size or at a zero byte, as a C text would.
  while (pos < size && text[pos] != '\0') {
    std::size_t end = pos;
    while (end < size && text[end] != '\0' && text[end] != '\n') ++end;
    const char* line = text + pos;
    const std::size_t lineLen = end - pos;
    pos = end < size && text[end] == '\n' ? end + 1 : end;
    const char* eq = static_cast<const char*>(std::memchr(line, '=', lineLen));
    if (eq == nullptr) continue;
    std::size_t keyLen = static_cast<std::size_t>(eq - line);
    while (keyLen > 0 && (line[keyLen - 1] == ' ' || line[keyLen - 1] == '\t')) --keyLen;
    const SettingsKey* key = FindSettingsKey(line, keyLen);
    if (key == nullptr) continue;
    const char* v = eq + 1;
    const char* lineEnd = line + lineLen;
    while (v < lineEnd && (*v == ' ' || *v == '\t')) ++v;
    std::size_t valueLen = static_cast<std::size_t>(lineEnd - v);
    if (valueLen > kMaxValueChars) valueLen = kMaxValueChars;
    while (valueLen > 0 && std::strchr(" \t\r\n", v[valueLen - 1]) != nullptr) --valueLen;
    SettingsLine& slot = last[static_cast<std::size_t>(key - keys)];
    slot.key = key;
    std::memcpy(slot.value, v, valueLen);
    slot.value[valueLen] = '\0';
    any = true;
  }
  for (const SettingsLine& line : last) {
    if (line.key != nullptr) ApplyKey(record, *line.key, line.value);
  }
  Wipe(last.data(), last.size() * sizeof(SettingsLine));
  return any ? zerr::kSuccess : zerr::kBadParameter;
}

EngineError ReadSettingsFile(const char* path, LayoutSettings& record) {
  if (path == nullptr) return zerr::kCantOpenFile;
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return zerr::kCantOpenFile;
  long length = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) length = std::ftell(f);
  if (length <= 0 || length > kMaxSettingsFileBytes || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return zerr::kCantOpenFile;
  }
  char* buf = static_cast<char*>(std::calloc(static_cast<std::size_t>(length) + 1, 1));
  if (buf == nullptr) {
    std::fclose(f);
    return zerr::kNoMemory;
  }
  const std::size_t got = std::fread(buf, 1, static_cast<std::size_t>(length), f);
  std::fclose(f);
  EngineError err = zerr::kCantOpenFile;
  if (got > 0) err = ParseSettingsText(buf, got, record);
  // The file may hold the masked SMTP password.
  Wipe(buf, static_cast<std::size_t>(length));
  std::free(buf);
  return err;
}

std::string MaskSmtpPassword(const char* password) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(password ? password : ""); *p != 0; ++p) {
    const unsigned char b = static_cast<unsigned char>(*p ^ kSmtpPasswordMask);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  out.push_back('"');
  return out;
}

EngineError WritePrivateFile(const char* path, const void* data, std::size_t size) {
  if (path == nullptr || (data == nullptr && size != 0)) return zerr::kCantOpenFile;
  // The contents go to a file beside it, which replaces it only once whole
  // and synced: a full disk or a crash leaves the old settings, never an
  // empty or half-written file.
  const std::string temp = std::string(path) + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return zerr::kCantOpenFile;
  const auto fail = [&](EngineError e) {
    ::close(fd);
    ::unlink(temp.c_str());
    return e;
  };
  // A file an earlier attempt left keeps its mode through O_CREAT; a secret must not be readable by others.
  if (::fchmod(fd, 0600) != 0) return fail(zerr::kCantOpenFile);
  const char* p = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(zerr::kWriteFile);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(zerr::kWriteFile);
  if (::close(fd) != 0 || ::rename(temp.c_str(), path) != 0) {
    ::unlink(temp.c_str());
    return zerr::kWriteFile;
  }
  return zerr::kSuccess;
}

void ScrubSecrets(LayoutSettings& record) { Wipe(record.smtpPassword, sizeof record.smtpPassword); }

const LayoutSettings& ModuleSettings() { return g_settings; }

void ResetCustomStrings() {
  for (char* p : g_customCopies) std::free(p);
  g_customCopies.clear();
  for (const char*& s : g_customStrings) s = nullptr;
  g_customLoaded = false;
  Wipe(&g_settings, sizeof g_settings);
}

}  // namespace vossel

extern "C" VOSSEL_API std::int32_t LoadCustomStrings(const char* path) {
  using namespace vossel;
  if (g_customLoaded) return 1;
  if (path == nullptr || *path == '\0') path = "./config.ini";
  if (ReadSettingsFile(path, g_settings) != zerr::kSuccess) return 0;
  std::vector<char*> copies;
  try {
    copies.reserve(kCustomStringCount);
    g_customCopies.reserve(g_customCopies.size() + kCustomStringCount);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  const char* slots[kCustomStringCount] = {};
  std::size_t count = 0;
  const SettingsKey* keys = SettingsKeys(count);
  for (int i = 0; i < kCustomStringCount; ++i) {
    const SettingsKey* key = nullptr;
    for (std::size_t j = 0; j < count; ++j) {
      if (keys[j].key == kCustomStringKeys[i]) key = &keys[j];
    }
    const char* field = reinterpret_cast<const char*>(&g_settings) + key->offset;
    char* text = UnescapeText(field);
    if (text == nullptr) {
      for (char* c : copies) std::free(c);
      return 0;
    }
    if (text != field) copies.push_back(text);
    slots[i] = text;
  }
  for (int i = 0; i < kCustomStringCount; ++i) g_customStrings[i] = slots[i];
  g_customCopies.insert(g_customCopies.end(), copies.begin(), copies.end());
  g_customLoaded = true;
  return 1;
}
