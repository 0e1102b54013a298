// SCO division tables: no Debian tool writes them, so the fixture is made
// here from the on-disk format.
#include <gtest/gtest.h>

#include "fdisk/src/ScoRecords.h"
#include "fdisk/tests/FDiskTestUtil.h"

using namespace fdtest;
using testrig::kMiB;

namespace {

constexpr std::uint64_t kBase = 16065;  // one cylinder of 255 x 63

// An MBR with one type-0x63 partition holding a division table with an EAFS
// slice, a slice of unknown type, and (optionally) the 0x4321 track table.
std::string MakeScoDisk(const testrig::TempDir& dir, bool tracks, std::uint8_t type = 0x63) {
  const std::string img = dir.File("sco.img");
  testrig::MakeImage(img, 128 * kMiB);
  std::string mbr(512, '\0');
  mbr[446 + 4] = static_cast<char>(type);
  zbits::PutLE32(&mbr[446 + 8], kBase);
  zbits::PutLE32(&mbr[446 + 12], 100000);
  mbr[510] = 0x55;
  mbr[511] = static_cast<char>(0xAA);
  testrig::WriteRange(img, 0, mbr);
  std::string table(1024, '\0');
  zbits::PutLE16(&table[0], 0x1234);
  zbits::PutLE32(&table[2], 10);   // slice 0: start
  zbits::PutLE32(&table[6], 100);  //          size
  zbits::PutLE32(&table[10], 200);
  zbits::PutLE32(&table[14], 50);
  testrig::WriteRange(img, (kBase + 42) * 512, table);
  std::uint64_t division = 16065;  // base + 44 rounded up to a cylinder, minus base
  if (tracks) {
    std::string t(1024, '\0');
    zbits::PutLE16(&t[0], 0x4321);
    zbits::PutLE16(&t[2], 300);
    testrig::WriteRange(img, (kBase + 44) * 512, t);
    // (first multiple of 63 above base + 44) + 7 + 300 tracks, up to a cylinder
    const std::uint64_t x = ((kBase + 44) / 63 + 1) * 63 + 7 + 300 * 63;
    division = (x + 16064) / 16065 * 16065 - kBase;
  }
  std::string super(1024, '\0');
  zbits::PutLE32(&super[1016], 0xFD187E21);
  std::memcpy(&super[950], "rootfs", 6);
  testrig::WriteRange(img, (kBase + division + 20) * 512, super);
  std::string other(1024, '\0');
  zbits::PutLE32(&other[1016], 0x12345678);
  testrig::WriteRange(img, (kBase + division + 400) * 512, other);
  return img;
}

}  // namespace

TEST(ScoItems, SlicesOfADivisionTable) {
  for (bool tracks : {false, true}) {
    SCOPED_TRACE(tracks ? "with track table" : "without track table");
    testrig::TempDir dir;
    const std::string img = MakeScoDisk(dir, tracks);
    CFileDisk disk(img);
    IFDisk* fdisk = OpenLibrary(&disk);
    ASSERT_NE(fdisk, nullptr);
    IFDiskItem* part = FindItem(FirstDisk(fdisk), kBase);
    ASSERT_NE(part, nullptr);
    std::uint8_t info[kItemInfoSize];
    ASSERT_EQ(Kind(part, info), fdkind::kScoPartition);
    ScoDivisionInfo rec;
    std::memcpy(&rec, info + 4, sizeof rec);
    IFDiskItem* slice = part->GetFirstChild();
    ASSERT_NE(slice, nullptr);
    EXPECT_EQ(slice->GetNext(), nullptr) << "the slice of unknown type is not shown";
    ASSERT_EQ(Kind(slice, info), fdkind::kScoSlice);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info + 4 + 16), 4), std::string("EAFS", 4));
    EXPECT_EQ(std::string(rec.slices[0].fsName, 6), "rootfs");
    CRWBlockEx* block = nullptr;
    ASSERT_EQ(slice->OpenBlockDevice(&block, 1), 0u);
    EXPECT_EQ(block->GetNumberOfBlocks(), 200u);
    std::uint8_t buf[1024];
    const std::uint64_t zero = 0;
    ASSERT_EQ(block->ReadBlocks(zero, buf, 2), 0u);
    EXPECT_EQ(zbits::GetLE32(buf + 1016), 0xFD187E21u);
    block->Release();
    EXPECT_EQ(part->Control(18, nullptr, 0, nullptr, 0, nullptr), fdr::kBadArgument) << "SCO is read only";
    std::uint8_t bps[4];
    ASSERT_EQ(slice->Control(4, nullptr, 0, bps, 4, nullptr), 0u);
    EXPECT_EQ(zbits::GetLE32(bps), 512u);
    fdisk->Release();
  }
}

TEST(ScoItems, NotScoIsAPlainPartition) {
  testrig::TempDir dir;
  const std::string img = MakeScoDisk(dir, false, 0x83);
  CFileDisk disk(img);
  IFDisk* fdisk = OpenLibrary(&disk);
  ASSERT_NE(fdisk, nullptr);
  EXPECT_EQ(Kind(FindItem(FirstDisk(fdisk), kBase)), fdkind::kMbrPrimary);
  fdisk->Release();
  // A type-0x63 partition without the division magic.
  testrig::WriteRange(img, 446 + 4, "\x63");
  testrig::WriteRange(img, (kBase + 42) * 512, std::string(2, '\0'));
  CFileDisk disk2(img);
  fdisk = OpenLibrary(&disk2);
  ASSERT_NE(fdisk, nullptr);
  EXPECT_EQ(Kind(FindItem(FirstDisk(fdisk), kBase)), fdkind::kMbrPrimary);
  fdisk->Release();
}
