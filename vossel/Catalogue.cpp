#include "vossel/Catalogue.h"

#include "platform/mirlo/Utf.h"

#include <cstdio>
#include <list>
#include <new>

#include "common/Packed.h"

namespace vossel {
namespace {

struct TranslationCatalogue {
  std::int32_t id = -1;
  std::vector<TranslationMessage> messages;
};

// Newest first; a search by identifier takes the first match.
std::list<TranslationCatalogue>& Catalogues() {
  static std::list<TranslationCatalogue> list;
  return list;
}

constexpr std::size_t kHeaderBytes = 21;  // magic (16), tag, L1
constexpr std::size_t kSecondHeaderBytes = 5;  // tag, L2
// Far above any real catalogue; a larger file is refused, not read whole.
constexpr std::size_t kMaxCatalogueBytes = 64u << 20;
constexpr std::uint32_t kAbsentText = 0xFFFFFFFFu;

enum : std::uint8_t { kTagEnd = 1, kTagTranslation = 3, kTagHash = 5, kTagSource = 6, kTagContext = 7 };

bool ParseMessage(const std::uint8_t* p, std::size_t len, TranslationMessage& msg) {
  std::size_t pos = 0;
  for (;;) {
    if (pos >= len) return false;
    const std::uint8_t tag = p[pos++];
    switch (tag) {
      case kTagEnd:
        return true;
      case kTagHash:
        if (len - pos < 4) return false;
        msg.hash = zbits::GetBE32(p + pos);
        pos += 4;
        break;
      case kTagTranslation:
      case kTagSource:
      case kTagContext: {
        if (len - pos < 4) return false;
        const std::uint32_t n = zbits::GetBE32(p + pos);
        pos += 4;
        // The format writes 0xFFFFFFFF for a text that is absent: no bytes follow.
        if (n == kAbsentText) {
          if (tag == kTagTranslation) msg.translation.clear();
          break;
        }
        if (n > len - pos) return false;
        if (tag == kTagTranslation) {
          msg.translation.resize(n / 2);
          for (std::size_t i = 0; i < n / 2; ++i) msg.translation[i] = zbits::GetBE16(p + pos + 2 * i);
        }
        pos += n;
        break;
      }
      default:
        return false;
    }
  }
}

}  // namespace

std::uint32_t ElfHash(const char* text) {
  if (text == nullptr) return 1;
  std::uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    h = (h << 4) + *p;
    const std::uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h == 0 ? 1 : h;
}

std::string Utf16ToUtf8(const std::uint16_t* units, std::size_t count) {
  std::string out;
  out.reserve(count * 3);
  for (std::size_t i = 0; i < count;) {
    // Unpaired surrogates go through as their own three bytes.
    const char32_t cp = mirlo::NextUtf16(units, count, i, true);
    if (cp >= 0x10FE01 && cp <= 0x10FEFF) {
      // Code points reserved by the catalogue compiler for raw bytes.
      out.push_back(static_cast<char>(cp - 0x10FE00));
    } else {
      mirlo::AppendUtf8(out, cp);
    }
  }
  return out;
}

bool ParseQm(const std::uint8_t* data, std::size_t size, std::vector<TranslationMessage>& out) {
  out.clear();
  if (data == nullptr || size < kHeaderBytes) return false;
  const std::size_t l1 = zbits::GetBE32(data + 17);
  if (l1 > size - kHeaderBytes) return false;
  const std::uint8_t* table = data + kHeaderBytes;
  const std::size_t afterTable = kHeaderBytes + l1;
  if (size - afterTable < kSecondHeaderBytes) return false;
  const std::size_t l2 = zbits::GetBE32(data + afterTable + 1);
  const std::size_t msgStart = afterTable + kSecondHeaderBytes;
  // The message section may not claim more bytes than the file holds.
  if (l2 > size - msgStart) return false;
  const std::uint8_t* section = data + msgStart;
  const std::size_t entries = l1 / 8;
  std::size_t readPos = 0;  // messages follow each other in the section
  out.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t offset = zbits::GetBE32(table + 8 * i + 4);
    const std::size_t next = (i + 1 < entries) ? zbits::GetBE32(table + 8 * (i + 1) + 4) : l2;
    // Offsets out of order or past the section would give a huge or negative
    // length; such a table is refused.
    if (offset > l2 || next > l2 || next < offset) return false;
    const std::size_t len = next - offset;
    if (len > l2 - readPos) return false;
    TranslationMessage msg;
    if (!ParseMessage(section + readPos, len, msg)) return false;
    readPos += len;
    out.push_back(std::move(msg));
  }
  return true;
}

std::int32_t LoadCatalogue(const char* path) {
  if (path == nullptr) return -1;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return -1;
  std::vector<std::uint8_t> data;
  bool ok = false;
  try {
    std::uint8_t chunk[65536];
    for (;;) {
      const std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
      data.insert(data.end(), chunk, chunk + n);
      if (n < sizeof chunk) break;
      if (data.size() > kMaxCatalogueBytes) break;
    }
    ok = std::ferror(f) == 0;
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  std::fclose(f);
  if (!ok || data.size() > kMaxCatalogueBytes) return -1;
  try {
    TranslationCatalogue cat;
    if (!ParseQm(data.data(), data.size(), cat.messages)) return -1;
    cat.id = static_cast<std::int32_t>(ElfHash(path));
    Catalogues().push_front(std::move(cat));
    return Catalogues().front().id;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

bool UnloadCatalogue(std::int32_t id) {
  auto& list = Catalogues();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->id == id) {
      list.erase(it);
      return true;
    }
  }
  return false;
}

bool LookupCatalogue(std::int32_t id, std::uint32_t hash, std::string& utf8) {
  if (id == -1) return false;
  for (const TranslationCatalogue& cat : Catalogues()) {
    if (cat.id != id) continue;
    for (const TranslationMessage& msg : cat.messages) {
      if (msg.hash != hash) continue;
      // A translation of fewer than two bytes (no whole code unit) is none.
      if (msg.translation.empty()) return false;
      try {
        utf8 = Utf16ToUtf8(msg.translation.data(), msg.translation.size());
      } catch (const std::bad_alloc&) {
        return false;
      }
      return true;
    }
    return false;
  }
  return false;
}

void ClearCatalogues() { Catalogues().clear(); }

}  // namespace vossel
