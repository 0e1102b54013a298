// The header's reference list, references, the session id and record binding.
#include <cstring>
#include <mutex>
#include <strings.h>

#include "platform/trannic/trannic.h"

namespace {

// Little-endian on any host. The top byte is cast before its shift, because 0x80 or more shifted
// by 24 would not fit a signed int.
std::uint32_t Load32(const std::uint8_t* p) { return std::uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t Load16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

// The reference area of a header: from the end of the handle area up to the
// extra data at the header's end. False when the header's own numbers do
// not fit together.
bool RefArea(const std::uint8_t* header, std::size_t* begin, std::size_t* end) {
  if (!header) return false;
  const std::uint32_t length = Load32(header + trannic::kHdrLength);
  if (length < trannic::kHdrHandleArea || length > trannic::kMaxHeaderLength) return false;
  // Summed in 64 bits, so a huge handle length cannot wrap round to a small start.
  const std::uint64_t start = std::uint64_t(trannic::kHdrHandleArea) + Load32(header + trannic::kHdrHandleLength);
  const std::uint32_t extra = Load32(header + trannic::kHdrExtraLength);
  // The first test keeps length - extra from wrapping. With length 4096 and extra 96 the area ends
  // at 4000; a start of 4000 passes as an empty area, 4001 fails.
  if (extra > length || start > length - extra) return false;
  *begin = std::size_t(start);
  *end = length - extra;
  return true;
}

// The length of the reference at p when it lies inside the area, else 0.
std::size_t RefAt(const std::uint8_t* header, std::size_t at, std::size_t end) {
  // The length field itself takes two bytes and must lie inside the area before it is read.
  if (at + 2 > end) return 0;
  const std::size_t n = Load16(header + at);
  // The length counts the whole reference, so zeroed space reads as 0 and ends the list. With at
  // 100 and end 130, a length of 30 passes and 31 does not.
  if (n <= trannic::kRefLabel || n > end - at) return 0;
  return n;
}

std::mutex g_sessionMutex;
std::uint32_t g_session[2];
bool g_sessionSet = false;

}  // namespace

std::uint8_t* naGetFirstRef(std::uint8_t* header) {
  std::size_t begin, end;
  if (!RefArea(header, &begin, &end) || !RefAt(header, begin, end)) return nullptr;
  return header + begin;
}

std::uint8_t* naGetNextRef(std::uint8_t* header, std::uint8_t* reference) {
  std::size_t begin, end;
  if (!reference || !RefArea(header, &begin, &end)) return nullptr;
  // A pointer from outside this header's area is refused. Inside it, the pointer must be the start
  // of an entry, as returned by naGetFirstRef or an earlier call.
  if (reference < header + begin || reference >= header + end) return nullptr;
  const std::size_t at = std::size_t(reference - header);
  const std::size_t n = RefAt(header, at, end);
  if (!n || !RefAt(header, at + n, end)) return nullptr;
  return header + at + n;
}

std::uint32_t naGetRefCnt(std::uint8_t* header) {
  std::uint32_t count = 0;
  // Counting stops at the first entry that does not fit, just as the walk does.
  for (std::uint8_t* r = naGetFirstRef(header); r; r = naGetNextRef(header, r)) ++count;
  return count;
}

// Appends a copy of the reference and returns 1, or returns 0 with the header unchanged. The last
// argument is ignored.
int naInsertRef(std::uint8_t* header, const std::uint8_t* reference, std::uint32_t) {
  std::size_t begin, end;
  if (!reference || !RefArea(header, &begin, &end)) return 0;
  const std::size_t n = Load16(reference + trannic::kRefLength);
  if (n <= trannic::kRefLabel || n > trannic::kReferenceRoom) return 0;
  const char* name = imgRef_GetFileName(const_cast<std::uint8_t*>(reference));
  if (!name) return 0;
  std::size_t at = begin;
  // Looks for a duplicate and for the end of the list in one pass: when the loop ends, at is the
  // first free offset. Only file names are compared, with case, so a different role or label does
  // not make an entry new.
  for (std::size_t len; (len = RefAt(header, at, end)) != 0; at += len) {
    const char* have = imgRef_GetFileName(header + at);
    if (have && std::strcmp(have, name) == 0) return 0;  // listed already
  }
  if (n > end - at) return 0;  // no room left in the header
  // There is no count to update: the entry is listed once its length can be read here. The bytes
  // after it must still be zero for the list to end there.
  std::memcpy(header + at, reference, n);
  return 1;
}

const std::uint32_t* naGetSessionGuid() {
  std::lock_guard<std::mutex> lock(g_sessionMutex);
  return g_sessionSet ? g_session : nullptr;
}

void naSetSessionGuid(const std::uint32_t* words) {
  std::lock_guard<std::mutex> lock(g_sessionMutex);
  // The flag is separate from the words, so an id of two zeros still counts as set; only a null
  // argument clears it.
  g_sessionSet = words != nullptr;
  g_session[0] = words ? words[0] : 0;
  g_session[1] = words ? words[1] : 0;
}

// Finds the name behind the label: label, NUL, name, NUL. Both searches stop at the reference's
// own length, so a missing NUL gives null instead of a read past the end. After the fixed part,
// "C\0a\0" yields "a", while "C\0a" yields null. An empty name is returned as an empty string, not
// null.
char* imgRef_GetFileName(std::uint8_t* reference) {
  if (!reference) return nullptr;
  const std::size_t n = Load16(reference + trannic::kRefLength);
  if (n <= trannic::kRefLabel || n > trannic::kReferenceRoom) return nullptr;
  const auto* label = reference + trannic::kRefLabel;
  const void* labelEnd = std::memchr(label, 0, n - trannic::kRefLabel);
  if (!labelEnd) return nullptr;
  auto* name = static_cast<std::uint8_t*>(const_cast<void*>(labelEnd)) + 1;
  const std::size_t left = n - std::size_t(name - reference);
  if (left == 0 || !std::memchr(name, 0, left)) return nullptr;
  return reinterpret_cast<char*>(name);
}

bool imgRef_IsFileNamePipe(const std::uint8_t* reference) {
  const char* name = imgRef_GetFileName(const_cast<std::uint8_t*>(reference));
  // Either the nine-character Windows pipe prefix, matched with case, or a leading bar marks a
  // pipe.
  return name && (std::strncmp(name, "\\\\.\\pipe\\", 9) == 0 || name[0] == '|');
}

bool imgRef_IsFileNameVhd(const std::uint8_t* reference) {
  const char* name = imgRef_GetFileName(const_cast<std::uint8_t*>(reference));
  if (!name) return false;
  const std::size_t n = std::strlen(name);
  // Only the last four characters count, in any case: "disk.VHD" matches, "disk.vhdx" does not.
  return n >= 4 && strcasecmp(name + n - 4, ".vhd") == 0;
}

namespace trannic {

std::size_t MakeFileReference(std::uint8_t* out, std::size_t room, std::uint8_t role, std::uint8_t location,
                              const char* label, const char* fileName) {
  const std::size_t labelLength = label ? std::strlen(label) : 0;
  const std::size_t nameLength = fileName ? std::strlen(fileName) : 0;
  // The two added ones are the NULs after label and name. Label "C" and name "a.img" take
  // kRefLabel + 8 bytes; a null string counts as empty.
  const std::size_t n = kRefLabel + labelLength + 1 + nameLength + 1;
  if (!out || n > room || n > 0xFFFF || n > kReferenceRoom) return 0;
  // Zeroing first supplies both NULs, as the copies below leave them out.
  std::memset(out, 0, n);
  // Low byte first, as Load16 reads it: 300 is stored as 0x2C, 0x01.
  out[0] = std::uint8_t(n);
  out[1] = std::uint8_t(n >> 8);
  out[2] = role;
  out[kRefLocation] = location;
  if (labelLength) std::memcpy(out + kRefLabel, label, labelLength);
  if (nameLength) std::memcpy(out + kRefLabel + labelLength + 1, fileName, nameLength);
  return n;
}

CRecordBinding::CRecordBinding(std::uint8_t* reference, NaVolumeCallback callback, std::uint64_t context,
                               const char* password) {
  auto& table = CHandleTable::Instance();
  m_record.reference = reference ? table.Add(reference, kReferenceKind) : 0;
  m_callback.function = callback;
  // The handle stands for this object's own m_callback, so the binding must live as long as its
  // record is in use.
  m_record.callback = callback ? table.Add(&m_callback, kCallbackKind) : 0;
  m_record.context = context;
  m_record.context2 = context;
  const std::size_t n = password ? std::strlen(password) : 0;
  // A password that does not fit is never cut: the record then holds no
  // NUL in its field and the library refuses it.
  m_passwordFits = n <= kMaxPassword;
  // The terminator is not copied, so a shorter password relies on the field being zero beforehand.
  std::memcpy(m_record.password, password ? password : "", n < sizeof m_record.password ? n : sizeof m_record.password);
}

CRecordBinding::~CRecordBinding() {
  // A plain memset just before the object ends could be optimized away; this call is not.
  explicit_bzero(m_record.password, sizeof m_record.password);
  auto& table = CHandleTable::Instance();
  if (m_record.reference) table.Remove(m_record.reference);
  if (m_record.callback) table.Remove(m_record.callback);
}

}  // namespace trannic
