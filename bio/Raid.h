#pragma once
// Firmware RAID sets: activation through libdmraid and device-mapper, the
// "/dev/dm%c" names the disk discovery scans, and our own probes of two
// metadata formats the packaged libdmraid does not know ("lsiv3", "ada").
#include <cstdint>
#include <string>
#include <vector>

// Discovers and activates every RAID set and gives each set (and partition of
// a set) its "/dev/dm%c" name; returns 0.
int MakeLinuxRaid();
// Removes the partition mappings of the sets in the disk table; returns 0.
int RemoveLinuxRaid();
// 1 when the device is a dependency of a device-mapper device, 0 when not, -1
// when the device cannot be looked at, -2 when the mapper folder cannot be opened.
int IsRaidMember(const char* devicePath);
// Removes the mapper device a "/dev/dm.." link points to, then the link and its
// target: 1 removed, 0 removal failed, -3 no mapper device, -2 no mapper
// folder, -1 not a link or its target cannot be looked at.
int RemoveMapperLink(const char* linkPath);

namespace bio {

enum class RaidType { kUndefined, kRaid0, kRaid1 };

// One member disk as a metadata probe describes it.
struct CRaidMember {
  std::string format;      // "lsiv3" or "ada"
  std::string device;      // the member's device path
  std::string setName;
  RaidType type = RaidType::kUndefined;
  int level = 0;           // the metadata's level byte
  std::uint64_t offset = 0;   // data offset on the member, sectors
  std::uint64_t sectors = 0;  // data size on the member, sectors
  std::uint32_t stride = 0;   // sectors
  bool front = false;      // lsiv3: sorted to the front of its set
};

struct CRaidSet {
  std::string name;
  std::string format;
  RaidType type = RaidType::kUndefined;
  std::uint32_t stride = 0;
  std::vector<CRaidMember> members;
};

// "lsiv3": the disk's last sector. True (with the member) when it is one.
bool ProbeLsiv3(const std::uint8_t* sector, std::size_t size, CRaidMember* out);
// "ada": kAdaMetaSize bytes starting kAdaMetaSectorsFromEnd sectors before the end.
inline constexpr std::size_t kAdaMetaSize = 8456;
inline constexpr std::uint64_t kAdaMetaSectorsFromEnd = 17;
bool ProbeAda(const std::uint8_t* meta, std::size_t size, CRaidMember* out);
// Sets of the members, in order of first appearance; sets whose level is
// neither RAID 0 nor RAID 1 are left out.
std::vector<CRaidSet> GroupRaidMembers(const std::vector<CRaidMember>& members);
// A set is usable with exactly the two members levels 0 and 1 expect.
bool CheckRaidSet(const CRaidSet& set);
// The device-mapper table line of a usable set ("" otherwise).
std::string RaidSetTable(const CRaidSet& set);
// The partition mappings of a set from the primary entries of its MBR: one
// (name, table line) per partition inside the set, named as the set followed by
// the partition number. Entries that run past the set are left out.
std::vector<std::pair<std::string, std::string>> RaidPartitionMappings(const std::uint8_t* mbr, std::size_t size,
                                                                       const std::string& setName,
                                                                       std::uint64_t setSectors);

// Both formats belong to controllers driven by "sata_sil": true when the disk's
// controller is, or when its controller cannot be identified.
bool ControllerIsSataSil(const std::string& diskPath);

}  // namespace bio
