#pragma once
// The copy engine: files and trees with everything NTFS keeps about them
// (object information, every stream, times, hard links), written once
// against the back end `XCopy`, one object for each end of a copy.
#include <cstdint>

#include "tools/ntfs/Framework.h"

namespace ZYNK {
class CZYNK;
}

namespace ntools {

enum : std::uint8_t {
  kCopyInteractive = 0x01,
  kCopyRecursive = 0x02,
  kCopySystemFiles = 0x04,
  kCopyVerbose = 0x08,
  kCopyNoTimes = 0x10,
  kCopyAbortOnError = 0x20,
};

struct CopyOptions {
  std::uint32_t portion = 1048576;
  const char* extension = ".nfo";
  std::uint32_t extensionLength = 4;
  std::uint8_t flags = 0;
};

// Four file times in the driver's order; all zero: none to apply.
struct FileTimes {
  std::uint64_t t[4] = {};
  bool Empty() const { return (t[0] | t[1] | t[2] | t[3]) == 0; }
};
static_assert(sizeof(FileTimes) == 32);

// The driver's object-information record, opaque but for these fields.
constexpr std::uint32_t kObjectInfoLengthAt = 4, kObjectInfoIdAt = 8, kObjectInfoLinksAt = 12;
constexpr std::uint32_t kObjectInfoLeast = 16;

// One entry of the driver's stream list.
constexpr std::uint32_t kStreamEntryLeast = 40;
constexpr std::uint32_t kStreamCopy = 0x1, kStreamWholeUnits = 0x2;
struct StreamEntry {
  std::uint32_t next, nameBytes, type;
  std::uint16_t createFlags, copyFlags;
  std::uint64_t size;
  const std::uint8_t* name;  // UTF-16, nameBytes long
};
// The entries of a list; false when an entry leaves the list or names more
// than it holds. A list from a meta-file is outside input: it is checked
// whole before any of it reaches a driver.
bool CheckStreamList(const std::uint8_t* list, std::uint32_t size);
bool StreamAt(const std::uint8_t* list, std::uint32_t size, std::uint32_t at, StreamEntry* entry);

struct NameNode {
  NameNode* next;
  std::uint32_t length;
  char name[1];
};
void FreeNames(NameNode* list);
NameNode* NewName(const char* name, std::uint32_t length);

struct HardLinkNode {
  HardLinkNode* next;
  std::uint32_t id;
  std::uint32_t length;
  char path[1];
};

// The handle of the Linux back ends.
struct FileHandle {
  char* path = nullptr;
  int fd = -1;
  std::uint64_t position = 0;  // data position (meta-files) or size at opening
  bool directory = false;
};

class XCopy {
 public:
  XCopy() = default;
  virtual ~XCopy();
  XCopy(const XCopy&) = delete;
  XCopy& operator=(const XCopy&) = delete;

  virtual bool IsDirectory(const char* path) = 0;
  virtual bool IsSkipped(const char* path, std::uint32_t length, const CopyOptions& options) = 0;
  virtual std::uint32_t ListDirectory(void* handle, NameNode** names) = 0;
  virtual std::uint32_t CreateDirectory(const char* path, void** handle, const CopyOptions& options) = 0;
  virtual std::uint32_t OpenDirectory(const char* path, void** handle, const CopyOptions& options, FileTimes* times,
                                      bool* system, bool* root) = 0;
  virtual std::uint32_t CreateFile(const char* path, void** handle) = 0;
  virtual std::uint32_t OpenExistFile(const char* path, void** handle, FileTimes* times) = 0;
  virtual std::uint32_t Close(void* handle, const FileTimes* times) = 0;
  // The record is malloc()ed; *info is null on failure.
  virtual std::uint32_t ReadObjectInfo(void* handle, std::uint8_t** info) = 0;
  virtual std::uint32_t WriteObjectInfo(void* handle, const std::uint8_t* info) = 0;
  virtual std::uint32_t GetStreams(void* handle, std::uint8_t** list, std::uint32_t* size) = 0;
  virtual std::uint32_t StoreStreams(void* handle, const std::uint8_t* list, std::uint32_t size) = 0;
  virtual std::uint32_t ReadStream(void* handle, const StreamEntry& entry, std::uint64_t* offset,
                                   std::uint32_t size, void* buffer, std::uint32_t* done) = 0;
  virtual std::uint32_t WriteStream(void* handle, const StreamEntry& entry, std::uint64_t* offset,
                                    std::uint32_t size, const void* data, std::uint32_t* done) = 0;
  virtual std::uint32_t CreateStream(void* handle, const StreamEntry& entry) = 0;
  virtual std::uint32_t SetStreamSize(void* handle, const StreamEntry& entry) = 0;
  virtual bool IsMetaFile(void* handle) = 0;
  // 0xA0000124 when this back end cannot make links.
  virtual std::uint32_t CreateHardLink(const char* existing, std::uint32_t existingLength, const char* path,
                                       std::uint32_t length) = 0;

  // Called on the source back end.
  std::uint32_t Copy(const char* source, XCopy* target, const char* targetPath, const CopyOptions& options,
                     CZYNK_Message* message);
  std::uint32_t CopyFile(const char* source, XCopy* target, const char* targetPath, std::uint32_t targetLength,
                         const CopyOptions& options);
  std::uint32_t CopyDirectory(const char* source, std::uint32_t sourceLength, XCopy* target, const char* targetPath,
                              std::uint32_t targetLength, const CopyOptions& options);
  std::uint32_t CopyStreams(void* sourceHandle, XCopy* target, void* targetHandle, const CopyOptions& options);

  // Where a copy began (the source path given to Copy).
  const char* CopyRoot() const { return m_root; }
  // Failures passed over under the error rule; a copy with any ends with
  // the last of them, never with success.
  std::uint32_t LastIgnored() const { return m_ignored; }

 protected:
  // A buffer for request records, grown to the largest one needed and kept.
  std::uint8_t* Scratch(std::uint32_t size);

  HardLinkNode* m_links = nullptr;
  const char* m_root = nullptr;
  std::uint32_t m_ignored = 0;

 private:
  std::uint8_t* m_scratch = nullptr;
  std::uint32_t m_scratchSize = 0;
};

// The names of a Linux directory, "." and ".." left out.
std::uint32_t ListLinuxDirectory(const char* path, NameNode** names);

// Linux files and meta-files.
class XCopyFile : public XCopy {
 public:
  bool IsDirectory(const char* path) override;
  bool IsSkipped(const char* path, std::uint32_t length, const CopyOptions& options) override;
  std::uint32_t ListDirectory(void* handle, NameNode** names) override;
  std::uint32_t CreateDirectory(const char* path, void** handle, const CopyOptions& options) override;
  std::uint32_t OpenDirectory(const char* path, void** handle, const CopyOptions& options, FileTimes* times,
                              bool* system, bool* root) override;
  std::uint32_t CreateFile(const char* path, void** handle) override;
  std::uint32_t OpenExistFile(const char* path, void** handle, FileTimes* times) override;
  std::uint32_t Close(void* handle, const FileTimes* times) override;
  std::uint32_t ReadObjectInfo(void* handle, std::uint8_t** info) override;
  std::uint32_t WriteObjectInfo(void* handle, const std::uint8_t* info) override;
  std::uint32_t GetStreams(void* handle, std::uint8_t** list, std::uint32_t* size) override;
  std::uint32_t StoreStreams(void* handle, const std::uint8_t* list, std::uint32_t size) override;
  std::uint32_t ReadStream(void* handle, const StreamEntry& entry, std::uint64_t* offset, std::uint32_t size,
                           void* buffer, std::uint32_t* done) override;
  std::uint32_t WriteStream(void* handle, const StreamEntry& entry, std::uint64_t* offset, std::uint32_t size,
                            const void* data, std::uint32_t* done) override;
  std::uint32_t CreateStream(void*, const StreamEntry&) override { return 0; }
  std::uint32_t SetStreamSize(void*, const StreamEntry&) override { return 0; }
  bool IsMetaFile(void*) override { return false; }
  std::uint32_t CreateHardLink(const char* existing, std::uint32_t existingLength, const char* path,
                               std::uint32_t length) override;
};

// The meta-file header.
constexpr char kMetaMagic[9] = "BRENMO20";
constexpr std::uint32_t kMetaHeader = 64;

// A volume that the kernel driver mounted, reached through DriverIoctl.
class XCopyDrv : public XCopy {
 public:
  // False when the mount point cannot be opened.
  bool Open(const char* mountPoint);
  ~XCopyDrv() override;
  bool IsDirectory(const char* path) override;
  bool IsSkipped(const char* path, std::uint32_t length, const CopyOptions& options) override;
  std::uint32_t ListDirectory(void* handle, NameNode** names) override;
  std::uint32_t CreateDirectory(const char* path, void** handle, const CopyOptions& options) override;
  std::uint32_t OpenDirectory(const char* path, void** handle, const CopyOptions& options, FileTimes* times,
                              bool* system, bool* root) override;
  std::uint32_t CreateFile(const char* path, void** handle) override;
  std::uint32_t OpenExistFile(const char* path, void** handle, FileTimes* times) override;
  std::uint32_t Close(void* handle, const FileTimes* times) override;
  std::uint32_t ReadObjectInfo(void* handle, std::uint8_t** info) override;
  std::uint32_t WriteObjectInfo(void* handle, const std::uint8_t* info) override;
  std::uint32_t GetStreams(void* handle, std::uint8_t** list, std::uint32_t* size) override;
  std::uint32_t StoreStreams(void* handle, const std::uint8_t* list, std::uint32_t size) override;
  std::uint32_t ReadStream(void* handle, const StreamEntry& entry, std::uint64_t* offset, std::uint32_t size,
                           void* buffer, std::uint32_t* done) override;
  std::uint32_t WriteStream(void* handle, const StreamEntry& entry, std::uint64_t* offset, std::uint32_t size,
                            const void* data, std::uint32_t* done) override;
  std::uint32_t CreateStream(void* handle, const StreamEntry& entry) override;
  std::uint32_t SetStreamSize(void* handle, const StreamEntry& entry) override;
  bool IsMetaFile(void* handle) override;
  std::uint32_t CreateHardLink(const char* existing, std::uint32_t existingLength, const char* path,
                               std::uint32_t length) override;

 private:
  const char* Inner(const char* path) const;
  std::uint32_t Times(const char* path, FileTimes* times);

  std::uint32_t m_mountLength = 0;
  int m_mountFd = -1;
};

// An unmounted volume through a driver instance of the library.
class XCopyZYNK : public XCopy {
 public:
  XCopyZYNK(ZYNK::CZYNK* driver, std::uint32_t prefixLength) : m_driver(driver), m_prefix(prefixLength) {}
  bool IsDirectory(const char* path) override;
  bool IsSkipped(const char* path, std::uint32_t length, const CopyOptions& options) override;
  std::uint32_t ListDirectory(void* handle, NameNode** names) override;
  std::uint32_t CreateDirectory(const char* path, void** handle, const CopyOptions& options) override;
  std::uint32_t OpenDirectory(const char* path, void** handle, const CopyOptions& options, FileTimes* times,
                              bool* system, bool* root) override;
  std::uint32_t CreateFile(const char* path, void** handle) override;
  std::uint32_t OpenExistFile(const char* path, void** handle, FileTimes* times) override;
  std::uint32_t Close(void* handle, const FileTimes* times) override;
  std::uint32_t ReadObjectInfo(void* handle, std::uint8_t** info) override;
  std::uint32_t WriteObjectInfo(void* handle, const std::uint8_t* info) override;
  std::uint32_t GetStreams(void* handle, std::uint8_t** list, std::uint32_t* size) override;
  std::uint32_t StoreStreams(void* handle, const std::uint8_t* list, std::uint32_t size) override;
  std::uint32_t ReadStream(void* handle, const StreamEntry& entry, std::uint64_t* offset, std::uint32_t size,
                           void* buffer, std::uint32_t* done) override;
  std::uint32_t WriteStream(void* handle, const StreamEntry& entry, std::uint64_t* offset, std::uint32_t size,
                            const void* data, std::uint32_t* done) override;
  std::uint32_t CreateStream(void* handle, const StreamEntry& entry) override;
  std::uint32_t SetStreamSize(void* handle, const StreamEntry& entry) override;
  bool IsMetaFile(void* handle) override;
  std::uint32_t CreateHardLink(const char* existing, std::uint32_t existingLength, const char* path,
                               std::uint32_t length) override;

 private:
  struct Handle;
  const char* Inner(const char* path) const;
  std::uint32_t Times(const char* inner, FileTimes* times);
  std::uint32_t Control(Handle* h, std::uint32_t code, std::uint8_t* record, std::uint32_t inSize, void* out,
                        std::uint32_t outSize, std::uint32_t* returned);
  std::uint32_t OpenFileHandle(const char* path, std::uint32_t flags, void** handle);

  ZYNK::CZYNK* m_driver;
  std::uint32_t m_prefix;
};

// Request records of the stream codes: a 32-byte head, the UTF-16 name
// from byte 32 (the size the driver checks for these codes).
constexpr std::uint32_t kStreamHead = 32;
// Builds the head of 125, 127 or 133 into `record`; returns its length
// (head and name, before any data).
std::uint32_t BuildStreamRecord(std::uint8_t* record, std::uint32_t object, std::uint64_t value,
                                const StreamEntry& entry, std::uint16_t dataOffset);

// Warnings on standard error, after a newline while progress lines run.
void Warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* PrintablePath(const char* path, int slot);
const char* PrintableStreamName(const std::uint8_t* name, std::uint32_t characters);
char* JoinPath(const char* dir, std::uint32_t dirLength, const char* name, std::uint32_t nameLength,
               std::uint32_t* length);
int AskOnError(std::uint32_t error);
CZYNK_Message* EngineMessage();

}  // namespace ntools
