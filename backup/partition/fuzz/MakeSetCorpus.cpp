// Writes a seed of zbackup_disk_set_restore_fuzz from a disk image that the
// real tools made: the disk archive's handle area as the disk backup builds
// it (BuildDiskHeader over the model of the disk), each volume's record as
// its archive carries it (ArchivedRecordOf), a few data records per volume
// and the first sector as the disk archive's own record. Run by
// make_set_corpus.sh.
// Usage: zbackup_make_set_corpus IMAGE FLAGS OUT   (FLAGS as the target's first byte, its member bits ignored)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "backup/partition/ArchiveRecords.h"
#include "backup/partition/PartitionArchiveInternal.h"
#include "bio/BlockDevices.h"
#include "bio/TestDisks.h"
#include "common/Packed.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"
#include "vavezu/fsengines/FsCore.h"

namespace {

using namespace backup;

void Put16(std::vector<std::uint8_t>* out, std::size_t n) {
  out->push_back(std::uint8_t(n));
  out->push_back(std::uint8_t(n >> 8));
}

void PutRecord(std::vector<std::uint8_t>* out, std::uint32_t first, std::uint16_t count, std::uint8_t unit,
               std::uint8_t fill) {
  std::uint8_t r[8];
  zbits::PutLE32(r, first);
  zbits::PutLE16(r + 4, count);
  r[6] = unit;
  r[7] = fill;
  out->insert(out->end(), r, r + 8);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zbackup_make_set_corpus IMAGE FLAGS OUT\n");
    return 2;
  }
  const std::uint8_t flags = std::uint8_t(std::strtoul(argv[2], nullptr, 0));
  constexpr std::uint32_t kBlockSectors = 128;
  bio::CTestDiskSource source;
  source.AddImage(argv[1]);
  bio::SetDiskSource(&source);
  RegisterFsCore();
  if (InitBlockDevices(127) != 0) return 1;
  std::vector<std::uint8_t> out;
  {
    CPc pc;
    auto* disk = new CHardDisk();
    if (disk->InitFromDrive(&pc, 0) != 0 || pc.AdoptDisk(disk) != 0) return 1;
    // The volumes as the disk backup lists and records them.
    std::vector<CPartitionBase*> parts = ArchivedPartitions(disk);
    std::vector<PartitionRecord> records;
    std::vector<std::uint8_t> typeGuids;
    std::vector<CPartitionBase*> volumes;
    for (CPartitionBase* p : parts) {
      PartitionRecord r{};
      if (ArchivedRecordOf(p, &r) != 0) return 1;
      if (p->IsExtended()) r.flagsB |= kPrExtended;
      if (p->IsPrimary() || p->IsExtended()) r.flagsA |= kPrPrimary;
      records.push_back(r);
      const std::uint8_t* guid = p->GetGptTypeGuid();
      typeGuids.insert(typeGuids.end(), guid, guid + 16);
      if (!p->IsExtended()) volumes.push_back(p);
    }
    if (volumes.empty() || volumes.size() > 4) return 1;
    std::vector<std::uint8_t> rec(kBackupPath + 1, 0);
    zbits::PutLE32(rec.data(), std::uint32_t(rec.size()));
    zbits::PutLE32(rec.data() + offsetof(BackupParams, extraOffset), std::uint32_t(rec.size()));
    std::vector<std::uint8_t> header;
    if (BuildDiskHeader(disk, rec.data(), std::uint32_t(rec.size()), kDiskArchiveWhole, flags & 0x10, false,
                        kBlockSectors, records, {}, disk->IsGpt() ? typeGuids : std::vector<std::uint8_t>(),
                        &header) != 0)
      return 1;
    const std::uint32_t handle = zbits::GetLE32(&header[trannic::kHdrHandleLength]);
    out.push_back(std::uint8_t((flags & ~3u) | (volumes.size() - 1) | (disk->IsGpt() ? 0x08 : 0)));
    out.push_back(std::uint8_t(kBlockSectors));
    Put16(&out, handle);
    out.insert(out.end(), header.begin() + trannic::kHdrHandleArea, header.begin() + trannic::kHdrHandleArea + handle);
    for (CPartitionBase* p : volumes) {
      PartitionRecord r{};
      if (ArchivedRecordOf(p, &r) != 0) return 1;
      Put16(&out, kPartitionRecordSize);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&r);
      out.insert(out.end(), bytes, bytes + kPartitionRecordSize);
      // The volume's first sectors, a run of clusters in its middle and its
      // last sector, as a backup of its used sectors lays them.
      const std::uint32_t sectors = p->GetSectorCount32(), spc = std::max<std::uint32_t>(1, r.sectorsPerCluster);
      out.push_back(3);
      PutRecord(&out, 0, 32, 1, 0xF6);
      PutRecord(&out, sectors / 2 / spc * spc, std::uint16_t(std::max<std::uint32_t>(1, 64 / spc)),
                std::uint8_t(std::min<std::uint32_t>(spc, 128)), 0x5A);
      PutRecord(&out, sectors - 1, 1, 1, 0xA5);
    }
    // The disk archive's own: the first sector, and an MBR disk's first
    // track past it.
    PutRecord(&out, 0, 1, 1, 0x33);
    if (!disk->IsGpt()) PutRecord(&out, 1, 62, 1, 0x00);
  }
  CloseBlockDevices();
  bio::SetDiskSource(nullptr);
  UnregisterFsCore();
  std::ofstream(argv[3], std::ios::binary).write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  return 0;
}
