#pragma once
// A registry hive or BCD store in a file of a partition's volume, as the
// hive library reads and writes it. The file is read whole when it is
// opened; the library's write-back goes to a copy in memory, and its commit
// replaces the file on the volume in one piece (IWinVolume::ReplaceFile),
// so a failed write-back leaves the file as it was.
#include <cstdint>
#include <string>
#include <vector>

#include "reg/src/RegHive.h"

class IWinVolume;

class CRegArcFile : public IRegHiveFile {
 public:
  CRegArcFile() = default;
  ~CRegArcFile() = default;
  CRegArcFile(const CRegArcFile&) = delete;
  CRegArcFile& operator=(const CRegArcFile&) = delete;

  // 0; zerr::kCantOpenFile when the file is missing, a folder or larger
  // than the hive library takes. The volume must outlive the object.
  [[nodiscard]] EngineError Open(IWinVolume* volume, const std::string& path);

  void* Alloc(std::uint32_t size) override;
  void Free(void* block) override;
  // zerr::kReadFile (69664) past the file's end or without a file.
  EngineError Read(std::uint32_t offset, void* buffer, std::uint32_t length) override;
  // zerr::kWriteFile (69669) without a file.
  EngineError Write(std::uint32_t offset, const void* buffer, std::uint32_t length) override;
  EngineError SetSize(std::uint32_t bytes) override;
  void Log(int level, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  // Writes the staged copy to the volume; on failure the copy is dropped
  // and the file object shows the volume's file again.
  EngineError Commit() override;

  const std::vector<std::uint8_t>& Data() const { return m_data; }

 private:
  IWinVolume* m_volume = nullptr;
  std::string m_path;
  std::vector<std::uint8_t> m_data;    // what the volume holds
  std::vector<std::uint8_t> m_staged;  // the write-back in progress
  bool m_staging = false;
};
