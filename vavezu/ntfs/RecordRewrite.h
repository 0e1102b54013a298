#pragma once
// What the NTFS jobs that rewrite records in place share (the cluster-size
// change, the $MFT move and the defragmentation): run
// lists of one attribute extent as plain runs, their decoding, reading and
// writing back into a record, and the state the restart record keeps of
// these jobs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bio/BlockDevices.h"
#include "common/EngineError.h"
#include "common/Packed.h"
#include "vavezu/core/RestartRecords.h"
#include "vavezu/ntfs/NtfsVolume.h"

struct FsJobParams;

namespace ntfsrewrite {

// What the restart record keeps of one of these jobs: the marker that tells
// it from a resize, its kind, the two cluster sizes and where $MFT began.
// It lies in the engine state after the resize's restart area.
struct ZPACKED ClusterChangeState {
  char magic[4];
  std::uint8_t oldSectorsPerCluster;
  std::uint8_t newSectorsPerCluster;
  std::uint8_t kind;  // kChangeClusters, kMoveMft, kDefragFiles or kDriverDefrag
  std::uint8_t reserved;  // the defragmentation: its order flags, bit 7 the page-file placement (the
                          // driver's: its ordering flags; the $MFT move that begins a defragmentation:
                          // kFilesFollow and the defragmentation's own)
  LE64 oldMftLcn;     // where the boot sector put $MFT before the switch
};
inline constexpr std::uint8_t kChangeClusters = 1;
inline constexpr std::uint8_t kMoveMft = 2;
// The cluster size an $MFT move gives its job record, so that a job cut
// before its first progress record (taken up as a fresh one) is still one.
inline constexpr std::uint8_t kMoveMftJob = 0xFF;
inline constexpr std::uint8_t kDefragFiles = 3;
// The same for the files pass.
inline constexpr std::uint8_t kDefragFilesJob = 0xFE;
// The $MFT move is the first stage of a defragmentation, which goes on
// after it under the same restart support, whether a power loss cut the
// move or not: the move's last record names the defragmentation.
inline constexpr std::uint8_t kFilesFollow = 0x40;
// The file-system driver's defragmentation under this engine's restart
// support, and its job record's cluster size.
inline constexpr std::uint8_t kDriverDefrag = 4;
inline constexpr std::uint8_t kDriverDefragJob = 0xFD;
ZRECORD_SIZE(ClusterChangeState, 16);
inline constexpr std::size_t kStateOffset = 0x120;
static_assert(kStateOffset + sizeof(ClusterChangeState) <= sizeof(RestartData::engineState));
inline constexpr char kStateMagic[4] = {'C', 'L', 'C', 'H'};

// A run of an attribute: sparse runs have no LCN.
struct Span {
  std::uint64_t lcn;
  std::uint64_t length;
  bool sparse;
};
using Runs = std::vector<Span>;

// A decoded extent: its runs with the VCN each starts at.
struct Extent {
  std::uint64_t lowest = 0;
  std::uint64_t next = 0;  // one past the highest VCN
  std::vector<std::uint64_t> starts;
  Runs runs;
};

struct VolumeDeleter {
  void operator()(CNtfsVolume* v) const { delete v; }
};

// The state in the restart record's memory image, and back.
ClusterChangeState LoadState();
void StoreState(const ClusterChangeState& s);

// A resize keeps its own restart area beside ours, with its geometry in
// it; a cluster-size change leaves that area empty.
bool StatePending();

// A volume object, or null when memory is short.
CNtfsVolume* NewVolume();

// The runs of one non-resident attribute extent, checked against the
// volume (every cluster inside it and used).
EngineError DecodeExtent(CNtfsVolume* v, const std::uint8_t* a, Extent& e);

// Old VCNs [vcn, vcn + count) of an extent into the buffer; holes and what
// lies past the extent read as zeros.
EngineError ReadExtent(CNtfsVolume* v, const Extent& e, std::uint64_t vcn, std::uint64_t count, std::uint32_t cluster,
                       std::uint8_t* out);

// Writes `count` clusters of `spc` sectors from cluster `lcn` of the volume
// that starts at sector `first` of the drive, in pieces of at most 2,048
// sectors.
EngineError WriteClusters(const DriveParams* drive, std::uint32_t flags, std::uint64_t first, std::uint64_t spc,
                          std::uint64_t lcn, std::uint64_t count, const std::uint8_t* data);

// A buffer written along runs, cluster after cluster, by write(lcn, count,
// data): from the run cluster `skip` on, `clusters` clusters (those written
// in *done); sparse runs are stepped over when holes is set, as their
// clusters hold nothing.
template <class Write>
EngineError WriteAlongRuns(const Runs& runs, std::uint64_t skip, std::uint64_t clusters, std::uint64_t clusterBytes,
                           const std::uint8_t* data, bool holes, std::uint64_t* done, Write write) {
  *done = 0;
  for (const Span& r : runs) {
    if (*done == clusters) break;
    if (skip >= r.length) {
      skip -= r.length;
      continue;
    }
    const std::uint64_t n = std::min(r.length - skip, clusters - *done);
    if (!(holes && r.sparse)) {
      const EngineError e = write(r.lcn + skip, n, data + *done * clusterBytes);
      if (e != zerr::kSuccess) return e;
    }
    *done += n;
    skip = 0;
  }
  return zerr::kSuccess;
}

// Writes the runs into a non-resident attribute of the record (its first
// VCN `lowest`), moving the rest of the record; the record must have room.
EngineError PutExtentRuns(CNtfsVolume* v, std::uint8_t* rec, std::uint32_t at, const Runs& runs, std::uint64_t lowest);

// The runs of $BadClus:$Bad over a volume of `clusters` clusters: holes,
// and each bad cluster at its own VCN. `bad` is sorted and sorted out
// here (duplicates dropped).
void BadStreamRuns(std::vector<std::uint64_t>& bad, std::uint64_t clusters, Runs& out);

// The defragmentation (NtfsDefrag.cpp), taken up after a reboot; one cut
// before its record named its first step starts over (startsOver), its
// questions asked again, under the restart support it has.
EngineError RunFileDefrag(FsJobParams* job, bool startsOver);
// The driver's defragmentation cut short: the volume made whole from its
// files, then the driver goes on (NtfsDriverServices.h).
EngineError ResumeDriverDefrag(FsJobParams* job);

}  // namespace ntfsrewrite
