#pragma once
// The file through which archives and host files are read and written,
// whatever holds them (a volume through the driver, a disc session, a file
// that only counts). Every implementation, in the engine or in the driver
// interface library, keeps these operations in this order.
#include <cstdint>

class CNAFile {
 public:
  // Dispositions of OpenCreateFile.
  static constexpr std::uint32_t kOpenExisting = 1;
  static constexpr std::uint32_t kCreate = 2;
  // Access bits of OpenCreateFile.
  static constexpr std::uint32_t kAccessRead = 0x80000000u;
  static constexpr std::uint32_t kAccessWrite = 0x40000000u;

  CNAFile() = default;
  CNAFile(const CNAFile&) = delete;
  CNAFile& operator=(const CNAFile&) = delete;
  virtual ~CNAFile();

  virtual int OpenCreateFile(const char* path, std::uint32_t disposition, std::uint32_t access,
                             std::uint32_t flags) = 0;
  virtual int CloseFile() = 0;
  // Bytes read, or a failure.
  virtual int ReadFile(void* buffer, std::uint32_t length) = 0;
  virtual int ReadFileEx(void* buffer, std::uint32_t length, std::uint64_t offset) = 0;
  // 0 on success in the engine's implementations.
  virtual int WriteFile(const void* data, std::uint32_t length) = 0;
  virtual int WriteFileEx(const void* data, std::uint32_t length, std::uint64_t offset) = 0;
  virtual std::uint64_t GetFilePointer() const = 0;
  virtual int SetFilePointer(std::uint64_t position) = 0;
  virtual std::uint64_t GetFileSize() = 0;
  virtual std::uint64_t GetMaxFileSize() const = 0;
  virtual int SetFileSize(std::uint64_t size) = 0;
  virtual std::uint64_t GetMediaSize() const = 0;
  virtual char PathSeparator() const;
  // forFile: the path names a file, whose folders are made.
  virtual int InternalMakeDir(const char* path, int forFile);
  virtual int DeleteFile(const char* path);
  virtual int Flush();
  virtual int MakeDir(const char* path);
  virtual int DeleteDir(const char* path);
  virtual int Rename(const char* oldPath, const char* newPath);
  virtual int GetFileAttributes(const char* path);
  virtual int GetFileTimes(std::uint64_t* creation, std::uint64_t* access, std::uint64_t* write);
  virtual int SetFileTimes(std::uint64_t* creation, std::uint64_t* access, std::uint64_t* write);
  // WriteFile in chunks of the fragment size (one call when it is 0); stops
  // at the first failing chunk and returns its result.
  virtual int FragmentedWriteFile(const void* data, std::uint32_t length);

  // Makes the missing folders of a file's path.
  int MakeDirForFile(const char* path) { return InternalMakeDir(path, 1); }

  std::uint32_t GetFragmentSize() const { return m_fragmentSize; }
  void SetFragmentSize(std::uint32_t size) { m_fragmentSize = size; }

 private:
  [[maybe_unused]] std::uint32_t m_reserved = 0;  // the base leaves it alone
  std::uint32_t m_fragmentSize = 0;
};

// Deletes a file object through its virtual destructor; null is allowed.
void DeleteNAFile(CNAFile* file);
