#pragma once
// The binary restart file "restart.log" in the engine folder: the operations
// that need a reboot, one record each, replayed at the next start.
//
// Records: "INF1", version 0x90091FC2, length = data + 27, kind, 2, data length,
// data, three filler bytes (see RestartRecordHeader in bio/BioRecords.h).
//
// The pending operations are never lost to a crash. `Remove` on a loaded file
// only marks it for removal; the file goes away when the replay has taken the
// last record (NextRecord reports the end), or it is replaced, atomically, by
// the first record appended after the removal. Until then a power loss leaves
// the old file, and its operations are replayed again at the next start.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/EngineError.h"

class CRestartLog {
 public:
  static constexpr std::uint32_t kMagic = 0x31464E49;  // "INF1"
  static constexpr std::uint32_t kVersion = 0x90091FC2;
  static constexpr std::uint32_t kOverhead = 27;       // header + filler

  CRestartLog();
  virtual ~CRestartLog();
  CRestartLog(const CRestartLog&) = delete;
  CRestartLog& operator=(const CRestartLog&) = delete;

  // Appends one record to the file on disk (the loaded image is unchanged).
  virtual EngineError AppendRecord(int kind, const void* data, int length);
  // The next record of the loaded image: out points at its first byte inside the
  // image and *length gets its length; at the end out is null and 0 returned.
  // 73744 for a wrong magic or a length below 27 or past the image, 65602 for a
  // wrong version; the walk stays at that record.
  virtual EngineError NextRecord(const std::uint8_t** out, std::uint32_t* length = nullptr);
  virtual std::uint32_t GetExtra() const { return 0; }
  // Number of records when every record is sound to the end, else 0; their
  // kinds go to `kinds` (may be null) when it has room for `capacity`.
  virtual std::uint32_t GetRecordKinds(std::uint32_t* kinds, std::uint32_t capacity = UINT32_MAX);

  // Reads the whole file into memory (creates it when missing); 65571, 65562.
  EngineError Load();
  // Marks the loaded file for removal (see above); deletes at once when nothing
  // is loaded or every record has been taken. 0 or the deletion's errno.
  int Remove();
  // Deletes the file now, whatever is pending.
  int RemoveNow();

  const std::string& path() const { return m_path; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(m_image.size()); }
  bool removalPending() const { return m_removePending; }

 private:
  EngineError CheckRecord(std::uint32_t offset, std::uint32_t* length) const;
  void CloseFile();
  std::string m_path;
  std::FILE* m_file = nullptr;
  std::uint32_t m_readOffset = 0;
  std::vector<std::uint8_t> m_image;
  bool m_loaded = false;
  bool m_removePending = false;
};
