// The boot manager's menus and partition visibility through stubAct
// (774 and 775): written on apply, read back, and the records on track 0
// as the table of links says; sectors outside 58-61 are not touched.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"
#include "winboot/BootMan.h"

namespace {

// p1 FAT16, and the extended partition with two logical partitions (the
// second is the extended partition's second child).
constexpr const char* kLayout =
    "label: dos\nstart=2048, size=8MiB, type=6\nstart=18432, size=30MiB, type=5\n"
    "start=20480, size=8MiB, type=83\nstart=51200, size=8MiB, type=83\n";

std::uint32_t g_clock = 1000;

class BootManConfigTest : public EngineTest {
 protected:
  void SetUp() override {
    BootManSettings settings;
    // Each reading of the clock moves it on: fresh headers need no waiting.
    settings.clock = [] { return g_clock += 3; };
    SetBootManSettings(settings);
    RegisterBootManActions();
    StartEngine({kLayout});
  }
  void TearDown() override {
    EngineTest::TearDown();
    UnregisterBootManActions();
    SetBootManSettings({});
  }
  static CHardDisk* Disk(std::uint32_t step) { return ResolveStep(step)->GetPc()->FindDiskByIndex(0); }
  static std::uint32_t At(std::uint32_t step, std::uint32_t sector) {
    return Disk(step)->GetPartitionAtSector(sector)->GetHandle();
  }
  static std::unique_ptr<std::vector<std::uint8_t>> Record() {
    return std::make_unique<std::vector<std::uint8_t>>(bootman::kConfigBytes, 0);
  }
  static BootManConfigDisk* Block(std::vector<std::uint8_t>& r, std::uint32_t b) {
    return reinterpret_cast<BootManConfigDisk*>(r.data() + 4 + std::size_t{b} * sizeof(BootManConfigDisk));
  }
  static void Entry(BootManConfigEntry* e, std::uint32_t partition, const char* title, std::uint32_t group,
                    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& items) {
    e->partition = partition;
    std::strncpy(e->title, title, sizeof e->title);
    e->kind = 3;
    e->group = group;
    e->sectorOffset = 0;
    e->firstValue = 11;
    e->secondValue = 22;
    e->itemCount = static_cast<std::uint32_t>(items.size());
    for (std::size_t t = 0; t < items.size(); ++t) {
      e->items[t].partition = items[t].first;
      e->items[t].setting = items[t].second;
    }
  }
  EngineError Apply(std::uint32_t step) {
    std::uint8_t rec[4] = {};
    return stubAct(step, 262, rec, 4);
  }
};

TEST_F(BootManConfigTest, MenusAndVisibilityRoundTrip) {
  const std::string image = m_images[0];
  const std::string outside = testrig::Sha256(image, 0, 58 * 512) + testrig::Sha256(image, 62 * 512, 2 * 1024 * 1024);
  auto rec = Record();
  // No records yet: nothing to read.
  ASSERT_EQ(stubAct(0, 774, rec->data(), bootman::kConfigBytes), 0u);
  EXPECT_EQ(zbits::GetLE32(rec->data()), 0u);
  EXPECT_EQ(stubAct(0, 774, rec->data(), bootman::kConfigBytes - 1), 69658u);

  const std::uint32_t s = OpenStep();
  const std::uint32_t p1 = At(s, 2048), l1 = At(s, 20480 + 64), l2 = At(s, 51200 + 64);
  zbits::PutLE32(rec->data(), 1);
  BootManConfigDisk* b = Block(*rec, 0);
  b->disk = Disk(s)->GetHandle();
  b->entryCount = 2;
  Entry(&b->entries[0], p1, "DOS", 1, {{p1, 2}, {l1, 1}, {l2, 0}});
  Entry(&b->entries[1], l2, "Linux", 2, {{p1, 1}, {l2, 2}});
  ASSERT_EQ(stubAct(s, 775, rec->data(), bootman::kConfigBytes), 0u);
  EXPECT_EQ(testrig::Sha256(image, 58 * 512, 4 * 512), testrig::Sha256Of(std::string(4 * 512, '\0')))
      << "a queued change writes nothing";
  ASSERT_EQ(Apply(s), 0u);

  // On the disk: one link per menu entry, with the settings' bits.
  const std::string header = testrig::ReadRange(image, 58 * 512, 1024);
  const auto* h = reinterpret_cast<const BootManHeader*>(header.data());
  ASSERT_EQ(h->magic.Get(), bootman::kHeaderMagic);
  ASSERT_EQ(h->linkCount, 2);
  const std::uint32_t identity = h->created.Get() & 0x7FFFFFF;
  EXPECT_EQ(h->links[0].menuIdentity.Get(), identity | (1u << 27));
  EXPECT_EQ(h->links[0].keySector.Get(), 2048u);
  EXPECT_EQ(h->links[0].primaryBits, 0x40);  // slot 0 shown
  const auto* l0 = reinterpret_cast<const std::uint8_t*>(&h->links[0]);
  // The second logical partition is child 1: bit 1, kept (both masks).
  EXPECT_EQ(zbits::GetLE32(l0 + 9) & 0xFFFFFF, 0x2u);
  EXPECT_EQ(zbits::GetLE32(l0 + 12) >> 4, 0x2u);
  EXPECT_EQ(h->links[1].menuIdentity.Get(), identity | (2u << 27));
  EXPECT_EQ(h->links[1].primaryBits, 0x00);  // slot 0 hidden
  EXPECT_EQ(std::memcmp(h->links[1].title, "Linux", 5), 0);
  const std::string menuBytes = testrig::ReadRange(image, 60 * 512, 1024);
  const auto* m = reinterpret_cast<const BootManMenu*>(menuBytes.data());
  ASSERT_EQ(m->magic.Get(), bootman::kMenuMagic);
  ASSERT_EQ(m->entryCount, 2);
  EXPECT_EQ(m->entries[0].slot, 0);
  EXPECT_EQ(m->entries[1].slot, 0x81);
  EXPECT_EQ(m->entries[1].firstSector.Get(), 51200u);
  EXPECT_EQ(testrig::Sha256(image, 0, 58 * 512) + testrig::Sha256(image, 62 * 512, 2 * 1024 * 1024), outside);

  // Read back: every partition of the disk is listed for each linked entry.
  ASSERT_EQ(Restart(0), 0u);
  auto back = Record();
  ASSERT_EQ(stubAct(0, 774, back->data(), bootman::kConfigBytes), 0u);
  ASSERT_EQ(zbits::GetLE32(back->data()), 1u);
  const BootManConfigDisk* got = Block(*back, 0);
  ASSERT_EQ(got->entryCount.Get(), 2u);
  const BootManConfigEntry& dos = got->entries[0];
  EXPECT_EQ(std::string(dos.title, 3), "DOS");
  EXPECT_EQ(dos.firstValue.Get(), 11u);
  EXPECT_EQ(dos.secondValue.Get(), 22u);
  EXPECT_EQ(ResolvePartition(dos.partition.Get())->GetFirstSector(), 2048u);
  // p1 shown; the extended partition and the first logical hidden; the
  // second logical left alone.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> items;
  for (std::uint32_t t = 0; t < dos.itemCount.Get(); ++t) {
    CPartitionBase* p = ResolvePartition(dos.items[t].partition.Get());
    ASSERT_NE(p, nullptr);
    items.emplace_back(p->IsFreeSpace() ? 0 : p->GetFirstSector(), dos.items[t].setting.Get());
  }
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {2048, 2}, {18432, 1}, {20480, 1}, {51200, 0}};
  EXPECT_EQ(items, expected);
  EXPECT_EQ(got->entries[1].itemCount.Get(), 4u);
}

TEST_F(BootManConfigTest, BadObjectsAreRefusedBeforeAnythingIsWritten) {
  const std::string before = testrig::Sha256(m_images[0]);
  auto rec = Record();
  const std::uint32_t s = OpenStep();
  zbits::PutLE32(rec->data(), 1);
  BootManConfigDisk* b = Block(*rec, 0);
  b->disk = At(s, 2048);  // a partition where the disk belongs
  EXPECT_EQ(stubAct(s, 775, rec->data(), bootman::kConfigBytes), 69642u);
  b->disk = Disk(s)->GetHandle();
  b->entryCount = 1;
  Entry(&b->entries[0], Disk(s)->GetHandle(), "Bad", 0, {});  // a disk where a partition belongs
  ASSERT_EQ(stubAct(s, 775, rec->data(), bootman::kConfigBytes), 0u);  // only checked on apply
  EXPECT_EQ(Apply(s), 69642u);
  zbits::PutLE32(rec->data(), 17);
  EXPECT_EQ(stubAct(0, 775, rec->data(), bootman::kConfigBytes), 69642u);
  EXPECT_EQ(testrig::Sha256(m_images[0]), before);
}

}  // namespace
