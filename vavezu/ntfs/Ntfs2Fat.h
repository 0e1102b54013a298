#pragma once
// The conversion of an NTFS volume into FAT32, FAT16 or FAT12 in place, with
// the FAT's clusters the NTFS clusters: file data that lies in the FAT data
// area stays where it is, the rest (and every directory, and the data of
// resident, compressed and sparse files) is written into clusters NTFS does
// not use, and the FATs and boot sectors go over the start of the volume
// last.
//
// The volume runs it (CNtfsVolume::ConvertToFat): the plan reads the whole
// tree and reserves every record's chain (CMftRecord::PlanFatChain,
// CNtfsVolume::ReserveFatChain); the writing moves or writes each file's data
// onto its chain (CMftRecord::ConvertToFat) and each directory's entries
// (CIndexI30::BuildDosDirectory, CMftRecord::MakeFatDirEntries). Until the
// finishing step the NTFS volume is left as it was, so a power loss before
// it is resumed by converting again from NTFS; the finishing step works from
// the FAT saved in free clusters first, so that a resume only repeats it
// (CNtfsVolume::ResumeFatConversion).
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/EngineError.h"

class CNtfsVolume;
struct FsJobParams;
struct NtfsFatLayout;

// The plan of one conversion, which the volume holds while it runs.
class CNtfs2Fat {
 public:
  explicit CNtfs2Fat(CNtfsVolume* volume) : m_v(volume) {}

  // The FAT layout over the job's partition (the job's type, its reserved
  // sectors where they fit, a FAT12/16 root that holds what the NTFS root
  // lists, the data area on a cluster boundary); a volume FAT cannot
  // describe is refused.
  [[nodiscard]] static EngineError ChooseLayout(CNtfsVolume& volume, const FsJobParams& job, NtfsFatLayout* layout);
  // Takes the layout the volume was given: the empty FAT, its bad clusters.
  [[nodiscard]] EngineError TakeLayout(const NtfsFatLayout& layout, const FsJobParams& job);
  // The whole tree read and checked and every chain planned: nothing is
  // written, and a file of 4 GiB or more, an encrypted file or a hard link
  // is refused here.
  [[nodiscard]] EngineError Plan();
  // The data and directories into their chains, the FAT saved, then the
  // FATs and boot sectors.
  [[nodiscard]] EngineError Write(const FsJobParams* job, bool resumed);

  struct Item {
    std::u16string longName, dosName;
    std::uint64_t record = 0;
    bool hasLong = false;  // long-name entries go before the short one
    bool dir = false;
    std::uint32_t attributes = 0;
    std::uint64_t created = 0, modified = 0, accessed = 0;
    std::uint32_t size = 0;
    std::uint32_t first = 0;  // first FAT cluster, 0 for an empty file
    std::uint32_t dirIndex = 0;
    std::uint8_t shortName[11] = {};
  };
  struct Dir {
    std::uint64_t record = 0;
    std::uint32_t first = 0, parentFirst = 0;
    std::vector<Item> items;
  };

  // What the record and index operations of the conversion use.
  std::uint32_t NextFree();
  std::uint64_t Lcn(std::uint32_t cluster) const;
  bool InDataArea(std::uint64_t lcn) const;
  std::uint32_t& Entry(std::uint32_t cluster) { return m_fat[cluster]; }
  std::uint32_t ClusterCount() const { return m_clusters; }
  const Dir* FindDir(std::uint64_t record) const;
  const Item* FindItem(std::uint64_t record) const;
  bool HasLabel() const { return m_hasLabel; }
  const char* Label() const { return m_label; }

 private:
  // The files and folders a directory's index lists, one item a record,
  // with their names; the system files stay behind. `path` is the
  // directory's, from the root ("" for the root), for naming a file that
  // is refused.
  static EngineError ReadNames(CNtfsVolume* volume, std::uint64_t record, const std::u16string& path,
                               std::vector<Item>* items);
  // Refuses a file with more than one name, naming it (its path).
  static EngineError RefuseHardLink(CNtfsVolume* volume, const std::u16string& path);
  // The directory entries the items take (long-name pieces included), and
  // the label's in the root.
  static std::size_t EntryCount(const std::vector<Item>& items, bool label);
  // The FAT label: the job's when it carries one, else the NTFS volume's;
  // false for none.
  static bool FatLabel(CNtfsVolume* volume, const FsJobParams& job, bool keepLabel, char out[11]);
  EngineError ReadDir(std::uint64_t record, int depth, std::uint32_t index, const std::u16string& path);
  EngineError MakeShortNames(Dir& dir);
  EngineError WriteData();
  EngineError WriteFat(const FsJobParams& job);

  CNtfsVolume* m_v;
  std::uint8_t m_fatType = 2;
  bool m_fat16 = false;  // a FAT12 or FAT16 volume, with its root after the FATs
  std::uint32_t m_reserved = 0, m_fatSectors = 0, m_rootEntries = 0, m_clusters = 0;
  std::uint64_t m_totalSectors = 0;
  std::vector<std::uint32_t> m_fat;
  std::vector<Dir> m_dirs;
  std::unordered_map<std::uint64_t, std::size_t> m_dirAt;
  std::unordered_map<std::uint64_t, std::pair<std::size_t, std::size_t>> m_itemAt;
  std::uint32_t m_cursor = 2;
  char m_label[11] = {};
  bool m_hasLabel = false;
};
