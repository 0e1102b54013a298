#pragma once
// Disk archives onto discs: the disk archive itself is written into a
// folder of the owner's own and reaches the discs as DISK.ZQA, the room of
// which every disc of the set keeps beside INFO.TXT. A whole disk's volumes
// go onto the discs as parts before it; an MBR, first-track or layout
// archive has no volumes and makes a disc of those two files alone.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "backup/cd/DiscSets.h"
#include "common/EngineError.h"

namespace backup {

// The staged DISK.ZQA: its folder is made with the object and removed with it.
class StagedDescriptor {
 public:
  StagedDescriptor();
  ~StagedDescriptor();
  StagedDescriptor(const StagedDescriptor&) = delete;
  StagedDescriptor& operator=(const StagedDescriptor&) = delete;

  EngineError Status() const { return m_status; }
  const std::string& Path() const { return m_path; }
  std::uint64_t StagedBytes() const;
  // Once ready, the set's discs carry the staged file in their room of
  // `reserved` bytes; before, the room stays zero.
  void Attach(cdarc::DiscSet* set, std::uint64_t reserved);
  void SetReady(bool ready) { m_ready = ready; }

 private:
  EngineError m_status = 0;
  std::filesystem::path m_folder;
  std::string m_path;
  bool m_ready = false;
};

// The room DISK.ZQA keeps on every disc: the disk's first track, the disk
// archive's header and 16 KiB.
std::uint64_t DescriptorRoom(std::uint32_t trackSectors, std::uint64_t headerBytes);

// An archive of no volumes onto one disc: `write` makes the archive at the
// path it is given (the session it creates names the set); the disc then
// carries it as DISK.ZQA beside INFO.TXT. rec: the backup's parameters
// (burner, speed and disc options).
EngineError WriteDescriptorOnlyDisc(const std::uint8_t* rec, std::uint32_t length, std::uint32_t diskIndex,
                                    const char* path, std::uint64_t room,
                                    const std::function<EngineError(const char* staged)>& write);

}  // namespace backup
