// The library's small parts: block devices over a range, the item base,
// checksums, GUID text, the boot program, creation and the root item.
#include <gtest/gtest.h>

#include "bio/BlockDevices.h"
#include "bio/TestDisks.h"
#include "fdisk/src/DiskRWBlock.h"
#include "fdisk/src/LdmDatabase.h"
#include "fdisk/src/MbrRecords.h"
#include "fdisk/src/TableIo.h"
#include "fdisk/tests/FDiskTestUtil.h"

using namespace fdtest;
using testrig::kMiB;

namespace {

// A parent device that records the transfers it gets.
class CRecordingDevice final : public ZYNK::CRWBlock {
 public:
  std::uint32_t ReadBlocks(const std::uint64_t& first, void*, std::uint32_t count) override {
    lastFirst = first;
    lastCount = count;
    lastBlockSize = m_block;
    return answer;
  }
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void*, std::uint32_t count) override {
    ++writes;
    lastFirst = first;
    lastCount = count;
    return answer;
  }
  std::uint32_t GetBlockSize() override { return m_block; }
  void SetBlockSize(std::uint32_t size) override { m_block = size; }
  std::uint64_t GetNumberOfBlocks() override { return (1ull << 30) / m_block; }
  std::uint64_t lastFirst = 0;
  std::uint32_t lastCount = 0, lastBlockSize = 0, answer = 0, m_block = 4096;
  int writes = 0;
};

class CListener final : public IFDiskListener {
 public:
  void OnItemEvent(std::uint32_t event, std::uint32_t argument) override { events.push_back(event); }
  std::vector<std::uint32_t> events;
};

}  // namespace

TEST(PrtRWBlock, MapsBlocksAndRefusesTransfersOutsideItsRange) {
  CRecordingDevice parent;
  CRWBlockEx* dev = nullptr;
  ASSERT_EQ(CreatePrtRWBlock(&parent, ZYNK_GetMemoryManager(), 1048576, 1048576, false, &dev), 0u);
  dev->SetBlockSize(4096);
  EXPECT_EQ(dev->GetNumberOfBlocks(), 256u);
  std::uint8_t buf[8192];
  std::uint64_t block = 0;
  ASSERT_EQ(dev->ReadBlocks(block, buf, 1), 0u);
  EXPECT_EQ(parent.lastFirst, 2048u);
  EXPECT_EQ(parent.lastCount, 8u);
  EXPECT_EQ(parent.lastBlockSize, 512u);
  EXPECT_EQ(parent.m_block, 4096u) << "the parent's block size is restored";
  // The last block is inside, the one after it and a wrapping count are not.
  block = 255;
  EXPECT_EQ(dev->ReadBlocks(block, buf, 1), 0u);
  EXPECT_EQ(dev->ReadBlocks(block, buf, 2), fdr::kDriverBadParameters);
  block = 256;
  EXPECT_EQ(dev->WriteBlocks(block, buf, 1), fdr::kDriverBadParameters);
  block = ~0ull;
  EXPECT_EQ(dev->ReadBlocks(block, buf, 1), fdr::kDriverBadParameters);
  EXPECT_EQ(parent.writes, 0);
  block = 0;
  EXPECT_EQ(dev->ReadBlocks(block, buf, 0), 0u);
  dev->SetBlockSize(3000);
  EXPECT_EQ(dev->GetBlockSize(), 512u);
  // Parent errors pass unchanged, read-only refuses without I/O.
  parent.answer = 0xA000010C;
  EXPECT_EQ(dev->ReadBlocks(block, buf, 1), 0xA000010Cu);
  dev->SetReadOnly(1);
  EXPECT_EQ(dev->WriteBlocks(block, buf, 1), fdr::kDriverReadOnly);
  EXPECT_EQ(parent.writes, 0);
  dev->Release();
  EXPECT_EQ(CreatePrtRWBlock(nullptr, ZYNK_GetMemoryManager(), 0, 1, false, &dev), fdr::kBadArgument);
}

TEST(TableIo, CrcGuidTextAndNames) {
  EXPECT_EQ(Crc32("abc", 3), 0x352441C2u);
  const Guid msr = kGuidMsReserved;
  char text[37];
  EXPECT_EQ(GuidToText(msr, text, 36), 0u);
  ASSERT_EQ(GuidToText(msr, text, sizeof text), 36u);
  EXPECT_STREQ(text, "E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
  Guid back;
  ASSERT_TRUE(GuidFromString("e3c9e316-0b5c-4db8-817d-f92df00215ae", &back));
  EXPECT_TRUE(GuidEqual(back, msr));
  EXPECT_FALSE(GuidFromString("E3C9E316-0B5C-4DB8-817D-F92DF00215AEX", &back));
  EXPECT_FALSE(GuidFromString("E3C9E316+0B5C-4DB8-817D-F92DF00215AE", &back));
  ASSERT_TRUE(TextToGuid("E3C9E316-0B5C", 13, &back));  // later groups are zero
  EXPECT_EQ(back.bytes[0], 0x16);
  EXPECT_EQ(back.bytes[8], 0);
  std::uint16_t wide[70];
  for (int i = 0; i < 70; ++i) wide[i] = static_cast<std::uint16_t>('a' + i % 26);
  EXPECT_EQ(std::strlen(NarrowName(wide, 70, nullptr)), 63u);
  char small[4];
  CopyString(small, sizeof small, "abcdef");
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(CompareStrings(nullptr, "a"), 1);
  EXPECT_EQ(CompareStrings("abc", "abc"), 0);
  EXPECT_EQ(ZYNK::GetLog2OfBlockSize(3000), 9u);
}

TEST(TableIo, BootProgramAndPartitionStart) {
  testrig::TempDir dir;
  const std::string img = dir.File("disk.img");
  testrig::MakeImage(img, 4 * kMiB);
  CFileDisk disk(img);
  ZYNK::CMemoryManager* mm = ZYNK_GetMemoryManager();
  ASSERT_EQ(EnsureMbrBootCode(&disk, mm, false), 0u);
  const std::string s0 = testrig::ReadRange(img, 0, 512);
  EXPECT_EQ(std::memcmp(s0.data(), kMbrBootCode, 440), 0);
  EXPECT_EQ(s0.substr(440, 70), std::string(70, '\0'));
  EXPECT_EQ(static_cast<unsigned char>(s0[510]), 0x55);
  EXPECT_NE(s0.find("Missing operating system"), std::string::npos);
  const int writes = disk.writes;
  ASSERT_EQ(EnsureMbrBootCode(&disk, mm, false), 0u);
  EXPECT_EQ(disk.writes, writes) << "a signed sector is left alone";
  // A forced rewrite keeps the signature and the table.
  testrig::WriteRange(img, 440, "\x01\x02\x03\x04");
  testrig::WriteRange(img, 446, std::string(16, '\x11'));
  ASSERT_EQ(EnsureMbrBootCode(&disk, mm, true), 0u);
  EXPECT_EQ(testrig::ReadRange(img, 440, 4), "\x01\x02\x03\x04");
  EXPECT_EQ(testrig::ReadRange(img, 446, 16), std::string(16, '\x11'));

  EXPECT_EQ(ClearPartitionStart(&disk, mm, 1000), fdr::kUnalignedStart);
  testrig::WriteRange(img, 4096, std::string(2048, 'x'));
  ASSERT_EQ(ClearPartitionStart(&disk, mm, 4096), 0u);
  EXPECT_EQ(testrig::ReadRange(img, 4096, 2048), std::string(1536, '\0') + std::string(512, 'x'));

  // The committed bytes are those of the source.
  ZREQUIRE_TOOL("nasm");
  const std::string bin = dir.File("boot.bin");
  const auto r = testrig::RunTool({"nasm", "-f", "bin", "-o", bin, testrig::SourceDir() + "/fdisk/src/MbrBoot.asm"});
  ASSERT_TRUE(r.ok()) << r.err;
  const std::string code = testrig::ReadFile(bin);
  ASSERT_EQ(code.size(), 440u);
  EXPECT_EQ(std::memcmp(code.data(), kMbrBootCode, 440), 0);
}

TEST(FDiskItems, ReferencesListenersAndSubtreeRelease) {
  testrig::TempDir dir;
  const std::string img = dir.File("disk.img");
  testrig::MakeImage(img, 64 * kMiB);
  ZREQUIRE_TOOL("sfdisk");
  ASSERT_TRUE(testrig::Sfdisk(img, "label: dos\np1 : start=16065, size=20MiB, type=83\np2 : size=20MiB, type=7\n"));
  CFileDisk disk(img);
  IFDisk* fdisk = OpenLibrary(&disk);
  ASSERT_NE(fdisk, nullptr);
  EXPECT_EQ(fdisk->GetVersion(), 0x20000u);
  EXPECT_EQ(fdisk->AddRef(), 1u);
  EXPECT_EQ(fdisk->GetRefCount(), 2u);
  EXPECT_EQ(fdisk->Release(), 1u);
  EXPECT_EQ(fdisk->GetDevice(1), nullptr);

  IFDiskItem* root = fdisk->GetRoot();
  std::uint8_t info[kItemInfoSize];
  std::uint32_t returned = 0;
  EXPECT_EQ(root->Control(0, nullptr, 0, info, 239, &returned), fdr::kBufferTooSmall);
  ASSERT_EQ(root->Control(0, nullptr, 0, info, 240, &returned), 0u);
  EXPECT_EQ(zbits::GetLE32(info), 1u);
  EXPECT_EQ(returned, 12u);
  CRWBlockEx* block = nullptr;
  EXPECT_EQ(root->OpenBlockDevice(&block, 0), fdr::kDriverBadParameters);

  IFDiskItem* item = FirstDisk(fdisk);
  for (IFDiskItem* c = item; c; c = c->GetFirstChild())
    EXPECT_EQ(c->Control(0, nullptr, 0, info, 239, &returned), fdr::kBufferTooSmall);
  CListener diskListener, partListener;
  IFDiskItem* part = item->GetFirstChild();
  ASSERT_EQ(part->Advise(&partListener), 0u);
  ASSERT_EQ(item->Advise(&diskListener), 0u);
  ASSERT_EQ(item->Advise(&diskListener), 0u);
  EXPECT_EQ(item->Unadvise(&diskListener), 0u);
  // An item somebody still holds survives the refresh, detached, with no
  // links into the freed tree.
  EXPECT_EQ(part->AddRef(), 1u);
  ASSERT_EQ(fdisk->Refresh(), 0u);
  EXPECT_EQ(partListener.events, std::vector<std::uint32_t>{kItemEventReleased});
  EXPECT_EQ(diskListener.events, std::vector<std::uint32_t>{kItemEventReleased});
  EXPECT_EQ(part->GetParent(), nullptr);
  EXPECT_EQ(part->GetNext(), nullptr);
  EXPECT_EQ(part->GetPrev(), nullptr);
  EXPECT_EQ(part->GetLibrary(), nullptr);
  EXPECT_EQ(part->Control(3, nullptr, 0, info, 4, nullptr), fdr::kBadArgument);
  EXPECT_EQ(part->Release(), 0u);
  fdisk->Release();
}

TEST(FDiskCreate, ArgumentsAndUnreadableDisks) {
  ZYNK::CMemoryManager* mm = ZYNK_GetMemoryManager();
  IFDisk* fdisk = reinterpret_cast<IFDisk*>(1);
  testrig::TempDir dir;
  const std::string img = dir.File("disk.img");
  testrig::MakeImage(img, 8 * kMiB);
  CFileDisk a(img, 512, 0), b(img, 512, 1), c(img, 512, 2);
  CFDiskDevice* list[3] = {&a, &b, &c};
  EXPECT_EQ(CreateFDisk(nullptr, 1, mm, &fdisk), fdr::kBadArgument);
  EXPECT_EQ(CreateFDisk(list, 0, mm, &fdisk), fdr::kBadArgument);
  EXPECT_EQ(CreateFDisk(list, 1, nullptr, &fdisk), fdr::kBadArgument);
  EXPECT_EQ(CreateFDisk(list, 1, mm, nullptr), fdr::kBadArgument);
  // An unreadable last disk is left out like any other: the engine still starts.
  c.failInfo = 0xA000010C;
  CFDiskDevice* withNull[4] = {&a, nullptr, &b, &c};
  ASSERT_EQ(CreateFDisk(withNull, 4, mm, &fdisk), 0u);
  int disks = 0;
  for (IFDiskItem* d = FirstDisk(fdisk); d; d = d->GetNext()) ++disks;
  EXPECT_EQ(disks, 2);
  EXPECT_EQ(fdisk->GetDevice(1), nullptr);
  EXPECT_EQ(fdisk->GetDevice(2), &b);
  fdisk->Release();
}

// GPT on a disk of 4,096-byte sectors: written, verified and read back.
TEST(FDiskSectors, GptOn4KnDisk) {
  testrig::TempDir dir;
  const std::string img = dir.File("4k.img");
  testrig::MakeImage(img, 64 * kMiB);
  CFileDisk disk(img, 4096);
  ZYNK::CMemoryManager* mm = ZYNK_GetMemoryManager();
  ASSERT_EQ(FormatGpt(&disk, mm, &disk.m_info), 0u);
  IFDisk* fdisk = OpenLibrary(&disk);
  ASSERT_NE(fdisk, nullptr);
  IFDiskItem* item = FirstDisk(fdisk);
  ASSERT_EQ(Kind(item), fdkind::kGptDisk);
  auto free = FreeItems(item);
  ASSERT_FALSE(free.empty());
  DriveLayoutExEntry created;
  ASSERT_EQ(Create(free[0], 0, 8 * kMiB, 0, &created), 0u);
  EXPECT_EQ(created.PartitionLength, 8 * kMiB);
  ASSERT_EQ(item->Control(1, nullptr, 0, nullptr, 0, nullptr), 0u);
  const auto parts = TreePartitions(item, 4096);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].start, 6u);  // after the header and the 4-sector array
  fdisk->Release();
}

// The engine's disk device over the block-device layer, on an image file.
TEST(DiskRWBlock, ScanThroughTheBlockDeviceLayer) {
  ZREQUIRE_TOOL("sgdisk");
  testrig::TempDir dir;
  const std::string img = dir.File("disk.img");
  testrig::MakeImage(img, 32 * kMiB);
  ASSERT_TRUE(testrig::Sgdisk(img, {"-o", "-n", "1:2048:+4M", "-n", "2:0:+4M"}));
  bio::CTestDiskSource source;
  source.AddImage(img);
  bio::CScopedDiskSource scoped(&source);
  ASSERT_EQ(InitBlockDevices(127), 0u);
  auto* device = new CDiskRWBlock();
  ASSERT_EQ(device->Open(0), 0u);
  EXPECT_EQ(device->Info().TotalSectors, 32 * kMiB / 512);
  std::uint8_t guid[16];
  std::uint32_t returned = 0;
  ASSERT_EQ(device->IoControl(0, nullptr, 0, guid, 16, &returned), 0u);
  EXPECT_EQ(returned, 16u);
  EXPECT_EQ(device->IoControl(6, nullptr, 0, nullptr, 0, &returned), fdr::kDriverNotSupported);
  IFDisk* fdisk = OpenLibrary(device);
  ASSERT_NE(fdisk, nullptr);
  EXPECT_EQ(TreePartitions(FirstDisk(fdisk)), SfdiskPartitions(img));
  // A partition's device reads its own bytes.
  testrig::WriteRange(img, 2048 * 512, "partition one");
  CRWBlockEx* part = nullptr;
  ASSERT_EQ(FindItem(FirstDisk(fdisk), 2048)->OpenBlockDevice(&part, 1), 0u);
  std::uint8_t buf[512];
  const std::uint64_t zero = 0;
  ASSERT_EQ(part->ReadBlocks(zero, buf, 1), 0u);
  EXPECT_EQ(std::memcmp(buf, "partition one", 13), 0);
  part->Release();
  fdisk->Release();
  device->Release();
  CloseBlockDevices();
}

TEST(DynamicLayouts, TestAndLdmPartitionSearch) {
  ZYNK::CMemoryManager* mm = ZYNK_GetMemoryManager();
  alignas(8) std::uint8_t buf[DriveLayoutExSize(8)] = {};
  DriveLayoutEx* l = StartDriveLayoutEx(buf, sizeof buf, 8);
  ASSERT_NE(l, nullptr);
  l->PartitionStyle = kStyleMbr;
  l->PartitionCount = 8;
  auto type = [&](int i, std::uint8_t t) {
    l->PartitionEntry[i].PartitionStyle = kStyleMbr;
    l->PartitionEntry[i].Mbr.PartitionType = t;
  };
  type(0, 0x42);
  EXPECT_TRUE(IsDynamicLayout(l));
  type(4, 0x0C);  // a logical FAT partition beside it
  EXPECT_FALSE(IsDynamicLayout(l));
  type(4, 0);
  type(1, 0x12);  // one service partition in the primary table is allowed
  EXPECT_TRUE(IsDynamicLayout(l));
  type(2, 0xDE);  // a second one is not
  EXPECT_FALSE(IsDynamicLayout(l));

  std::memset(buf, 0, sizeof buf);
  l->PartitionStyle = kStyleGpt;
  l->PartitionCount = 3;
  l->PartitionEntry[0].Gpt.PartitionType = kGuidLdmMetadata;
  l->PartitionEntry[1].Gpt.PartitionType = kGuidLdmData;
  l->PartitionEntry[2].Gpt.PartitionType = kGuidMsReserved;
  DriveLayoutExEntry *data = nullptr, *meta = nullptr;
  ASSERT_EQ(FindLdmPartitions(l, mm, &data, &meta), 0u);
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(GuidEqual(meta->Gpt.PartitionType, kGuidLdmMetadata));
  mm->Free(data);
  mm->Free(meta);
  EXPECT_TRUE(IsDynamicLayout(l));
  l->PartitionEntry[2].Gpt.PartitionType = kGuidLdmData;
  EXPECT_EQ(FindLdmPartitions(l, mm, &data, &meta), fdr::kLdmPartitions);
  EXPECT_EQ(data, nullptr);
  EXPECT_FALSE(IsDynamicLayout(l));
}

TEST(FDiskTrace, LayoutDumps) {
  ZREQUIRE_TOOL("sgdisk");
  testrig::TempDir dir;
  const std::string mbr = dir.File("mbr.img"), gpt = dir.File("gpt.img");
  testrig::MakeImage(mbr, 64 * kMiB);
  testrig::MakeImage(gpt, 64 * kMiB);
  ASSERT_TRUE(testrig::Sfdisk(mbr, "label: dos\np1 : start=2048, size=8MiB, type=7\np2 : size=30MiB, type=5\np5 : size=8MiB\n"));
  ASSERT_TRUE(testrig::Sgdisk(gpt, {"-o", "-n", "1:2048:+8M", "-c", "1:data"}));
  CFileDisk a(mbr, 512, 0), b(gpt, 512, 1);
  CFDiskDevice* list[2] = {&a, &b};
  g_trace.clear();
  SetFDiskTraceSink(Capture);
  IFDisk* fdisk = nullptr;
  ASSERT_EQ(CreateFDisk(list, 2, ZYNK_GetMemoryManager(), &fdisk), 0u);
  TraceHexDump("0123456789abcdefXYZ", 19);
  SetFDiskTraceSink(nullptr);
  fdisk->Release();
  EXPECT_NE(g_trace.find("FDisk version 2.0 + Base + LDM + SCO + GPT"), std::string::npos);
  EXPECT_NE(g_trace.find("============== PhysicalDrive 0 ,"), std::string::npos);
  EXPECT_NE(g_trace.find("Layout of PhysicalDrive 0 (Mbr partition style)"), std::string::npos);
  EXPECT_NE(g_trace.find("Layout of PhysicalDrive 1 (Gpt partition style)"), std::string::npos);
  EXPECT_NE(g_trace.find("====== GptTable at 0x1 ======"), std::string::npos);
  EXPECT_NE(g_trace.find("0000: 30 31 32"), std::string::npos);
  EXPECT_NE(g_trace.find("0010: 58 59 5A          "), std::string::npos);
}
