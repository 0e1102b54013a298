/*
 * Backs the FAT tests with a block device whose faults can be scripted, a mounted volume, a
 * recording message sink, and helpers that move files between the host and a volume. A test builds
 * a CMounted, which opens the image as a device and starts a driver instance on it, and should
 * check rc() before handing z() to the copy, list and read helpers. These helpers pass driver
 * codes back as plain integers, with 0 for success. Data may still be waiting in the instance
 * until Close() flushes it, so the image should be examined by other tools after that.
 */
#include "ZYNK_SDK/tests/fat/FatTestKit.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "platform/mirlo/mirlo.h"

namespace fattest {

CFileDevice::CFileDevice(const std::string& path, std::uint32_t sectorSize, bool readOnly)
    : ZYNK::CFileRWBlock(path.c_str(), readOnly, sectorSize) {
  SetPunchZeros(true);
}

// The request arrives in blocks while failWrites holds sectors, so the range is converted to a
// half-open sector range first. With 4096-byte blocks and 512-byte sectors, first = 2 and count =
// 1 give sectors 16 up to but not including 24: a listed 20 fails the write, a listed 24 does not.
// Refused requests return before the counter, so writes counts just those passed on to the base
// class.
std::uint32_t CFileDevice::WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) {
  if (IsReadOnly()) return ZYNK::ZYNK_ERR_WRITE_PROTECTED;
  const std::uint64_t block = GetBlockSize(), sector = GetSectorSize();
  const std::uint64_t from = first * block / sector, to = (first + count) * block / sector;
  auto it = failWrites.lower_bound(from);
  if (it != failWrites.end() && *it < to) return ZYNK::ZYNK_ERR_CANT_WRITE;
  ++writes;
  return ZYNK::CFileRWBlock::WriteBlocks(first, buffer, count);
}

std::uint32_t CFileDevice::Verify(const std::uint64_t& first, std::uint32_t count) {
  const std::uint64_t block = GetBlockSize(), sector = GetSectorSize();
  const std::uint64_t from = first * block / sector, to = (first + count) * block / sector;
  // lower_bound finds the first bad sector at or after the start, so one lookup decides whether
  // the range holds any.
  auto it = badSectors.lower_bound(from);
  return it != badSectors.end() && *it < to ? std::uint32_t(ZYNK::ZYNK_ERR_CANT_READ) : 0u;
}

CMounted::CMounted(const std::string& image, std::uint32_t sectorSize, bool readOnly, std::uint32_t mask,
                   std::uint32_t options)
    : m_pDevice(std::make_unique<CFileDevice>(image, sectorSize, readOnly)) {
  ZYNK::CMemoryManager* m = ZYNK_GetMemoryManager();
  m_pZynk = new (m) ZYNK::CZYNK(m);
  // Init runs only on a device that opened. Otherwise the code is set here and m_nType keeps its
  // 0, but the instance still exists and Close() still has to delete it.
  m_nRc = m_pDevice->ok() ? m_pZynk->Init(ZYNK_GetStringsService(), m_pDevice.get(), mask, ZYNK_GetTimeService(),
                                          &m_nType, options)
                          : ZYNK::ZYNK_ERR_CANT_READ;
}

// The body runs before the members are destroyed, so the instance is flushed and deleted while the
// device it writes to is still alive. The flush result is lost here; a test that cares calls
// Close() itself.
CMounted::~CMounted() { (void)Close(); }

std::uint32_t CMounted::Close() {
  if (m_pZynk == nullptr) return 0;
  // A mount that failed has nothing to flush. Clearing the pointer below makes a second call
  // answer 0, and z() returns null from then on.
  std::uint32_t rc = m_nRc == 0 ? m_pZynk->FlushAll() : 0;
  delete m_pZynk;
  m_pZynk = nullptr;
  return rc;
}

namespace {
std::string Format(const char* format, va_list args) {
  char text[2048];
  // Text longer than 2047 characters is cut, since vsnprintf stays within the buffer and
  // terminates it.
  std::vsnprintf(text, sizeof text, format, args);
  return text;
}
}  // namespace

int CRecordingMessage::StartProgress(const char* format, ...) {
  ++started;
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    lines.push_back(Format(format, args));
    va_end(args);
  }
  return 1;
}

int CRecordingMessage::Print(int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  lines.push_back(Format(format, args));
  va_end(args);
  return 1;
}

int CRecordingMessage::Ask(int kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  questions.push_back(Format(format, args));
  va_end(args);
  // Kind 0 gets 1 whatever answer is set to; the question is recorded either way.
  return kind == 0 ? 1 : answer;
}

bool CRecordingMessage::IsCancelled(bool clear) {
  // With cancelAfter = 3 the first three checks answer false and the fourth true. Later checks
  // stay true unless one passes clear, which raises the limit so that the cancel is reported once.
  const bool cancel = ++checks > cancelAfter;
  if (cancel && clear) cancelAfter = ~0ULL;
  return cancel;
}

const std::map<std::string, std::string> kMtoolsEnv = {{"MTOOLS_SKIP_CHECK", "1"}, {"LC_ALL", "C.UTF-8"}};

std::string Pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  // The same n and seed give the same bytes on each call, so contents can be regenerated for
  // comparison. The seed just shifts the sequence: byte 0 for seed 1 equals byte 1 for seed 0,
  // which is 239.
  for (std::size_t i = 0; i < n; ++i) s[i] = char(((i + seed) * 2654435761u) >> 11);
  return s;
}

std::u16string Utf16(const std::string& utf8) {
  // A UTF-8 byte never yields more than one UTF-16 unit (four bytes make a pair), so this size
  // plus a terminator is enough. A failed conversion gives an empty string.
  std::u16string out(utf8.size() + 1, u'\0');
  int n = utf8stoutf16s(reinterpret_cast<std::uint16_t*>(out.data()), utf8.c_str(), std::uint32_t(out.size()));
  out.resize(n < 0 ? 0 : std::size_t(n));
  return out;
}

std::string Utf8(const std::u16string& units) {
  std::string out(units.size() * 4 + 1, '\0');
  int n = Utf16ToUtf8(out.data(), out.size(), reinterpret_cast<const std::uint16_t*>(units.data()), units.size());
  out.resize(n < 0 ? 0 : std::size_t(n));
  return out;
}

std::string ReadAt(ZYNK::CZYNK* z, const char* path, std::uint64_t at, std::uint32_t n, std::uint32_t* rc) {
  void* h = nullptr;
  std::string data(n, '\0');
  std::uint32_t done = 0;
  *rc = z->Open(h, ZYNK::STR_CHAR, path, 0);
  if (*rc == 0) *rc = z->Seek(h, at, ZYNK::SEEK_ORIG_START);
  if (*rc == 0) *rc = z->Read(done, data.data(), n, h);
  if (h != nullptr) (void)z->Close(h);
  // A read that stops at the end of the file shortens the result, and a failed open or seek leaves
  // it empty.
  data.resize(done);
  return data;
}

std::uint32_t CopyFileIn(ZYNK::CZYNK* z, const std::string& hostFile, const std::u16string& volumePath) {
  int fd = ::open(hostFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ZYNK::ZYNK_ERR_CANT_READ;
  struct stat st{};
  ::fstat(fd, &st);
  void* handle = nullptr;
  std::uint32_t rc = z->Open(handle, ZYNK::STR_UTF16, volumePath.c_str(), ZYNK::ZYNK_OPEN_CREATE | ZYNK::ZYNK_OPEN_TRUNCATE);
  static thread_local std::vector<char> buffer(1 << 20);
  const off_t size = st.st_size;
  // Only the data extents of the host file are written; the size is set at
  // the end, so the holes read back as zeros.
  for (off_t at = 0; rc == 0 && at < size;) {
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    for (off_t p = data; rc == 0 && p < hole;) {
      const std::size_t want = std::size_t(std::min<off_t>(off_t(buffer.size()), hole - p));
      const ssize_t got = ::pread(fd, buffer.data(), want, p);
      // A host file that shrank during the copy reads 0 bytes here; treating that as an error also
      // keeps the loop from spinning.
      if (got <= 0) {
        rc = ZYNK::ZYNK_ERR_CANT_READ;
        break;
      }
      // Extents need not be adjacent, so the volume position is set before each write.
      rc = z->Seek(handle, std::uint64_t(p), ZYNK::SEEK_ORIG_START);
      std::uint32_t done = 0;
      if (rc == 0) rc = z->Write(done, buffer.data(), std::uint32_t(got), handle);
      if (rc == 0 && done != std::uint32_t(got)) rc = ZYNK::ZYNK_ERR_CANT_WRITE;
      p += got;
    }
    at = hole;
  }
  if (rc == 0) {
    // This gives a trailing hole its length: a 10 MiB file with data in its first 4 KiB has 4 KiB
    // written and is then extended to 10 MiB.
    rc = z->Seek(handle, std::uint64_t(size), ZYNK::SEEK_ORIG_START);
    if (rc == 0) rc = z->SetEOF(handle);
  }
  ::close(fd);
  if (handle != nullptr) {
    std::uint32_t closed = z->Close(handle);
    // An error from closing is reported only when nothing failed earlier.
    if (rc == 0) rc = closed;
  }
  return rc;
}

std::uint32_t CopyTreeIn(ZYNK::CZYNK* z, const std::string& hostDir, const std::u16string& volumeDir,
                         std::string* where) {
  DIR* d = ::opendir(hostDir.c_str());
  if (d == nullptr) return ZYNK::ZYNK_ERR_CANT_READ;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  ::closedir(d);
  // readdir has no fixed order, and numbered short names depend on the order of creation. Sorting
  // puts LongFileName.txt before LongFileName2.txt, so the ~1 and ~2 tails are predictable.
  std::sort(names.begin(), names.end());
  // The volume folder stays open while its entries are made, so that it is
  // written once when it closes, not after every file.
  void* dirHandle = nullptr;
  std::uint32_t rc = z->OpenDir(ZYNK::STR_UTF16, volumeDir.empty() ? u"/" : volumeDir.c_str(), dirHandle);
  for (std::size_t i = 0; rc == 0 && i < names.size(); ++i) {
    const std::string host = hostDir + "/" + names[i];
    const std::u16string target = volumeDir + u"/" + Utf16(names[i]);
    struct stat st{};
    // lstat does not follow links, so symbolic links match neither branch below and are left out
    // of the copy.
    if (::lstat(host.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      rc = z->MkDir(ZYNK::STR_UTF16, target.c_str());
      // The nested call fills in *where itself, so the deeper path is kept.
      if (rc == 0) rc = CopyTreeIn(z, host, target, where);
      else if (where != nullptr) *where = host;
    } else if (S_ISREG(st.st_mode)) {
      rc = CopyFileIn(z, host, target);
      if (rc != 0 && where != nullptr) *where = host;
    }
  }
  if (dirHandle != nullptr) {
    std::uint32_t closed = z->CloseDir(dirHandle);
    if (rc == 0) rc = closed;
  }
  return rc;
}

std::string EntryName(const ZYNK::t_FileInfo& info) {
  if (info.strType == ZYNK::STR_CHAR) {
    return std::string(reinterpret_cast<const char*>(info.name), info.nameLength);
  }
  std::u16string units(info.nameLength, u'\0');
  // nameLength counts 16-bit units here, hence the doubling for the byte count.
  std::memcpy(units.data(), info.name, 2 * std::size_t(info.nameLength));
  return Utf8(units);
}

std::uint32_t ListFolder(ZYNK::CZYNK* z, const std::u16string& volumeDir, std::set<std::string>* names) {
  const std::u16string mask = volumeDir + u"/*";
  ZYNK::t_FileInfo info{};
  void* search = nullptr;
  std::uint32_t rc = z->FindFirst(ZYNK::STR_UTF16, mask.c_str(), info, search);
  while (rc == 0) {
    const std::string name = EntryName(info);
    // The driver instance resolves "." and ".." itself: no listing of any
    // file system holds them, so a walker can never descend into them.
    if (name == "." || name == "..") {
      rc = ZYNK::ZYNK_ERR_BAD_NAME;
      break;
    }
    names->insert(name + ((info.attributes & 0x10) ? "/" : ""));
    rc = z->FindNext(search, info);
  }
  if (search != nullptr) (void)z->FindClose(search);
  // Running out of entries is the normal end of the loop, so that code becomes 0.
  return rc == ZYNK::ZYNK_ERR_NOT_FOUND ? 0 : rc;
}

std::uint32_t CopyTreeOut(ZYNK::CZYNK* z, const std::u16string& volumeDir, const std::string& hostDir,
                          std::string* where) {
  std::set<std::string> names;
  ZYNK_RETURN_IF_ERROR(ListFolder(z, volumeDir, &names));
  ::mkdir(hostDir.c_str(), 0755);
  // Sharing one buffer across the recursion works because nothing in it is needed once a nested
  // call starts.
  static thread_local std::vector<char> buffer(1 << 20);
  for (const std::string& n : names) {
    // ListFolder marks folders with a trailing slash, which is stripped to get the name: "docs/"
    // becomes "docs".
    const bool dir = n.back() == '/';
    const std::string name = dir ? n.substr(0, n.size() - 1) : n;
    const std::u16string source = volumeDir + u"/" + Utf16(name);
    const std::string target = hostDir + "/" + name;
    if (dir) {
      ZYNK_RETURN_IF_ERROR(CopyTreeOut(z, source, target, where));
      continue;
    }
    void* handle = nullptr;
    std::uint32_t rc = z->Open(handle, ZYNK::STR_UTF16, source.c_str(), 0);
    int fd = rc == 0 ? ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    if (rc == 0 && fd < 0) rc = ZYNK::ZYNK_ERR_CANT_WRITE;
    while (rc == 0) {
      std::uint32_t done = 0;
      rc = z->Read(done, buffer.data(), std::uint32_t(buffer.size()), handle);
      if (rc != 0 || done == 0) break;
      if (::write(fd, buffer.data(), done) != ssize_t(done)) rc = ZYNK::ZYNK_ERR_CANT_WRITE;
    }
    if (fd >= 0) ::close(fd);
    if (handle != nullptr) (void)z->Close(handle);
    if (rc != 0) {
      if (where != nullptr) *where = target;
      return rc;
    }
  }
  return 0;
}

}  // namespace fattest
