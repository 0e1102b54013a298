// The driver library's journal calls against e2fsprogs: an ext2 volume
// given a journal is an ext3 volume e2fsck finds nothing to mend in, with
// the journal dumpe2fs and debugfs describe; taking it away gives back the
// ext2 volume with every block it had free. Volumes the calls must not
// change are left byte for byte as they were.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ext2fs/Ext3Journal.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "common/Packed.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using testrig::RunTool;

std::string CopyDriverVolumeIfMade(const std::string& file, const testrig::TempDir& dir, const std::string& as = "") {
  const std::string from = testrig::SharedImage("ext2-driver-volumes");
  if (from.empty()) return "";
  const std::string to = dir.File(as.empty() ? file : as);
  std::string error;
  EXPECT_TRUE(testrig::CopySparse(from + "/" + file, to, &error)) << error;
  return to;
}

std::uint32_t Add(const std::string& image, bool readOnly = false, std::uint32_t* calls = nullptr) {
  fattest::CFileDevice device(image, 512, readOnly);
  static std::uint32_t s_calls, s_last;
  s_calls = 0, s_last = 0;
  const std::uint32_t rc =
      ZYNKAddExt3Jrn(ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), ZYNK_GetTimeService(), &device,
                     [](std::uint32_t done, std::uint32_t total) {
                       // Progress only grows, from 0 to the whole.
                       EXPECT_TRUE(s_calls == 0 ? done == 0 : done > s_last && done <= total);
                       s_last = done;
                       ++s_calls;
                     });
  if (calls != nullptr) *calls = s_calls;
  return rc;
}

std::uint32_t Remove(const std::string& image) {
  fattest::CFileDevice device(image);
  return ZYNKDelExt3Jrn(ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), ZYNK_GetTimeService(), &device);
}

// "key: value" lines of a tool's output.
std::map<std::string, std::string> Fields(const std::vector<std::string>& command) {
  const testrig::RunResult r = RunTool(command);
  EXPECT_TRUE(r.ok()) << r.err;
  std::map<std::string, std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::size_t v = line.find_first_not_of(" \t", colon + 1);
    out[line.substr(0, colon)] = v == std::string::npos ? "" : line.substr(v);
  }
  return out;
}

std::uint64_t Number(const std::map<std::string, std::string>& f, const std::string& key) {
  const auto it = f.find(key);
  return it == f.end() ? ~0ull : std::stoull(it->second);
}

bool HasJournal(const std::map<std::string, std::string>& f) {
  return f.count("Filesystem features") && f.at("Filesystem features").find("has_journal") != std::string::npos;
}

struct t_Volume {
  const char* image;
  std::uint64_t journalBlocks;
};

void PrintTo(const t_Volume& v, std::ostream* os) { *os << v.image; }

class Ext3Journal : public ::testing::TestWithParam<t_Volume> {};

TEST_P(Ext3Journal, AddedIsSoundExt3AndRemovedGivesItsBlocksBack) {
  ZREQUIRE_TOOL("dumpe2fs");
  ZREQUIRE_TOOL("debugfs");
  testrig::TempDir dir;
  const std::string img = CopyDriverVolumeIfMade(GetParam().image, dir);
  ASSERT_FALSE(img.empty());
  const auto before = Fields({"dumpe2fs", "-h", img});
  ASSERT_FALSE(HasJournal(before));

  std::uint32_t calls = 0;
  ASSERT_EQ(Add(img, false, &calls), 0u);
  EXPECT_GT(calls, 1u);
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(img, testrig::Fs::kExt3, &report)) << report;
  const auto with = Fields({"dumpe2fs", "-h", img});
  EXPECT_TRUE(HasJournal(with));
  EXPECT_EQ(Number(with, "Journal inode"), 8u);
  EXPECT_EQ(Number(with, "Total journal blocks"), GetParam().journalBlocks);
  EXPECT_EQ(with.count("Journal backup") ? with.at("Journal backup") : "", "inode blocks");
  EXPECT_EQ(with.count("Journal sequence") ? with.at("Journal sequence") : "", "0x00000001");
  EXPECT_EQ(Number(with, "Journal start"), 0u);
  const std::uint64_t bs = Number(before, "Block size");
  const std::uint64_t indirect = GetParam().journalBlocks > 12 ? (bs == 1024 ? 5 : 1) : 0;
  EXPECT_EQ(Number(before, "Free blocks") - Number(with, "Free blocks"), GetParam().journalBlocks + indirect);
  const auto inode = Fields({"debugfs", "-R", "stat <8>", img});
  const std::string head = inode.count("Inode") ? inode.at("Inode") : "";
  EXPECT_NE(head.find("Type: regular"), std::string::npos) << head;
  EXPECT_NE(head.find("Mode:  0600"), std::string::npos) << head;
  const std::string links = inode.count("Links") ? inode.at("Links") : "";
  EXPECT_EQ(links.substr(0, 1), "1") << links;
  const std::string user = inode.count("User") ? inode.at("User") : "";
  EXPECT_NE(user.find("Size: " + std::to_string(GetParam().journalBlocks * bs)), std::string::npos) << user;

  ASSERT_EQ(Remove(img), 0u);
  EXPECT_TRUE(testrig::CheckFs(img, testrig::Fs::kExt2, &report)) << report;
  const auto after = Fields({"dumpe2fs", "-h", img});
  EXPECT_FALSE(HasJournal(after));
  EXPECT_EQ(Number(after, "Free blocks"), Number(before, "Free blocks"));
  EXPECT_EQ(after.count("Journal inode"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Mke2fs, Ext3Journal,
                         ::testing::Values(t_Volume{"ext2-1k.img", 1024}, t_Volume{"ext2-4k.img", 1024}),
                         [](const ::testing::TestParamInfo<t_Volume>& i) {
                           return std::string(i.param.image).substr(0, 7) == "ext2-1k" ? "Blocks1K" : "Blocks4K";
                         });

// A journal mke2fs made goes, and the volume takes a journal of ours again.
TEST(Ext3JournalCalls, AJournalOfMke2fsIsRemovedAndAddedAgain) {
  testrig::TempDir dir;
  const std::string img = CopyDriverVolumeIfMade("ext3.img", dir);
  ASSERT_FALSE(img.empty());
  std::string report;
  ASSERT_EQ(Remove(img), 0u);
  EXPECT_TRUE(testrig::CheckFs(img, testrig::Fs::kExt2, &report)) << report;
  ASSERT_EQ(Add(img), 0u);
  EXPECT_TRUE(testrig::CheckFs(img, testrig::Fs::kExt3, &report)) << report;
}

// A write that fails before the bitmaps take the journal's blocks leaves
// the ext2 volume it was, with every block still free.
TEST(Ext3JournalCalls, AFailedWriteLeavesTheExt2VolumeItWas) {
  ZREQUIRE_TOOL("debugfs");
  ZREQUIRE_TOOL("dumpe2fs");
  testrig::TempDir dir;
  const std::string img = CopyDriverVolumeIfMade("ext2-1k.img", dir);
  ASSERT_FALSE(img.empty());
  // The journal takes the volume's first free blocks: the first holds its superblock.
  const testrig::RunResult ffb = RunTool({"debugfs", "-R", "ffb 1", img});
  const std::size_t at = ffb.out.find("found: ");
  ASSERT_NE(at, std::string::npos) << ffb.out << ffb.err;
  const std::uint64_t first = std::stoull(ffb.out.substr(at + 7));
  const auto before = Fields({"dumpe2fs", "-h", img});
  {
    fattest::CFileDevice device(img);
    device.failWrites.insert(first * 2);
    EXPECT_EQ(ZYNKAddExt3Jrn(ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), ZYNK_GetTimeService(), &device,
                             nullptr),
              ZYNK_JRN_IO);
  }
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(img, testrig::Fs::kExt2, &report)) << report;
  const auto after = Fields({"dumpe2fs", "-h", img});
  EXPECT_FALSE(HasJournal(after));
  EXPECT_EQ(Number(after, "Free blocks"), Number(before, "Free blocks"));
}

TEST(Ext3JournalCalls, VolumesTheyMustNotChangeAreLeftAsTheyWere) {
  ZREQUIRE_TOOL("mke2fs");
  ZREQUIRE_TOOL("debugfs");
  testrig::TempDir dir;
  // 1,024 blocks: below the smallest journal's volume.
  const std::string tiny = dir.File("tiny.img");
  ASSERT_TRUE(RunTool({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", tiny, "1M"}).ok());

  struct t_Case {
    const char* what;
    std::string image;
    bool add;
    bool readOnly;
    std::uint32_t result;
  };
  const t_Case cases[] = {
      {"a volume too small for a journal", tiny, true, false, ZYNK_JRN_NO_SPACE},
      {"a volume with a journal", CopyDriverVolumeIfMade("ext3.img", dir), true, false, ZYNK_JRN_FAILED},
      {"a volume without one", CopyDriverVolumeIfMade("ext2-1k.img", dir), false, false, ZYNK_JRN_FAILED},
      {"an unclean volume", CopyDriverVolumeIfMade("unclean.img", dir), true, false, ZYNK_JRN_FAILED},
      {"extents", CopyDriverVolumeIfMade("ext4.img", dir), true, false, ZYNK_JRN_FAILED},
      {"a read-only device", CopyDriverVolumeIfMade("ext2-4k.img", dir), true, true, ZYNK_JRN_FAILED},
  };
  for (const t_Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.image.empty());
    const std::string sha = testrig::Sha256(c.image);
    EXPECT_EQ(c.add ? Add(c.image, c.readOnly) : Remove(c.image), c.result);
    EXPECT_EQ(testrig::Sha256(c.image), sha);
  }
}

// A journal that says a transaction waits (here one whose log holds none)
// or a volume that says it waits for its recovery is replayed first, then
// the journal goes.
TEST(Ext3JournalCalls, AWaitingJournalIsReplayedBeforeItGoes) {
  ZREQUIRE_TOOL("debugfs");
  ZREQUIRE_TOOL("e2fsck");
  testrig::TempDir dir;
  const std::string waiting = CopyDriverVolumeIfMade("ext3.img", dir, "waiting.img");
  ASSERT_FALSE(waiting.empty());
  const testrig::RunResult bmap = RunTool({"debugfs", "-R", "bmap <8> 0", waiting});
  ASSERT_TRUE(bmap.ok()) << bmap.err;
  std::string start(4, '\0');
  zbits::PutBE32(start.data(), 1);
  testrig::WriteRange(waiting, std::stoull(bmap.out) * 1024 + 28, start);
  for (const std::string& image : {waiting, CopyDriverVolumeIfMade("recover.img", dir)}) {
    SCOPED_TRACE(image);
    EXPECT_EQ(Remove(image), ZYNK_JRN_OK);
    std::string report;
    EXPECT_TRUE(testrig::CheckFs(image, testrig::Fs::kExt2, &report)) << report;
    auto features = Fields({"dumpe2fs", "-h", image})["Filesystem features"];
    EXPECT_EQ(features.find("has_journal"), std::string::npos) << features;
    EXPECT_EQ(features.find("needs_recovery"), std::string::npos) << features;
  }
}

}  // namespace
