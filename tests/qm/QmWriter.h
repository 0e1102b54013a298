#pragma once
// A small writer of compiled translation catalogues (.qm, Qt 3 layout) for the
// tests: a hash table of (hash, offset) entries and a message section of
// tagged fields, all numbers big-endian. Malformed files are made by changing
// the parts this writer exposes.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace zqm {

enum : std::uint8_t { kTagEnd = 1, kTagTranslation = 3, kTagHash = 5, kTagSource = 6, kTagContext = 7 };

inline std::uint32_t ElfHash(const std::string& text) {
  std::uint32_t h = 0;
  for (unsigned char c : text) {
    h = (h << 4) + c;
    const std::uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h == 0 ? 1 : h;
}

inline void PutBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// UTF-8 to UTF-16 code units (surrogate pairs above U+FFFF).
inline std::u16string FromUtf8(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t n = 1;
    if (c >= 0xF0) { cp = c & 0x07; n = 4; }
    else if (c >= 0xE0) { cp = c & 0x0F; n = 3; }
    else if (c >= 0xC0) { cp = c & 0x1F; n = 2; }
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// One message: translation (tag 3), hash (tag 5), source (tag 6), end (tag 1).
inline std::vector<std::uint8_t> EncodeMessage(std::uint32_t hash, const std::u16string& translation,
                                               const std::string& source = std::string()) {
  std::vector<std::uint8_t> m;
  m.push_back(kTagTranslation);
  PutBE32(m, static_cast<std::uint32_t>(translation.size() * 2));
  for (char16_t u : translation) {
    m.push_back(static_cast<std::uint8_t>(u >> 8));
    m.push_back(static_cast<std::uint8_t>(u));
  }
  m.push_back(kTagHash);
  PutBE32(m, hash);
  if (!source.empty()) {
    m.push_back(kTagSource);
    PutBE32(m, static_cast<std::uint32_t>(source.size()));
    m.insert(m.end(), source.begin(), source.end());
  }
  m.push_back(kTagEnd);
  return m;
}

class CQmWriter {
 public:
  // A translation of `source` (hashed as given) from UTF-8 text.
  void Add(const std::string& source, const std::string& translationUtf8) {
    m_messages.push_back(EncodeMessage(ElfHash(source), FromUtf8(translationUtf8), source));
  }
  void AddUnits(const std::string& source, const std::u16string& units) {
    m_messages.push_back(EncodeMessage(ElfHash(source), units, source));
  }
  void AddRaw(std::vector<std::uint8_t> message) { m_messages.push_back(std::move(message)); }

  // The offsets of the messages in the message section, as Build writes them.
  std::vector<std::uint32_t> Offsets() const {
    std::vector<std::uint32_t> offsets;
    std::uint32_t at = 0;
    for (const auto& m : m_messages) {
      offsets.push_back(at);
      at += static_cast<std::uint32_t>(m.size());
    }
    return offsets;
  }

  std::vector<std::uint8_t> Build() const { return Build(Offsets()); }

  std::vector<std::uint8_t> Build(const std::vector<std::uint32_t>& offsets) const {
    static const std::uint8_t kMagic[16] = {0x3C, 0xB8, 0x64, 0x18, 0xCA, 0xEF, 0x9C, 0x95,
                                            0xCD, 0x21, 0x1C, 0xBF, 0x60, 0xA1, 0xBD, 0xDD};
    std::vector<std::uint8_t> out(kMagic, kMagic + 16);
    out.push_back(0x42);
    PutBE32(out, static_cast<std::uint32_t>(offsets.size() * 8));
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      PutBE32(out, i < m_messages.size() ? HashOf(m_messages[i]) : 0);
      PutBE32(out, offsets[i]);
    }
    std::vector<std::uint8_t> section;
    for (const auto& m : m_messages) section.insert(section.end(), m.begin(), m.end());
    out.push_back(0x69);
    PutBE32(out, static_cast<std::uint32_t>(section.size()));
    out.insert(out.end(), section.begin(), section.end());
    return out;
  }

  static bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
  }

 private:
  // The hash-table entry carries the message's hash, as the compiler writes it.
  static std::uint32_t HashOf(const std::vector<std::uint8_t>& m) {
    for (std::size_t i = 0; i + 5 <= m.size();) {
      const std::uint8_t tag = m[i];
      if (tag == kTagHash) return (m[i + 1] << 24) | (m[i + 2] << 16) | (m[i + 3] << 8) | m[i + 4];
      if (tag == kTagEnd) break;
      const std::uint32_t n = (m[i + 1] << 24) | (m[i + 2] << 16) | (m[i + 3] << 8) | m[i + 4];
      i += 5 + (n == 0xFFFFFFFFu ? 0 : n);
    }
    return 0;
  }

  std::vector<std::vector<std::uint8_t>> m_messages;
};

}  // namespace zqm
