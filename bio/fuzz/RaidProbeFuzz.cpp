// The RAID metadata probes on hostile bytes: the input is the last 17 sectors
// of two member disks followed by the first sector of the set. Both probes run
// on each member; the members found are grouped, and a usable set gets its
// device-mapper table and its partition mappings.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bio/Raid.h"

namespace {
constexpr std::size_t kTail = bio::kAdaMetaSectorsFromEnd * 512;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 * kTail + 512) return 0;
  std::vector<bio::CRaidMember> members;
  for (int i = 0; i < 2; ++i) {
    const std::uint8_t* tail = data + i * kTail;
    bio::CRaidMember m;
    if (bio::ProbeAda(tail, bio::kAdaMetaSize, &m)) {
      m.device = "/dev/sd" + std::string(1, char('a' + i));
      members.push_back(m);
    }
    if (bio::ProbeLsiv3(tail + kTail - 512, 512, &m)) {
      m.device = "/dev/sd" + std::string(1, char('a' + i));
      members.push_back(m);
    }
  }
  for (const bio::CRaidSet& set : bio::GroupRaidMembers(members)) {
    const std::string table = bio::RaidSetTable(set);
    if (table.empty()) continue;
    // The set's size is the table line's second field.
    const std::uint64_t sectors = std::strtoull(table.c_str() + 2, nullptr, 10);
    (void)bio::RaidPartitionMappings(data + 2 * kTail, size - 2 * kTail, set.name, sectors);
  }
  return 0;
}
