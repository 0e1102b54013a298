// The direct partition handlers: their records, their object checks, the
// queued copy they leave for the replay, and the paths taken from records.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineState.h"
#include "engine/core/Settings.h"
#include "engine/core/Step.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/core/tests/EngineFixture.h"

namespace {

class PartitionRequestsTest : public EngineTest {
 protected:
  static CPartitionBase* PartitionAt(std::uint32_t sector) {
    return ResolveStep(0)->GetPc()->FindDiskByIndex(0)->GetPartitionAtSector(sector);
  }
  static std::uint32_t At(std::uint32_t sector) { return PartitionAt(sector)->GetHandle(); }
  static ObjectInfo IdOf(std::uint32_t handle) {
    ObjectInfo id{};
    EXPECT_EQ(GetObjectId(ResolveVObject(handle), &id), 0u);
    return id;
  }
  // A request naming the partition by its id at idAt.
  static std::vector<std::uint8_t> ById(std::size_t length, std::uint32_t handle, std::size_t idAt) {
    std::vector<std::uint8_t> rec(length, 0);
    const ObjectInfo id = IdOf(handle);
    std::memcpy(rec.data() + idAt, &id, sizeof id);
    return rec;
  }
  // The marker request: the 38-character name and the folder text.
  static std::vector<std::uint8_t> Marker(std::uint32_t handle, const std::string& name, const std::string& folder) {
    std::vector<std::uint8_t> rec(204 + folder.size(), 0);
    zbits::PutLE32(rec.data() + 160, handle);
    std::memcpy(rec.data() + 164, name.data(), std::min<std::size_t>(name.size(), 38));
    std::memcpy(rec.data() + 203, folder.data(), folder.size());
    return rec;
  }
  static EngineError RealMode(std::int32_t code, std::vector<std::uint8_t>& rec) {
    engine::EnterRealMode();
    const EngineError e = stubAct(0, code, rec.data(), static_cast<std::uint32_t>(rec.size()));
    engine::LeaveRealMode();
    return e;
  }
};

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST_F(PartitionRequestsTest, MountPathIsAnExistingFolderWithinTheRecord) {
  StartEngine();
  const std::uint32_t p = At(2048);
  const std::string folder = m_dir.File("mnt");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  testrig::WriteFile(m_dir.File("plain"), "x");

  auto request = [&](const std::string& path) {
    std::vector<std::uint8_t> rec = ById(176 + path.size(), p, 9);
    std::memcpy(rec.data() + 175, path.data(), path.size());  // the record ends with the text
    return rec;
  };
  struct Case {
    std::string path;
    EngineError result;
  };
  const Case cases[] = {
      {folder, 0},                       // queued: mounted at the apply
      {"relative/dir", 69642},           // not absolute
      {m_dir.File("missing"), 69642},    // no such folder
      {m_dir.File("plain"), 69642},      // not a folder
      {"/" + std::string(300, 'a'), 69642},  // longer than a mount path may be: refused, not cut
      {"", 69642},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> rec = request(c.path);
    EXPECT_EQ(stubAct(0, 103, rec.data(), static_cast<std::uint32_t>(rec.size())), c.result) << c.path;
  }
  // A text that runs to the record's end without a terminator is read
  // within the record only.
  std::vector<std::uint8_t> open = request(folder);
  open.pop_back();
  open.back() = 'x';
  EXPECT_EQ(stubAct(0, 103, open.data(), static_cast<std::uint32_t>(open.size())), 69642u);

  // The queued copy names the partition by id only and is marked converted.
  CStep* root = ResolveStep(0);
  const PendingOp* first = root->GetQueueHead();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->converted, 1);
  EXPECT_EQ(zbits::GetLE32(first->record + 165), p);  // resolved from the id for the call
  // No partition behind the id: refused before anything is called.
  std::vector<std::uint8_t> none(176, 0);
  EXPECT_EQ(stubAct(0, 103, none.data(), 176), 65556u);
  // Unmounting a partition that is not mounted succeeds.
  std::vector<std::uint8_t> unmount = ById(176, p, 9);
  unmount[174] = 1;
  EXPECT_EQ(RealMode(103, unmount), 0u);
}

TEST_F(PartitionRequestsTest, MarkerFileStaysUnderThePartitionsMount) {
  StartEngine();
  const std::uint32_t p = At(2048);
  const std::string mount = m_dir.File("vol");
  const std::string outside = m_dir.File("outside");
  ASSERT_EQ(::mkdir(mount.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (mount + "/link").c_str()), 0);
  testrig::WriteFile(mount + "/file", "x");
  const std::string name = "marker-0123456789abcdef0123456789abcde";  // 38 characters
  ASSERT_EQ(name.size(), 38u);

  // Not mounted and without a file system the driver takes: nothing to write into.
  std::vector<std::uint8_t> rec = Marker(p, name, "snap/");
  EXPECT_EQ(RealMode(576, rec), 69669u);
  PartitionAt(2048)->SetMountPath(mount.c_str());

  // While a step is built nothing is written.
  rec = Marker(p, name, "snap/");
  EXPECT_EQ(stubAct(0, 576, rec.data(), static_cast<std::uint32_t>(rec.size())), 0u);
  EXPECT_FALSE(Exists(mount + "/snap"));
  const PendingOp* op = ResolveStep(0)->GetQueueHead();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(zbits::GetLE32(op->record + 160), 0u);
  const ObjectInfo id = IdOf(p);
  EXPECT_EQ(std::memcmp(op->record + 4, &id, sizeof id), 0);

  rec = Marker(p, name, "snap\\deep/");
  EXPECT_EQ(RealMode(576, rec), 0u);
  EXPECT_EQ(testrig::ReadFile(mount + "/snap/deep/" + name), name);

  struct Case {
    std::string folder;
    EngineError result;
  };
  const Case cases[] = {
      {"../outside/", 69642},     // leaves the mount
      {"snap/../../x/", 69642},
      {"link/", 69669},           // a symbolic link is not followed
      {"file/sub/", 69669},       // the folder cannot be made
  };
  for (const Case& c : cases) {
    rec = Marker(p, name, c.folder);
    EXPECT_EQ(RealMode(576, rec), c.result) << c.folder;
  }
  EXPECT_FALSE(Exists(outside + "/" + name));
  EXPECT_FALSE(Exists(m_dir.File("x")));
  // A name that is no single file name is refused.
  rec = Marker(p, "../escape", "");
  EXPECT_EQ(RealMode(576, rec), 69642u);
  // No partition behind the handle or the id.
  rec = Marker(0, name, "");
  EXPECT_EQ(RealMode(576, rec), 65541u);
}

TEST_F(PartitionRequestsTest, SurfaceTestStoresTheSettingByte) {
  StartEngine();
  const std::uint32_t p = At(2048);
  for (auto [option, stored] : {std::pair{0u, 0}, std::pair{3u, 2}, std::pair{1u, 0}}) {
    std::vector<std::uint8_t> rec = ById(164, p, 8);
    zbits::PutLE32(rec.data(), option);
    // The read test itself runs through the file-system core.
    EXPECT_EQ(stubAct(0, 118, rec.data(), 164), kNotSupported);
    LayoutSettings settings{};
    LoadLayout(&settings);
    EXPECT_EQ(settings.surfaceTest, stored) << option;
  }
  std::vector<std::uint8_t> none(164, 0);
  EXPECT_EQ(stubAct(0, 118, none.data(), 164), 69642u);
}

TEST_F(PartitionRequestsTest, HandlersOfOtherSubsystemsCheckFirst) {
  StartEngine();
  const std::uint32_t p = At(2048);
  // Without an object the check fails; with a partition the work needs a
  // subsystem this engine does not link.
  struct Case {
    std::int32_t code;
    std::size_t length;
    std::size_t handleAt;
    EngineError noObject;
    EngineError withObject = kNotSupported;
  };
  const Case cases[] = {
      {85, 457, 453, 65556},  {107, 457, 453, 65556}, {113, 1312, 4, 65556, 65555},  // no file system
      {117, 1312, 4, 65556},  {287, 165, 4, 69642},   {327, 164, 0, 69642, 65556},  // an unformatted partition
      {519, 168, 156, 65541}, {523, 1312, 4, 65541, 65555},  // no FAT or NTFS boot sector
      {537, 164, 156, 65541},
      {549, 1312, 4, 65541},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> rec(c.length, 0);
    EXPECT_EQ(stubAct(0, c.code, rec.data(), static_cast<std::uint32_t>(c.length)), c.noObject) << c.code;
    // The id is what 117, 287 and 327 read; the handle the others.
    const std::size_t idAt = c.code == 287 ? 8 : c.code == 327 ? 4 : c.code == 117 ? 12 : 0;
    if (c.code == 117 || c.code == 287 || c.code == 327)
      rec = ById(c.length, p, idAt);
    else
      zbits::PutLE32(rec.data() + c.handleAt, p);
    EXPECT_EQ(stubAct(0, c.code, rec.data(), static_cast<std::uint32_t>(c.length)), c.withObject) << c.code;
  }
  // A handle that names no partition: 523 falls back to the id, 519 does not.
  const std::uint32_t disk = ResolveStep(0)->GetPc()->FindDiskByIndex(0)->GetHandle();
  std::vector<std::uint8_t> job = ById(168, p, 0);
  zbits::PutLE32(job.data() + 156, disk);
  EXPECT_EQ(stubAct(0, 519, job.data(), 168), 65541u);
  std::vector<std::uint8_t> boot = ById(1312, p, 12);
  zbits::PutLE32(boot.data() + 4, disk);
  EXPECT_EQ(stubAct(0, 523, boot.data(), 1312), 65555u);
  // The NTFS version needs an NTFS volume first.
  std::vector<std::uint8_t> info(1312, 0);
  zbits::PutLE32(info.data() + 4, p);
  EXPECT_EQ(stubAct(0, 525, info.data(), 1312), 69642u);
}

TEST_F(PartitionRequestsTest, MoveFindsThePartitionByIdAndQueuesIt) {
  StartEngine();
  const std::uint32_t p = At(2048);
  std::vector<std::uint8_t> rec = ById(181, p, 24);
  zbits::PutLE64(rec.data() + 4, 2048);
  zbits::PutLE64(rec.data() + 12, 10240);
  EXPECT_EQ(stubAct(0, 513, rec.data(), 181), 0u);
  EXPECT_EQ(zbits::GetLE32(rec.data() + 20), 0u);
  EXPECT_EQ(PartitionAt(2048)->GetSectorCount(), 10240u);
  const PendingOp* op = ResolveStep(0)->GetQueueHead();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(zbits::GetLE32(op->record + 20), 0u);
  const ObjectInfo id = IdOf(p);
  EXPECT_EQ(std::memcmp(op->record + 24, &id, sizeof id), 0);
  // Out of the disk: refused, and a value beyond 32 bits is never cut.
  zbits::PutLE32(rec.data() + 20, p);
  zbits::PutLE64(rec.data() + 12, 0x100000000ull);
  EXPECT_NE(stubAct(0, 513, rec.data(), 181), 0u);
  EXPECT_EQ(PartitionAt(2048)->GetSectorCount(), 10240u);
  std::vector<std::uint8_t> none(181, 0);
  EXPECT_EQ(stubAct(0, 513, none.data(), 181), 65541u);
}

TEST_F(PartitionRequestsTest, DeleteVorlaneWithoutOneSucceeds) {
  StartEngine();
  std::uint8_t word[4] = {1, 0, 0, 0};
  EXPECT_EQ(stubAct(0, 334, word, 4), 0u);
  EXPECT_EQ(CountUsedChildPartitions(ResolveStep(0)->GetPc()->FindDiskByIndex(0)), 2u);
}

TEST_F(PartitionRequestsTest, PartitionInfoAndOrder) {
  StartEngine();
  PartitionInfo info{};
  info.size = sizeof info;
  const ObjectInfo id = IdOf(At(22528));
  std::memcpy(&info.info, &id, sizeof id);  // by id only: the handle stays 0
  EXPECT_EQ(stubAct(0, 110, &info, sizeof info), 0u);
  EXPECT_EQ(info.firstSector.Get(), 22528u);
  EXPECT_EQ(info.sectorCount.Get(), 40960u);
  std::vector<std::uint8_t> rec(1312, 0);
  zbits::PutLE32(rec.data() + 4, At(22528));
  EXPECT_EQ(stubAct(0, 120, rec.data(), 1312), 0u);
  EXPECT_EQ(zbits::GetLE32(rec.data() + 942), 1u);
  // A free-space object has no deleted partitions to offer without the scan.
  std::vector<std::uint8_t> search(1793, 0);
  EXPECT_EQ(stubAct(0, 116, search.data(), 1793), 65556u);
}
