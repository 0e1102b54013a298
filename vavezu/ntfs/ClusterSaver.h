#pragma once
// The write journal of a volume: clusters of a record save stored in a save
// area at the end of the volume with their home positions, committed home in
// one step, so a job cut short by a power loss can be finished after a
// reboot.
//
// Only its interface is here so far: the journal is never active, so every
// cluster write goes home directly and a commit has nothing to do; the
// operations that would set it up or replay it answer "not supported".
#include <cstdint>

#include "common/CUInt64.h"
#include "common/EngineError.h"

class CNtfsVolume;
struct FsJobParams;

class CClusterSaver {
 public:
  explicit CClusterSaver(CNtfsVolume* volume) : m_volume(volume) {}
  CNtfsVolume* Volume() const { return m_volume; }
  ~CClusterSaver() { Close(); }
  CClusterSaver(const CClusterSaver&) = delete;
  CClusterSaver& operator=(const CClusterSaver&) = delete;

  // A save area is set up (also after a reboot).
  bool IsActive() const { return m_active; }
  // 1 when restart support can be installed on the boot disk.
  std::uint32_t CanEnableRestart() const { return 0; }
  [[nodiscard]] EngineError EnableRestart(const FsJobParams* job);
  [[nodiscard]] EngineError Create(const CUInt64& clusters);
  // Stores clusters in the save area with their home LCNs.
  [[nodiscard]] EngineError Write(const CUInt64& firstLcn, const CUInt64& count, const void* buffer, std::uint32_t flags);
  // Takes journalled clusters from the save area.
  [[nodiscard]] EngineError Read(const CUInt64& firstLcn, const CUInt64& count, void* buffer);
  bool Contains(const CUInt64& firstLcn, const CUInt64& count) const { return false; }
  // Copies the journalled clusters home; nothing to do while no journal runs.
  [[nodiscard]] EngineError Commit();
  // Records the restart step and position while restart is enabled.
  void SetProgress(std::uint32_t step, std::uint32_t position) {}
  [[nodiscard]] EngineError Resume();
  void Close() { m_active = false; }

 private:
  CNtfsVolume* m_volume;
  bool m_active = false;
};
