// The passwords of requests: taken from their fields, and kept out of
// queued copies behind tokens.
#include "backup/partition/PartitionArchive.h"

#include <sodium.h>

#include <cstring>
#include <map>
#include <string>

#include "common/Packed.h"
#include "platform/trannic/trannic.h"

namespace backup {

namespace {

constexpr std::uint8_t kTokenMark = 0x01;  // no password starts with a control character

std::map<std::uint32_t, std::string>& Stash() {
  static std::map<std::uint32_t, std::string> s_stash;
  return s_stash;
}

}  // namespace

bool RequestPassword(const char* field, std::size_t room, char* out, std::size_t outRoom) {
  if (static_cast<std::uint8_t>(field[0]) == kTokenMark) return TakeStashedPassword(field, room, out, outRoom);
  const std::size_t n = strnlen(field, room);
  if (n >= outRoom || n == room) return false;
  std::memcpy(out, field, n);
  out[n] = 0;
  return true;
}

CPasswordText::~CPasswordText() { sodium_memzero(m_text, sizeof m_text); }
static_assert(sizeof(CPasswordText) == trannic::kMaxPassword + 1, "a password and its NUL");

void StashPassword(char* field, std::size_t room) {
  if (room < 6) return;
  static std::uint32_t s_next = 0;
  const std::uint32_t id = ++s_next;
  Stash()[id] = std::string(field, strnlen(field, room));
  sodium_memzero(field, room);
  field[0] = char(kTokenMark);
  zbits::PutLE32(reinterpret_cast<std::uint8_t*>(field + 1), id);
}

bool TakeStashedPassword(const char* field, std::size_t room, char* out, std::size_t outRoom) {
  if (room < 6 || static_cast<std::uint8_t>(field[0]) != kTokenMark) return false;
  const auto it = Stash().find(zbits::GetLE32(reinterpret_cast<const std::uint8_t*>(field + 1)));
  if (it == Stash().end() || it->second.size() >= outRoom) return false;
  std::memcpy(out, it->second.c_str(), it->second.size() + 1);
  return true;
}

void ForgetStashedPasswords() {
  for (auto& [id, text] : Stash()) sodium_memzero(text.data(), text.size());
  Stash().clear();
}

}  // namespace backup
