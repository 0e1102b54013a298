#pragma once
// What the registry patcher sees of a partition: files of its volume and
// the registry hives among them, both through the file-system driver (an
// archive file on the partition's block device). Key and value results
// are the hive library's, but for the two the patcher tests: -14 "no such
// key or value" and -15 "no more items".
#include <cstdint>

#include "common/EngineError.h"
#include "reg/src/RegHive.h"

class CNAFile;
class CPartitionBase;
class CRegHive;

namespace patcher {
inline constexpr EngineError kNotFound = static_cast<EngineError>(-14);
inline constexpr EngineError kNoMoreItems = static_cast<EngineError>(-15);
inline constexpr EngineError kFileNotOpened = 65571;
inline constexpr EngineError kHiveNotLoaded = 73751;
// Deeper than any hive Windows writes (512 levels): a chain this deep is damage.
inline constexpr std::uint32_t kMaxKeyDepth = 512;
}  // namespace patcher

// A file of the partition's volume, through the archive file the driver
// serves on its block device.
class CDriverFileAdapter {
 public:
  CDriverFileAdapter() = default;
  CDriverFileAdapter(const CDriverFileAdapter&) = delete;
  CDriverFileAdapter& operator=(const CDriverFileAdapter&) = delete;
  virtual ~CDriverFileAdapter();

  virtual int Open(const char* path, std::uint32_t disposition, std::uint32_t access, std::uint32_t flags);
  virtual int Close();
  virtual int Read(void* buffer, std::uint32_t length);
  virtual int ReadEx(void* buffer, std::uint32_t length, std::uint64_t offset);
  virtual int Write(const void* data, std::uint32_t length);
  virtual int WriteEx(const void* data, std::uint32_t length, std::uint64_t offset);
  virtual std::uint64_t GetSize();
  virtual int SetSize(std::uint64_t size);
  virtual char PathSeparator();
  virtual int Flush();
  virtual int MakeDir(const char* path);
  virtual int GetAttributes(const char* path);
  virtual int DeleteFile(const char* path);
  virtual int DeleteDir(const char* path);
  virtual int Rename(const char* oldPath, const char* newPath);
  // Deletes the adapter (null allowed).
  static void Release(CDriverFileAdapter* adapter) { delete adapter; }

  // Binds the adapter to an archive file on the partition's block device:
  // 69642 when there is none.
  EngineError Bind(CPartitionBase* partition);
  bool IsBound() const { return m_file != nullptr; }

 private:
  void Unbind();
  CNAFile* m_file = nullptr;
  bool m_objectFile = false;
  CPartitionBase* m_partition = nullptr;
  // Holds of the partition's device for writing, each given back at the end.
  int m_writeHolds = 0;
};

// 69642 for a non-null first argument, 0xA0000101 for no out pointer,
// 0xA0000107 without memory, 69642 when the partition's device cannot
// carry an archive file; out is null after a failure.
EngineError CreateDriverFileAdapter(void* reserved, CPartitionBase* partition, CDriverFileAdapter** out);

// A hive file of the volume, as the hive library reads and writes it.
class CDriverHiveFile final : public IRegHiveFile {
 public:
  CDriverHiveFile() = default;
  ~CDriverHiveFile() = default;
  // The partition must carry a file system the driver reads (69642 when
  // not, or the partition's own error).
  EngineError Bind(CPartitionBase* partition);
  CDriverFileAdapter& File() { return m_file; }

  void* Alloc(std::uint32_t size) override;
  void Free(void* block) override;
  EngineError Read(std::uint32_t offset, void* buffer, std::uint32_t length) override;
  EngineError Write(std::uint32_t offset, const void* buffer, std::uint32_t length) override;
  EngineError SetSize(std::uint32_t bytes) override;
  void Log(int, const char*, ...) override {}

 private:
  CDriverFileAdapter m_file;
};

// Registry operations on one hive of the partition's volume.
class CRegistryAdapter {
 public:
  CRegistryAdapter() = default;
  CRegistryAdapter(const CRegistryAdapter&) = delete;
  CRegistryAdapter& operator=(const CRegistryAdapter&) = delete;
  virtual ~CRegistryAdapter();

  // 65571 when the file does not open, 73751 when it is no hive (the file
  // stays open until Close).
  virtual EngineError OpenHive(const char* path);
  // Writes a changed hive back and closes it: the write-back's result.
  virtual EngineError Close();
  virtual EngineError OpenKey(std::uint32_t key, const void* path, bool utf16, std::uint32_t length,
                              std::uint32_t* out);
  virtual EngineError QueryValue(std::uint32_t key, const void* name, bool utf16, std::uint32_t length,
                                 const void** data, std::uint32_t* size, std::uint32_t* type);
  virtual EngineError EnumKey(std::uint32_t key, std::uint32_t index, const void** name, bool* utf16,
                              std::uint32_t* length, std::uint32_t* handle);
  virtual EngineError EnumValue(std::uint32_t key, std::uint32_t index, const void** name, bool* utf16,
                                std::uint32_t* nameLength, const void** data, std::uint32_t* size,
                                std::uint32_t* type);
  virtual EngineError DeleteValue(std::uint32_t key, const void* name, bool utf16, std::uint32_t length);
  // The key and every key below it, deepest first; a key that will not go
  // ends it with its error, and a chain deeper than kMaxKeyDepth is damage.
  virtual EngineError DeleteKeyTree(std::uint32_t key);
  virtual EngineError SetValue(std::uint32_t key, const void* name, bool utf16, std::uint32_t length,
                               std::uint32_t type, const void* data, std::uint32_t size);
  virtual EngineError CreateKey(std::uint32_t parent, const void* name, bool utf16, std::uint32_t length,
                                std::uint32_t* out);
  static void Release(CRegistryAdapter* adapter) { delete adapter; }

  EngineError Bind(CPartitionBase* partition) { return m_hiveFile.Bind(partition); }
  CRegHive* Hive() const { return m_hive; }
  CDriverHiveFile& HiveFile() { return m_hiveFile; }

 private:
  EngineError DeleteTree(std::uint32_t key, std::uint32_t depth);
  CRegHive* m_hive = nullptr;
  CDriverHiveFile m_hiveFile;
};

// 69642 for no out pointer, 65562 without memory, or the binding's error;
// out is null after a failure.
EngineError CreateRegistryAdapter(CPartitionBase* partition, CRegistryAdapter** out);
