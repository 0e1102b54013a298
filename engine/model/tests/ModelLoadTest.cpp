// The model loaded from the partition-table library over image disks: disks
// in index order, MBR and GPT partitions and free space as sfdisk and sgdisk
// report them, copies and lookups of the computer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bio/BlockDevices.h"
#include "bio/TestDisks.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/Pc.h"
#include "engine/model/TypeIds.h"
#include "fdisk/src/DiskRWBlock.h"
#include "fdisk/src/FDisk.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "engine/model/tests/ModelRig.h"
#include "tests/fixtures/Fixtures.h"

using namespace testrig;

namespace {

std::vector<PartSpan> Allocated(CHardDisk* d) {
  std::vector<PartSpan> out;
  for (CPartitionBase* p = d->GetNextVolumePartition(nullptr); p; p = d->GetNextVolumePartition(p))
    out.push_back({p->GetFirstSector(), p->GetSectorCount(), ""});
  return out;
}

TEST(ModelLoad, MbrAndGptDisksAgreeWithTheTools) {
  for (const char* t : {"sfdisk", "sgdisk", "mkfs.fat"}) ZREQUIRE_TOOL(t);
  TempDir dir;
  const std::string mbr = dir.File("mbr.img"), gpt = dir.File("gpt.img");
  MakeImage(mbr, 30 * kCyl * kSector);
  ASSERT_TRUE(Sfdisk(mbr,
                     "label: dos\nlabel-id: 0x12345678\n"
                     "start=16065, size=64260, type=c, bootable\n"
                     "start=96390, size=128520, type=5\n"
                     "start=96453, size=48132, type=83\n"
                     "start=160650, size=32067, type=7\n"));
  MakeImage(gpt, 64 << 20);
  ASSERT_TRUE(Sgdisk(gpt, {"-o", "-n", "1:2048:+8M", "-t", "1:ef00", "-n", "2:0:+16M", "-t", "2:0700", "-c", "2:DATA"}));
  const auto gptParts = ListPartitions(gpt);
  ASSERT_EQ(gptParts.size(), 2u);
  ASSERT_TRUE(FormatPartition(gpt, gptParts[1], Fs::kFat16, {"GPTFAT"}));

  CModelRig rig({gpt, mbr});
  ASSERT_NE(rig.Library(), nullptr);
  CPc& pc = rig.Pc();
  ASSERT_EQ(pc.LoadFromLibrary(rig.Library()), zerr::kSuccess);
  ASSERT_EQ(pc.GetChildCount(), 2u);
  CHardDisk* g = pc.FindDiskByIndex(0);
  CHardDisk* m = pc.FindDiskByIndex(1);
  ASSERT_NE(g, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(pc.GetFirstChild(), g);

  // MBR: as sfdisk lists it (the extended partition replaced by its logicals).
  EXPECT_FALSE(m->IsGpt());
  auto parts = ListPartitions(mbr);
  std::vector<PartSpan> volumes;
  for (const auto& p : parts)
    if (p.type != "5") volumes.push_back(p);
  auto got = Allocated(m);
  ASSERT_EQ(got.size(), volumes.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].start, volumes[i].start) << i;
    EXPECT_EQ(got[i].sectors, volumes[i].sectors) << i;
  }
  EXPECT_EQ(m->ReadDiskSignature(), 0x12345678u);
  EXPECT_TRUE(m->GetFirstPartition()->IsActive());
  EXPECT_EQ(m->GetFirstPartition()->GetTypeId(), 0x0C);
  ASSERT_NE(m->GetExtendedPartition(), nullptr);
  EXPECT_EQ(m->GetExtendedPartition()->GetTypeId(), 0x05);

  ObjectInfo id{};
  ASSERT_EQ(m->GetInfo(&id), zerr::kSuccess);
  EXPECT_EQ(id.kind, static_cast<std::uint32_t>(kKindHardDisk));
  EXPECT_EQ(id.diskIndex, 1u);
  EXPECT_EQ(id.diskSignature, 0x12345678u);
  EXPECT_EQ(id.pcKind, static_cast<std::uint32_t>(kKindPc));
  EXPECT_EQ(pc.FindDisk(&id, false), m);
  id.diskSignature = 0;
  id.diskIndex = 0;
  EXPECT_EQ(pc.FindDisk(&id, false), g) << "without a signature the index decides";

  DiskInfo di{};
  ASSERT_EQ(m->GetDiskInfo(&di), zerr::kSuccess);
  EXPECT_EQ(di.handle, m->GetHandle());
  EXPECT_EQ(di.diskIndex, 1u);
  EXPECT_EQ(di.biosNumber, 129u);
  EXPECT_EQ(di.heads, 255u);
  EXPECT_EQ(di.sectorsPerTrack, 63u);
  EXPECT_EQ(di.sectorsPerCylinder, 16065u);
  EXPECT_EQ(di.chsTotal, 30 * kCyl);
  EXPECT_EQ(di.allocatedCount, 3u);
  EXPECT_TRUE(di.flags1 & kDiskHasActive) << "the first partition is bootable";
  EXPECT_FALSE(di.flags1 & kDiskEmpty);
  EXPECT_GE(di.requiredSectors, 64260u + 48132u + 32067u) << "at least the partitions themselves";
  EXPECT_LE(di.requiredSectors, di.chsTotal);
  EXPECT_EQ(di.flags2 & kDiskHasExtended, kDiskHasExtended);
  EXPECT_EQ(zbits::GetLE32(di.guidOrCounts), 2u) << "one primary and the extended partition";
  EXPECT_EQ(zbits::GetLE32(di.guidOrCounts + 4), 2u);

  DiskRecord dr{};
  ASSERT_EQ(m->GetDiskRecord(&dr), zerr::kSuccess);
  std::uint8_t raw[373];
  std::memcpy(raw, &dr, sizeof raw);
  EXPECT_EQ(raw[0], 0x81);
  EXPECT_EQ(raw[2], 0x01);
  EXPECT_EQ(zbits::GetLE32(raw + 8), 30 * kCyl);
  EXPECT_EQ(zbits::GetLE32(raw + 12), 16065u);
  EXPECT_EQ(zbits::GetLE32(raw + 16), 30u);
  EXPECT_EQ(zbits::GetLE32(raw + 20), 255u);
  EXPECT_EQ(zbits::GetLE32(raw + 24), 63u);
  EXPECT_EQ(raw[49], 255);
  EXPECT_EQ(zbits::GetLE32(raw + 53), static_cast<std::uint32_t>(kKindHardDisk));
  EXPECT_EQ(zbits::GetLE32(raw + 53 + 28), 0x12345678u);
  EXPECT_EQ(zbits::GetLE32(raw + 369), m->GetHandle());
  const std::string dump = m->DumpText();
  EXPECT_NE(dump.find("Disk 1 (Basic)  "), std::string::npos) << dump;
  EXPECT_NE(dump.find("CHSSectors:  0x00075A9E(481950)"), std::string::npos) << dump;
  EXPECT_NE(dump.find("  Extended"), std::string::npos) << dump;
  EXPECT_NE(dump.find("    Logical"), std::string::npos) << dump;
  std::uint8_t allowed[8];
  ASSERT_EQ(m->GetAllowedOperations(allowed), zerr::kSuccess);
  EXPECT_EQ(allowed[4] & 0x01, 0x01);
  EXPECT_EQ(allowed[1] & 0x05, 0x05) << "a basic disk of a computer with two disks";
  EXPECT_EQ(allowed[6] & 0x33, 0x33) << "with partitions";

  // GPT: as sgdisk lists it, with the usable range of its header.
  EXPECT_TRUE(g->IsGpt());
  got = Allocated(g);
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].start, gptParts[i].start);
    EXPECT_EQ(got[i].sectors, gptParts[i].sectors);
  }
  EXPECT_EQ(g->GetFirstUsableSector(), 34u);
  EXPECT_EQ(g->GetLastUsableSector(), (64u << 20) / 512 - 34);
  ASSERT_EQ(g->GetDiskInfo(&di), zerr::kSuccess);
  EXPECT_TRUE(di.flags2 & kDiskGpt);
  static const std::uint8_t kZeroGuid[16] = {};
  EXPECT_NE(std::memcmp(di.guidOrCounts, kZeroGuid, 16), 0) << "a GPT disk carries its GUID, not counts";
  CPartitionBase* esp = g->GetNextVolumePartition(nullptr);
  CPartitionBase* data = g->GetNextVolumePartition(esp);
  EXPECT_EQ(std::memcmp(esp->GetGptTypeGuid(), kEfiSystemTypeGuid, 16), 0);
  PartitionInfo info{};
  info.size = sizeof info;
  ASSERT_EQ(esp->GetPartitionInfo(&info), zerr::kSuccess);
  EXPECT_EQ(info.typeName, 1757u);
  EXPECT_TRUE(info.moreFlags & kMoreGptDisk);
  EXPECT_TRUE(info.moreFlags & kMoreServiceType) << "the EFI system partition";
  ASSERT_EQ(data->GetPartitionInfo(&info), zerr::kSuccess);
  EXPECT_EQ(info.typeName, 1758u);
  EXPECT_EQ(std::string(info.label), "GPTFAT");
  EXPECT_EQ(info.fsKind, kFsFat16);
  ASSERT_NE(data->GetWideName(), nullptr);
  EXPECT_EQ(data->GetWideName()[0], 'D');
  EXPECT_EQ(pc.FindPartitionByLabel("GPTFAT   "), data);
  EXPECT_EQ(pc.FindPartitionByLabel("NOPE"), nullptr);

  // The same disk built from the library's partition items gives the same volumes.
  {
    CPc other;
    auto* again = new CHardDisk();
    ASSERT_EQ(again->Init(&other, m->GetLibraryDisk()), zerr::kSuccess);
    ASSERT_EQ(other.AdoptDisk(again), zerr::kSuccess);
    ASSERT_EQ(again->ResetLayout(), zerr::kSuccess);
    for (IFDiskItem* child = m->GetLibraryDisk()->GetFirstChild(); child; child = child->GetNext()) {
      CFDiskItemInfo ci(child);
      ASSERT_EQ(ci.GetError(), zerr::kSuccess);
      if (ci.Kind() != fdkind::kMbrPrimary && ci.Kind() != fdkind::kMbrExtended) continue;
      ASSERT_EQ(again->LoadPartitions(child, nullptr), zerr::kSuccess);
    }
    ASSERT_EQ(again->RebuildFreeSpace(), zerr::kSuccess);
    auto a = Allocated(again), b = Allocated(m);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].start, b[i].start);
      EXPECT_EQ(a[i].sectors, b[i].sectors);
    }
    EXPECT_EQ(again->GetUsedPrimarySlots(), 2);
    EXPECT_TRUE(again->GetFirstPartition()->IsActive());
  }

  // A later step's computer is a copy with the same ids.
  CPc next;
  ASSERT_EQ(next.Init(nullptr, &pc), zerr::kSuccess);
  ASSERT_EQ(next.GetChildCount(), 2u);
  CHardDisk* m2 = next.FindDiskByIndex(1);
  ASSERT_NE(m2, nullptr);
  EXPECT_EQ(m2->GetId(), m->GetId());
  EXPECT_EQ(Allocated(m2).size(), 3u);
  EXPECT_TRUE(m2->GetLibraryDisk() == nullptr) << "only the first step holds the library's items";
}

TEST(ModelLoad, VirtualDiskIsOneFreeSpace) {
  CPc pc;
  ASSERT_EQ(pc.AddVirtualDisk(), zerr::kSuccess);
  ASSERT_EQ(pc.GetChildCount(), 1u);
  auto* d = static_cast<CHardDisk*>(pc.GetFirstChild());
  EXPECT_TRUE(d->IsVirtual());
  EXPECT_EQ(d->GetSectorCount(), 234436545u);
  ASSERT_EQ(d->GetChildCount(), 1u);
  EXPECT_TRUE(d->GetFirstPartition()->IsFreeSpace());
  const std::uint8_t* letters = pc.GetUsedDriveLetters();
  for (int i = 0; i < 26; ++i) EXPECT_EQ(letters[i], 0);
}

// A disk whose table the model cannot take (an image cut short under its
// partitions, random entries with a valid signature) is shown locked with
// what was read; the disks beside it load and can be changed.
TEST(ModelLoad, ADamagedTableLeavesItsDiskLockedAndTheOthersLoaded) {
  ZREQUIRE_TOOL("sfdisk");
  TempDir dir;
  const std::string good = dir.File("good.img"), cut = dir.File("cut.img"), noise = dir.File("noise.img");
  MakeImage(good, 64 << 20);
  ASSERT_TRUE(Sfdisk(good, "label: dos\nstart=2048, size=20480, type=83\n"));
  MakeImage(cut, 200 << 20);
  ASSERT_TRUE(Sfdisk(cut, "label: dos\nstart=2048, size=100000, type=83\nstart=102400, size=100000, type=5\n"));
  ASSERT_EQ(::truncate(cut.c_str(), 50 << 20), 0);
  MakeImage(noise, 16 << 20);
  std::string s0(512, '\0');
  std::mt19937 rng(5);
  for (int i = 446; i < 510; ++i) s0[i] = static_cast<char>(rng());
  for (int slot = 0; slot < 4; ++slot) s0[446 + 16 * slot + 4] |= 1;  // every entry used
  s0[510] = '\x55';
  s0[511] = '\xAA';
  WriteRange(noise, 0, s0);

  CModelRig rig({cut, good, noise});
  ASSERT_EQ(rig.Pc().LoadFromLibrary(rig.Library()), zerr::kSuccess);
  ASSERT_EQ(rig.Pc().GetChildCount(), 3u);
  CHardDisk* damaged = rig.Pc().FindDiskByIndex(0);
  ASSERT_NE(damaged, nullptr);
  EXPECT_TRUE(damaged->IsReadOnlyView());
  EXPECT_EQ(damaged->GetLastError(), merr::kTableRecordOutOfParent);
  // The partition read before the record that runs past the end stays, locked.
  const std::vector<PartSpan> kept = Allocated(damaged);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].start, 2048u);
  for (CPartitionBase* p = damaged->GetNextPartition(nullptr, true, true); p; p = damaged->GetNextPartition(p, true, true))
    EXPECT_TRUE(p->IsLocked()) << p->GetFirstSector();
  EXPECT_EQ(damaged->DeletePartition(damaged->GetPartitionByStart(2048), 0), merr::kLockedEntry);
  EXPECT_EQ(damaged->WriteLayout(), merr::kLockedEntry);

  CHardDisk* noisy = rig.Pc().FindDiskByIndex(2);
  ASSERT_NE(noisy, nullptr);
  EXPECT_TRUE(noisy->IsReadOnlyView());
  EXPECT_NE(noisy->GetLastError(), 0u);
  ASSERT_GT(noisy->GetChildCount(), 0u) << "the disk is shown, as one locked block";
  for (CPartitionBase* p = noisy->GetNextPartition(nullptr, true, true); p; p = noisy->GetNextPartition(p, true, true))
    EXPECT_TRUE(p->IsLocked()) << p->GetFirstSector();

  CHardDisk* usable = rig.Pc().FindDiskByIndex(1);
  ASSERT_NE(usable, nullptr);
  EXPECT_FALSE(usable->IsReadOnlyView());
  EXPECT_EQ(usable->GetLastError(), 0u);
  ASSERT_EQ(Allocated(usable).size(), 1u);
  EXPECT_EQ(usable->DeletePartition(usable->GetPartitionByStart(2048), 0), zerr::kSuccess);
}

}  // namespace
