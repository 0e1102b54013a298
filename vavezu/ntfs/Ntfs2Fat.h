#pragma once
// The conversion of an NTFS volume into FAT32 or FAT16 in place, with the FAT's
// clusters the NTFS clusters: file data that lies in the FAT data area stays
// where it is, the rest (and every directory, and the data of resident,
// compressed and sparse files) is written into clusters NTFS does not use,
// and the FATs and boot sectors go over the start of the volume last.
//
// Until that finishing step the NTFS volume is left as it was, so a power
// loss before it is resumed by converting again from NTFS; the finishing
// step works from the FAT saved in free clusters first, so that a resume
// only repeats it.
#include <cstdint>
#include <string>
#include <vector>

#include "common/EngineError.h"

class CNtfsVolume;
class CClusterSaver;
struct FsJobParams;

class CNtfs2Fat {
 public:
  explicit CNtfs2Fat(CNtfsVolume* volume) : m_v(volume) {}

  // The layout over the job's partition, the whole tree read and checked
  // and every chain planned: nothing is written, and a file of 4 GiB or
  // more, an encrypted file, a hard link or a volume FAT32 cannot describe
  // is refused here.
  [[nodiscard]] EngineError Plan(const FsJobParams& job);
  // The data and directories into their chains, the FAT saved, then the
  // FATs and boot sectors.
  [[nodiscard]] EngineError Write(const FsJobParams* job, bool resumed);
  // After a power loss in the finishing step: the saved FAT written again.
  [[nodiscard]] static EngineError ResumeFinish(const FsJobParams& job);

  // What the plan found (tests read them).
  std::uint32_t ClusterCount() const { return m_clusters; }
  std::uint32_t FirstDataSector() const { return m_dataSector; }

  struct Item {
    std::u16string longName, dosName;
    std::uint64_t record = 0;
    bool dir = false;
    std::uint32_t attributes = 0;
    std::uint64_t created = 0, modified = 0, accessed = 0;
    std::uint32_t size = 0;
    std::uint32_t first = 0;  // first FAT cluster, 0 for an empty file
    std::uint32_t dirIndex = 0;
    std::uint8_t shortName[11] = {};
    int content = 0;  // 0 in place or moved, 1 resident value, 2 read whole (compressed, sparse, partly initialized)
    std::vector<std::uint8_t> value;
    std::vector<std::uint32_t> chain;
  };
  struct Dir {
    std::uint64_t record = 0;
    std::uint32_t first = 0, parentFirst = 0;
    std::vector<Item> items;
    std::vector<std::uint32_t> chain;
  };

 private:
  EngineError Layout(const FsJobParams& job);
  EngineError ReadDir(std::uint64_t record, int depth, std::uint32_t index);
  EngineError PlanFile(Item& item, std::vector<std::uint32_t>& chain);
  std::uint32_t NextFree();
  EngineError Chain(std::uint32_t count, std::vector<std::uint32_t>& chain);
  void Link(const std::vector<std::uint32_t>& chain);
  std::uint64_t Lcn(std::uint32_t cluster) const { return m_dataLcn + cluster - 2; }
  void MakeShortNames(Dir& dir);
  std::vector<std::uint8_t> BuildDir(const Dir& dir, bool root) const;
  EngineError WriteChain(const std::vector<std::uint32_t>& chain, const std::uint8_t* data, std::uint64_t bytes);
  EngineError MoveData();
  EngineError WriteData();
  EngineError WriteFat(const FsJobParams& job);

  CNtfsVolume* m_v;
  std::uint32_t m_spc = 0, m_clusterBytes = 0;
  std::uint32_t m_reserved = 0, m_fatSectors = 0, m_dataSector = 0, m_clusters = 0;
  bool m_fat16 = false;  // a FAT12 or FAT16 volume, with its root after the FATs
  std::uint8_t m_fatType = 2;
  std::uint32_t m_rootEntries = 0, m_rootSector = 0;
  std::uint64_t m_dataLcn = 0, m_totalSectors = 0;
  std::vector<std::uint32_t> m_fat;
  std::vector<Dir> m_dirs;
  struct Move {
    std::uint64_t from, to;
  };
  std::vector<Move> m_moves;
  std::uint32_t m_cursor = 2;
  std::uint32_t m_serial = 0;
  char m_label[11] = {};
  bool m_hasLabel = false;
};
