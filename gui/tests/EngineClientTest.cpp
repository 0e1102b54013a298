// The engine client's wrappers over an image disk: each sends its fixed
// record and hands back what the engine did, including its "not supported"
// for the archive actions that are not built.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "engine/core/StubAct.h"
#include "engine/model/DiskRecords.h"
#include "gui/EngineClient.h"
#include "gui/tests/SessionRig.h"
#include "tests/fixtures/Fixtures.h"

namespace {

class EngineClientOps : public ::testing::Test {
 protected:
  void SetUp() override {
    image = dir.File("disk.img");
    ASSERT_NO_FATAL_FAILURE(guitest::PrepareEngineDisk(
        dir, image,
        "label: dos\nstart=2048, size=20480, type=83\nstart=22528, size=40960, type=5\n"
        "start=24576, size=8192, type=83\n"));
    ASSERT_NO_FATAL_FAILURE(guitest::StartQuietSession());
  }
  void TearDown() override {
    CloseEngine();
    ::unsetenv("ZDISK_IMAGES");
  }
  testrig::TempDir dir;
  std::string image;
};

TEST_F(EngineClientOps, EachOperationSendsItsRecordAndPassesOnTheAnswer) {
  CEngineClient* c = EngineClient();
  ASSERT_NE(c, nullptr);
  std::unique_ptr<CGuiComputer> model(c->GetRootModel(true));
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->disks.size(), 1u);
  const CGuiDisk* disk = model->disks.front().get();
  const CGuiPartition* first = nullptr;
  const CGuiPartition* logical = nullptr;
  for (const auto& p : disk->partitions) {
    if (!first && p->level == kLevelTop && p->info.firstSector.Get() == 2048) first = p.get();
    if (p->level == kLevelExtended && !p->children.empty())
      for (const auto& l : p->children)
        if (l->info.firstSector.Get() == 24576) logical = l.get();
  }
  ASSERT_NE(first, nullptr);
  ASSERT_NE(logical, nullptr);

  DiskRecord diskRecord{};
  std::uint8_t version[923]{}, archiveInfo[2069]{};
  std::int32_t handle = 0;
  std::uint32_t device = 0;
  EngineError deviceError = 0;
  struct Case {
    const char* name;
    std::function<EngineError()> call;
    EngineError expected;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"load settings", [] { return CEngineClient::LoadSettings(); }, 0, nullptr},
      {"save settings", [] { return CEngineClient::SaveSettings(); }, 0, nullptr},
      {"engine version", [&] { return CEngineClient::GetEngineVersion(version); }, 0,
       [&] { EXPECT_NE(std::memcmp(version, std::string(4, '\0').data(), 4), 0) << "no version number"; }},
      {"computer record", [] { return CEngineClient::ReadPcRecord(); }, 0,
       [&] {
         EXPECT_EQ(Session()->pcRecord[0], 1);
         std::int32_t h = -1;
         std::memcpy(&h, Session()->pcRecord + 17, 4);
         EXPECT_EQ(h, disk->handle);
       }},
      {"disk handle", [&] { return c->GetDiskHandle(0, &handle); }, 0, [&] { EXPECT_EQ(handle, disk->handle); }},
      {"disk handle past the last disk", [&] { return c->GetDiskHandle(1, &handle); }, 65683,
       [&] { EXPECT_EQ(handle, -1); }},
      {"disk record", [&] { return c->FillDiskHandle(disk->handle, &diskRecord); }, 0,
       [&] {
         // The whole cylinders of the 64 MiB image, as the disk information says.
         EXPECT_EQ(diskRecord.sectorCount.Get(), disk->info.chsTotal.Get());
         EXPECT_EQ(diskRecord.sectorCount.Get(), 128520u);
       }},
      {"disk record of no disk", [&] { return c->FillDiskHandle(0x7777, &diskRecord); }, 0x10011 /* no such drive */,
       nullptr},
      {"object handles", [&] { return EngineError{0}; }, 0,
       [&] {
         EXPECT_EQ(c->GetObjectHandle(disk), disk->handle);
         EXPECT_EQ(c->GetObjectHandle(first), first->handle);
         EXPECT_EQ(c->GetObjectHandle(logical), logical->handle);
         EXPECT_EQ(c->GetObjectHandle(model.get()), -1);
         EXPECT_EQ(c->GetObjectHandle(nullptr), -1);
       }},
      // No archive at the path: the file cannot be opened.
      {"archive handle", [&] { return c->GetArchiveHandle(&handle, 0, "/nonexistent/a.img", nullptr); }, 65571,
       [&] { EXPECT_EQ(handle, -1); }},
      {"archive handle, second path too long",
       [&] { return c->GetArchiveHandle(&handle, 0, "/tmp/a.img", "/a/second/path/x"); }, 69642,
       [&] { EXPECT_EQ(handle, -1); }},
      // No archive was handed out under the handle.
      {"archive information", [&] { return c->GetArchiveInfo2(1, archiveInfo); }, 65573, nullptr},
      {"open device", [&] {
         device = c->OpenObjectDevice(first, &deviceError);
         return deviceError;
       }, 0, [&] { EXPECT_NE(device, 0u); }},
      {"close device", [&] { return c->CloseObjectDevice(first); }, 0, nullptr},
      {"open device without object", [&] {
         device = c->OpenObjectDevice(nullptr, &deviceError);
         return deviceError;
       }, 69642, [&] { EXPECT_EQ(device, 0u); }},
      {"close device without object", [&] { return c->CloseObjectDevice(nullptr); }, 69642, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.call(), k.expected);
    if (k.check) k.check();
  }
}

}  // namespace
