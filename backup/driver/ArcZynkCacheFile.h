#pragma once
// Archive files on a partition through the file-system driver, with one
// 512-byte aligned window of up to 2 MiB in front of every read and write,
// so that archive volumes reach the volume in large aligned runs: sequential
// appends merge into the window's dirty range and go out a window at a time.
//
// Reads and ReadFile answer the bytes read (the archive library's rule), -1
// for a range outside the file; writes answer 0. Dirty data is written
// before any read of the volume outside the window, at a write that does
// not join it, and at Flush, CloseFile and destruction of an object file.
#include <cstdint>

#include "zynkapi/ArcZynkFile.h"

class CVObject;

class CArcZynkCacheFile : public CArcZYNKFile {
 public:
  static constexpr std::uint32_t kCapacity = 0x200000;
  static constexpr std::uint32_t kAlignment = 512;

  CArcZynkCacheFile() = default;
  // Frees the window only (an object file closes first).
  ~CArcZynkCacheFile() override;

  int OpenCreateFile(const char* path, std::uint32_t disposition, std::uint32_t access, std::uint32_t flags) override;
  int CloseFile() override;
  int ReadFile(void* buffer, std::uint32_t length) override;
  int ReadFileEx(void* buffer, std::uint32_t length, std::uint64_t offset) override;
  int WriteFile(const void* data, std::uint32_t length) override;
  int WriteFileEx(const void* data, std::uint32_t length, std::uint64_t offset) override;
  std::uint64_t GetFilePointer() const override;
  // Cached: -1 beyond the file's end (the position still moves), else 0.
  int SetFilePointer(std::uint64_t position) override;
  std::uint64_t GetFileSize() override;
  int SetFileSize(std::uint64_t size) override;
  std::uint64_t GetMediaSize() const override { return 0; }
  char PathSeparator() const override { return '/'; }
  // Writes the dirty range, then flushes the volume's file.
  int Flush() override;
  int GetFileTimes(std::uint64_t*, std::uint64_t*, std::uint64_t*) override { return 0; }
  int SetFileTimes(std::uint64_t*, std::uint64_t*, std::uint64_t*) override { return 0; }

  // For tests: whether the window is in use, its start and sizes.
  bool IsCached() const { return m_allocation != 0; }
  std::uint32_t Capacity() const { return m_capacity; }
  std::uint64_t WindowStart() const { return m_windowStart; }
  std::uint32_t ValidLength() const { return m_valid; }
  bool IsDirty() const { return m_dirtyEnd != 0; }

 private:
  static constexpr int kFailed = -1;

  bool EnsureBuffer();
  void FreeCache();
  void EmptyWindow();
  int WriteDirty();
  int CachedRead(std::uint8_t* out, std::uint32_t length, std::uint64_t offset);
  int CachedWrite(const std::uint8_t* data, std::uint32_t length, std::uint64_t offset);

  std::uint8_t* m_raw = nullptr;
  std::uint32_t m_allocation = 0;  // 0: uncached
  std::uint8_t* m_window = nullptr;
  std::uint32_t m_capacity = 0;
  std::uint64_t m_position = 0;
  std::uint32_t m_alignmentUsed = kAlignment;
  std::uint64_t m_windowStart = 0;
  std::uint32_t m_valid = 0;
  std::uint32_t m_dirtyStart = 0;
  std::uint32_t m_dirtyEnd = 0;  // 0: clean
  std::uint64_t m_dirtyStartOffset = 0;
  std::uint64_t m_dirtyEndOffset = 0;
  std::uint64_t m_size = 0;
};

// A cache file on the block device of a model object (a partition or
// volume), which it gives back when it is destroyed.
class CArcZynkObjectFile final : public CArcZynkCacheFile {
 public:
  CArcZynkObjectFile() = default;
  // Closes (writing the dirty range), then gives the block device back.
  ~CArcZynkObjectFile() override;
  // 0xA0000101 for null, 69642 for an object without block devices, the
  // object's error when it has none now, or CArcZYNKFile::Create's.
  std::uint32_t Init(CVObject* object);

 private:
  CVObject* m_object = nullptr;
};

// A new object file bound to the object's block device; null when that fails.
CNAFile* CreateObjectArcFile(CVObject* object);
