/*
 * Carries what a plain data copy leaves behind from one volume to another, by sending control
 * calls to the driver instances of both. Each public function wraps its open file or path in a
 * CObject, which holds a registered handle for as long as it lives. Call then writes that handle
 * into the first 8 bytes of a request record, so the request's own fields start at byte 8. Reading
 * from a source that answers "not implemented" counts as success with nothing to carry over, while
 * errors from the target go back to the caller.
 */
#include "backup/driver/NtfsExtras.h"

#include <algorithm>
#include <cstring>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/StreamIo.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "ZYNK_SDK/src/ntfs2/NtfsControl.h"

namespace ntfsextras {

namespace {

constexpr std::uint32_t kDataType = 0x80;  // $DATA

// One entry of the volume's stream list (its layout), the UTF-16 name after it.
struct ZPACKED StreamListEntry {
  LE32 next;       // bytes to the next entry, 0 after the last
  LE32 nameBytes;
  LE32 type;
  LE16 createFlags;
  LE16 copyFlags;
  std::uint8_t reserved[8];
  LE64 size;
  std::uint8_t reserved2[8];
};
// CopyNamedStreams reads the name right behind these 40 bytes, so the record must stay packed at
// this size.
ZRECORD_SIZE(StreamListEntry, 40);
ZRECORD_OFFSET(StreamListEntry, type, 8);
ZRECORD_OFFSET(StreamListEntry, createFlags, 12);
ZRECORD_OFFSET(StreamListEntry, size, 24);

// The object of control calls: an open file, registered in the
// process-wide table for one call, or a path the volume opens for each call
// (a directory, else a file, from the volume's current directory).
class CObject {
 public:
  CObject(ZYNK::CZYNK* zynk, void* file) {
    // When the driver has no object for the file, the handle stays null and Call answers with a
    // bad handle error.
    if (ZYNK::CFSObject* o = zynk->GetFileObject(file)) m_handle = ZYNK::RegisterFsObject(o);
  }
  // `bytes` of the path, its NUL among them.
  CObject(ZYNK::STRType type, const void* path, std::uint32_t bytes)
      : m_byPath(true), m_type(type), m_path{const_cast<void*>(path), bytes} {
    // The table is given the address of m_path, and m_path only points at the caller's text, so
    // both must stay in place while this object lives.
    m_handle = ZYNK::RegisterRecordBuffer(&m_path);
  }
  ~CObject() {
    if (m_handle == kNullHandle) return;
    // The two kinds of handle are registered by different calls, so each must be given back
    // through its own.
    if (m_byPath)
      ZYNK::UnregisterRecordBuffer(m_handle);
    else
      ZYNK::UnregisterFsObject(m_handle);
  }
  // A copy would unregister the same handle a second time.
  CObject(const CObject&) = delete;
  CObject& operator=(const CObject&) = delete;
  ZHandle handle() const { return m_handle; }
  bool byPath() const { return m_byPath; }
  ZYNK::STRType type() const { return m_type; }

 private:
  ZHandle m_handle = kNullHandle;
  bool m_byPath = false;
  ZYNK::STRType m_type = ZYNK::STR_CHAR;
  ZYNK::t_RecordBuffer m_path;
};

// A control call on the object: the record's first word names it (an
// object code); a path goes as the code's path form, one below, with its
// string type and buffer in the record's first two words.
std::uint32_t Call(ZYNK::CZYNK* zynk, const CObject& object, std::uint32_t code, std::uint8_t* record,
                   std::uint32_t size, void* out, std::uint32_t outSize, std::uint32_t* returned) {
  if (object.handle() == kNullHandle) return ZYNK::ZYNK_ERR_BAD_HANDLE;
  // The first 8 bytes are overwritten on each call, so a record must have at least that many and
  // can be reused for another object.
  zbits::PutLE32(record, object.byPath() ? std::uint32_t(object.type()) : object.handle());
  zbits::PutLE32(record + 4, object.byPath() ? object.handle() : 0);
  std::uint32_t local = 0;
  return zynk->FsIoControl(object.byPath() ? code - 1 : code, record, size, out, outSize, returned ? returned : &local);
}

// The flag is on only after a successful call with a full 4-byte non-zero answer; a failure leaves
// it off and is still returned.
std::uint32_t Bit(ZYNK::CZYNK* zynk, const CObject& object, std::uint32_t code, bool* on) {
  std::uint8_t record[8] = {}, answer[4] = {};
  std::uint32_t returned = 0;
  const std::uint32_t rc = Call(zynk, object, code, record, sizeof record, answer, sizeof answer, &returned);
  *on = rc == 0 && returned == 4 && zbits::GetLE32(answer) != 0;
  return rc;
}

// The stream list, grown until it fits.
std::uint32_t StreamList(ZYNK::CZYNK* zynk, const CObject& object, std::vector<std::uint8_t>* list) {
  std::uint32_t capacity = 1024;
  // When the driver names no larger size the capacity doubles, so the sixteenth and last try has
  // 1024 * 2^15 bytes, or 32 MiB.
  for (int attempt = 0; attempt < 16; ++attempt) {
    list->assign(capacity, 0);
    std::uint8_t record[8] = {};
    std::uint32_t returned = 0;
    const std::uint32_t rc = Call(zynk, object, ZYNK::IOCTL_GET_STREAMS2, record, sizeof record, list->data(),
                                  capacity, &returned);
    if (rc == ZYNK::ZYNK_ERR_BUFFER_OVERFLOW || rc == ZYNK::ZYNK_ERR_BUFFER_TOO_SMALL) {
      capacity = returned > capacity ? returned : capacity * 2;
      continue;
    }
    // Cut to the bytes really answered, because the walk over the entries takes the list's size as
    // its bound.
    if (rc == 0) list->resize(std::min<std::uint32_t>(returned, capacity));
    return rc;
  }
  return ZYNK::ZYNK_ERR_BUFFER_OVERFLOW;
}

// The descriptor of the source's object onto the target's.
std::uint32_t MoveSecurity(ZYNK::CZYNK* source, const CObject& in, ZYNK::CZYNK* target, const CObject& out) {
  std::vector<std::uint8_t> answer(4096);
  std::uint32_t rc = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::uint8_t record[8] = {};
    std::uint32_t returned = 0;
    rc = Call(source, in, ZYNK::IOCTL_GET_SECURITY2, record, sizeof record, answer.data(),
              std::uint32_t(answer.size()), &returned);
    if (rc != ZYNK::ZYNK_ERR_BUFFER_OVERFLOW) break;
    // The answer's first word is the descriptor's length.
    const std::uint32_t n = zbits::GetLE32(answer.data());
    // This length sizes the next buffer, so zero or more than 1 MiB is refused before allocating.
    // A descriptor of 5000 bytes leads to a second try with 5004.
    if (n == 0 || n > (1u << 20)) return ZYNK::ZYNK_ERR_INCONSISTENT;
    answer.assign(std::size_t(n) + 4, 0);
  }
  if (rc == ZYNK::ZYNK_ERR_NOT_IMPLEMENTED) return 0;
  ZYNK_RETURN_IF_ERROR(rc);
  const std::uint32_t n = zbits::GetLE32(answer.data());
  if (n == 0) return 0;
  // The sum is made in 64 bits so that a length near 2^32 cannot wrap and pass the check.
  if (std::uint64_t(n) + 4 > answer.size()) return ZYNK::ZYNK_ERR_INCONSISTENT;
  // The request is the 8 object bytes, the length at byte 8 and the descriptor at byte 12; 100
  // descriptor bytes make a request of 112.
  std::vector<std::uint8_t> set(12 + std::size_t(n), 0);
  zbits::PutLE32(&set[8], n);
  std::memcpy(&set[12], &answer[4], n);
  return Call(target, out, ZYNK::IOCTL_SET_SECURITY2, set.data(), std::uint32_t(set.size()), nullptr, 0, nullptr);
}

}  // namespace

std::uint32_t ReadStorage(ZYNK::CZYNK* zynk, void* file, Storage* out) {
  *out = Storage{};
  const CObject object(zynk, file);
  std::uint32_t rc = Bit(zynk, object, ZYNK::IOCTL_IS_SPARSE2, &out->sparse);
  // Asked only if the first question succeeded, so one "not implemented" ends the query with both
  // flags still false.
  if (rc == 0) rc = Bit(zynk, object, ZYNK::IOCTL_IS_COMPRESSED2, &out->compressed);
  return rc == ZYNK::ZYNK_ERR_NOT_IMPLEMENTED ? 0 : rc;
}

// Both results are set before the call, so they hold 0 and 1 on any failure too. On success a name
// count of 0 is raised to 1.
std::uint32_t Names(ZYNK::CZYNK* zynk, void* file, std::uint32_t* record, std::uint32_t* names) {
  *record = 0;
  *names = 1;
  const CObject object(zynk, file);
  std::uint8_t call[8] = {}, answer[16] = {};
  std::uint32_t returned = 0;
  const std::uint32_t rc = Call(zynk, object, ZYNK::IOCTL_GET_OBJECT_INFO2, call, sizeof call, answer, sizeof answer,
                                &returned);
  if (rc == ZYNK::ZYNK_ERR_NOT_IMPLEMENTED) return 0;
  ZYNK_RETURN_IF_ERROR(rc);
  *record = zbits::GetLE32(answer + 8);
  *names = std::max<std::uint32_t>(1, zbits::GetLE16(answer + 12));
  return 0;
}

std::uint32_t ApplyStorage(ZYNK::CZYNK* zynk, void* file, const Storage& storage) {
  const CObject object(zynk, file);
  // With neither flag set no call is made. A failure to set compression returns before sparseness
  // is tried.
  if (storage.compressed) {
    std::uint8_t record[20] = {};
    zbits::PutLE32(record + 8, 1);  // compressed
    ZYNK_RETURN_IF_ERROR(Call(zynk, object, ZYNK::IOCTL_SET_COMPRESSION2, record, sizeof record, nullptr, 0, nullptr));
  }
  if (storage.sparse) {
    std::uint8_t record[16] = {}, freed[4] = {};
    ZYNK_RETURN_IF_ERROR(Call(zynk, object, ZYNK::IOCTL_SET_SPARSE2, record, sizeof record, freed, sizeof freed, nullptr));
  }
  return 0;
}

std::uint32_t CopyNamedStreams(ZYNK::CZYNK* source, void* from, ZYNK::CZYNK* target, void* to, std::uint8_t* buffer,
                               std::uint32_t bufferSize) {
  const CObject in(source, from), out(target, to);
  std::vector<std::uint8_t> list;
  std::uint32_t rc = StreamList(source, in, &list);
  if (rc == ZYNK::ZYNK_ERR_NOT_IMPLEMENTED) return 0;
  ZYNK_RETURN_IF_ERROR(rc);
  // The list is the source volume's: every entry is checked against it.
  for (std::size_t at = 0, count = 0; at + sizeof(StreamListEntry) <= list.size() && count < 65536; ++count) {
    // Copied out to a local record, since an entry may start at any byte of the list.
    StreamListEntry e{};
    std::memcpy(&e, &list[at], sizeof e);
    const std::uint32_t nameBytes = e.nameBytes.Get(), next = e.next.Get();
    // A name is at most 255 UTF-16 units, hence 510 bytes, and an odd byte count cannot be UTF-16.
    // The last test keeps the name inside the list.
    if (nameBytes > 510 || nameBytes % 2 || at + sizeof e + nameBytes > list.size()) return ZYNK::ZYNK_ERR_INCONSISTENT;
    const std::uint8_t* name = &list[at + sizeof e];
    // The $DATA entry without a name is the file's main content, which is not copied here; entries
    // of other types are passed over.
    if (e.type.Get() == kDataType && nameBytes != 0) {
      std::vector<std::uint8_t> create(20 + nameBytes, 0);
      zbits::PutLE32(&create[8], kDataType);
      zbits::PutLE16(&create[12], std::uint16_t(nameBytes));
      zbits::PutLE16(&create[16], e.createFlags.Get());
      std::memcpy(&create[20], name, nameBytes);
      // Creating comes before the data loop, so a stream of size 0 still appears on the target.
      ZYNK_RETURN_IF_ERROR(
          Call(target, out, ZYNK::IOCTL_CREATE_STREAM2, create.data(), std::uint32_t(create.size()), nullptr, 0, nullptr));
      // A head, the name, then (writes) the data at an 8-byte boundary.
      const std::uint32_t dataAt = (sizeof(ZYNK::ZYNK_STREAM_IO) + nameBytes + 7) & ~7u;
      // One request serves reads and writes: type and name are filled once, and Call switches the
      // object words between source and target. If head and name take 50 bytes, the data starts at
      // 56.
      std::vector<std::uint8_t> request(dataAt + bufferSize, 0);
      auto* head = reinterpret_cast<ZYNK::ZYNK_STREAM_IO*>(request.data());
      head->type = kDataType;
      head->nameBytes = std::uint16_t(nameBytes);
      std::memcpy(&request[sizeof(ZYNK::ZYNK_STREAM_IO)], name, nameBytes);
      const std::uint64_t size = e.size.Get();
      for (std::uint64_t offset = 0; offset < size;) {
        // With a 65536-byte buffer, a stream of 100000 bytes goes in pieces of 65536 and 34464.
        // The buffer size must not be zero, or the offset would never advance.
        const auto want = std::uint32_t(std::min<std::uint64_t>(bufferSize, size - offset));
        head->offset = offset;
        // Reset for each read, because the write of the previous piece left its data position
        // here.
        head->dataOffset = 0;
        std::uint32_t got = 0;
        ZYNK_RETURN_IF_ERROR(Call(source, in, ZYNK::IOCTL_READ_STREAM2, request.data(),
                                  std::uint32_t(sizeof(ZYNK::ZYNK_STREAM_IO) + nameBytes), buffer, want, &got));
        // A stream that ends before its stated size is not passed off as copied.
        if (got != want) return ZYNK::ZYNK_ERR_CANT_READ;
        head->dataOffset = std::uint16_t(dataAt);
        std::memcpy(&request[dataAt], buffer, got);
        std::uint8_t answer[4] = {};
        std::uint32_t returned = 0;
        ZYNK_RETURN_IF_ERROR(Call(target, out, ZYNK::IOCTL_WRITE_STREAM2, request.data(), dataAt + got, answer,
                                  sizeof answer, &returned));
        // The driver answers with the count it wrote, so a short write is an error even when the
        // call itself succeeded.
        if (returned != 4 || zbits::GetLE32(answer) != got) return ZYNK::ZYNK_ERR_CANT_WRITE;
        offset += got;
      }
    }
    if (next == 0) break;
    // The step must clear this entry and its name, which keeps the walk moving forward: after a
    // 10-byte name it is at least 50.
    if (next < sizeof e + nameBytes) return ZYNK::ZYNK_ERR_INCONSISTENT;
    at += next;
  }
  return 0;
}

std::uint32_t CopySecurity(ZYNK::CZYNK* source, void* from, ZYNK::CZYNK* target, void* to) {
  const CObject in(source, from), out(target, to);
  return MoveSecurity(source, in, target, out);
}

std::uint32_t CopySecurityByPath(ZYNK::CZYNK* source, ZYNK::CZYNK* target, ZYNK::STRType type, const void* path,
                                 std::uint32_t bytes) {
  // Both objects point at the same path text, and each volume resolves it for itself.
  const CObject in(type, path, bytes), out(type, path, bytes);
  return MoveSecurity(source, in, target, out);
}

std::uint32_t AddName(ZYNK::CZYNK* target, void* existing, const std::vector<std::uint16_t>& path) {
  const CObject object(target, existing);
  // String type at byte 8, length in bytes at 12, path from 16. A path of 5 units gives a length
  // of 10 and a record of 26 bytes; no NUL is added.
  std::vector<std::uint8_t> record(16 + 2 * path.size(), 0);
  zbits::PutLE32(&record[8], ZYNK::STR_UTF16);
  zbits::PutLE32(&record[12], std::uint32_t(2 * path.size()));
  for (std::size_t i = 0; i < path.size(); ++i) zbits::PutLE16(&record[16 + 2 * i], path[i]);
  return Call(target, object, ZYNK::IOCTL_SET_HARDLINK2, record.data(), std::uint32_t(record.size()), nullptr, 0,
              nullptr);
}

}  // namespace ntfsextras
