// Creation of primary, extended and logical partitions through both request
// forms, queued in a step and applied to image disks, checked with sfdisk
// and sgdisk; the format and conversion requests up to the file-system core.
#include "engine/core/CreateActions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/core/CreateActionRecords.h"
#include "engine/core/Dispatch.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"

using namespace testrig;

namespace {

constexpr std::uint32_t kTrack = 63;
// Two primaries on cylinders 2 and 5 of the 8 a 64 MiB image has: free
// space at the start (cylinders 0-1), in the middle (3-4) and at the end (6-7).
constexpr const char* kMbr = "label: dos\nstart=32130, size=16065, type=83\nstart=80325, size=16065, type=7\n";
constexpr const char* kGpt = "label: gpt\nstart=40960, size=16384\nstart=81920, size=8192\n";

class CreateActionsTest : public EngineTest {
 protected:
  void Apply(std::uint32_t step) {
    std::uint8_t rec[4] = {};
    ASSERT_EQ(stubAct(step, 262, rec, 4), 0u);
  }
  CHardDisk* Disk(std::uint32_t step) { return ResolveStep(step)->GetPc()->FindDiskByIndex(0); }
  CPartitionBase* At(std::uint32_t step, std::uint32_t sector) { return Disk(step)->GetPartitionAtSector(sector); }
  std::uint32_t FreeAt(std::uint32_t step, std::uint32_t sector) {
    CPartitionBase* p = At(step, sector);
    EXPECT_TRUE(p && p->IsFreeSpace()) << "no free space at " << sector;
    return p ? p->GetHandle() : 0;
  }

  // createPartition (80): the PartitionRecord form.
  std::uint32_t Create80(std::uint32_t step, std::uint32_t freeHandle, std::uint32_t start, std::uint32_t count,
                         std::uint8_t type, bool extended = false, bool atBeginning = false) {
    std::vector<std::uint8_t> rec(457, 0);
    rec[3] = extended ? 1 : 0;
    rec[4] = atBeginning ? 1 : 0;
    zbits::PutLE32(&rec[20], count);
    rec[53] = type;
    zbits::PutLE32(&rec[116], start);
    zbits::PutLE32(&rec[453], freeHandle);
    return stubAct(step, 80, rec.data(), 457);
  }

  // createPartition (515); out receives the new partition's handle.
  std::uint32_t Create515(std::uint32_t step, std::uint32_t freeHandle, std::uint32_t start, std::uint32_t count,
                          std::uint8_t flags, std::uint32_t* out = nullptr) {
    std::vector<std::uint8_t> rec(sizeof(CreatePartitionParams), 0);
    zbits::PutLE32(&rec[0], start);
    zbits::PutLE32(&rec[8], count);
    zbits::PutLE32(&rec[16], freeHandle);
    rec[180] = flags;
    const std::uint32_t e = stubAct(step, 515, rec.data(), static_cast<std::uint32_t>(rec.size()));
    if (out) *out = zbits::GetLE32(&rec[20]);
    return e;
  }

  // Fills a span of the image with a pattern and returns its digest.
  std::string Mark(std::uint64_t start, std::uint64_t sectors) {
    std::string data(sectors * kSector, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + start) & 0xFF);
    WriteRange(m_images[0], start * kSector, data);
    return Sha256(m_images[0], start * kSector, sectors * kSector);
  }
  std::string Digest(std::uint64_t start, std::uint64_t sectors) {
    return Sha256(m_images[0], start * kSector, sectors * kSector);
  }

  static const PartSpan* Find(const std::vector<PartSpan>& parts, std::uint64_t start) {
    for (const PartSpan& p : parts)
      if (p.start == start) return &p;
    return nullptr;
  }
  void ExpectPartition(const std::vector<PartSpan>& parts, std::uint64_t start, std::uint64_t sectors,
                       const std::string& type) {
    const PartSpan* p = Find(parts, start);
    ASSERT_NE(p, nullptr) << "no partition at " << start << "\n" << SfdiskDump(m_images[0]);
    EXPECT_EQ(p->sectors, sectors) << "at " << start;
    if (!type.empty()) {
      EXPECT_EQ(p->type, type) << "at " << start;
    }
  }
  std::size_t CountAllocated(std::uint32_t step) {
    std::size_t n = 0;
    CHardDisk* d = Disk(step);
    for (CPartitionBase* p = d->GetNextPartition(nullptr, true); p; p = d->GetNextPartition(p, true))
      if (!p->IsFreeSpace()) ++n;
    return n;
  }
};

}  // namespace

TEST_F(CreateActionsTest, PrimariesAtTheStartAndInTheMiddleOfAnMbrDisk) {
  ZREQUIRE_TOOL("sfdisk");
  StartEngine({kMbr});
  const std::string keep1 = Mark(2 * kCyl, kCyl);
  const std::string keep2 = Mark(5 * kCyl, kCyl);
  const std::string image = Sha256(m_images[0]);
  const std::uint32_t step = OpenStep();
  ASSERT_EQ(Create80(step, FreeAt(step, kTrack), kTrack, 2 * kCyl - kTrack, 0x82), 0u);
  ASSERT_EQ(Create80(step, FreeAt(step, 3 * kCyl), 3 * kCyl, 2 * kCyl, 0x83), 0u);
  EXPECT_EQ(ResolveStep(step)->QueueLength(), 2u);
  // The step's model shows them; the disk is untouched until the apply.
  ASSERT_NE(At(step, 3 * kCyl), nullptr);
  EXPECT_FALSE(At(step, 3 * kCyl)->IsFreeSpace());
  EXPECT_TRUE(At(0, 3 * kCyl)->IsFreeSpace());
  EXPECT_EQ(Sha256(m_images[0]), image);

  Apply(step);
  const auto parts = ListPartitions(m_images[0]);
  EXPECT_EQ(parts.size(), 4u) << SfdiskDump(m_images[0]);
  ExpectPartition(parts, kTrack, 2 * kCyl - kTrack, "82");
  ExpectPartition(parts, 3 * kCyl, 2 * kCyl, "83");
  ExpectPartition(parts, 2 * kCyl, kCyl, "83");
  ExpectPartition(parts, 5 * kCyl, kCyl, "7");
  std::string report;
  EXPECT_TRUE(CheckMbr(m_images[0], &report)) << report;
  EXPECT_EQ(Digest(2 * kCyl, kCyl), keep1);
  EXPECT_EQ(Digest(5 * kCyl, kCyl), keep2);
}

TEST_F(CreateActionsTest, ExtendedAndLogicalsInBothFormsAtTheEnd) {
  ZREQUIRE_TOOL("sfdisk");
  StartEngine({kMbr});
  const std::string keep1 = Mark(2 * kCyl, kCyl);
  const std::string keep2 = Mark(5 * kCyl, kCyl);
  const std::uint32_t step = OpenStep();
  ASSERT_EQ(Create80(step, FreeAt(step, 6 * kCyl), 6 * kCyl, 2 * kCyl, 0, true), 0u);
  ASSERT_NE(Disk(step)->GetExtendedPartition(), nullptr);

  // First logical (515): its record goes in the track before it.
  std::uint32_t first = 0;
  ASSERT_EQ(Create515(step, FreeAt(step, 6 * kCyl + kTrack), 0, kCyl - kTrack, 0, &first), 0u);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(ResolvePartition(first)->GetFirstSector(), 6 * kCyl + kTrack);

  // The second (80) overshoots the free space: by more than a cylinder it is
  // refused and nothing changes; by less it is clipped to the free space.
  const std::uint32_t rest = FreeAt(step, 7 * kCyl + kTrack);
  const std::size_t before = CountAllocated(step);
  EXPECT_EQ(Create80(step, rest, 0, kCyl - kTrack + kCyl + 1000, 0x83), 65539u);
  EXPECT_EQ(CountAllocated(step), before);
  ASSERT_EQ(Create80(step, FreeAt(step, 7 * kCyl + kTrack), 0, kCyl - kTrack + 1000, 0x83), 0u);
  EXPECT_EQ(At(step, 7 * kCyl + kTrack)->GetLastSector(), 8 * kCyl - 1);

  Apply(step);
  const auto parts = ListPartitions(m_images[0]);
  EXPECT_EQ(parts.size(), 5u) << SfdiskDump(m_images[0]);
  ExpectPartition(parts, 6 * kCyl, 2 * kCyl, "5");
  ExpectPartition(parts, 6 * kCyl + kTrack, kCyl - kTrack, "4");  // the FAT id that fits an empty partition
  ExpectPartition(parts, 7 * kCyl + kTrack, kCyl - kTrack, "83");
  std::string report;
  EXPECT_TRUE(CheckMbr(m_images[0], &report)) << report;
  EXPECT_EQ(Digest(2 * kCyl, kCyl), keep1);
  EXPECT_EQ(Digest(5 * kCyl, kCyl), keep2);
}

TEST_F(CreateActionsTest, MustBeLogicalMakesTheExtendedPartitionFirst) {
  ZREQUIRE_TOOL("sfdisk");
  StartEngine({kMbr});
  const std::string keep2 = Mark(5 * kCyl, kCyl);
  const std::uint32_t step = OpenStep();
  std::uint32_t made = 0;
  ASSERT_EQ(Create515(step, FreeAt(step, 6 * kCyl), 0, kCyl - kTrack, kCreateMustBeLogical, &made), 0u);
  ASSERT_NE(made, 0u);
  // The queued copy names the free space by id only.
  const PendingOp* op = ResolveStep(step)->GetQueueHead();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(zbits::GetLE32(op->record + 16), 0u);
  EXPECT_EQ(zbits::GetLE32(op->record + 24), static_cast<std::uint32_t>(kKindPartition));

  Apply(step);
  const auto parts = ListPartitions(m_images[0]);
  ExpectPartition(parts, 6 * kCyl, 2 * kCyl, "5");
  ExpectPartition(parts, 6 * kCyl + kTrack, kCyl - kTrack, "");
  std::string report;
  EXPECT_TRUE(CheckMbr(m_images[0], &report)) << report;
  EXPECT_EQ(Digest(5 * kCyl, kCyl), keep2);
}

TEST_F(CreateActionsTest, MustBeLogicalFarFromTheExtendedPartitionIsRefused) {
  ZREQUIRE_TOOL("sfdisk");
  // An empty extended partition on cylinder 1, a primary between it and the
  // free space at the end.
  StartEngine({"label: dos\nstart=16065, size=16065, type=5\nstart=48195, size=16065, type=83\n"});
  const std::string image = Sha256(m_images[0]);
  const std::uint32_t step = OpenStep();
  const std::size_t before = CountAllocated(step);
  std::uint32_t made = 1;
  EXPECT_EQ(Create515(step, FreeAt(step, 5 * kCyl), 0, kCyl, kCreateMustBeLogical, &made), 65543u);
  EXPECT_EQ(made, 0u);
  EXPECT_EQ(CountAllocated(step), before);
  EXPECT_TRUE(At(step, 5 * kCyl)->IsFreeSpace());
  Apply(step);
  EXPECT_EQ(Sha256(m_images[0]), image);
}

TEST_F(CreateActionsTest, MustBePrimaryInsideTheExtendedPartitionShrinksIt) {
  ZREQUIRE_TOOL("sfdisk");
  // An extended partition over cylinders 5-7 with one logical on cylinder 5.
  StartEngine({"label: dos\nstart=16065, size=16065, type=83\nstart=80325, size=48195, type=5\n"
               "start=80388, size=16002, type=83\n"});
  const std::string keep = Mark(80388, 16002);
  const std::uint32_t step = OpenStep();
  CPartitionBase* inside = At(step, 7 * kCyl);
  ASSERT_TRUE(inside && inside->IsFreeSpace());
  ASSERT_NE(inside->GetOwnerExtended(), nullptr);
  ASSERT_EQ(Create515(step, inside->GetHandle(), 0, 2 * kCyl, kCreateMustBePrimary), 0u);
  EXPECT_EQ(Disk(step)->GetExtendedPartition()->GetLastSector(), 6 * kCyl - 1);

  Apply(step);
  const auto parts = ListPartitions(m_images[0]);
  EXPECT_EQ(parts.size(), 4u) << SfdiskDump(m_images[0]);
  ExpectPartition(parts, 5 * kCyl, kCyl, "5");
  ExpectPartition(parts, 80388, 16002, "83");
  ExpectPartition(parts, 6 * kCyl, 2 * kCyl, "");
  std::string report;
  EXPECT_TRUE(CheckMbr(m_images[0], &report)) << report;
  EXPECT_EQ(Digest(80388, 16002), keep);
}

TEST_F(CreateActionsTest, MustBeLogicalBesideTheExtendedPartitionGrowsIt) {
  ZREQUIRE_TOOL("sfdisk");
  StartEngine({"label: dos\nstart=16065, size=16065, type=83\nstart=48195, size=32130, type=5\n"
               "start=48258, size=16002, type=83\n"});
  const std::string keep = Mark(48258, 16002);
  const std::uint32_t step = OpenStep();
  std::uint32_t made = 0;
  ASSERT_EQ(Create515(step, FreeAt(step, 6 * kCyl), 0, kCyl - kTrack, kCreateMustBeLogical, &made), 0u);
  ASSERT_NE(made, 0u);
  EXPECT_NE(ResolvePartition(made)->GetOwnerExtended(), nullptr);

  Apply(step);
  const auto parts = ListPartitions(m_images[0]);
  EXPECT_EQ(parts.size(), 4u) << SfdiskDump(m_images[0]);
  ExpectPartition(parts, 3 * kCyl, 5 * kCyl, "5");
  ExpectPartition(parts, 48258, 16002, "83");
  std::string report;
  EXPECT_TRUE(CheckMbr(m_images[0], &report)) << report;
  EXPECT_EQ(Digest(48258, 16002), keep);
}

TEST_F(CreateActionsTest, ExactPositionMakesATrackAlignedExtendedPartition) {
  ZREQUIRE_TOOL("sfdisk");
  StartEngine({kMbr});
  const std::uint32_t step = OpenStep();
  // The asked start is not on a track: the extended partition starts on the
  // track below and keeps the asked end.
  const std::uint32_t asked = 6 * kCyl + 2048;
  const std::uint32_t extStart = asked / kTrack * kTrack;
  const std::uint32_t count = 8 * kCyl - asked;  // to the disk's end
  std::uint32_t made = 0;
  ASSERT_EQ(Create515(step, FreeAt(step, 6 * kCyl), asked, count, kCreateMustBeLogical | kCreateExactPosition, &made),
            0u);
  CExtendedPartition* ext = Disk(step)->GetExtendedPartition();
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->GetFirstSector(), extStart);
  EXPECT_EQ(ext->GetLastSector(), asked + count - 1);
  ASSERT_NE(made, 0u);
  // The logical takes the extended partition's free space exactly.
  const std::uint32_t logicalFirst = ResolvePartition(made)->GetFirstSector();
  EXPECT_GT(logicalFirst, extStart);
  EXPECT_EQ(ResolvePartition(made)->GetLastSector(), asked + count - 1);

  Apply(step);
  const auto parts = ListPartitions(m_images[0]);
  ExpectPartition(parts, extStart, asked + count - extStart, "5");
  ExpectPartition(parts, logicalFirst, asked + count - logicalFirst, "");
  std::string report;
  EXPECT_TRUE(CheckMbr(m_images[0], &report)) << report;
}

TEST_F(CreateActionsTest, ExtendedWithoutStartTakesTheEndOfTheFreeSpace) {
  StartEngine({kMbr});
  const std::uint32_t step = OpenStep();
  ASSERT_EQ(Create80(step, FreeAt(step, 6 * kCyl), 0, kCyl, 0, true), 0u);
  CExtendedPartition* ext = Disk(step)->GetExtendedPartition();
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->GetFirstSector(), 7 * kCyl);
  EXPECT_EQ(ext->GetLastSector(), 8 * kCyl - 1);
  EXPECT_EQ(ext->GetTypeId(), 0x05);
  // A primary asked a cylinder and more beyond the free space is refused;
  // within a cylinder it is clipped to it. With the beginning asked for, it
  // starts where the free space does.
  const std::size_t before = CountAllocated(step);
  EXPECT_EQ(Create80(step, FreeAt(step, 3 * kCyl), 0, 3 * kCyl + 1, 0x83, false, true), 65539u);
  EXPECT_EQ(CountAllocated(step), before);
  ASSERT_EQ(Create80(step, FreeAt(step, 3 * kCyl), 0, 2 * kCyl + 1000, 0x83, false, true), 0u);
  EXPECT_EQ(At(step, 3 * kCyl)->GetFirstSector(), 3 * kCyl);
  EXPECT_EQ(At(step, 3 * kCyl)->GetLastSector(), 5 * kCyl - 1);
}

TEST_F(CreateActionsTest, GptPrimariesAtTheStartMiddleAndEnd) {
  for (const char* t : {"sfdisk", "sgdisk"}) ZREQUIRE_TOOL(t);
  StartEngine({kGpt});
  const std::string keep1 = Mark(40960, 16384);
  const std::string keep2 = Mark(81920, 8192);
  const std::uint32_t step = OpenStep();
  ASSERT_TRUE(Disk(step)->IsGpt());
  const std::uint32_t firstFree = At(step, 20000)->GetFirstSector();
  const std::uint32_t lastFree = At(step, 100000)->GetLastSector();
  // Extended and logical partitions have no place on a GPT disk.
  EXPECT_EQ(Create515(step, FreeAt(step, 20000), 0, kCyl, kCreateMustBeLogical), 73730u);
  EXPECT_EQ(Create80(step, FreeAt(step, 20000), 0, kCyl, 0, true), 73730u);
  ASSERT_EQ(Create80(step, FreeAt(step, 20000), firstFree, 20480, 0x83), 0u);
  ASSERT_EQ(Create515(step, FreeAt(step, 60000), 57344, 16384, 0), 0u);
  // Must be primary, asked beyond the free space: it ends on the free
  // space's last sector, not one before it.
  std::uint32_t end = 0;
  ASSERT_EQ(Create515(step, FreeAt(step, 100000), 90112, 100000, kCreateMustBePrimary, &end), 0u);
  EXPECT_EQ(ResolvePartition(end)->GetLastSector(), lastFree);

  Apply(step);
  const auto parts = ListPartitions(m_images[0]);
  EXPECT_EQ(parts.size(), 5u) << SfdiskDump(m_images[0]);
  ExpectPartition(parts, firstFree, 20480, "");
  ExpectPartition(parts, 57344, 16384, "");
  ExpectPartition(parts, 90112, lastFree - 90112 + 1, "");
  std::string report;
  EXPECT_TRUE(CheckGpt(m_images[0], &report)) << report;
  EXPECT_EQ(Digest(40960, 16384), keep1);
  EXPECT_EQ(Digest(81920, 8192), keep2);
}

TEST_F(CreateActionsTest, AFailureAfterTheCreationTakesItBack) {
  StartEngine({kMbr});
  const std::uint32_t step = OpenStep();
  const std::size_t before = CountAllocated(step);
  // The hidden backup partition needs the NTFS format, not linked here: the
  // new extended and logical partitions go again.
  std::uint32_t made = 1;
  EXPECT_EQ(Create515(step, FreeAt(step, 6 * kCyl), 0, kCyl - kTrack,
                      kCreateMustBeLogical | kCreateBackupPartition | kCreateInstallRecovery, &made),
            kNotSupported);
  EXPECT_EQ(made, 0u);
  EXPECT_EQ(CountAllocated(step), before);
  EXPECT_EQ(Disk(step)->GetExtendedPartition(), nullptr);
  EXPECT_TRUE(At(step, 6 * kCyl)->IsFreeSpace());
}

TEST_F(CreateActionsTest, ObjectChecksOfEveryRequest) {
  StartEngine({kMbr});
  const std::uint32_t step = OpenStep();
  const std::uint32_t rootFree = FreeAt(0, 3 * kCyl);
  const std::uint32_t mine = At(step, 2 * kCyl)->GetHandle();
  struct Case {
    std::int32_t code;
    std::uint32_t length;
    std::uint32_t handleAt;
  };
  const Case cases[] = {{515, 1421, 16}, {516, 1707, 0}, {517, 1707, 0}, {521, 182, 0}, {522, 182, 0}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> rec(c.length, 0);
    EXPECT_EQ(stubAct(step, c.code, rec.data(), c.length), 65541u) << c.code << ": no object";
    zbits::PutLE32(&rec[c.handleAt], rootFree);
    EXPECT_EQ(stubAct(step, c.code, rec.data(), c.length), 69639u) << c.code << ": another step's";
  }
  // The PartitionRecord forms: short, no partition, another step's.
  for (std::int32_t code : {80, 84, 105}) {
    std::vector<std::uint8_t> rec(457, 0);
    EXPECT_EQ(stubAct(step, code, rec.data(), 456), 65683u) << code;
    EXPECT_EQ(stubAct(step, code, rec.data(), 457), 65556u) << code;
    zbits::PutLE32(&rec[453], rootFree);
    EXPECT_EQ(stubAct(step, code, rec.data(), 457), 69639u) << code;
  }
  // Format and conversion need the file-system core: refused, nothing changed.
  for (std::int32_t code : {84, 105}) {
    std::vector<std::uint8_t> rec(457, 0);
    zbits::PutLE32(&rec[453], mine);
    rec[53] = code == 84 ? 22 : 4;
    EXPECT_EQ(stubAct(step, code, rec.data(), 457), kNotSupported) << code;
  }
  for (const Case& c : cases) {
    if (c.code == 515) continue;
    std::vector<std::uint8_t> rec(c.length, 0x5A);
    zbits::PutLE32(&rec[c.handleAt], mine);
    rec[c.code >= 521 ? 169 : 165] = 4;
    const std::vector<std::uint8_t> sent = rec;
    EXPECT_EQ(stubAct(step, c.code, rec.data(), c.length), kNotSupported) << c.code;
    // Only the handle may have been resolved; the outputs stay as they were.
    EXPECT_TRUE(std::equal(rec.begin() + 4, rec.end(), sent.begin() + 4)) << c.code;
  }
  EXPECT_EQ(At(step, 2 * kCyl)->GetTypeId(), 0x83);
}

TEST(FormatOptions, DefaultBitsByKind) {
  struct Case {
    std::uint8_t kind, byte2, byte3;
  };
  const Case cases[] = {{0, 0x20, 7}, {1, 0x20, 7}, {2, 0x20, 5}, {4, 0x20, 1}, {5, 0x20, 1},
                        {8, 0x20, 1}, {9, 0, 1},    {3, 0, 0},    {22, 0, 0}};
  for (const Case& c : cases) {
    std::uint8_t out[8];
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(GetFormatOptionFlags(nullptr, c.kind, out), 0u);
    EXPECT_EQ(out[2], c.byte2) << int(c.kind);
    EXPECT_EQ(out[3], c.byte3) << int(c.kind);
    EXPECT_EQ(out[0] | out[1] | out[4] | out[5] | out[6] | out[7], 0) << int(c.kind);
  }
  EXPECT_EQ(GetFormatOptionFlags(nullptr, 4, nullptr), 69642u);
}
