// The back end for Linux files: each copied file is a meta-file holding
// the NTFS extras and the data of every stream; each directory is a Linux
// directory with a meta-file of its own beside it.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/Packed.h"
#include "tools/ntfs/XCopy.h"

namespace ntools {

namespace {
// The new handle takes over fd and holds its own copy of the path; Close releases both. On null fd
// stays open and is still the caller's to close, as OpenMeta does.
FileHandle* NewHandle(const char* path, int fd, bool directory) {
  auto* h = new (std::nothrow) FileHandle;
  if (h == nullptr) return nullptr;
  h->path = strdup(path);
  h->fd = fd;
  h->directory = directory;
  return h;
}

// Fills the whole buffer or fails. pread may give less than asked, so the loop goes on behind what
// it already has. The place is passed in, so the descriptor's own offset plays no part.
bool ReadAt(int fd, void* data, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, p + done, size - done, off_t(offset + done));
    // Zero means the file ends before the buffer is full. It has to stop the loop, which would
    // otherwise ask for the same bytes forever.
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

// The counterpart of ReadAt: a short write is continued where it stopped. Since the place is
// explicit, the header can be rewritten at 0 without disturbing the position kept for stream data.
bool WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, p + done, size - done, off_t(offset + done));
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

// Reads and checks the header of a meta-file.
std::uint32_t ReadHeader(int fd, std::uint8_t (&header)[kMetaHeader]) {
  if (!ReadAt(fd, header, kMetaHeader, 0)) {
    std::fprintf(stderr, "Read header failed\n");
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  // The six letters tell the format; the two digits behind them are tested apart, so a meta-file
  // of another version gets a message that names it. Digits '1' and '5' print as 1.05.
  if (std::memcmp(header, kMetaMagic, 6) != 0) {
    Warn("Invalid header\n");
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  if (header[6] != '2' || header[7] != '0') {
    std::fprintf(stderr, "Use brenmo of version %d.%02d\n", header[6] - '0', header[7] - '0');
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  return 0;
}

// Opens a file of the tree (the meta-file itself, or a folder's beside it)
// for the handle of `path`, with the times of its header when wanted.
std::uint32_t OpenMeta(const char* file, const char* path, int flags, bool directory, FileTimes* times,
                       std::uint32_t failure, void** handle) {
  // The mode matters only with O_CREAT: a new meta-file is open to its owner alone. O_CLOEXEC
  // keeps the descriptor out of programs started by exec.
  const int fd = ::open(file, flags | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open64 failed");
    return failure;
  }
  // The header is checked here only when times are wanted. A file just created or truncated has
  // none yet, so the creating callers pass null; ReadObjectInfo and GetStreams check it again for
  // themselves.
  if (times != nullptr) {
    std::uint8_t header[kMetaHeader];
    if (const std::uint32_t rc = ReadHeader(fd, header); rc != 0) {
      ::close(fd);
      return rc;
    }
    // Bytes 32 to 63 of the header, the same place Close writes them to.
    std::memcpy(times->t, header + 32, 32);
  }
  *handle = NewHandle(path, fd, directory);
  if (*handle == nullptr) {
    ::close(fd);
    return ZYNK::ZYNK_ERR_NO_MEMORY;
  }
  return 0;
}

bool IsSystemName(const char* name) {
  return strcasecmp(name, "pagefile.sys") == 0 || strcasecmp(name, "hiberfil.sys") == 0;
}
}  // namespace

// stat follows symbolic links, so a link to a directory counts as one. A path that can't be
// examined counts as no directory.
bool XCopyFile::IsDirectory(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool XCopyFile::IsSkipped(const char* path, std::uint32_t length, const CopyOptions& options) {
  const std::uint32_t ext = options.extensionLength;
  // With the extension ".nfo", "/t/d.nfo" is skipped when "/t/d" is a directory. The length must
  // be that of the path, and at least one character has to stand before the extension.
  if (length > ext && std::memcmp(path + length - ext, options.extension, ext) == 0) {
    // The meta-file of a directory stands beside that directory; a file
    // that only happens to end with the extension is data like any other.
    const std::string dir(path, length - ext);
    if (IsDirectory(dir.c_str())) return true;
  }
  if (options.flags & kCopySystemFiles) return false;
  // The paging and hibernation files of the copied volume's root.
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr || !IsSystemName(slash + 1)) return false;
  // Only files directly under the copy root count. For the root "/mnt/c" of length 6,
  // "/mnt/c/pagefile.sys" has a parent of 6 and is skipped; "/mnt/c/x/pagefile.sys" has 8 and is
  // copied.
  const std::size_t parent = std::size_t(slash - path);
  const char* root = CopyRoot();
  if (parent == 0) return true;
  return root != nullptr && std::strlen(root) == parent && std::strncmp(root, path, parent) == 0;
}

// On success the caller owns the list and releases it with FreeNames. An empty directory gives
// success and a null list; the names come in the order of readdir, unsorted.
std::uint32_t ListLinuxDirectory(const char* path, NameNode** names) {
  *names = nullptr;
  DIR* dir = ::opendir(path);
  if (dir == nullptr) {
    std::perror("opendir failed");
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  // Points at the link to fill next, at first the caller's own pointer, so a name is appended
  // without walking the list.
  NameNode** tail = names;
  std::uint32_t rc = 0;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    NameNode* node = NewName(e->d_name, std::uint32_t(std::strlen(e->d_name)));
    if (node == nullptr) {
      rc = ZYNK::ZYNK_ERR_NO_MEMORY;
      break;
    }
    *tail = node;
    tail = &node->next;
  }
  ::closedir(dir);
  if (rc != 0) {
    FreeNames(*names);
    *names = nullptr;
  }
  return rc;
}

// The descriptor of a directory's handle belongs to its meta-file, so the listing has to go by the
// path.
std::uint32_t XCopyFile::ListDirectory(void* handle, NameNode** names) {
  return ListLinuxDirectory(static_cast<FileHandle*>(handle)->path, names);
}

std::uint32_t XCopyFile::CreateDirectory(const char* path, void** handle, const CopyOptions& options) {
  // A directory that already exists is accepted, so a tree can be copied over an older one; any
  // other object of that name is an error. errno is tested first because the stat inside
  // IsDirectory may change it.
  if (::mkdir(path, 0777) != 0 && !(errno == EEXIST && IsDirectory(path))) {
    std::perror("mkdir failed");
    return ZYNK::ZYNK_ERR_CANT_MKDIR;
  }
  if (handle == nullptr) return 0;
  const std::string meta = std::string(path) + options.extension;
  // The meta-file starts empty, so WriteObjectInfo has to come before StoreStreams, which reads
  // the header back.
  return OpenMeta(meta.c_str(), path, O_RDWR | O_CREAT | O_TRUNC, true, nullptr, ZYNK::ZYNK_ERR_CANT_CREATE_FILE,
                  handle);
}

std::uint32_t XCopyFile::OpenDirectory(const char* path, void** handle, const CopyOptions& options, FileTimes* times,
                                       bool* system, bool* root) {
  // A directory on the Linux side is never reported as a system directory or a volume root.
  if (system != nullptr) *system = false;
  if (root != nullptr) *root = false;
  const std::string meta = std::string(path) + options.extension;
  return OpenMeta(meta.c_str(), path, O_RDONLY, true, times, ZYNK::ZYNK_ERR_CANT_CREATE_FILE, handle);
}

std::uint32_t XCopyFile::CreateFile(const char* path, void** handle) {
  // An older, longer meta-file under the name must not keep its tail.
  return OpenMeta(path, path, O_RDWR | O_CREAT | O_TRUNC, false, nullptr, ZYNK::ZYNK_ERR_CANT_CREATE_FILE, handle);
}

std::uint32_t XCopyFile::OpenExistFile(const char* path, void** handle, FileTimes* times) {
  return OpenMeta(path, path, O_RDONLY, false, times, ZYNK::ZYNK_ERR_CANT_OPEN_FILE, handle);
}

std::uint32_t XCopyFile::Close(void* handle, const FileTimes* times) {
  auto* h = static_cast<FileHandle*>(handle);
  if (h == nullptr) return 0;
  std::uint32_t rc = 0;
  if (h->fd >= 0) {
    // The times go in last, because WriteObjectInfo writes the header with zeros in their place.
    if (times != nullptr && !times->Empty() && !WriteAt(h->fd, times->t, 32, 32)) std::perror("Write uTimes failed");
    // The meta-file is the only copy of the extras: a failed close is a
    // failed write.
    if (::close(h->fd) != 0) rc = ZYNK::ZYNK_ERR_CANT_WRITE;
  }
  std::free(h->path);
  delete h;
  return rc;
}

std::uint32_t XCopyFile::ReadObjectInfo(void* handle, std::uint8_t** info) {
  *info = nullptr;
  auto* h = static_cast<FileHandle*>(handle);
  std::uint8_t header[kMetaHeader];
  ZYNK_RETURN_IF_ERROR(ReadHeader(h->fd, header));
  const std::uint32_t length = zbits::GetLE32(header + 12);
  // The upper bound of 16 MiB keeps a damaged header from asking for a huge allocation.
  if (length < kObjectInfoLeast || length > 0x1000000) {
    std::printf("Invalid object information\n");
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  auto* record = static_cast<std::uint8_t*>(std::malloc(length));
  if (record == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  if (!ReadAt(h->fd, record, length, kMetaHeader)) {
    std::perror("Read read object info failed");
    std::free(record);
    return ZYNK::ZYNK_ERR_CANT_READ;
  }
  // The record also states its own length, and WriteObjectInfo copies by that one. If 200 bytes
  // were read and the record said 300, the copy would run 100 bytes past the buffer.
  if (zbits::GetLE32(record + kObjectInfoLengthAt) > length) {
    std::printf("Invalid object information\n");
    std::free(record);
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  *info = record;
  return 0;
}

std::uint32_t XCopyFile::WriteObjectInfo(void* handle, const std::uint8_t* info) {
  auto* h = static_cast<FileHandle*>(handle);
  const std::uint32_t length = zbits::GetLE32(info + kObjectInfoLengthAt);
  // The list length at 16 and the times at 32 stay zero until StoreStreams and Close fill them.
  // Calling this after StoreStreams would wipe the list length.
  std::uint8_t header[kMetaHeader] = {};
  std::memcpy(header, kMetaMagic, 8);
  zbits::PutLE32(header + 8, 1);
  zbits::PutLE32(header + 12, length);
  if (!WriteAt(h->fd, header, kMetaHeader, 0)) {
    std::perror("Write header failed");
    return ZYNK::ZYNK_ERR_CANT_WRITE;
  }
  if (!WriteAt(h->fd, info, length, kMetaHeader)) {
    std::perror("Write object info failed");
    return ZYNK::ZYNK_ERR_CANT_WRITE;
  }
  return 0;
}

std::uint32_t XCopyFile::GetStreams(void* handle, std::uint8_t** list, std::uint32_t* size) {
  *list = nullptr;
  *size = 0;
  auto* h = static_cast<FileHandle*>(handle);
  std::uint8_t header[kMetaHeader];
  ZYNK_RETURN_IF_ERROR(ReadHeader(h->fd, header));
  const std::uint32_t infoLength = zbits::GetLE32(header + 12), length = zbits::GetLE32(header + 16);
  if (length > 0x1000000) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  // malloc(0) may return null, which would pass for a lack of memory when the list is merely
  // empty.
  auto* bytes = static_cast<std::uint8_t*>(std::malloc(length != 0 ? length : 1));
  if (bytes == nullptr) {
    Warn("No memory\n");
    return ZYNK::ZYNK_ERR_NO_MEMORY;
  }
  if (length != 0 && !ReadAt(h->fd, bytes, length, kMetaHeader + std::uint64_t(infoLength))) {
    std::perror("Read streams info failed");
    std::free(bytes);
    return ZYNK::ZYNK_ERR_CANT_READ;
  }
  // The stream data begins right behind the list: an object information of 200 bytes and a list of
  // 100 put it at kMetaHeader + 300. ReadStream starts from here, so this call must come first.
  h->position = kMetaHeader + std::uint64_t(infoLength) + length;
  *list = bytes;
  *size = length;
  return 0;
}

std::uint32_t XCopyFile::StoreStreams(void* handle, const std::uint8_t* list, std::uint32_t size) {
  auto* h = static_cast<FileHandle*>(handle);
  std::uint8_t header[kMetaHeader];
  ZYNK_RETURN_IF_ERROR(ReadHeader(h->fd, header));
  zbits::PutLE32(header + 16, size);
  if (!WriteAt(h->fd, header, kMetaHeader, 0)) {
    std::perror("Write header failed");
    return ZYNK::ZYNK_ERR_CANT_WRITE;
  }
  // The length WriteObjectInfo stored at 12 tells where the list goes.
  const std::uint64_t at = kMetaHeader + std::uint64_t(zbits::GetLE32(header + 12));
  if (size != 0 && !WriteAt(h->fd, list, size, at)) {
    std::perror("Write streams info failed");
    return ZYNK::ZYNK_ERR_CANT_WRITE;
  }
  h->position = at + size;
  return 0;
}

// Entry and offset are ignored: the data of the streams stands back to back, and the position
// alone tells the place. Streams must therefore be read in the order and amounts in which they
// were written.
std::uint32_t XCopyFile::ReadStream(void* handle, const StreamEntry&, std::uint64_t*, std::uint32_t size,
                                    void* buffer, std::uint32_t* done) {
  auto* h = static_cast<FileHandle*>(handle);
  *done = 0;
  if (!ReadAt(h->fd, buffer, size, h->position)) {
    std::perror("Read stream failed");
    return ZYNK::ZYNK_ERR_CANT_READ;
  }
  h->position += size;
  *done = size;
  return 0;
}

std::uint32_t XCopyFile::WriteStream(void* handle, const StreamEntry&, std::uint64_t*, std::uint32_t size,
                                     const void* data, std::uint32_t* done) {
  auto* h = static_cast<FileHandle*>(handle);
  *done = 0;
  // The first write lands where StoreStreams left the position, and later ones follow without a
  // gap. From 500, two writes of 4096 bytes leave it at 8692.
  if (!WriteAt(h->fd, data, size, h->position)) {
    std::perror("Write stream failed");
    return ZYNK::ZYNK_ERR_CANT_WRITE;
  }
  h->position += size;
  *done = size;
  return 0;
}

// link refuses a name that exists, so the name is removed first; that it was not there is no
// error.
std::uint32_t XCopyFile::CreateHardLink(const char* existing, std::uint32_t, const char* path, std::uint32_t) {
  (void)::unlink(path);
  return ::link(existing, path) == 0 ? 0u : std::uint32_t(ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
}

}  // namespace ntools
