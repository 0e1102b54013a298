#include "backup/partition/ImageWriters.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bio/IoBuffer.h"
#include "bio/TimeUtil.h"
#include "common/Packed.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/model/PartitionBase.h"
#include "platform/trannic/trannic.h"

namespace backup {

namespace {

bool Used(const std::uint8_t* bitmap, std::uint64_t cluster) { return bitmap[cluster >> 3] & (1u << (cluster & 7)); }

// Counts the sectors written and reports the share done, once a second has
// passed since the writer started.
class CWriteProgress {
 public:
  explicit CWriteProgress(std::uint64_t total) : m_total(total ? total : 1) {}
  // Each whole percent once: as many reports on a slow disk as on a fast one.
  void Add(std::uint64_t sectors) {
    m_done += sectors;
    const std::uint64_t percent = std::min<std::uint64_t>(m_done * 100 / m_total, 100);
    if (percent != m_shown) Report(percent);
  }
  void Finish() {
    m_done = m_total;
    Report(100);
  }

 private:
  void Report(std::uint64_t percent) {
    m_shown = percent;
    if (CProgressSink* sink = CurrentProgressSink()) sink->SetOperationPercent(float(percent));
  }
  std::uint64_t m_total, m_done = 0, m_shown = 0;
};

// A cancel request the user confirms ends the writer.
EngineError PollCancel() {
  if (ConfirmCancelRequest(1) || engine::IsBreak()) return zerr::kAborted;
  return zerr::kSuccess;
}

class CBlockWriter {
 public:
  CBlockWriter(IImageSource* source, CArchive* archive, const ImageWriteOptions& options, CWriteProgress* progress)
      : m_source(source), m_archive(archive), m_options(options), m_progress(progress) {}

  // On a page: the disk layer reads straight into it, without a copy of
  // its own.
  bool Allocate() {
    m_buffer = bio::NewIoBuffer(std::size_t(m_options.blockSectors) * 512);
    return m_buffer != nullptr;
  }

  // Reads the sectors into the buffer and finds the runs of them to store:
  // all of them, or for an increment those its base does not hold as they
  // are now (the others are then done).
  EngineError Load(std::uint64_t first, std::uint32_t sectors) {
    ZRETURN_IF_ERROR(PollCancel());
    ZRETURN_IF_ERROR(m_source->Read(first, sectors, m_buffer.get()));
    m_runs.clear();
    if (m_options.changes) {
      m_options.changes(first, sectors, m_buffer.get(), &m_runs);
    } else {
      m_runs.push_back({0, sectors});
    }
    std::uint64_t kept = 0, end = 0;
    for (const SectorRun& r : m_runs) {
      // Runs in order inside the block, or the finder is broken.
      if (r.sectors == 0 || r.offset < end || std::uint64_t{r.offset} + r.sectors > sectors) return zerr::kInternal;
      end = r.offset + r.sectors;
      kept += r.sectors;
    }
    m_progress->Add(sectors - kept);
    return zerr::kSuccess;
  }

  const std::vector<SectorRun>& Runs() const { return m_runs; }

  // Stores one loaded run of the block that starts at `first` as a record
  // of units of unitSectors, or of single sectors when it holds no whole
  // number of units (without an archive only counts it).
  EngineError Store(std::uint64_t first, const SectorRun& run, std::uint8_t unitSectors, std::uint8_t flags) {
    if (run.offset % unitSectors || run.sectors % unitSectors) {
      unitSectors = 1;
      flags = std::uint8_t(flags & ~kImageClusters);
    }
    const std::uint64_t recorded = (m_options.absolute ? first + m_options.absoluteBase : first) + run.offset;
    if (recorded > 0xFFFFFFFFu) return zerr::kBadParameter;  // the descriptor holds 32 bits
    if (m_archive) {
      ImageDescriptor d{};
      d.flags = std::uint8_t(flags | (m_options.compressed ? kImageCompressed : 0));
      d.first = std::uint32_t(recorded);
      d.units = run.sectors / unitSectors;
      d.unitSectors = unitSectors;
      std::uint32_t count = d.units;
      ZRETURN_IF_ERROR(m_archive->WriteNextBlock(reinterpret_cast<std::uint8_t*>(&d), nullptr,
                                                 m_buffer.get() + std::size_t(run.offset) * 512, nullptr, &count));
    }
    m_progress->Add(run.sectors);
    m_storedSectors += run.sectors;
    ++m_storedRecords;
    if (m_options.bytesGiven) *m_options.bytesGiven += std::uint64_t{run.sectors} * 512;
    return zerr::kSuccess;
  }

  // Reads the sectors from `first` and stores what of them is to be
  // stored, in units of unitSectors.
  EngineError Write(std::uint64_t first, std::uint32_t sectors, std::uint8_t unitSectors, std::uint8_t flags) {
    ZRETURN_IF_ERROR(Load(first, sectors));
    for (const SectorRun& r : m_runs) ZRETURN_IF_ERROR(Store(first, r, unitSectors, flags));
    return zerr::kSuccess;
  }

  std::uint64_t StoredSectors() const { return m_storedSectors; }
  std::uint64_t StoredRecords() const { return m_storedRecords; }

 private:
  IImageSource* m_source;
  CArchive* m_archive;
  const ImageWriteOptions& m_options;
  CWriteProgress* m_progress;
  bio::IoBuffer m_buffer;
  std::vector<SectorRun> m_runs;
  std::uint64_t m_storedSectors = 0, m_storedRecords = 0;
};

struct ClusterLayout {
  std::uint32_t dataStart = 0, clusterSectors = 0, clusters = 0;
  const std::uint8_t* bitmap = nullptr;
};

EngineError GetLayout(IImageSource* source, std::uint32_t blockSectors, ClusterLayout* l) {
  ZRETURN_IF_ERROR(source->UsedClusters(&l->dataStart, &l->clusterSectors, &l->bitmap, &l->clusters));
  if (l->clusterSectors == 0) l->clusterSectors = 1;
  if (!l->bitmap || l->clusterSectors > 255) return zerr::kBadParameter;
  // A block holds a whole number of groups of four clusters.
  if (blockSectors % l->clusterSectors || (blockSectors / l->clusterSectors) % 4) return zerr::kBadParameter;
  // A bitmap that claims clusters past the partition is not believed.
  if (std::uint64_t{l->dataStart} + std::uint64_t{l->clusters} * l->clusterSectors > source->SectorCount())
    return zerr::kBadParameter;
  return zerr::kSuccess;
}

bool HasTail(IImageSource* source, const ClusterLayout& l, std::uint64_t* sector) {
  return source->TailSector(sector) &&
         std::uint64_t{l.dataStart} + std::uint64_t{l.clusters} * l.clusterSectors <= *sector &&
         *sector < source->SectorCount();
}

// Calls run(first cluster, count) for each run of used clusters, a run
// holding at most perBlock clusters.
template <typename F>
EngineError ForEachUsedRun(const ClusterLayout& l, std::uint32_t perBlock, F run) {
  std::uint64_t k = 0;
  while (k < l.clusters) {
    if (!Used(l.bitmap, k)) {
      // Whole free bytes are passed over at once.
      if ((k & 7) == 0 && l.bitmap[k >> 3] == 0) {
        k += 8;
        continue;
      }
      ++k;
      continue;
    }
    const std::uint64_t start = k;
    while (k < l.clusters && k - start < perBlock && Used(l.bitmap, k)) ++k;
    ZRETURN_IF_ERROR(run(start, std::uint32_t(k - start)));
  }
  return zerr::kSuccess;
}

}  // namespace

EngineError MapDriverResult(std::uint32_t result) {
  switch (result) {
    case 0xA0000101u: return zerr::kBadParameter;
    case 0xA0000107u: return zerr::kNoMemory;
    case 0xA000010Cu: return 69664;
    case 0xA000010Du: return 69669;
    case 0xA0000120u: return 73728;
    case 0xA0000128u: return zerr::kAborted;
    default: return result;
  }
}

std::uint64_t UsedImageSectors(IImageSource* source, std::uint32_t blockSectors) {
  ClusterLayout l;
  if (GetLayout(source, blockSectors, &l)) return 0;
  std::uint64_t total = l.dataStart;
  ForEachUsedRun(l, blockSectors / l.clusterSectors, [&](std::uint64_t, std::uint32_t n) {
    total += std::uint64_t{n} * l.clusterSectors;
    return zerr::kSuccess;
  });
  std::uint64_t tail = 0;
  return total + (HasTail(source, l, &tail) ? 1 : 0);
}

namespace {

// The writers; without an archive they only count what they would store.
EngineError UsedClusterImage(IImageSource* source, CArchive* archive, const ImageWriteOptions& options,
                             std::uint64_t* sectors = nullptr, std::uint64_t* records = nullptr) {
  if (!source || options.blockSectors == 0) return zerr::kBadParameter;
  ClusterLayout l;
  ZRETURN_IF_ERROR(GetLayout(source, options.blockSectors, &l));
  CWriteProgress progress(UsedImageSectors(source, options.blockSectors));
  CBlockWriter writer(source, archive, options, &progress);
  if (!writer.Allocate()) return zerr::kNoMemory;
  if (archive) LogMessage(0, 614);
  for (std::uint64_t s = 0; s < l.dataStart; s += options.blockSectors) {
    const auto n = std::uint32_t(std::min<std::uint64_t>(options.blockSectors, l.dataStart - s));
    ZRETURN_IF_ERROR(writer.Write(s, n, 1, 0));
    if (options.counting) break;  // a sample of the system area is enough
  }
  const std::uint8_t c = std::uint8_t(l.clusterSectors);
  const std::uint64_t every = options.counting && options.sampleEvery ? options.sampleEvery : 1;
  // A counting run of an increment samples only the runs that changed.
  const bool sampleChanged = options.counting && options.changes;
  std::uint64_t counter = 0, samples = 0;
  constexpr EngineError kSampled = 1;  // the samples are in: stop the walk
  auto sampled = [&] { return options.counting && options.sampleLimit && samples++ > options.sampleLimit; };
  const EngineError walked = ForEachUsedRun(l, options.blockSectors / c, [&](std::uint64_t k, std::uint32_t n) {
    const std::uint64_t first = l.dataStart + k * c;
    if (sampleChanged) {
      ZRETURN_IF_ERROR(writer.Load(first, n * c));
      for (const SectorRun& r : writer.Runs()) {
        if (++counter % every) continue;
        if (sampled()) return kSampled;
        ZRETURN_IF_ERROR(writer.Store(first, r, c, kImageClusters));
      }
      return zerr::kSuccess;
    }
    if (++counter % every) return zerr::kSuccess;
    if (sampled()) return kSampled;
    return writer.Write(first, n * c, c, kImageClusters);
  });
  if (walked != kSampled) ZRETURN_IF_ERROR(walked);
  std::uint64_t tail = 0;
  if (!options.counting && HasTail(source, l, &tail)) ZRETURN_IF_ERROR(writer.Write(tail, 1, 1, 0));
  progress.Finish();
  if (sectors) *sectors = writer.StoredSectors();
  if (records) *records = writer.StoredRecords();
  return zerr::kSuccess;
}

EngineError SectorImage(IImageSource* source, CArchive* archive, const ImageWriteOptions& options,
                        std::uint64_t* sectors = nullptr, std::uint64_t* records = nullptr) {
  if (!source || options.blockSectors == 0) return zerr::kBadParameter;
  const std::uint64_t total = source->SectorCount();
  CWriteProgress progress(total);
  CBlockWriter writer(source, archive, options, &progress);
  if (!writer.Allocate()) return zerr::kNoMemory;
  if (archive) LogMessage(0, 614);
  for (std::uint64_t s = 0; s < total; s += options.blockSectors) {
    const auto n = std::uint32_t(std::min<std::uint64_t>(options.blockSectors, total - s));
    ZRETURN_IF_ERROR(writer.Write(s, n, 1, 0));
  }
  progress.Finish();
  if (sectors) *sectors = writer.StoredSectors();
  if (records) *records = writer.StoredRecords();
  return zerr::kSuccess;
}

}  // namespace

EngineError WriteUsedClusterImage(IImageSource* source, CArchive* archive, const ImageWriteOptions& options) {
  if (!archive) return zerr::kBadParameter;
  return UsedClusterImage(source, archive, options);
}

EngineError WriteSectorImage(IImageSource* source, CArchive* archive, const ImageWriteOptions& options) {
  if (!archive) return zerr::kBadParameter;
  return SectorImage(source, archive, options);
}

EngineError CountStoredImage(IImageSource* source, bool sectorImage, const ImageWriteOptions& options,
                             std::uint64_t* sectors, std::uint64_t* records) {
  *sectors = *records = 0;
  ImageWriteOptions counted = options;
  counted.counting = false;  // every block is walked
  counted.bytesGiven = nullptr;
  return sectorImage ? SectorImage(source, nullptr, counted, sectors, records)
                     : UsedClusterImage(source, nullptr, counted, sectors, records);
}

ChangeFinder ChangesAgainstBase(trannic::CHDArchive* base) {
  struct Scratch {
    std::vector<std::uint8_t> data, held;
  };
  auto scratch = std::make_shared<Scratch>();
  return [base, scratch](std::uint64_t first, std::uint32_t sectors, const std::uint8_t* data,
                         std::vector<SectorRun>* changed) {
    changed->clear();
    scratch->data.resize(std::size_t(sectors) * 512);
    scratch->held.resize(sectors);
    std::uint32_t done = 0;
    // A sector the base does not hold reads as zeros from it, but a restore
    // leaves the target's own bytes there: it is changed whatever it holds.
    if (naArchAbsRW2(0, base, first, sectors, scratch->data.data(), &done) != 0 || done != sectors ||
        naArchAbsHeld(base, first, sectors, scratch->held.data()) != 0) {
      changed->push_back({0, sectors});
      return;
    }
    for (std::uint32_t s = 0; s < sectors; ++s) {
      const std::size_t at = std::size_t(s) * 512;
      if (scratch->held[s] && std::memcmp(scratch->data.data() + at, data + at, 512) == 0) continue;
      if (!changed->empty() && changed->back().offset + changed->back().sectors == s) {
        ++changed->back().sectors;
      } else {
        changed->push_back({s, 1});
      }
    }
  };
}

// ---- a model partition as the source ----

CPartitionImageSource::~CPartitionImageSource() {
  if (m_haveBitmap) m_partition->FreeFsData();
}

EngineError CPartitionImageSource::Read(std::uint64_t first, std::uint32_t count, void* buffer) {
  return MapDriverResult(m_partition->ReadSectors(first, count, buffer));
}

// A dynamic volume counts every member's sectors.
std::uint64_t CPartitionImageSource::SectorCount() const { return m_partition->GetSectorCount32(); }

EngineError CPartitionImageSource::UsedClusters(std::uint32_t* dataStart, std::uint32_t* clusterSectors,
                                                const std::uint8_t** bitmap, std::uint32_t* clusters) {
  // Taken once: the bitmap stays the partition's until the source goes.
  if (!m_haveBitmap) {
    m_partition->FreeFsData();
    m_haveBitmap = true;
    LogMessage(0, 633);
    m_error = MapDriverResult(m_partition->GetFsData(&m_dataStart, &m_bitmap, &m_clusters));
  }
  ZRETURN_IF_ERROR(m_error);
  *dataStart = m_dataStart;
  *bitmap = m_bitmap;
  *clusters = m_clusters;
  *clusterSectors = m_partition->GetSectorsPerCluster();
  return zerr::kSuccess;
}

bool CPartitionImageSource::TailSector(std::uint64_t* sector) {
  if (!m_partition->IsNtfs()) return false;
  // The copy of the boot sector lies at the sector count the boot sector gives.
  std::uint8_t boot[512];
  if (m_partition->ReadSectors(0, 1, boot) != 0) return false;
  *sector = zbits::GetLE64(boot + 0x28);
  return true;
}

}  // namespace backup
