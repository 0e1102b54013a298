// Partition addresses, and the repository walk and look-ups over a
// repository of the test's own.
#include <gtest/gtest.h>

#include <QMap>
#include <cstring>

#include "platform/win32/Guid.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/zynk/ZynItems.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"
#include "zynkapi/zynkapi.h"
#include "qt_ui/lib/holvane/tests/FakeRepository.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

QString Text(IZYNKAddress* a, char16_t* (IZYNKAddress::*get)()) {
  char16_t* t = (a->*get)();
  const QString s = QString::fromUtf16(t);
  a->FreeText(t);
  return s;
}

TEST(HolvaneAddress, ParsesAndPrintsTheAddressTexts) {
  holvanetest::App();
  const struct {
    const char* text;
    bool valid;
    unsigned disk, part, log;
    bool primary;
    const char* printed;
  } rows[] = {
      {"disk1.part2.partlog0.primaryyes", true, 1, 2, 0, true, "disk1.part2.partlog0.primaryyes"},
      {"DISK1.PART2.PARTLOG0.PRIMARYYES", true, 1, 2, 0, true, "disk1.part2.partlog0.primaryyes"},
      {"1.2.3.yes", true, 1, 2, 3, true, "disk1.part2.partlog3.primaryyes"},
      {"disk1.part2.partlog3.primaryno", true, 1, 2, 3, false, "disk1.part2.partlog3.primaryno"},
      {"disk1.part2.partlog3", true, 1, 2, 3, false, "disk1.part2.partlog3.primaryno"},
      {"disk12.part34.partlog5.primaryyes", true, 12, 34, 5, true, "disk12.part34.partlog5.primaryyes"},
      {"disk1.partX.partlog0.primaryyes", false, 0, 0, 0, false, "disk0.part0.partlog0.primaryno"},
      {"", false, 0, 0, 0, false, "disk0.part0.partlog0.primaryno"},
      {"disk-1.part2.partlog0.primaryyes", false, 0, 0, 0, false, "disk0.part0.partlog0.primaryno"},
  };
  for (const auto& r : rows) {
    IZYNKAddress* a = CreateZynkAddress(r.text);
    EXPECT_EQ(a->IsValid(), r.valid) << r.text;
    EXPECT_EQ(a->GetDiskNumber(), r.disk) << r.text;
    EXPECT_EQ(a->GetPartitionNumber(), r.part) << r.text;
    EXPECT_EQ(a->GetLogicalNumber(), r.log) << r.text;
    EXPECT_EQ(a->IsPrimary(), r.primary) << r.text;
    EXPECT_EQ(Text(a, &IZYNKAddress::GetText), r.printed) << r.text;
    EXPECT_TRUE(a->Release());
  }
  IZYNKAddress* a = CreateZynkAddress("disk3.part1.partlog0.primaryyes");
  EXPECT_EQ(Text(a, &IZYNKAddress::GetDisplayText), "Disk 3, partition 1:");
  // A later parse changes the numbers, not the validity.
  EXPECT_TRUE(a->Parse(u"disk7.part8.partlog9.primaryno"));
  EXPECT_EQ(a->GetDiskNumber(), 7u);
  EXPECT_FALSE(a->Parse(nullptr));
  EXPECT_FALSE(a->QueryInterface(GUID{}, nullptr));
  void* out = &out;
  EXPECT_FALSE(a->QueryInterface(GUID{}, &out));
  EXPECT_EQ(out, nullptr);
  for (const char* id : {"{8469F2F8-121B-441B-A12D-68F3AD8848A0}", "{735D4C88-13F6-44F0-B772-89C4479324E5}"}) {
    GUID g{};
    ASSERT_TRUE(GuidFromString(id, &g));
    ASSERT_TRUE(a->QueryInterface(g, &out));
    EXPECT_EQ(out, a);
    EXPECT_FALSE(static_cast<IZYNKAddress*>(out)->Release());
  }
  EXPECT_TRUE(a->Release());
}

using holvanetest::FakeObject;
using holvanetest::FakeRepository;

TEST(HolvaneAddress, WalkFindsPartitionsBreadthFirstUnderTheLock) {
  holvanetest::App();
  FakeRepository r;
  // Root 1 holds disks 10 and 20; disk 10 holds partitions 11, 12 and an
  // extended container 13 with the logical 14.
  r.objects[1].container = true;
  r.objects[1].children = {10, 20};
  r.objects[10].container = true;
  r.objects[10].children = {11, 12, 13};
  r.objects[11] = FakeObject{};
  r.objects[11].disk = 1, r.objects[11].partition = 1;
  r.objects[12].disk = 1, r.objects[12].partition = 2;
  r.objects[13].container = true;
  r.objects[13].children = {14};
  r.objects[14].disk = 1, r.objects[14].partition = 5;
  r.objects[20].container = true;
  r.objects[20].children = {21};
  r.objects[21].disk = 2, r.objects[21].partition = 1;
  QList<int> order;
  struct Ctx {
    QList<int>* order;
  } ctx{&order};
  EXPECT_EQ(WalkObjectTree(&r, 1,
                           [](CMVCRepositoryBase*, const QVariant& id, void* c) -> unsigned long {
                             static_cast<Ctx*>(c)->order->append(id.toInt());
                             return 0;
                           },
                           &ctx, 0),
            0u);
  EXPECT_EQ(order, (QList<int>{10, 11, 12, 13, 14, 20, 21}));
  // Each container's content was loaded once, on the way.
  EXPECT_EQ(r.loads, (QList<int>{1, 10, 13, 20}));
  EXPECT_EQ(WalkObjectTree(nullptr, 1, nullptr, nullptr, 0), holvaneerr::kUnexpected);

  const struct {
    const char* address;
    bool found;
    int id;
  } lookups[] = {{"disk1.part2.partlog0.primaryyes", true, 12}, {"disk1.part5.partlog1.primaryno", true, 14},
                 {"disk2.part1.partlog0.primaryyes", true, 21}, {"disk3.part1.partlog0.primaryyes", false, 0}};
  for (const auto& l : lookups) {
    IZYNKAddress* a = CreateZynkAddress(l.address);
    QVariant id;
    void* handle = nullptr;
    CRWBlockMPtr block;
    EXPECT_EQ(GetPartInfo(&r, a, &id, &handle, &block), l.found) << l.address;
    if (l.found) {
      EXPECT_EQ(id.toInt(), l.id) << l.address;
      EXPECT_NE(handle, nullptr);
    } else {
      EXPECT_FALSE(id.isValid());
      EXPECT_EQ(handle, nullptr);
    }
    // The lock is free again.
    EXPECT_TRUE(r.mutex.tryLock());
    r.mutex.unlock();
    a->Release();
  }
  void* handle = nullptr;
  EXPECT_TRUE(GetObjectHandle(&r, 21, &handle));
  EXPECT_FALSE(GetObjectHandle(&r, 99, &handle));
  EXPECT_EQ(handle, nullptr);
}

// A repository object's device goes back to its repository (command 330
// on the object, flags 4) when its last holder lets go, once; without a
// repository it is only dropped.
TEST(HolvaneAddress, BlockHolderGivesTheDeviceBackOnTheLastRelease) {
  holvanetest::App();
  holvanetest::FakeRepository repository;
  auto* holder = new CRWBlockHolder(new CEngineHandleBlock(0), CRWBlockHolder::kRepositoryDevice, &repository, 0, 102);
  holder->AddRef();
  CRWBlockMPtr first(holder);
  CRWBlockMPtr second(first);
  first = CRWBlockMPtr();
  EXPECT_TRUE(repository.commands.isEmpty());
  // A device the engine no longer knows reads as an error.
  std::string sector(512, '\0');
  EXPECT_NE(static_cast<ZYNK::CRWBlock*>(second.get()->GetBlock())->ReadBlocks(0, sector.data(), 1), 0u);
  second = CRWBlockMPtr();
  ASSERT_EQ(repository.commands.size(), 1);
  EXPECT_EQ(repository.commands[0].command, unsigned{kCmdReleaseBlock});
  EXPECT_EQ(repository.commands[0].id, QVariant(102));
  EXPECT_EQ(repository.commands[0].flags, 4u);

  auto* orphan = new CRWBlockHolder(new CEngineHandleBlock(0), CRWBlockHolder::kRepositoryDevice, nullptr, 0, 103);
  orphan->AddRef();
  CRWBlockMPtr alone(orphan);
  alone = CRWBlockMPtr();
  EXPECT_EQ(repository.commands.size(), 1);
}

TEST(HolvaneAddress, DriverLibraryStartsOncePerProcess) {
  EXPECT_FALSE(IsDriverLibraryStarted());
  EXPECT_EQ(StartDriverLibrary(), 0u);
  EXPECT_TRUE(IsDriverLibraryStarted());
  EXPECT_NE(GetManager(), nullptr);
  EXPECT_EQ(StartDriverLibrary(), 0u);
}

}  // namespace

namespace {

// The library's string service turns OEM bytes of the system's code page
// into the program's UTF-8 and UTF-16 texts and back, bounded by the
// destination; other string types are refused.
TEST(HolvaneAddress, TheStringServiceConvertsTheOemCodePage) {
  ::setenv("ZWIN32_OEMCP", "437", 1);
  ZYNK::CStrings* s = GetHolvaneStringService();
  const char oem[] = "caf\x82 \x9c";  // "café £" in code page 437
  char utf8[32];
  std::uint32_t n = 0;
  ASSERT_EQ(s->ConvertOEM(ZYNK::STR_CHAR, oem, 6, utf8, sizeof utf8, &n), 0);
  EXPECT_EQ(std::string(utf8), "caf\xc3\xa9 \xc2\xa3");
  EXPECT_EQ(n, 8u);
  char16_t wide[8];
  ASSERT_EQ(s->ConvertOEM(ZYNK::STR_UTF16, oem, 6, wide, 8, &n), 0);
  EXPECT_EQ(std::u16string(wide), u"caf\u00e9 \u00a3");
  char back[8];
  ASSERT_EQ(s->ConvertToOEM(ZYNK::STR_UTF16, wide, 6, back, sizeof back, &n), 0);
  EXPECT_EQ(std::string(back), std::string(oem));
  // A small destination keeps what fits and its zero.
  char small[4];
  ASSERT_EQ(s->ConvertOEM(ZYNK::STR_CHAR, oem, 6, small, sizeof small, &n), 0);
  EXPECT_EQ(std::string(small), "caf");
  EXPECT_EQ(s->ConvertOEM(static_cast<ZYNK::STRType>(3), oem, 6, utf8, sizeof utf8, &n), -1);
  ::unsetenv("ZWIN32_OEMCP");
}

}  // namespace
