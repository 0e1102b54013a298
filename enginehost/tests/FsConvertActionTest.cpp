// Conversions between NTFS and FAT through the engine's convertFilesystem
// action (105), run by engine_driver on volumes the real tools made and
// judged by the real tools. NTFS volumes mkntfs made and ntfs-3g filled
// become FAT32, FAT16 and FAT12: the table entry takes the type id of the new kind
// (sfdisk), fsck.fat passes, every file is there with its contents (mcopy)
// under its long name as NTFS held it (sleuthkit), a file without a DOS
// name is named by its record number (mdir), and a FAT16 root takes the
// entries of 600 files. A conversion the power cut at a write and a new
// process resumed leaves the disk the uncut one leaves; a FAT volume cut
// while it becomes NTFS ends as NTFS under the NTFS type id.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "enginehost/tests/EngineDriverRun.h"
#include "enginehost/tests/MoveVolumes.h"
#include "enginehost/tests/NtfsFatVolumes.h"
#include "tests/fixtures/Regex.h"

namespace {

using ntfsfat::Volume;
using testrig::PartSpan;

std::string CaseName(const ::testing::TestParamInfo<const Volume*>& i) {
  return i.param->fs == testrig::Fs::kFat32 ? "Fat32" : i.param->fs == testrig::Fs::kFat16 ? "Fat16" : "Fat12";
}

// The conversion of the first partition into `kind` queued and applied
// (the power cut at write `cut`, 0: never; the run says how many writes it
// made, and lists them in `list` when one is named).
testrig::RunResult Convert(const std::string& image, const testrig::TempDir& dir, const std::string& kind, int cut,
                           const std::string& list = "") {
  const std::string script = dir.File("convert.txt");
  testrig::WriteFile(script,
                     enginerun::QueueOnFirstPartition("act 105 step=$step len=457 u32@453=$part u8@53=" + kind));
  std::vector<std::string> args = {"-q", "-k", std::to_string(cut)};
  if (!list.empty()) args.insert(args.end(), {"-l", list});
  args.push_back(script);
  return enginerun::EngineDriver(image, dir.File("engine"), args);
}

// The writes of a run's list (-l) that go to the restart record's sector,
// by their numbers.
std::vector<int> RecordWrites(const std::string& list) {
  std::vector<int> out;
  for (const testrig::RegexGroups& g : testrig::RegexFindAll(testrig::ReadRange(list, 0, std::filesystem::file_size(list)),
                                                            "(?:^|\\n)(\\d+) (\\d+) (\\d+)"))
    if (std::stoull(g[2]) == 56 * 512) out.push_back(std::stoi(g[1]));
  return out;
}

// A start with the restart flag, as after the reboot.
testrig::RunResult Resume(const std::string& image, const testrig::TempDir& dir) {
  testrig::WriteFile(dir.File("resume.txt"), "");
  return enginerun::EngineDriver(image, dir.File("engine"), {"-q", "-f", "1", dir.File("resume.txt")});
}

int WritesOf(const testrig::RunResult& r) {
  const std::size_t at = r.out.find("disk writes ");
  return at == std::string::npos ? 0 : std::stoi(r.out.substr(at + 12));
}

// Path -> record (NTFS) or entry (FAT) number of every file and folder
// one sleuthkit listing shows, the file systems' own ($...) left out.
std::map<std::string, std::uint64_t> Listing(const std::string& volume) {
  const testrig::RunResult r = testrig::RunTool({"fls", "-r", "-p", volume});
  EXPECT_TRUE(r.ok()) << r.err;
  std::map<std::string, std::uint64_t> out;
  for (const testrig::RegexGroups& g : testrig::RegexFindAll(r.out, "(?:^|\\n)\\S/\\S (\\* )?(\\d+)[^:\\t\\n]*:\\t([^\\n]*)"))
    if (g[1].empty() && g[3][0] != '$') out[g[3]] = std::stoull(g[2]);
  return out;
}

// Path as mdir shows it ('?' as '_') -> short name, from one listing.
std::map<std::string, std::string> ShortNames(const std::string& volume, std::string* listing) {
  const testrig::RunResult r =
      testrig::RunTool({"mdir", "-/", "-i", volume, "::/"}, "", {{"MTOOLS_SKIP_CHECK", "1"}, {"LC_ALL", "C.UTF-8"}});
  EXPECT_TRUE(r.ok()) << r.err;
  *listing = r.out;
  std::map<std::string, std::string> out;
  std::string folder;
  for (const testrig::RegexGroups& g : testrig::RegexFindAll(
           r.out, "Directory for ::/([^\\n]*)|\\n(.{8}) (.{3}) +(?:<DIR>|\\d+) +\\d{4}-\\d\\d-\\d\\d +\\d+:\\d\\d  ([^\\n]+)")) {
    if (!g[1].empty() || g[2].empty()) {
      folder = g[1].empty() ? "" : g[1] + "/";
      continue;
    }
    const auto trim = [](std::string s) { return s.erase(s.find_last_not_of(' ') + 1); };
    const std::string ext = trim(g[3]);
    out[folder + g[4]] = trim(g[2]) + (ext.empty() ? "" : "." + ext);
  }
  return out;
}

std::string RecordName(std::uint64_t record) {
  char text[24];
  std::snprintf(text, sizeof text, "~%llX0", static_cast<unsigned long long>(record));
  return text;
}

class NtfsToFatAction : public ::testing::TestWithParam<const Volume*> {};

TEST_P(NtfsToFatAction, TheVolumeBecomesFatWithEveryFileUnderItsNames) {
  const Volume& v = *GetParam();
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mdir");
  ZREQUIRE_TOOL("fls");
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy(v.fixture, dir, "disk.img");
  ASSERT_FALSE(image.empty());
  testrig::ExtractPartition(image, ntfsfat::Span(v), dir.File("ntfs"));
  const auto records = Listing(dir.File("ntfs"));
  ASSERT_GT(records.size(), static_cast<std::size_t>(v.rootFiles));
  const testrig::RunResult r = Convert(image, dir, v.kind, 0);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
  const std::vector<PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].type, v.type);
  const std::string volume = dir.File("fat");
  testrig::ExtractPartition(image, parts[0], volume);
  EXPECT_TRUE(testrig::CheckFs(volume, v.fs, &report)) << report;
  // mcopy writes a '?' of a name as '_'.
  auto expected = testrig::ManifestOfFiles(ntfsfat::Files(v), v.fs);
  expected["/what_.txt"] = expected.at("/what?.txt");
  expected.erase("/what?.txt");
  std::map<std::string, std::string> got;
  ASSERT_TRUE(testrig::VolumeManifest(volume, v.fs, &got));
  EXPECT_EQ(testrig::ManifestDifference(expected, got), "");
  // The long names as NTFS holds them, '?' too; the short names made from
  // the record numbers, as no file ntfs-3g writes has a DOS name.
  std::set<std::string> ntfsNames, fatNames;
  for (const auto& [path, record] : records) ntfsNames.insert(path);
  for (const auto& [path, entry] : Listing(volume)) fatNames.insert(path);
  EXPECT_EQ(fatNames, ntfsNames);
  std::string listing;
  const auto shortNames = ShortNames(volume, &listing);
  for (const auto& [path, record] : records) {
    std::string shown = path;
    for (char& c : shown) c = c == '?' ? '_' : c;
    const auto at = shortNames.find(shown);
    ASSERT_NE(at, shortNames.end()) << path << "\n" << listing.substr(0, 2000);
    EXPECT_EQ(at->second, RecordName(record)) << path;
  }
  EXPECT_NE(listing.find(std::string("Volume in drive : is ") + v.label), std::string::npos) << listing.substr(0, 200);
}

// At half of the job's writes, at each of its last four (the boot sector,
// the end of restart support, the table), and at each write of the restart
// record after its installation and the write after each (the record of
// the first step, of the finishing step, the first writes of each step),
// then a start with the restart flag: the same table, sector 0 and volume
// as the uncut job.
TEST_P(NtfsToFatAction, ACutConversionResumesToWhatTheUncutOneLeaves) {
  const Volume& v = *GetParam();
  ZREQUIRE_TOOL("sfdisk");
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy(v.fixture, dir, "disk.img");
  ASSERT_FALSE(image.empty());
  const PartSpan span = ntfsfat::Span(v);
  const testrig::RunResult whole = Convert(image, dir, v.kind, 0, dir.File("writes.txt"));
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  const int writes = WritesOf(whole);
  ASSERT_GT(writes, 12) << whole.out;
  const std::string table = testrig::SfdiskDump(image), mbr = testrig::Sha256(image, 0, 512),
                    data = testrig::Sha256(image, span.offset(), span.sectors * 512);
  ASSERT_NE(table.find("type=" + std::string(v.type)), std::string::npos) << table;
  std::set<int> cuts = {writes / 2, writes - 3, writes - 2, writes - 1, writes};
  const std::vector<int> records = RecordWrites(dir.File("writes.txt"));
  ASSERT_GE(records.size(), 3u) << "the installation's record, the first step's and the finishing step's";
  for (std::size_t i = 1; i < records.size(); ++i) cuts.insert({records[i], records[i] + 1});
  for (const int n : cuts) {
    SCOPED_TRACE("power cut at write " + std::to_string(n) + " of " + std::to_string(writes));
    std::filesystem::remove_all(dir.File("engine"));
    ASSERT_FALSE(testrig::PrivateCopy(v.fixture, dir, "disk.img").empty());
    const testrig::RunResult cut = Convert(image, dir, v.kind, n);
    ASSERT_EQ(cut.status, 128 + 9) << cut.out << cut.err;
    const testrig::RunResult next = Resume(image, dir);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(testrig::SfdiskDump(image), table);
    EXPECT_EQ(testrig::Sha256(image, 0, 512), mbr) << "sector 0";
    EXPECT_EQ(testrig::Sha256(image, span.offset(), span.sectors * 512), data) << "the volume";
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NtfsToFatAction, ::testing::ValuesIn(ntfsfat::kVolumes), CaseName);

// A file with a second name, made by ln through ntfs-3g, in another folder
// and in its own: FAT gives each name a file of its own, so the conversion
// is refused before any write with the error of a file-system fault (65560)
// and a reason that names the file; the disk stays as it was.
TEST(NtfsToFatRefusal, AFileWithTwoNamesIsNamedAndNothingIsWritten) {
  ZREQUIRE_TOOL("ntfs-3g");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  const Volume& v = ntfsfat::kFat12;
  struct Case {
    const char* from;
    const char* to;
    const char* named;  // as the reason names it
  };
  const Case cases[] = {
      {"Some Folder/deeper/README.TXT", "linked.txt", "\\linked.txt"},
      {"file3.txt", "file3 again.txt", "\\file3 again.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    testrig::TempDir dir;
    const std::string image = testrig::PrivateCopy(v.fixture, dir, "disk.img");
    ASSERT_FALSE(image.empty());
    const PartSpan span = ntfsfat::Span(v);
    const std::string volume = dir.File("ntfs");
    testrig::ExtractPartition(image, span, volume);
    {
      testrig::TempDir mnt;
      ASSERT_TRUE(testrig::RunTool({"ntfs-3g", volume, mnt.path()}).ok());
      std::error_code error;
      std::filesystem::create_hard_link(mnt.File(c.from), mnt.File(c.to), error);
      ASSERT_TRUE(testrig::RunTool({"umount", mnt.path()}).ok());
      ASSERT_FALSE(error) << error.message();
    }
    testrig::CopyRange(volume, 0, image, span.offset(), span.bytes());
    const std::string before = testrig::Sha256(image);
    const testrig::RunResult r = Convert(image, dir, v.kind, 0);
    EXPECT_NE(r.out.find("applyStep -> 65560"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("The file \"") + c.named + "\" has more than one name (a hard link)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(testrig::Sha256(image), before) << "the disk was written";
  }
}

// The table takes the NTFS type while the job's restart record stands: a
// cut at any of the last writes (the end of restart support, the table) is
// finished at the next start under type 7, ntfsfix passing.
TEST(FatToNtfsAction, ACutAtTheLastWritesEndsAsAnNtfsVolume) {
  ZREQUIRE_TOOL("ntfsfix");
  const movecut::Volume& v = movecut::kFat32;
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy(v.fixture, dir, "disk.img");
  ASSERT_FALSE(image.empty());
  const testrig::RunResult whole = Convert(image, dir, "4", 0);
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  const int writes = WritesOf(whole);
  ASSERT_GT(writes, 12) << whole.out;
  const auto files = testrig::ManifestOfFiles(movecut::Files(v.fileBytes), testrig::Fs::kNtfs);
  for (int n = writes - 3; n <= writes; ++n) {
    SCOPED_TRACE("power cut at write " + std::to_string(n) + " of " + std::to_string(writes));
    std::filesystem::remove_all(dir.File("engine"));
    ASSERT_FALSE(testrig::PrivateCopy(v.fixture, dir, "disk.img").empty());
    const testrig::RunResult cut = Convert(image, dir, "4", n);
    ASSERT_EQ(cut.status, 128 + 9) << cut.out << cut.err;
    const testrig::RunResult next = Resume(image, dir);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    const std::vector<PartSpan> parts = testrig::ListPartitions(image);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].type, "7");
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(image, parts[0], testrig::Fs::kNtfs, &report)) << report;
    std::map<std::string, std::string> got;
    ASSERT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kNtfs, &got, parts[0].offset()));
    EXPECT_EQ(testrig::ManifestDifference(files, got), "");
    if (HasFailure()) return;
  }
}

// A name mtools writes as a short entry alone, its bytes in the DOS code
// page (café.txt as "CAF\x90    TXT" with the lower-case flags), converted
// by convertPartition (521): NTFS names the file café.txt, as sleuthkit
// lists it, and ntfsfix and one ntfs-3g mount find it whole.
TEST(FatToNtfsAction, AShortNameInTheCodePageKeepsItsCharacters) {
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("fls");
  ZREQUIRE_TOOL("ntfsfix");
  testrig::TempDir dir;
  const std::string image = dir.File("disk.img");
  const PartSpan span{2048, 65536, "6"};
  testrig::MakeImage(image, (span.start + span.sectors + 2048) * 512);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=65536, type=6\n"));
  ASSERT_TRUE(testrig::FormatPartition(image, span, testrig::Fs::kFat16));
  const std::string cafe = "caf\xC3\xA9.txt";
  testrig::WriteFile(dir.File(cafe), "a short name in code page 437\n");
  testrig::WriteFile(dir.File("plain.txt"), "ascii\n");
  const std::string volume = dir.File("fat");
  testrig::ExtractPartition(image, span, volume);
  ASSERT_TRUE(testrig::RunTool({"mcopy", "-i", volume, dir.File(cafe), dir.File("plain.txt"), "::/"}, "",
                               {{"MTOOLS_SKIP_CHECK", "1"}, {"LC_ALL", "C.UTF-8"}})
                  .ok());
  testrig::CopyRange(volume, 0, image, span.offset(), span.bytes());
  // The root's entries lie in the volume's first MiB, after its FATs.
  const std::string root = testrig::ReadRange(volume, 0, 1 << 20);
  const std::size_t entry = root.find("CAF\x90    TXT");
  ASSERT_NE(entry, std::string::npos) << "mtools wrote no short name in the code page";
  ASSERT_EQ(static_cast<std::uint8_t>(root[entry + 12]), 0x18) << "the lower-case flags";
  ASSERT_TRUE(entry < 32 || static_cast<std::uint8_t>(root[entry - 32 + 11]) != 0x0F) << "a long name stands before it";
  testrig::WriteFile(dir.File("convert.txt"),
                     enginerun::QueueOnFirstPartition("act 521 step=$step len=182 u32@0=$part u8@169=4"));
  const testrig::RunResult r = enginerun::EngineDriver(image, dir.File("engine"), {"-q", dir.File("convert.txt")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const PartSpan ntfs{span.start, span.sectors, "7"};
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(image, ntfs, testrig::Fs::kNtfs, &report)) << report;
  testrig::ExtractPartition(image, ntfs, dir.File("ntfs"));
  const auto names = Listing(dir.File("ntfs"));
  EXPECT_EQ(names.count(cafe), 1u) << testrig::RunTool({"fls", dir.File("ntfs")}).out;
  std::map<std::string, std::string> got;
  ASSERT_TRUE(testrig::VolumeManifest(dir.File("ntfs"), testrig::Fs::kNtfs, &got));
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles({{cafe, "a short name in code page 437\n"},
                                                                  {"plain.txt", "ascii\n"}},
                                                                 testrig::Fs::kNtfs),
                                        got),
            "");
}

}  // namespace
