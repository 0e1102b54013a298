#pragma once
// Restart support of an NTFS job and the place of its write journal.
//
// Restart: the job is recorded in the core's restart record (job kind 4 and
// its job copy) with the restart boot hook installed, and each stage it
// reaches is recorded as its step, so that the next start takes it up again.
// An NTFS resize is written so that taking it up from its start is sound at
// every write: data is copied to free clusters before the record that
// points at it is written, one record per write, and the bitmaps are
// rebuilt from the files when the job resumes.
//
// The journal itself (clusters of a multi-record save kept in a save area
// and committed home in one step) is not built: no save area is ever set
// up, so every cluster write goes home directly, a commit has nothing to do,
// and setting one up or reading from one answers "not supported".
#include <cstdint>

#include "common/CUInt64.h"
#include "common/EngineError.h"

class CNtfsVolume;
struct FsJobParams;

class CClusterSaver {
 public:
  explicit CClusterSaver(CNtfsVolume* volume) : m_volume(volume) {}
  CNtfsVolume* Volume() const { return m_volume; }
  // Restart support outlives a job that failed after its first write that
  // cannot be undone: only Close ends it.
  ~CClusterSaver() = default;
  CClusterSaver(const CClusterSaver&) = delete;
  CClusterSaver& operator=(const CClusterSaver&) = delete;

  // A save area is set up (never, see above).
  bool IsActive() const { return m_active; }
  // Restart support is installed for this job (or taken over after a reboot).
  bool IsOn() const { return m_on; }
  // 1 when restart support can be installed on the boot disk.
  std::uint32_t CanEnableRestart() const { return 0; }
  // Records the job (kind 4, its job copy) and installs restart support;
  // 0 at once when it is on already.
  [[nodiscard]] EngineError EnableRestart(const FsJobParams* job);
  [[nodiscard]] EngineError Create(const CUInt64& clusters);
  // Stores clusters in the save area with their home LCNs.
  [[nodiscard]] EngineError Write(const CUInt64& firstLcn, const CUInt64& count, const void* buffer, std::uint32_t flags);
  // Takes journalled clusters from the save area.
  [[nodiscard]] EngineError Read(const CUInt64& firstLcn, const CUInt64& count, void* buffer);
  bool Contains(const CUInt64& firstLcn, const CUInt64& count) const { return false; }
  // Copies the journalled clusters home; nothing is ever journalled.
  [[nodiscard]] EngineError Commit() { return zerr::kSuccess; }
  // Records the restart step and position while restart support is on.
  void SetProgress(std::uint32_t step, std::uint32_t position);
  // After a reboot: takes restart support over from the restart record.
  [[nodiscard]] EngineError Resume();
  // Ends restart support (the boot hook is taken away); true when that
  // failed to restore the boot disk.
  bool Close();

 private:
  CNtfsVolume* m_volume;
  bool m_active = false;
  bool m_on = false;
};
