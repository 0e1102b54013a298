#pragma once
// Files under a hive: a host file that is replaced whole on write-back, and a
// hive held in memory.
#include <cstdint>
#include <string>
#include <vector>

#include "reg/src/RegHive.h"

// A hive file on the host. Writes go to a staged copy beside the file; the
// flush's Commit syncs it and renames it over the original, so a failed or
// interrupted write-back leaves the original intact and an unchanged hive is
// never rewritten. A write-back replaces the file under its name: a file
// opened before another one's write-back reads the file the name now holds,
// not the one that was replaced.
class CRegHiveHostFile : public IRegHiveFile {
 public:
  CRegHiveHostFile() = default;
  ~CRegHiveHostFile();
  CRegHiveHostFile(const CRegHiveHostFile&) = delete;
  CRegHiveHostFile& operator=(const CRegHiveHostFile&) = delete;

  // 0, or zerr::kCantOpenFile when the file cannot be opened.
  [[nodiscard]] EngineError Open(const std::string& path, bool writable);
  // Drops an uncommitted staged copy and closes the file.
  void Close();
  void SetLogSink(RegLogSink sink) { m_log = sink; }

  void* Alloc(std::uint32_t size) override;
  void Free(void* block) override;
  EngineError Read(std::uint32_t offset, void* buffer, std::uint32_t length) override;
  EngineError Write(std::uint32_t offset, const void* buffer, std::uint32_t length) override;
  EngineError SetSize(std::uint32_t bytes) override;
  void Log(int level, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  EngineError Commit() override;

 private:
  EngineError Stage();
  void DropStage();
  // Opens the file the path names now when it is no longer the one held.
  void Follow();

  std::string m_path;
  std::string m_stagePath;
  int m_fd = -1;
  int m_stage = -1;
  bool m_writable = false;
  RegLogSink m_log = nullptr;
};

// A hive in memory; also the base for fault-injecting files in tests.
class CRegHiveMemFile : public IRegHiveFile {
 public:
  CRegHiveMemFile() = default;
  explicit CRegHiveMemFile(std::vector<std::uint8_t> data) : m_data(std::move(data)) {}
  ~CRegHiveMemFile() = default;

  std::vector<std::uint8_t>& Data() { return m_data; }
  const std::vector<std::uint8_t>& Data() const { return m_data; }
  std::uint32_t Writes() const { return m_writes; }
  void SetLogSink(RegLogSink sink) { m_log = sink; }

  void* Alloc(std::uint32_t size) override;
  void Free(void* block) override;
  EngineError Read(std::uint32_t offset, void* buffer, std::uint32_t length) override;
  EngineError Write(std::uint32_t offset, const void* buffer, std::uint32_t length) override;
  EngineError SetSize(std::uint32_t bytes) override;
  void Log(int level, const char* format, ...) override __attribute__((format(printf, 3, 4)));

 private:
  std::vector<std::uint8_t> m_data;
  std::uint32_t m_writes = 0;
  RegLogSink m_log = nullptr;
};

// An empty hive: base block, one 4,096-byte bin with a root key named `root`
// and its security cell. Minor version 3 to 6.
std::vector<std::uint8_t> RegBuildEmptyHive(std::uint32_t minor, const char* root = "ROOT");
