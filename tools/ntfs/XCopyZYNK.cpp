// The back end for an unmounted NTFS volume: a driver instance of the
// library, its files and directories, and its control codes for the NTFS
// extras. Control records name objects by handles of the process-wide
// table, never by addresses.
#include <strings.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "common/Packed.h"
#include "tools/ntfs/XCopy.h"

namespace ntools {

using ZYNK::STR_CHAR;

// What the open methods hand out as void*. The members start empty, so Close can also take down a
// handle whose opening failed halfway.
struct XCopyZYNK::Handle {
  char* path = nullptr;  // the path inside the volume
  // Comes from OpenDir or from Open; the directory flag below remembers which, and so which
  // closing call fits.
  void* driver = nullptr;
  bool directory = false;
  // The number of the driver's object in the handle table, which Control puts at the head of a
  // record.
  ZHandle object = kNullHandle;
};

namespace {
// The security descriptor travels in the object information, which puts
// it where the volume keeps descriptors: its own stream has nothing more
// to carry.
constexpr std::uint32_t kSecurityDescriptor = 0x50;

// A path inside the volume registered for a path code's record.
class PathRecord {
 public:
  // The length includes the terminating zero, so "/a" gives 3. The buffer points at the caller's
  // text, which has to outlive this object.
  explicit PathRecord(const char* inner) : m_buffer{const_cast<char*>(inner), std::uint32_t(std::strlen(inner) + 1)} {
    m_handle = ZYNK::RegisterRecordBuffer(&m_buffer);
  }
  // The handle is valid only while this object lives, so it must stay in scope until the control
  // call has returned.
  ~PathRecord() { ZYNK::UnregisterRecordBuffer(m_handle); }
  // A copy would unregister the same handle a second time, and the table holds the address of this
  // very member.
  PathRecord(const PathRecord&) = delete;
  PathRecord& operator=(const PathRecord&) = delete;
  ZHandle handle() const { return m_handle; }

 private:
  ZYNK::t_RecordBuffer m_buffer;
  ZHandle m_handle;
};

// The paging and hibernation files in the volume's root.
bool IsRootSystemFile(const char* inner) {
  // "/./pagefile.sys" means the same file as "/pagefile.sys"; dropping two characters keeps the
  // second slash as the leading one.
  if (std::strncmp(inner, "/./", 3) == 0 && std::strlen(inner) > 3) inner += 2;
  // Both names have 12 characters, which makes 13 with the slash. A file of that name in a
  // subdirectory is longer and doesn't match.
  return std::strlen(inner) == 13 && inner[0] == '/' &&
         (strcasecmp(inner + 1, "pagefile.sys") == 0 || strcasecmp(inner + 1, "hiberfil.sys") == 0);
}
}  // namespace

// Cuts the first m_prefix characters off. With a prefix of 4, "vol:/a" becomes "/a", while "vol:"
// or anything shorter becomes "/". The result may point into the argument and is valid no longer
// than that.
const char* XCopyZYNK::Inner(const char* path) const {
  const std::size_t n = std::strlen(path);
  const char* inner = n >= m_prefix ? path + m_prefix : "";
  return *inner != 0 ? inner : "/";
}

std::uint32_t XCopyZYNK::Control(Handle* h, std::uint32_t code, std::uint8_t* record, std::uint32_t inSize,
                                 void* out, std::uint32_t outSize, std::uint32_t* returned) {
  // The first eight bytes of a handle code's record belong to this method: callers leave them free
  // and put their own fields from offset 8 on. Whatever a caller wrote there before is replaced.
  zbits::PutLE32(record, h->object);
  zbits::PutLE32(record + 4, 0);
  std::uint32_t local = 0;
  // The driver is given a place for the returned size even when the caller wants none.
  return m_driver->FsIoControl(code, record, inSize, out, outSize, returned != nullptr ? returned : &local);
}

// This code names its object by path, not by handle, so the times can be fetched before anything
// is opened.
std::uint32_t XCopyZYNK::Times(const char* inner, FileTimes* times) {
  PathRecord path(inner);
  std::uint8_t record[8];
  zbits::PutLE32(record, STR_CHAR);
  zbits::PutLE32(record + 4, path.handle());
  std::uint32_t returned = 0;
  const std::uint32_t rc = m_driver->FsIoControl(72, record, sizeof record, times->t, 32, &returned);
  // An answer of another size would leave part of the times unset, so it counts as an error
  // although the call succeeded.
  if (rc == 0 && returned != 32) {
    Warn("Internal error\n");
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  return rc;
}

bool XCopyZYNK::IsDirectory(const char* path) {
  std::uint32_t attributes = 0;
  // A query that fails counts as no directory.
  return m_driver->GetAttr(STR_CHAR, Inner(path), &attributes, nullptr) == 0 && (attributes & 0x10) != 0;
}

bool XCopyZYNK::IsSkipped(const char* path, std::uint32_t, const CopyOptions& options) {
  return (options.flags & kCopySystemFiles) == 0 && IsRootSystemFile(Inner(path));
}

std::uint32_t XCopyZYNK::ListDirectory(void* handle, NameNode** names) {
  *names = nullptr;
  auto* h = static_cast<Handle*>(handle);
  // The search takes just a pattern, so the directory is first made the driver's current one;
  // after the search that goes back to "/".
  ZYNK_RETURN_IF_ERROR(m_driver->ChDir(STR_CHAR, h->path));
  auto* info = static_cast<ZYNK::t_FileInfo*>(std::calloc(1, sizeof(ZYNK::t_FileInfo)));
  if (info == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  void* search = nullptr;
  NameNode** tail = names;
  std::uint32_t rc = m_driver->FindFirst(STR_CHAR, "*", *info, search);
  while (rc == 0) {
    char name[1100];
    std::uint32_t length = 0;
    if (info->strType == ZYNK::STR_CHAR) {
      // The cap keeps memcpy inside the name field, whatever length the entry states.
      length = std::min<std::uint32_t>(info->nameLength, sizeof info->name - 1);
      std::memcpy(name, info->name, length);
    } else if (info->strType == ZYNK::STR_UTF16) {
      (void)GetStringsService()->Convert(ZYNK::STR_UTF16, info->name, std::min<std::uint32_t>(info->nameLength, 257),
                                         name, sizeof name - 1, &length);
    } else {
      rc = ZYNK::ZYNK_ERR_BAD_PARAMETERS;
      break;
    }
    // memcpy brings no terminating zero, and the comparisons below need one.
    name[length] = 0;
    // Passing these two on would lead a recursive copy back into the same directory and up to its
    // parent.
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
      NameNode* node = NewName(name, length);
      if (node == nullptr) {
        rc = ZYNK::ZYNK_ERR_NO_MEMORY;
        break;
      }
      *tail = node;
      tail = &node->next;
    }
    // The next entry starts from zeros, so nothing of the last name can remain behind a shorter
    // one.
    std::memset(info, 0, sizeof *info);
    rc = m_driver->FindNext(search, *info);
  }
  if (search != nullptr) (void)m_driver->FindClose(search);
  std::free(info);
  (void)m_driver->ChDir(STR_CHAR, "/");
  // Running out of entries is the normal end of the loop, and a search that finds nothing from the
  // start is an empty directory. Any other code drops the names gathered so far.
  if (rc == ZYNK::ZYNK_ERR_NOT_FOUND) rc = 0;
  if (rc != 0) {
    FreeNames(*names);
    *names = nullptr;
  }
  return rc;
}

std::uint32_t XCopyZYNK::CreateDirectory(const char* path, void** handle, const CopyOptions& options) {
  const char* inner = Inner(path);
  // The volume's root is always there and can't be made.
  if (std::strcmp(inner, "/") != 0 && std::strcmp(inner, "/.") != 0) {
    const std::uint32_t rc = m_driver->MkDir(STR_CHAR, inner);
    // An existing directory is kept and copied into.
    if (rc != 0 && rc != ZYNK::ZYNK_ERR_EXISTS) return rc;
  }
  if (handle == nullptr) return 0;
  return OpenDirectory(path, handle, options, nullptr, nullptr, nullptr);
}

std::uint32_t XCopyZYNK::OpenDirectory(const char* path, void** handle, const CopyOptions&, FileTimes* times,
                                       bool* system, bool* root) {
  const char* inner = Inner(path);
  // Done before the handle is allocated, so a failure here leaves nothing to release.
  if (times != nullptr) ZYNK_RETURN_IF_ERROR(Times(inner, times));
  auto* h = new (std::nothrow) Handle;
  if (h == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  h->path = strdup(inner);
  h->directory = true;
  // A failed strdup becomes an error code and goes through the same cleanup as a failed open.
  std::uint32_t rc = h->path != nullptr ? m_driver->OpenDir(STR_CHAR, inner, h->driver) : ZYNK::ZYNK_ERR_NO_MEMORY;
  if (rc == 0) {
    h->object = ZYNK::RegisterFsObject(static_cast<ZYNK::CFSObject*>(h->driver));
    if (h->object == kNullHandle) rc = ZYNK::ZYNK_ERR_NO_MEMORY;
  }
  // Close skips whatever was not set yet, so it serves a missing path, a failed open and a failed
  // registration alike.
  if (rc != 0) {
    (void)Close(h, nullptr);
    return rc;
  }
  // This asks through Control, so the object must already be registered.
  const bool meta = IsMetaFile(h);
  if (system != nullptr) *system = meta;
  // The path alone is not enough: the driver must also call the directory a meta-file.
  if (root != nullptr) *root = meta && (std::strcmp(inner, "/") == 0 || std::strcmp(inner, "/.") == 0);
  *handle = h;
  return 0;
}

// Handles from here keep directory false, which makes Close pick the file call. The caller's
// handle is set only on success.
std::uint32_t XCopyZYNK::OpenFileHandle(const char* path, std::uint32_t flags, void** handle) {
  const char* inner = Inner(path);
  auto* h = new (std::nothrow) Handle;
  if (h == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  h->path = strdup(inner);
  std::uint32_t rc = h->path != nullptr ? m_driver->Open(h->driver, STR_CHAR, inner, flags) : ZYNK::ZYNK_ERR_NO_MEMORY;
  if (rc == 0) {
    // Control records need the file system object behind the driver's file handle, not that handle
    // itself.
    h->object = ZYNK::RegisterFsObject(m_driver->GetFileObject(h->driver));
    if (h->object == kNullHandle) rc = ZYNK::ZYNK_ERR_NO_MEMORY;
  }
  if (rc != 0) {
    (void)Close(h, nullptr);
    return rc;
  }
  *handle = h;
  return 0;
}

std::uint32_t XCopyZYNK::CreateFile(const char* path, void** handle) {
  // An existing file is rewritten whole: a longer old one keeps no tail.
  return OpenFileHandle(path, ZYNK::ZYNK_OPEN_CREATE | ZYNK::ZYNK_OPEN_TRUNCATE, handle);
}

std::uint32_t XCopyZYNK::OpenExistFile(const char* path, void** handle, FileTimes* times) {
  if (times != nullptr) ZYNK_RETURN_IF_ERROR(Times(Inner(path), times));
  return OpenFileHandle(path, 0, handle);
}

std::uint32_t XCopyZYNK::Close(void* handle, const FileTimes* times) {
  auto* h = static_cast<Handle*>(handle);
  if (h == nullptr) return 0;
  // The number goes first, so no record can name an object that is already closed.
  if (h->object != kNullHandle) ZYNK::UnregisterFsObject(h->object);
  std::uint32_t rc = 0;
  if (h->driver != nullptr) rc = h->directory ? m_driver->CloseDir(h->driver) : m_driver->Close(h->driver);
  // The times are set by path once the object is closed, so the closing itself can't change them
  // any more. They are left out if it failed.
  if (rc == 0 && times != nullptr && !times->Empty() && h->path != nullptr) {
    PathRecord path(h->path);
    // The string type at 0, the path's handle at 4 and the 32 bytes of times at 8 make 40.
    std::uint8_t record[40];
    zbits::PutLE32(record, STR_CHAR);
    zbits::PutLE32(record + 4, path.handle());
    std::memcpy(record + 8, times->t, 32);
    (void)m_driver->FsIoControl(74, record, sizeof record, nullptr, 0, nullptr);
  }
  std::free(h->path);
  delete h;
  return rc;
}

std::uint32_t XCopyZYNK::ReadObjectInfo(void* handle, std::uint8_t** info) {
  *info = nullptr;
  auto* h = static_cast<Handle*>(handle);
  std::uint32_t size = 1040;
  // The buffer starts at 1040 bytes. If it had to double each time, the eighth and last attempt
  // would use 133120.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto* out = static_cast<std::uint8_t*>(std::malloc(size));
    if (out == nullptr) {
      Warn("No memory\n");
      return ZYNK::ZYNK_ERR_NO_MEMORY;
    }
    std::uint8_t record[8];
    std::uint32_t returned = 0;
    const std::uint32_t rc = Control(h, 69, record, sizeof record, out, size, &returned);
    // A record larger than the buffer comes back as too small, or cut with
    // its whole length named: either way ask again with room for all.
    const std::uint32_t stated = returned >= 8 ? zbits::GetLE32(out + kObjectInfoLengthAt) : 0;
    if ((rc == ZYNK::ZYNK_ERR_BUFFER_OVERFLOW && returned >= 8) || (rc == 0 && stated > size)) {
      std::free(out);
      // A record that states 3000 bytes gets exactly 3000 the next time; without a larger length
      // to go by, 1040 becomes 2080.
      size = stated > size ? stated : size * 2;
      continue;
    }
    if (rc != 0) {
      std::free(out);
      return rc;
    }
    // Success with less than the smallest record is refused, since callers rely on the fields up
    // to there and on the stated length.
    if (returned < kObjectInfoLeast || stated < kObjectInfoLeast) {
      std::free(out);
      Warn("Internal error\n");
      return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
    }
    *info = out;
    return 0;
  }
  return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
}

std::uint32_t XCopyZYNK::WriteObjectInfo(void* handle, const std::uint8_t* info) {
  const std::uint32_t length = zbits::GetLE32(info + kObjectInfoLengthAt);
  // The eight extra bytes are the head that Control fills in; the information follows unchanged.
  std::uint8_t* record = Scratch(length + 8);
  if (record == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  std::memcpy(record + 8, info, length);
  return Control(static_cast<Handle*>(handle), 71, record, length + 8, nullptr, 0, nullptr);
}

std::uint32_t XCopyZYNK::GetStreams(void* handle, std::uint8_t** list, std::uint32_t* size) {
  *list = nullptr;
  *size = 0;
  auto* h = static_cast<Handle*>(handle);
  std::uint32_t capacity = 1064;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto* out = static_cast<std::uint8_t*>(std::malloc(capacity));
    if (out == nullptr) {
      Warn("No memory\n");
      return ZYNK::ZYNK_ERR_NO_MEMORY;
    }
    std::uint8_t record[8];
    std::uint32_t returned = 0;
    const std::uint32_t rc = Control(h, 121, record, sizeof record, out, capacity, &returned);
    // Unlike the object information, a list doesn't state its own length, so the returned size is
    // the hint. With 1064 bytes and an answer of 5000 the next buffer has 5000; with an answer of
    // 0 it has 2128.
    if (rc == ZYNK::ZYNK_ERR_BUFFER_OVERFLOW) {
      std::free(out);
      capacity = returned > capacity ? returned : capacity * 2;
      continue;
    }
    if (rc != 0) {
      std::free(out);
      return rc;
    }
    *list = out;
    *size = returned;
    return 0;
  }
  return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
}

std::uint32_t XCopyZYNK::StoreStreams(void* handle, const std::uint8_t* list, std::uint32_t size) {
  std::uint8_t* record = Scratch(size + 8);
  if (record == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  std::memcpy(record + 8, list, size);
  return Control(static_cast<Handle*>(handle), 123, record, size + 8, nullptr, 0, nullptr);
}

std::uint32_t XCopyZYNK::ReadStream(void* handle, const StreamEntry& entry, std::uint64_t* offset,
                                    std::uint32_t size, void* buffer, std::uint32_t* done) {
  *done = 0;
  std::uint8_t* record = Scratch(kStreamHead + entry.nameBytes);
  if (record == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  // The record holds the head and the name but no data, hence the final 0. The offset is read and
  // not moved on: that is left to the caller.
  const std::uint32_t length = BuildStreamRecord(record, 0, *offset, entry, 0);
  // The count comes from the driver and may be lower than the size asked for.
  return Control(static_cast<Handle*>(handle), 125, record, length, buffer, size, done);
}

std::uint32_t XCopyZYNK::WriteStream(void* handle, const StreamEntry& entry, std::uint64_t* offset,
                                     std::uint32_t size, const void* data, std::uint32_t* done) {
  *done = 0;
  // Answers that everything was written, so the copy goes on to the next stream. A named stream of
  // this type would still be written.
  if (entry.type == kSecurityDescriptor && entry.nameBytes == 0) {
    *done = size;
    return 0;
  }
  // The data starts at a multiple of 8. If head and name take 45 bytes, it starts at 48, with
  // three bytes of padding.
  const std::uint32_t at = (kStreamHead + entry.nameBytes + 7) & ~7u;
  std::uint8_t* record = Scratch(at + size);
  if (record == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  BuildStreamRecord(record, 0, *offset, entry, std::uint16_t(at));
  // Scratch memory may hold remains of an earlier record, so the padding is cleared before it goes
  // to the driver.
  std::memset(record + kStreamHead + entry.nameBytes, 0, at - kStreamHead - entry.nameBytes);
  std::memcpy(record + at, data, size);
  std::uint8_t answer[4] = {};
  std::uint32_t returned = 0;
  const std::uint32_t rc = Control(static_cast<Handle*>(handle), 127, record, at + size, answer, 4, &returned);
  if (rc != 0) return rc;
  // The answer must be one whole 32-bit count, which then becomes the number of bytes written; the
  // size passed in is not taken for granted.
  if (returned != 4) {
    Warn("Internal error\n");
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  *done = zbits::GetLE32(answer);
  return 0;
}

std::uint32_t XCopyZYNK::CreateStream(void* handle, const StreamEntry& entry) {
  // An object id or a reparse point is made by its first write, which also
  // enters it in the volume's index of them.
  if (entry.type == 0x40 || entry.type == 0xC0) return 0;
  // The same exception as in WriteStream, so the descriptor is neither made nor written as a
  // stream.
  if (entry.type == kSecurityDescriptor && entry.nameBytes == 0) return 0;
  std::uint8_t* record = Scratch(20 + entry.nameBytes);
  if (record == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  // Clears the gaps between the fields set below. The type is at 8, the name's length in bytes at
  // 12, the flags at 16 and the name at 20, so a name of 6 bytes makes a record of 26.
  std::memset(record, 0, 20);
  zbits::PutLE32(record + 8, entry.type);
  zbits::PutLE16(record + 12, std::uint16_t(entry.nameBytes));
  zbits::PutLE16(record + 16, entry.createFlags);
  std::memcpy(record + 20, entry.name, entry.nameBytes);
  return Control(static_cast<Handle*>(handle), 129, record, 20 + entry.nameBytes, nullptr, 0, nullptr);
}

std::uint32_t XCopyZYNK::SetStreamSize(void* handle, const StreamEntry& entry) {
  std::uint8_t* record = Scratch(kStreamHead + entry.nameBytes);
  if (record == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  // The new size travels in the field that holds the offset in reads and writes.
  const std::uint32_t length = BuildStreamRecord(record, 0, entry.size, entry, 0);
  return Control(static_cast<Handle*>(handle), 133, record, length, nullptr, 0, nullptr);
}

bool XCopyZYNK::IsMetaFile(void* handle) {
  std::uint8_t record[8];
  std::uint8_t answer[4] = {};
  std::uint32_t returned = 0;
  // A failed query or an answer of the wrong size is reported and counts as an ordinary object.
  if (Control(static_cast<Handle*>(handle), 77, record, sizeof record, answer, 4, &returned) == 0 && returned == 4) {
    return zbits::GetLE32(answer) != 0;
  }
  Warn("IsMetaFile failed\n");
  return false;
}

std::uint32_t XCopyZYNK::CreateHardLink(const char* existing, std::uint32_t, const char* path, std::uint32_t length) {
  // Inner would turn a path shorter than the prefix into "/", and the unlink below would then be
  // aimed at the root.
  if (length < m_prefix) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  const char* inner = Inner(path);
  (void)m_driver->Unlink(STR_CHAR, inner);
  if (std::strncmp(inner, "/./", 3) == 0 && std::strlen(inner) > 3) inner += 2;
  void* handle = nullptr;
  // The record names the existing file by its handle and the new link by its text, so the file has
  // to be open during the call.
  std::uint32_t rc = OpenExistFile(existing, &handle, nullptr);
  if (rc != 0) {
    Warn("OpenExistFile failed: \"%s\"\n", PrintablePath(existing, 0));
    return rc;
  }
  const std::uint32_t n = std::uint32_t(std::strlen(inner));
  // The text goes in with its terminating zero, but the length at 12 leaves it out: "/a/b" is
  // stated as 4 and makes a record of 21 bytes.
  std::uint8_t* record = Scratch(16 + n + 1);
  if (record == nullptr) {
    (void)Close(handle, nullptr);
    return ZYNK::ZYNK_ERR_NO_MEMORY;
  }
  zbits::PutLE32(record + 8, STR_CHAR);
  zbits::PutLE32(record + 12, n);
  std::memcpy(record + 16, inner, n + 1);
  rc = Control(static_cast<Handle*>(handle), 81, record, 16 + n + 1, nullptr, 0, nullptr);
  if (rc != 0) Warn("IOCTL_SET_HARDLINK2 failed\n");
  (void)Close(handle, nullptr);
  return rc;
}

}  // namespace ntools
