// Dynamic disks through engine_driver: the first disk of a group of two,
// whose simple volume fills half of its logical disk right from the first
// track, leaves the group when asked with nothing but its handle (the first
// of the computer's disks): the volume becomes a primary partition where it
// lies, for it leaves no sector in front of it for an extended boot record;
// the other disk and the group's database, as ldmtool reads them, stay.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "enginehost/tests/EngineDriverRun.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/Regex.h"
#include "tests/ldm/LdmFixture.h"

namespace {

using testrig::Fs;

std::string GroupGuidText() {
  std::string g = ldmfix::GroupGuid();
  for (char& ch : g) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return g;
}

// ldmtool's view over the member images: the group, the second disk, its
// volume and its partition, then the `more` commands; one call.
std::string LdmtoolShow(const std::vector<std::string>& images, const std::string& more = "") {
  const std::string group = GroupGuidText();
  std::string commands = "scan";
  for (const std::string& image : images) commands += " " + image;
  commands += "\nshow diskgroup " + group + "\nshow disk " + group + " Disk2\nshow volume " + group +
              " Volume2\nshow partition " + group + " Disk2-2\n" + more;
  const testrig::RunResult r = testrig::RunTool({"ldmtool"}, commands);
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

TEST(DynamicDiskSession, TheFirstDiskOfAGroupOfTwoBecomesBasic) {
  ZREQUIRE_TOOL("mkfs.fat");
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("sfdisk");
  testrig::TempDir dir;
  ldmfix::Config config;
  config.disks = 2;
  config.diskSectors = 409600;
  // Half the logical disk each, from its first sector.
  const std::uint64_t m = (config.diskSectors - ldmfix::kLogicalStart - ldmfix::kConfigSectors) / 2;
  config.volumes = {{"Volume1", ldmfix::Kind::kSimple, m, 0, 0, {{0, 0, m, 0, 0}}},
                    {"Volume2", ldmfix::Kind::kSimple, m, 0, 0, {{1, 0, m, 0, 0}}}};
  const std::vector<std::string> images = {dir.File("g0.img"), dir.File("g1.img")};
  std::string error;
  ASSERT_TRUE(ldmfix::Write(config, images, &error)) << error;
  std::map<std::string, std::string> files[2];
  for (int d = 0; d < 2; ++d) {
    files[d] = {{"readme.txt", "volume " + std::to_string(d + 1) + "\n"},
                {"data/blob.bin", std::string(300000 + 1000 * d, static_cast<char>('a' + d))}};
    const testrig::RunResult made = testrig::RunTool(
        {"mkfs.fat", "-F", "16", "--offset", std::to_string(ldmfix::kLogicalStart), images[d], std::to_string(m / 2)});
    ASSERT_TRUE(made.ok()) << made.out << made.err;
    ASSERT_TRUE(testrig::FatPut(images[d] + "@@" + std::to_string(ldmfix::kLogicalStart * 512), files[d]));
  }
  const std::string otherDisk = testrig::Sha256(images[1]);
  const bool ldmtool = testrig::HaveTool("ldmtool");
  const std::string groupBefore = ldmtool ? LdmtoolShow(images) : "";
  if (ldmtool) { ASSERT_NE(groupBefore.find("\"Disk2-2\""), std::string::npos) << groupBefore; }

  // The disk record holds nothing but the handle of disk 0, the first disk
  // of the computer: no number of primaries is asked for.
  const std::string script = dir.File("303.txt");
  testrig::WriteFile(script,
                     "act 258 len=4 step:u32@0\n"
                     "expect 0\n"
                     "keep step u32@0\n"
                     "act 128 step=$step len=529 disk:u32@17\n"
                     "expect 0\n"
                     "keep disk u32@17\n"
                     "act 49 step=$step len=462 u32@4=$disk index:u32@324\n"
                     "expect 0\n"
                     "act 303 step=$step len=168 u32@0=$disk\n"
                     "expect 0\n"
                     "act 262 step=$step len=4\n"
                     "expect 0\n");
  const testrig::RunResult r = testrig::RunTool({ENGINE_DRIVER_PATH, "-q", "-m", dir.File("eng"), script}, "",
                                                {{"ZDISK_IMAGES", images[0] + ":" + images[1]}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  index = 0\n"), std::string::npos) << r.out;

  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(images[0], &report)) << report;
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(images[0]);
  ASSERT_EQ(parts.size(), 1u) << testrig::SfdiskDump(images[0]);
  EXPECT_EQ(parts[0].start, ldmfix::kLogicalStart);
  EXPECT_EQ(parts[0].sectors, m);
  EXPECT_EQ(parts[0].type, "e");
  EXPECT_TRUE(testrig::CheckPartition(images[0], parts[0], Fs::kFat16, &report)) << report;
  std::map<std::string, std::string> got;
  ASSERT_TRUE(testrig::VolumeManifest(images[0], Fs::kFat16, &got, parts[0].offset()));
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(files[0], Fs::kFat16), got), "");
  EXPECT_EQ(testrig::Sha256(images[1]), otherDisk);
  if (ldmtool) {
    // The group lives on in the second disk's database, which lists the
    // first disk as no longer present.
    const std::string after = LdmtoolShow(images, "show disk " + GroupGuidText() + " Disk1\n");
    const std::string shared = groupBefore.substr(0, groupBefore.rfind("ldm> "));  // less the last prompt
    EXPECT_EQ(after.substr(0, shared.size()), shared);
    EXPECT_TRUE(testrig::RegexSearch(after.substr(shared.size()), "\"present\" : false")) << after;
    const testrig::RunResult scan = testrig::RunTool({"ldmtool", "scan", images[0]});
    EXPECT_EQ(scan.out.find(GroupGuidText()), std::string::npos) << scan.out;
  }
}

}  // namespace
