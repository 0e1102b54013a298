// Partition objects over an image made by the real tools: the type id class,
// kind, serial, label and availability bits of each partition's information
// record, checked against blkid.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "bio/BlockDevices.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"
#include "engine/model/tests/ModelRig.h"
#include "engine/model/tests/PartitionFsCases.h"
#include "engine/model/TypeIds.h"
#include "tests/fixtures/Fixtures.h"

using namespace testrig;
using namespace partitionfs;

namespace {

std::map<std::string, std::string> Blkid(const std::string& image, const PartSpan& p) {
  RunResult r = RunTool({"blkid", "-p", "-o", "export", "--offset", std::to_string(p.offset()), "--size",
                         std::to_string(p.bytes()), image});
  std::map<std::string, std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The serial as blkid prints it: FAT "ABCD-1234", NTFS sixteen hex digits.
std::string SerialText(const std::uint8_t* s, std::uint8_t kind) {
  char buf[32];
  if (kind == kFsNtfs) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | s[i];
    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(v));
  } else {
    std::snprintf(buf, sizeof buf, "%02X%02X-%02X%02X", s[3], s[2], s[1], s[0]);
  }
  return buf;
}

class PartitionFs : public ::testing::Test {
 protected:
  void SetUp() override {
    ZREQUIRE_TOOL("blkid");
    // The test's own copy of the shared disk of kCases.
    image_ = PrivateCopy("model-partition-fs", dir_, "disk.img");
    ASSERT_FALSE(image_.empty());
    spans_ = CaseSpans();
  }

  TempDir dir_;
  std::string image_;
  std::vector<PartSpan> spans_;
};

TEST_F(PartitionFs, InformationRecordsAgreeWithBlkid) {
  CScopedImages images(image_);
  CPc pc;
  CHardDisk* disk = AdoptDrive(pc);
  ASSERT_NE(disk, nullptr);

  std::size_t i = 0;
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, true); p; p = disk->GetNextPartition(p, true, true), ++i) {
    ASSERT_LT(i, spans_.size());
    const Case& c = kCases[i];
    SCOPED_TRACE(c.label);
    PartitionInfo info{};
    info.size = sizeof info;
    info.partition = p->GetHandle();
    ASSERT_EQ(p->GetPartitionInfo(&info), zerr::kSuccess);
    const auto blk = Blkid(image_, spans_[i]);
    EXPECT_EQ(blk.at("TYPE"), c.blkidType);
    ASSERT_NE(p->GetFsName(), nullptr);
    EXPECT_STREQ(p->GetFsName(), c.blkidType);
    EXPECT_EQ(info.typeId, c.typeId);
    EXPECT_EQ(info.shownTypeId, c.typeId) << "not hidden";
    EXPECT_EQ(info.fsKind, c.kind);
    EXPECT_EQ(info.firstSector, spans_[i].start);
    EXPECT_EQ(info.sectorCount, spans_[i].sectors);
    EXPECT_EQ(std::string(info.label), blk.at("LABEL"));
    EXPECT_EQ(info.stateFlags & (kStatePrimary | kStateFormatted | kStateKnownType | kStateFree),
              kStatePrimary | kStateFormatted | kStateKnownType);
    EXPECT_EQ(info.partitionNumber, i + 1);
    EXPECT_EQ(info.deviceNumber, 256 + i + 1);
    if (c.kind == kFsFat16 || c.kind == kFsNtfs) {
      EXPECT_EQ(SerialText(info.volumeSerial, c.kind), blk.at("UUID"));
    } else {
      static const std::uint8_t kZero[8] = {};
      EXPECT_EQ(std::memcmp(info.volumeSerial, kZero, 8), 0) << "only FAT and NTFS carry a boot-sector serial";
    }
    EXPECT_GT(info.usedSectors, 0u);
    EXPECT_LE(info.usedSectors, info.sectorCount);
    if (c.kind != kFsSwap1) {
      EXPECT_LT(info.usedSectors, info.sectorCount / 2) << "a fresh volume is mostly free";
    }

    PartitionRecord r{};
    ASSERT_EQ(p->GetPartitionRecord(&r), zerr::kSuccess);
    EXPECT_EQ(r.handle, p->GetHandle());
    EXPECT_EQ(r.biosDisk, 0x80);
    EXPECT_TRUE(r.flagsB & kPrFormatted);
    const std::uint32_t a = r.availability;
    EXPECT_TRUE(a & 0x40) << "byte 0 bit 6 for every allocated object";
    EXPECT_TRUE(a & 0x10) << "allocated and with size options";
    EXPECT_EQ((a >> 3) & 1, IsTableListTypeId(c.typeId) ? 1u : 0u);
    EXPECT_TRUE(a & (1u << 8)) << "primary with a type id";
    EXPECT_TRUE(a & (1u << 20)) << "formatted";
    EXPECT_EQ((a >> 16) & 1, c.kind != kFsSwap1 ? 1u : 0u) << "FAT, NTFS or ext2";
    EXPECT_EQ((a >> 23) & 1, (c.kind == kFsFat16 || c.kind == kFsNtfs) ? 1u : 0u);
    EXPECT_EQ(r.source.objectId, p->GetId());
    EXPECT_EQ(r.source.diskIndex, 0u);
    EXPECT_EQ(r.source.pcKind, static_cast<std::uint32_t>(kKindPc));
  }
  EXPECT_EQ(i, spans_.size());

  // The free space after the last partition.
  CPartitionBase* last = static_cast<CPartitionBase*>(disk->GetLastChild());
  ASSERT_NE(last, nullptr);
  ASSERT_TRUE(last->IsFreeSpace());
  PartitionInfo info{};
  info.size = sizeof info;
  ASSERT_EQ(last->GetPartitionInfo(&info), zerr::kSuccess);
  EXPECT_EQ(info.deviceNumber, 256);
  EXPECT_EQ(info.mountPath[0], 0);
  EXPECT_TRUE(info.stateFlags & kStateFree);
}

TEST_F(PartitionFs, CopiesKeepIdsAndRefuseStaleHandles) {
  CScopedImages images(image_);
  CPc pc, pc2;
  CHardDisk* disk = AdoptDrive(pc);
  ASSERT_NE(disk, nullptr);
  auto* copy = new CHardDisk();
  ASSERT_EQ(copy->InitAsCopyOf(&pc2, disk), zerr::kSuccess);
  ASSERT_EQ(pc2.AdoptDisk(copy), zerr::kSuccess);
  EXPECT_EQ(copy->GetId(), disk->GetId());
  EXPECT_NE(copy->GetHandle(), disk->GetHandle());

  CPartitionBase* a = disk->GetFirstPartition();
  CPartitionBase* b = copy->GetFirstPartition();
  std::vector<ZHandle> handles;
  for (; a && b; a = disk->GetNextPartition(a, true), b = copy->GetNextPartition(b, true)) {
    EXPECT_EQ(a->GetId(), b->GetId());
    EXPECT_EQ(b->GetPrototype(), a->GetPrototype());
    EXPECT_EQ(b->GetOrigin(), a->GetOrigin());
    EXPECT_EQ(b->Disk(), copy);
    EXPECT_EQ(b->GetFsKind(), a->GetFsKind()) << "the copy rests on the source's probe";
    EXPECT_EQ(b->GetFsObject()->GetOwnerRef(), a->GetFsObject()->GetOwnerRef());
    EXPECT_EQ(std::memcmp(b->GetVolumeSerialBytes(), a->GetVolumeSerialBytes(), 8), 0);
    handles.push_back(b->GetHandle());
  }
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  ASSERT_FALSE(handles.empty());
  EXPECT_EQ(ResolvePartition(handles[0]), copy->GetFirstPartition());
  EXPECT_EQ(ResolvePartition(copy->GetHandle()), nullptr) << "a disk handle is not a partition";
  EXPECT_EQ(ResolveDisk(handles[0]), nullptr) << "a partition handle is not a disk";

  // A target that is not a partition object is refused.
  PartitionInfo info{};
  info.size = sizeof info;
  info.target = copy->GetHandle();
  EXPECT_EQ(copy->GetFirstPartition()->GetPartitionInfo(&info), 0x10014u);

  pc2.DeleteChild(copy);
  for (ZHandle h : handles) EXPECT_EQ(ResolvePartition(h), nullptr) << "stale handle";
  info.target = handles[0];
  EXPECT_EQ(disk->GetFirstPartition()->GetPartitionInfo(&info), 0x10014u);
}

TEST_F(PartitionFs, DeletedPartitionsAreFoundInFreeSpace) {
  // The table is emptied; the volumes stay where they were.
  std::string s0 = ReadRange(image_, 0, 512);
  std::memset(&s0[446], 0, 64);
  WriteRange(image_, 0, s0);
  CScopedImages images(image_);
  CPc pc;
  CHardDisk* disk = AdoptDrive(pc);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->GetChildCount(), 1u);
  auto* free = static_cast<CPartition*>(disk->GetFirstPartition());
  ASSERT_TRUE(free->IsFreeSpace());

  std::uint32_t from = 0;
  for (std::size_t i = 0; i < 3; ++i) {  // FAT, NTFS and ext2; swap is not searched for
    SCOPED_TRACE(kCases[i].label);
    DeletedPartitionSearch req{};
    req.firstSector = from;
    req.lastSector = free->GetLastSector();
    req.fsMask = 0;
    ASSERT_EQ(free->SearchDeletedPartitions(&req), zerr::kSuccess);
    EXPECT_EQ(req.record.firstSector, spans_[i].start);
    EXPECT_EQ(req.record.sectorCount, spans_[i].sectors) << "the volume ends on its cylinder end";
    EXPECT_EQ(req.record.fsKind, kCases[i].kind);
    EXPECT_EQ(req.info.firstSector, spans_[i].start);
    EXPECT_EQ(std::string(req.info.label), kCases[i].label);
    from = static_cast<std::uint32_t>(spans_[i].start + spans_[i].sectors);
  }
  DeletedPartitionSearch req{};
  req.firstSector = from;
  req.lastSector = free->GetLastSector();
  req.fsMask = 2;  // FAT only: the rest of the disk holds none
  EXPECT_EQ(free->SearchDeletedPartitions(&req), 69644u);
  EXPECT_EQ(free->SearchDeletedPartitions(nullptr), zerr::kBadParameter);
}

}  // namespace
