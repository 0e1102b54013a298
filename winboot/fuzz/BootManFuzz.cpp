// The boot manager's records on track 0 of two MBR disks from hostile bytes:
// the input is sectors 0-62 of the first disk (its MBR, the saved MBR, the
// code area, the header with its links and the menu), and of the second
// disk when it is twice as long (else the second disk gets the same track).
// Behind track 0 both disks hold one primary partition and an extended
// partition with two logical ones.
// The readers (the disk check, the options, each disk's menu and all menus,
// the slots and the layout fingerprint) write nothing and report only
// what the records can hold; the writers (options, start mode, menus read
// back and written again, removal, installation over what is there) write
// only the sectors that are theirs, never the partition table. The seeds
// are tracks these writers made on this layout: an MBR alone, an
// installation, and two disks with menus and links to each other.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sodium.h>
#include <unistd.h>

#include "bio/TestDisks.h"
#include "common/Packed.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"
#include "engine/model/fuzz/ModelFuzzRig.h"
#include "winboot/BootMan.h"

namespace {

constexpr std::uint64_t kDiskSectors = 81920;
constexpr std::size_t kTrackBytes = std::size_t{bootman::kUndoSectors} * 512;

void Check(bool ok) {
  if (!ok) std::abort();
}

void PutEntry(std::uint8_t* sector, int slot, std::uint8_t type, std::uint32_t first, std::uint32_t count) {
  std::uint8_t* e = sector + bootman::kTable + 16 * slot;
  e[4] = type;
  zbits::PutLE32(e + 8, first);
  zbits::PutLE32(e + 12, count);
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

// p1 FAT16 at 2048, the extended partition at 18432 holding two logical
// partitions at 20480 and 51200; the MBR's own table is the input's.
std::shared_ptr<bio::CMemoryDisk> Disk(const std::uint8_t* track) {
  auto mem = std::make_shared<bio::CMemoryDisk>(kDiskSectors);
  mem->Poke(0, track, kTrackBytes);
  std::uint8_t ebr[512] = {};
  PutEntry(ebr, 0, 0x83, 2048, 16384);
  PutEntry(ebr, 1, 0x05, 30720, 18432);
  mem->Poke(18432ull * 512, ebr, sizeof ebr);
  std::memset(ebr, 0, sizeof ebr);
  PutEntry(ebr, 0, 0x83, 2048, 16384);
  mem->Poke(49152ull * 512, ebr, sizeof ebr);
  return mem;
}

std::uint32_t g_clock = 1000;

// The code files an installation takes, trusted by the settings.
std::string g_codeFolder;

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string hex;
  for (unsigned char b : digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  return hex;
}

int Init() {
  Check(sodium_init() >= 0);
  std::string mbr(88, 'h'), main(1200, 'c');
  for (int i = 0; i < 512; ++i) mbr += static_cast<char>(i * 7 + 1);
  main.replace(1000, 8, bootman::kParamsMarker, 8);
  char folder[] = "/tmp/bootman-fuzz-XXXXXX";
  Check(::mkdtemp(folder) != nullptr);
  g_codeFolder = folder;
  std::ofstream(g_codeFolder + "/mbr.com", std::ios::binary) << mbr;
  std::ofstream(g_codeFolder + "/boot.com", std::ios::binary) << main;
  std::atexit([] {
    (void)::unlink((g_codeFolder + "/mbr.com").c_str());
    (void)::unlink((g_codeFolder + "/boot.com").c_str());
    (void)::rmdir(g_codeFolder.c_str());
  });
  BootManSettings settings;
  settings.trustedDigests = {Sha256Hex(mbr), Sha256Hex(main)};
  // Each reading of the clock moves it on: fresh headers need no waiting.
  settings.clock = [] { return g_clock += 3; };
  SetBootManSettings(settings);
  return 0;
}

struct RealMode {
  RealMode() { EnterRealMode(); }
  ~RealMode() { LeaveRealMode(); }
};

// The sectors a writer wrote, each of which must be one it may write; the
// disks are put back as they were for the next writer.
void Written(const std::vector<std::shared_ptr<bio::CUndoDisk>>& undo, const std::vector<std::uint32_t>& allowed) {
  for (const auto& u : undo) {
    for (std::uint64_t s : u->WrittenSectors())
      Check(std::find(allowed.begin(), allowed.end(), s) != allowed.end());
    Check(u->Undo());
  }
}

std::vector<std::uint32_t> Range(std::uint32_t first, std::uint32_t count) {
  std::vector<std::uint32_t> r;
  for (std::uint32_t s = first; s < first + count; ++s) r.push_back(s);
  return r;
}

std::vector<std::uint32_t> Join(std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What a menu block reports names partitions of the computer and stays
// inside what the records hold.
void CheckBlock(CHardDisk* disk, const BootManConfigDisk& block) {
  Check(block.entryCount.Get() <= bootman::kMenuEntries);
  for (std::uint32_t i = 0; i < block.entryCount.Get(); ++i) {
    const BootManConfigEntry& e = block.entries[i];
    if (e.partition.Get()) {
      CPartitionBase* p = ResolvePartition(e.partition.Get());
      Check(p && p->GetDisk() == disk);
    }
    Check(e.itemCount.Get() <= bootman::kConfigItems);
    for (std::uint32_t t = 0; t < e.itemCount.Get(); ++t) {
      Check(ResolvePartition(e.items[t].partition.Get()) != nullptr);
      Check(e.items[t].setting.Get() <= 2);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return Init(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 2 * kTrackBytes) return 0;
  std::vector<std::uint8_t> track0(kTrackBytes, 0), track1;
  std::memcpy(track0.data(), data, std::min(size, kTrackBytes));
  track1 = track0;
  if (size > kTrackBytes) {
    std::fill(track1.begin(), track1.end(), 0);
    std::memcpy(track1.data(), data + kTrackBytes, size - kTrackBytes);
  }
  std::vector<std::shared_ptr<bio::CUndoDisk>> undo = {std::make_shared<bio::CUndoDisk>(Disk(track0.data())),
                                                       std::make_shared<bio::CUndoDisk>(Disk(track1.data()))};
  CModelFuzzRig rig({undo[0], undo[1]});
  CPc* pc = rig.LoadPc();
  if (!pc) return 0;
  std::vector<CHardDisk*> disks;
  for (std::uint32_t d = 0; d < 2; ++d)
    if (CHardDisk* disk = pc->FindDiskByIndex(d)) disks.push_back(disk);

  // ---- the readers ----
  static std::vector<std::uint8_t> record(bootman::kConfigBytes);
  std::uint32_t withRecords = 0;
  for (CHardDisk* disk : disks) {
    if (BootManCheckDisk(disk) == zerr::kSuccess) {
      Check(!disk->IsGpt());
      for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p; p = disk->GetNextPartition(p, true, false))
        Check(p->IsFreeSpace() || p->GetFirstSector() >= bootman::kTrackSectors);
    }
    BootManOptionsData options{};
    if (BootManReadOptions(disk, &options) == zerr::kSuccess) {
      for (std::uint32_t bit : {options.bit0001.Get(), options.bit0002.Get(), options.bit0004.Get(),
                                options.bit0010.Get(), options.bit0020.Get(), options.bit0040.Get(),
                                options.bit0400.Get()})
        Check(bit == 1 || bit == 2);
    }
    auto block = std::make_unique<BootManConfigDisk>();
    std::memset(block.get(), 0, sizeof *block);
    const EngineError read = BootManReadDiskConfig(disk, block.get());
    if (read == zerr::kSuccess) {
      CheckBlock(disk, *block);
      ++withRecords;
    }
    std::uint32_t first = 0, second = 0;
    if (BootManLayoutFingerprint(disk, &first) == zerr::kSuccess) {
      Check(BootManLayoutFingerprint(disk, &second) == zerr::kSuccess && first == second);
    }
    std::vector<std::uint8_t> slots;
    for (CPartitionBase* p = disk->GetFirstPartition(); p; p = disk->GetNextPartition(p)) {
      std::uint8_t slot = 0;
      if (BootManSlotIndex(p, &slot) != zerr::kSuccess || slot == 0xFF) continue;
      Check(slot < 4 || (slot >= 0x80 && slot < 0xFF));
      Check(std::find(slots.begin(), slots.end(), slot) == slots.end());
      slots.push_back(slot);
    }
  }
  std::fill(record.begin(), record.end(), 0);
  const bool configs = BootManReadConfigs(pc, record.data(), bootman::kConfigBytes) == zerr::kSuccess;
  if (configs) {
    const std::uint32_t filled = zbits::GetLE32(record.data());
    Check(filled == withRecords);
    for (std::uint32_t b = 0; b < filled; ++b) {
      auto block = std::make_unique<BootManConfigDisk>();
      std::memcpy(block.get(), record.data() + 4 + std::size_t{b} * sizeof(BootManConfigDisk), sizeof *block);
      CHardDisk* disk = ResolveDisk(block->disk.Get());
      Check(disk != nullptr);
      CheckBlock(disk, *block);
    }
  }
  // Reading writes nothing.
  Written(undo, {});

  // ---- the writers, each on the disks as they came ----
  RealMode real;
  const std::vector<std::uint32_t> header = Range(bootman::kHeaderSector, 2),
                                   records = Range(bootman::kHeaderSector, 4);
  for (CHardDisk* disk : disks) {
    BootManOptionsData options{};
    if (BootManReadOptions(disk, &options) == zerr::kSuccess) {
      options.bit0002 = 1;
      options.bit0400 = 2;
      BootManOptionsData again{};
      if (BootManWriteOptions(disk, &options) == zerr::kSuccess) {
        Check(BootManReadOptions(disk, &again) == zerr::kSuccess);
        Check(again.bit0002.Get() == 1 && again.bit0400.Get() == 2);
      }
      Written(undo, Join(Join({0}, Range(bootman::kCodeSector, bootman::kCodeSectors)), header));
    }
    for (bool forGood : {true, false}) {
      (void)BootManSetStart(disk, forGood);
      Written(undo, header);
    }
    std::uint8_t s0[512], table[64];
    Check(disk->ReadSectors(0, 1, s0) == zerr::kSuccess);
    std::memcpy(table, s0 + bootman::kTable, sizeof table);
    (void)UninstallBootMan(disk);
    Check(disk->ReadSectors(0, 1, s0) == zerr::kSuccess);
    Check(std::memcmp(table, s0 + bootman::kTable, sizeof table) == 0);
    Written(undo, Range(0, bootman::kUndoSectors));
    BootManInstallParams request{};
    std::snprintf(request.folder, sizeof request.folder, "%s", g_codeFolder.c_str());
    request.useParams = 1;
    request.params.timeout = 30;
    request.recordStart = 1;
    if (InstallBootMan(disk, request, nullptr, nullptr) == zerr::kSuccess) {
      Check(disk->ReadSectors(0, 1, s0) == zerr::kSuccess);
      Check(std::memcmp(table, s0 + bootman::kTable, sizeof table) == 0);
      Check(HasBootManMbr(s0));
    }
    Written(undo, Join(Range(0, bootman::kCodeSector + bootman::kCodeSectors), records));
  }
  // The menus as read, written back: each disk's records only.
  if (configs) {
    (void)BootManWriteConfigs(pc, record.data(), bootman::kConfigBytes);
    Written(undo, records);
  }
  return 0;
}
