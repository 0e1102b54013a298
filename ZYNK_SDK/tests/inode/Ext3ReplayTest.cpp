// The ext3 journal through the driver, against e2fsprogs and the system's
// own driver: transactions debugfs or a cut-off kernel mount left waiting
// are replayed as the checker's replay puts them; a read-only device sees
// them without being written; the driver's own changes go through the
// journal, so that a power cut at any write leaves a volume whose replay
// (ours or the kernel's) e2fsck finds nothing to mend in, holding the
// changes made before some point of the work and none after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "ZYNK_SDK/tests/ntfs/NtfsTestKit.h"
#include "bio/DiskDevice.h"
#include "bio/TestDisks.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using fattest::CMounted;
using testrig::RunTool;

std::string JournalVolume(const std::string& file) {
  const std::string dir = testrig::SharedImage("ext3-journal-volumes");
  return dir.empty() ? "" : dir + "/" + file;
}

std::string CopyJournalVolume(const std::string& file, const testrig::TempDir& dir, const std::string& as = "") {
  const std::string to = dir.File(as.empty() ? file : as);
  std::string error;
  EXPECT_TRUE(testrig::CopySparse(JournalVolume(file), to, &error)) << error;
  return to;
}

std::string Header(const std::string& image) { return RunTool({"dumpe2fs", "-h", image}).out; }
bool Waiting(const std::string& image) {
  const std::string h = Header(image);
  return h.find("needs_recovery") != std::string::npos || h.find("Journal start:            0\n") == std::string::npos;
}

// The files as the driver reads them, by one walk of the volume.
std::map<std::string, std::string> DriverManifest(ZYNK::CZYNK* z, const testrig::TempDir& dir) {
  const std::string out = dir.File("through-driver");
  std::string where;
  EXPECT_EQ(fattest::CopyTreeOut(z, u"", out, &where), 0u) << where;
  auto m = testrig::TreeManifest(out);
  RunTool({"rm", "-rf", out});
  return m;
}

std::map<std::string, std::string> ToolManifest(const std::string& image) {
  std::map<std::string, std::string> m;
  EXPECT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kExt3, &m));
  return m;
}

class Ext3Replay : public ::testing::TestWithParam<const char*> {};

// Each waiting journal, replayed by the driver on a writable device: the
// files are those e2fsck's own replay gives, e2fsck then finds nothing to
// mend and the journal is empty. On a read-only device the driver shows the
// same files and writes nothing.
TEST_P(Ext3Replay, TheDriverReplaysAsTheCheckerDoes) {
  ZREQUIRE_TOOL("e2fsck");
  ZREQUIRE_TOOL("debugfs");
  testrig::TempDir dir;
  const std::string image = GetParam();
  ASSERT_FALSE(JournalVolume(image).empty());
  const std::string reference = CopyJournalVolume(image, dir, "reference.img");
  ASSERT_TRUE(Waiting(reference));
  (void)RunTool({"e2fsck", "-fy", reference});
  const auto expected = ToolManifest(reference);
  // What the volume holds before any replay differs.
  EXPECT_NE(ToolManifest(JournalVolume(image)), expected);

  const std::string readOnly = CopyJournalVolume(image, dir, "read-only.img");
  const std::string before = testrig::Sha256(readOnly);
  {
    CMounted m(readOnly, 512, true);
    ASSERT_EQ(m.rc(), 0u);
    EXPECT_EQ(testrig::ManifestDifference(expected, DriverManifest(m.z(), dir)), "");
  }
  EXPECT_EQ(testrig::Sha256(readOnly), before);

  const std::string ours = CopyJournalVolume(image, dir, "ours.img");
  {
    CMounted m(ours);
    ASSERT_EQ(m.rc(), 0u);
    EXPECT_EQ(testrig::ManifestDifference(expected, DriverManifest(m.z(), dir)), "");
    ASSERT_EQ(m.Close(), 0u);
  }
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(ours, testrig::Fs::kExt3, &report)) << report;
  EXPECT_FALSE(Waiting(ours)) << Header(ours);
  EXPECT_EQ(testrig::ManifestDifference(expected, ToolManifest(ours)), "");
}

INSTANTIATE_TEST_SUITE_P(Debugfs, Ext3Replay, ::testing::Values("data.img", "meta.img", "revoke.img"));

// The system's own driver's journal: what the mount held when it was cut
// off is what the driver shows after its replay.
TEST(Ext3ReplayKernel, AKernelMountCutOffBeforeWriteBackIsReplayed) {
  ZREQUIRE_FACILITY(testrig::Facility::kRoot);
  ZREQUIRE_FACILITY(testrig::Facility::kLoop);
  testrig::TempDir dir;
  ASSERT_FALSE(JournalVolume("kernel.img").empty());
  ASSERT_TRUE(Waiting(JournalVolume("kernel.img")));
  const auto held = testrig::TreeManifest(JournalVolume("kernel-tree"));
  EXPECT_NE(ToolManifest(JournalVolume("kernel.img")), held);
  const std::string ours = CopyJournalVolume("kernel.img", dir);
  {
    CMounted m(ours);
    ASSERT_EQ(m.rc(), 0u);
    EXPECT_EQ(testrig::ManifestDifference(held, DriverManifest(m.z(), dir)), "");
    ASSERT_EQ(m.Close(), 0u);
  }
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(ours, testrig::Fs::kExt3, &report)) << report;
  EXPECT_FALSE(Waiting(ours));
  EXPECT_EQ(testrig::ManifestDifference(held, ToolManifest(ours)), "");
}

// A committed transaction that names a block outside the volume is damage:
// the mount is refused and nothing is written.
TEST(Ext3ReplayDamage, ACommittedTransactionNamingABlockOutsideTheVolumeIsRefused) {
  ZREQUIRE_TOOL("debugfs");
  testrig::TempDir dir;
  const std::string image = CopyJournalVolume("data.img", dir);
  const testrig::RunResult bmap = RunTool({"debugfs", "-R", "bmap <8> 1", image});
  ASSERT_TRUE(bmap.ok()) << bmap.err;
  // The first tag of the descriptor in the journal's block 1.
  std::string far(4, '\0');
  zbits::PutBE32(far.data(), 0x7FFFFFF0u);
  testrig::WriteRange(image, std::stoull(bmap.out) * 1024 + 12, far);
  const std::string before = testrig::Sha256(image);
  // Damage in its journal: no driver serves the volume.
  CMounted m(image);
  EXPECT_EQ(m.rc(), ZYNK::ZYNK_ERR_UNKNOWN_FS);
  EXPECT_EQ(testrig::Sha256(image), before);
}

// ---- power cuts --------------------------------------------------------------

// One request to the driver and the same change to a host folder that
// models the volume.
struct t_Step {
  std::function<void(ZYNK::CZYNK*)> run;
  std::function<void(const std::string& root)> model;
};

std::vector<t_Step> Work() {
  std::vector<t_Step> steps;
  auto same = [&](std::function<void(ZYNK::CZYNK*)> run, std::function<void(const std::string&)> model) {
    steps.push_back({std::move(run), std::move(model)});
  };
  auto put = [&](const std::string& path, const std::string& data) {
    // Creating, writing and closing are three requests.
    auto handle = std::make_shared<void*>(nullptr);
    same([path, handle](ZYNK::CZYNK* z) { (void)z->Open(*handle, ZYNK::STR_CHAR, path.c_str(), ZYNK::ZYNK_OPEN_CREATE); },
         [path](const std::string& root) { testrig::WriteFile(root + path, ""); });
    same([data, handle](ZYNK::CZYNK* z) {
           std::uint32_t done = 0;
           if (*handle != nullptr) (void)z->Write(done, data.data(), std::uint32_t(data.size()), *handle);
         },
         [path, data](const std::string& root) { testrig::WriteFile(root + path, data); });
    same([handle](ZYNK::CZYNK* z) {
           if (*handle != nullptr) (void)z->Close(*handle);
         },
         [](const std::string&) {});
  };
  auto mkdir = [&](const std::string& path) {
    same([path](ZYNK::CZYNK* z) { (void)z->MkDir(ZYNK::STR_CHAR, path.c_str()); },
         [path](const std::string& root) { std::filesystem::create_directory(root + path); });
  };
  auto unlink = [&](const std::string& path) {
    same([path](ZYNK::CZYNK* z) { (void)z->Unlink(ZYNK::STR_CHAR, path.c_str()); },
         [path](const std::string& root) { std::filesystem::remove(root + path); });
  };
  mkdir("/work");
  for (int i = 0; i < 6; ++i) put("/work/f" + std::to_string(i), fattest::Pattern(i % 2 ? 900 : 40000 + 3000 * i, 50 + i));
  unlink("/dir/second");
  same([](ZYNK::CZYNK* z) { (void)z->Rename(ZYNK::STR_CHAR, "/file", "/work/moved"); },
       [](const std::string& root) { std::filesystem::rename(root + "/file", root + "/work/moved"); });
  mkdir("/work/sub");
  put("/work/sub/big", fattest::Pattern(600000, 9));
  unlink("/work/f2");
  return steps;
}

// Runs the work over an image with the power cut at write `cutAt` (0:
// never); answers the writes made.
int RunWork(const std::string& image, int cutAt) {
  std::shared_ptr<bio::IDiskDevice> dev(bio::CFdDiskDevice::Open(image).release());
  EXPECT_TRUE(dev) << image;
  if (!dev) return 0;
  auto disk = std::make_shared<bio::CFaultyDisk>(dev);
  if (cutAt != 0) disk->CrashAtWrite(cutAt);
  ntfstest::CDiskBlock block(disk);
  ZYNK::CMemoryManager* manager = ZYNK_GetMemoryManager();
  auto* z = new (manager) ZYNK::CZYNK(manager);
  std::uint32_t type = 0;
  EXPECT_EQ(z->Init(ZYNK_GetStringsService(), &block, ZYNK::ZYNK_FS_EXT2, ZYNK_GetTimeService(), &type, 0), 0u);
  for (const t_Step& s : Work()) s.run(z);
  delete z;
  return disk->writes();
}

// The manifest of the volume after each step of the work (the first before
// any), from the model folder.
std::vector<std::map<std::string, std::string>> Prefixes(const std::string& tree, const testrig::TempDir& dir) {
  const std::string root = dir.File("model");
  EXPECT_TRUE(testrig::CopySparse(tree, root));
  std::filesystem::create_directory(root + "/lost+found");
  std::vector<std::map<std::string, std::string>> out{testrig::TreeManifest(root)};
  for (const t_Step& s : Work()) {
    s.model(root);
    out.push_back(testrig::TreeManifest(root));
  }
  return out;
}

int PrefixOf(const std::vector<std::map<std::string, std::string>>& prefixes,
             const std::map<std::string, std::string>& found) {
  for (std::size_t i = 0; i < prefixes.size(); ++i)
    if (prefixes[i] == found) return int(i);
  return -1;
}

TEST(Ext3PowerCut, EveryCutReplaysToTheVolumeAsSomeStepOfTheWorkLeftIt) {
  ZREQUIRE_TOOL("e2fsck");
  ZREQUIRE_TOOL("debugfs");
  testrig::TempDir dir;
  ASSERT_FALSE(JournalVolume("base.img").empty());
  const auto prefixes = Prefixes(JournalVolume("tree"), dir);
  // A run without a cut: every change there, e2fsck clean, the journal empty.
  const std::string whole = CopyJournalVolume("base.img", dir, "whole.img");
  const int total = RunWork(whole, 0);
  ASSERT_GT(total, 50);
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(whole, testrig::Fs::kExt3, &report)) << report;
  EXPECT_FALSE(Waiting(whole));
  EXPECT_EQ(PrefixOf(prefixes, ToolManifest(whole)), int(prefixes.size()) - 1);
  const bool kernel = testrig::FacilityMissing(testrig::Facility::kLoop).empty();
  int waited = 0, last = -1;
  for (int k = 0; k < 32; ++k) {
    const int at = 2 + int(std::int64_t(k) * (total - 2) / 31);
    SCOPED_TRACE("power cut at write " + std::to_string(at) + " of " + std::to_string(total));
    const std::string cut = CopyJournalVolume("base.img", dir, "cut.img");
    (void)RunWork(cut, at);
    if (Waiting(cut)) ++waited;
    // The kernel's replay on one copy, the driver's on another.
    if (kernel && k % 8 == 3) {
      const std::string theirs = dir.File("theirs.img");
      ASSERT_TRUE(testrig::CopySparse(cut, theirs));
      {
        // A writable mount: the kernel replays onto the device, then the
        // unmount leaves the volume clean.
        testrig::LoopDevice loop(theirs);
        ASSERT_TRUE(loop.ok()) << loop.error();
        testrig::TempDir mnt;
        const testrig::RunResult mounted = RunTool({"mount", "-t", "ext3", loop.device(), mnt.path()});
        ASSERT_TRUE(mounted.ok()) << mounted.err;
        ASSERT_TRUE(RunTool({"umount", mnt.path()}).ok());
      }
      EXPECT_TRUE(testrig::CheckFs(theirs, testrig::Fs::kExt3, &report)) << report;
      EXPECT_GE(PrefixOf(prefixes, ToolManifest(theirs)), 0);
    }
    {
      CMounted m(cut);
      ASSERT_EQ(m.rc(), 0u);
      ASSERT_EQ(m.Close(), 0u);
    }
    EXPECT_TRUE(testrig::CheckFs(cut, testrig::Fs::kExt3, &report)) << report;
    EXPECT_FALSE(Waiting(cut));
    const int step = PrefixOf(prefixes, ToolManifest(cut));
    EXPECT_GE(step, 0) << "the files are those of no step of the work";
    // Later cuts never leave less of the work done.
    EXPECT_GE(step, last);
    last = step;
  }
  // Most cuts fall while the volume is in use.
  EXPECT_GE(waited, 16);
}

}  // namespace
