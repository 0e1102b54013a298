// GUIDs over libuuid: its 16 bytes are the GUID's text order, so the first
// three fields are read big-endian from them.
#include "platform/win32/Guid.h"

#include <uuid/uuid.h>

#include <cctype>
#include <cstdio>

namespace {

GUID FromBytes(const unsigned char* b) {
  GUID g{};
  g.Data1 = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  g.Data2 = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
  g.Data3 = static_cast<std::uint16_t>((b[6] << 8) | b[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  return g;
}

}  // namespace

HRESULT CoCreateGuid(GUID* guid) {
  if (!guid) return E_INVALIDARG;
  uuid_t u;
  uuid_generate_random(u);
  *guid = FromBytes(u);
  return S_OK;
}

std::string GuidToString(const GUID& g) {
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

bool GuidFromString(const std::string& text, GUID* guid) {
  std::string t = text;
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36) return false;
  // uuid_parse checks the 8-4-4-4-12 shape and the hex digits.
  uuid_t u;
  if (uuid_parse(t.c_str(), u) != 0) return false;
  *guid = FromBytes(u);
  return true;
}
