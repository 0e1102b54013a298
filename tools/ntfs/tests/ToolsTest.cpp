// The five tools run as programs on mkntfs images filled through ntfs-3g,
// their results judged by the ntfs-3g tools, sleuthkit and ntfsfix.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/Fixtures.h"

namespace {

using testrig::RunResult;
using testrig::RunTool;

std::string Tool(const std::string& name) { return std::string(NTFS_TOOLS_DIR) + "/" + name; }

// An empty NTFS volume of the size given.
std::string NewVolume(const testrig::TempDir& dir, const std::string& name, int mebibytes) {
  const std::string path = dir.File(name);
  testrig::MakeImage(path, std::uint64_t(mebibytes) * testrig::kMiB);
  const RunResult r = RunTool({"mkntfs", "-F", "-Q", "-q", "-L", "EMPTY", path});
  EXPECT_TRUE(r.ok()) << r.err;
  return path;
}

bool Clean(const std::string& image, std::string* report) {
  const RunResult r = RunTool({"ntfsfix", "-n", image});
  *report = r.out + r.err;
  return r.ok();
}

// What a read-only ntfs-3g mount shows of every object, in one pass per
// tool: names, link counts, sizes (of files: a folder's index size is
// its layout's) and modification times, then every
// named stream, then the NTFS attribute words of the objects given.
std::string MountView(const std::string& image, const std::vector<std::string>& attributeOf) {
  testrig::ReadOnlyMount m(image, testrig::Fs::kNtfs, "streams_interface=xattr");
  EXPECT_TRUE(m.ok()) << m.error();
  if (!m.ok()) return "";
  std::string view;
  RunResult r = RunTool({"find", m.path(), "-mindepth", "1", "(", "-type", "d", "-printf", "%P d %n %T@\n", ")", "-o",
                          "-printf", "%P %y %n %s %T@\n"});
  EXPECT_TRUE(r.ok()) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  for (const std::string& l : lines) view += l + "\n";
  r = RunTool({"sh", "-c", "cd \"$1\" && getfattr -R -d -m '^user\\.' . 2>/dev/null", "sh", m.path()});
  view += r.out;
  std::string names;
  for (const std::string& p : attributeOf) names += " '" + p + "'";
  r = RunTool({"sh", "-c", "cd \"$1\" && getfattr -n system.ntfs_attrib_be" + names, "sh", m.path()});
  view += r.out;
  return view;
}

// The lines of two texts that only one of them has ("-" a, "+" b), in
// any order: listings whose order follows a directory's index shape.
std::string LineDifference(const std::string& a, const std::string& b) {
  std::multiset<std::string> x, y;
  std::istringstream ia(a), ib(b);
  for (std::string l; std::getline(ia, l);) x.insert(l);
  for (std::string l; std::getline(ib, l);) y.insert(l);
  std::string out;
  for (const std::string& l : x) {
    if (y.count(l) < x.count(l) && out.find("-" + l + "\n") == std::string::npos) out += "-" + l + "\n";
  }
  for (const std::string& l : y) {
    if (x.count(l) < y.count(l) && out.find("+" + l + "\n") == std::string::npos) out += "+" + l + "\n";
  }
  return out;
}

std::map<std::string, std::string> Manifest(const std::string& image) {
  std::map<std::string, std::string> m;
  EXPECT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kNtfs, &m));
  return m;
}

const std::vector<std::string> kAttributeOf = {"comp", "comp/squeezed.txt", "sparse.bin", "docs/withid.txt"};

// A writable Linux file system mounted for a test: an ext2 volume on a
// loop device, or a tmpfs; unmounted when the object dies.
class LinuxMount {
 public:
  explicit LinuxMount(const std::string& kind) {
    if (kind == "ext2") {
      image_ = scratch_.File("ext2.img");
      testrig::MakeImage(image_, 96 * testrig::kMiB);
      if (!RunTool({"mke2fs", "-q", "-t", "ext2", "-F", image_}).ok()) return;
      loop_ = std::make_unique<testrig::LoopDevice>(image_);
      if (!loop_->ok()) return;
      mounted_ = RunTool({"mount", loop_->device(), dir_.path()}).ok();
    } else {
      mounted_ = RunTool({"mount", "-t", "tmpfs", "-o", "size=96m", "tmpfs", dir_.path()}).ok();
    }
  }
  ~LinuxMount() {
    if (mounted_) RunTool({"umount", dir_.path()});
  }
  bool ok() const { return mounted_; }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  testrig::TempDir scratch_, dir_;
  std::string image_;
  std::unique_ptr<testrig::LoopDevice> loop_;
  bool mounted_ = false;
};

class BrenmoRoundTrip : public testing::TestWithParam<std::string> {};

// Out of NTFS into a Linux tree of meta-files and back into a new volume:
// the same files, streams, attributes, links and times, on a clean volume.
TEST_P(BrenmoRoundTrip, MetaFilesKeepTheNtfsExtras) {
  ZREQUIRE_TOOL("ntfs-3g");
  ZREQUIRE_TOOL("getfattr");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  ZREQUIRE_FACILITY(testrig::Facility::kRoot);
  if (GetParam() == "ext2") ZREQUIRE_FACILITY(testrig::Facility::kLoop);
  const std::string source = testrig::SharedImage("ntfs-tools-tree");
  ASSERT_FALSE(source.empty());
  testrig::TempDir dir;
  LinuxMount save(GetParam());
  ASSERT_TRUE(save.ok());
  RunResult r = RunTool({Tool("brenmo"), "-r", source + "/", save.File("save")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Directories have their meta-files beside them; hard links stay links.
  EXPECT_EQ(testrig::ReadRange(save.File("save/docs.nfo"), 0, 8), "BRENMO20");
  r = RunTool({"stat", "-c", "%h %i", save.File("save/links/first.txt"), save.File("save/docs/third.txt")});
  ASSERT_TRUE(r.ok());
  std::istringstream links(r.out);
  std::string first, second;
  std::getline(links, first);
  std::getline(links, second);
  EXPECT_EQ(first.substr(0, 2), "3 ") << r.out;
  EXPECT_EQ(first, second);

  const std::string target = NewVolume(dir, "back.img", 64);
  r = RunTool({Tool("brenmo"), "-r", save.File("save") + "/", target + "/"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string report;
  EXPECT_TRUE(Clean(target, &report)) << report;
  EXPECT_EQ(testrig::ManifestDifference(Manifest(source), Manifest(target)), "");
  EXPECT_EQ(LineDifference(MountView(source, kAttributeOf), MountView(target, kAttributeOf)), "");
  // ntfsls shows the times that the folder's index keeps of each name, a
  // copy the driver does not refresh when it sets a file's times: sizes and
  // names are compared here, the times through the mount above. ntfsls
  // reads only, but refuses an image that another test has mounted without
  // -f.
  const auto listing = [](const std::string& image) {
    const RunResult r = RunTool({"ntfsls", "-f", "-R", "-l", "-F", image});
    EXPECT_TRUE(r.ok()) << r.err;
    return std::regex_replace(r.out, std::regex(R"(^(\s*\d+) \w+ \d+ \d+:\d+ \d+ )", std::regex::multiline), "$1 ");
  };
  EXPECT_EQ(LineDifference(listing(source), listing(target)), "");
  // The object id came along.
  testrig::ReadOnlyMount m(target, testrig::Fs::kNtfs);
  ASSERT_TRUE(m.ok()) << m.error();
  r = RunTool({"getfattr", "-n", "system.ntfs_object_id", "-e", "hex", m.path() + "/docs/withid.txt"});
  EXPECT_NE(r.out.find("0x11000080220000003300000044"), std::string::npos) << r.out << r.err;
}
INSTANTIATE_TEST_SUITE_P(OnLinux, BrenmoRoundTrip, testing::Values("ext2", "tmpfs"));

// A tree copied straight from one volume into another, and a single file
// onto an existing directory, which lands there under its own name.
TEST(BrenmoTest, CopiesBetweenVolumesAndIntoDirectories) {
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  const std::string source = testrig::SharedImage("ntfs-tools-tree");
  ASSERT_FALSE(source.empty());
  testrig::TempDir dir;
  const std::string target = NewVolume(dir, "copy.img", 64);
  RunResult r = RunTool({Tool("brenmo"), "-r", source + "/docs", target + "/docs"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = RunTool({Tool("brenmo"), source + "/big.bin", target + "/docs"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The image named relative to the working folder, as a user types it.
  r = RunTool({"sh", "-c", "cd \"$1\" && \"$2\" -r copy.img/docs ./back", "sh", dir.path(), Tool("brenmo")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // On Linux the file is a meta-file of the copy tool.
  EXPECT_EQ(testrig::ReadFile(dir.File("back/readme.txt")).substr(0, 8), "BRENMO20");
  std::string report;
  EXPECT_TRUE(Clean(target, &report)) << report;
  const auto from = Manifest(source), to = Manifest(target);
  for (const char* name : {"/docs/readme.txt", "/docs/streams.txt", "/docs/report.nfo", "/docs/numbers.txt"}) {
    ASSERT_TRUE(to.count(name)) << name;
    EXPECT_EQ(to.at(name), from.at(name)) << name;
  }
  ASSERT_TRUE(to.count("/docs/big.bin"));
  EXPECT_EQ(to.at("/docs/big.bin"), from.at("/big.bin"));
}

// The flags word of a file's unnamed data stream as ntfsinfo reads it
// (0x0001 compressed, 0x8000 sparse); "" when it shows none.
std::string DataFlags(const std::string& image, const std::string& file) {
  const RunResult r = RunTool({"ntfsinfo", "-f", "-F", file, image});
  EXPECT_TRUE(r.ok()) << r.err;
  std::smatch m;
  const std::string data = r.out.substr(std::min(r.out.find("$DATA"), r.out.size()));
  return std::regex_search(data, m, std::regex(R"(Attribute flags:\s+(0x[0-9a-fA-F]+))")) ? m[1].str() : "";
}

// A device or an image file named alone means the root of its volume, as
// source and as destination, named relative to the working folder or not,
// and reached through a loop device or as a file. A compressed file copied
// from volume to volume stays compressed.
TEST(BrenmoTest, AVolumeNamedAloneIsItsRootAndCompressionStays) {
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  ZREQUIRE_FACILITY(testrig::Facility::kLoop);
  testrig::TempDir dir;
  ASSERT_TRUE(RunTool({"mkdir", dir.File("d1")}).ok());
  // A copy of its own: a volume another test has mounted is copied through
  // its mount.
  const std::string source = testrig::PrivateCopy("ntfs-tools-tree", dir, "d1/u.img");
  ASSERT_FALSE(source.empty());
  ASSERT_EQ(DataFlags(source, "/comp/squeezed.txt"), "0x0001");
  RunResult r = RunTool({"sh", "-c", "cd \"$1\" && \"$2\" -r d1/u.img ./o", "sh", dir.path(), Tool("brenmo")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testrig::ReadFile(dir.File("o/docs/readme.txt")).substr(0, 8), "BRENMO20");
  {
    testrig::LoopDevice loop(source);
    ASSERT_TRUE(loop.ok()) << loop.error();
    r = RunTool({Tool("brenmo"), "-r", loop.device(), dir.File("o2")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  r = RunTool({"diff", "-r", dir.File("o"), dir.File("o2")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  const std::string copy = NewVolume(dir, "copy.img", 64), back = NewVolume(dir, "back.img", 64);
  r = RunTool({Tool("brenmo"), "-r", source, copy});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  {
    testrig::LoopDevice loop(back);
    ASSERT_TRUE(loop.ok()) << loop.error();
    r = RunTool({Tool("brenmo"), "-r", dir.File("o") + "/", loop.device()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  const auto from = Manifest(source);
  for (const std::string& image : {copy, back}) {
    SCOPED_TRACE(image);
    std::string report;
    EXPECT_TRUE(Clean(image, &report)) << report;
    EXPECT_EQ(testrig::ManifestDifference(from, Manifest(image)), "");
    EXPECT_EQ(DataFlags(image, "/comp/squeezed.txt"), "0x0001");
  }
}

// The meta-file is the only home of the extras on a Linux file system: its
// header is checked before anything of it is used.
TEST(BrenmoTest, MetaFilesAreCheckedAndPlainFilesRefused) {
  const std::string source = testrig::SharedImage("ntfs-tools-tree");
  ASSERT_FALSE(source.empty());
  testrig::TempDir dir;
  RunResult r = RunTool({Tool("brenmo"), source + "/docs/readme.txt", dir.File("readme.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  // 64-byte header, the record, the list, then the 11 bytes of data.
  const std::string meta = testrig::ReadFile(dir.File("readme.txt"));
  ASSERT_GE(meta.size(), 64u);
  const auto le32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(meta[at])) | std::uint32_t(std::uint8_t(meta[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(meta[at + 2])) << 16 | std::uint32_t(std::uint8_t(meta[at + 3])) << 24;
  };
  EXPECT_EQ(meta.substr(0, 8), "BRENMO20");
  EXPECT_EQ(le32(8), 1u);
  // The data of each copied stream, back to back after the list.
  std::uint64_t data = 0;
  for (std::size_t at = 64 + le32(12), end = at + le32(16); at + 40 <= end;) {
    const std::uint32_t flags = std::uint8_t(meta[at + 14]), type = le32(at + 8);
    const std::uint64_t size = le32(at + 24);
    if (type != 0x20 && (flags & 1)) data += (flags & 2) ? (size + 511) / 512 * 512 : size;
    if (le32(at) == 0) break;
    at += le32(at);
  }
  EXPECT_EQ(meta.size(), 64u + le32(12) + le32(16) + data);
  EXPECT_EQ(meta.substr(meta.size() - 11), "plain text\n");
  EXPECT_NE(le32(32) | le32(36), 0u);  // the times are kept

  const std::string target = NewVolume(dir, "t.img", 8);
  std::string old = meta;
  old[6] = '1';
  old[7] = '3';
  testrig::WriteFile(dir.File("old.txt"), old);
  r = RunTool({Tool("brenmo"), dir.File("old.txt"), target + "/old.txt"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Use brenmo of version 1.03"), std::string::npos) << r.err;
  testrig::WriteFile(dir.File("plain.txt"), std::string(100, 'p'));
  r = RunTool({Tool("brenmo"), dir.File("plain.txt"), target + "/plain.txt"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Invalid header"), std::string::npos) << r.err;
  // A stream list whose entry claims more than the file holds never
  // reaches the driver.
  std::string hostile = meta;
  const std::size_t list = 64 + le32(12);
  hostile[list + 4] = char(0xF0);  // name length of the first entry
  testrig::WriteFile(dir.File("hostile.txt"), hostile);
  r = RunTool({Tool("brenmo"), dir.File("hostile.txt"), target + "/hostile.txt"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Invalid stream list"), std::string::npos) << r.err;
  std::string report;
  EXPECT_TRUE(Clean(target, &report)) << report;
}

// Command lines and their answers: messages on standard error, the
// documented exit statuses, and nothing touched.
TEST(NtfsToolsTest, CommandLineErrorsEndWithTheirMessageAndStatus) {
  // A copy of its own: the tools rightly refuse a volume that is mounted,
  // and other tests mount the shared image while this one runs.
  testrig::TempDir dir;
  const std::string source = testrig::PrivateCopy("ntfs-tools-tree", dir, "tree.img");
  ASSERT_FALSE(source.empty());
  const std::string before = testrig::Sha256(source);
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{Tool("brenmo")}, 255, "Usage:"},
      {{Tool("brenmo"), source + "/"}, 254, "No destination file/directory is supplied"},
      {{Tool("brenmo"), "a/", "b/", "c/"}, 255, "Error in argument: \"c/\""},
      {{Tool("brenmo"), "-x", "a/", "b/"}, 255, "Error in argument: \"-x\""},
      {{Tool("brenmo"), "-e", "a/", "b/"}, 255, "Error in argument: \"-e\""},
      {{Tool("brenmo"), "--version"}, 1, "brenmo version 2.0"},
      {{Tool("brenmo"), "-h"}, 255, "directory extension, default is \".nfo\""},
      {{Tool("brenmo"), "name", dir.path()}, 1, "Invalid relative path \"name\""},
      {{Tool("brenmo"), dir.path() + "/", dir.File("x")}, 1,
       "This utility requires that source or destination volume must be NTFS"},
      {{Tool("brenmo-mnt"), source + "/docs", dir.File("x")}, 1, "is not mounted"},
      {{Tool("brenmo-mnt"), "--trace", "a/", "b/"}, 255, "Error in argument: \"--trace\""},
      {{Tool("dorvane")}, 1, "Usage:"},
      {{Tool("dorvane"), "--dirty", "set", "--dirty", "clear", source}, 1,
       "Unable to set and clear dirty flag simultaneously"},
      {{Tool("dorvane"), "--serial", "1234", source}, 1, "Error in argument: \"1234\""},
      {{Tool("dorvane"), source, "--label"}, 1, "Error in argument: \"--label\""},
      {{Tool("dorvane"), "--verbose"}, 254, "Device is not supplied"},
      {{Tool("dorvane"), dir.File("missing.img")}, 1, "Can't open"},
      {{Tool("quorvin"), "-x", source}, 255, "Error in argument: \"-x\""},
      {{Tool("quorvin"), source, "-o", dir.path()}, 255, "Error in argument: \"" + dir.path() + "\""},
      {{Tool("quorvin"), "-v"}, 254, "Device is not supplied"},
      {{Tool("ormsby"), "-t", source}, 255, "Error in argument: \"-t\""},
      {{Tool("ormsby"), "-x+", source}, 255, "Error in argument: \"-x+\""},
      {{Tool("ormsby"), "--version"}, 1, "ormsby 1.0"},
      {{Tool("tavrin"), "-x", source}, 255, "Error in argument: \"-x\""},
      {{Tool("tavrin"), "--help"}, 255, "Packs MFT records"},
      {{Tool("tavrin"), "-c"}, 254, "Device is not supplied"},
  };
  for (const Case& c : cases) {
    const RunResult r = RunTool(c.argv);
    std::string line;
    for (const std::string& a : c.argv) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << line << "\n" << r.err;
  }
  EXPECT_EQ(testrig::Sha256(source), before);
}

// Entries that fail are reported by name and passed over (or end the copy
// with -a), and the run never ends as a success; what is copied over an
// older meta-file leaves none of it; the paging file of the copied root
// stays behind unless asked for.
TEST(BrenmoTest, FailedEntriesAreNamedAndEndWithAFailure) {
  const std::string source = testrig::SharedImage("ntfs-tools-tree");
  ASSERT_FALSE(source.empty());
  testrig::TempDir dir;
  RunResult r = RunTool({Tool("brenmo"), "-r", source + "/docs", dir.File("save")});
  ASSERT_EQ(r.status, 0) << r.err;
  testrig::WriteRange(dir.File("save/readme.txt"), 0, "X");
  RunTool({"cp", dir.File("save/numbers.txt"), dir.File("save/pagefile.sys")});
  const std::string target = NewVolume(dir, "t.img", 16);
  r = RunTool({Tool("brenmo"), "-r", dir.File("save") + "/", target + "/"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Can't open source file \"" + dir.File("save/readme.txt") + "\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Invalid header"), std::string::npos) << r.err;
  std::string report;
  EXPECT_TRUE(Clean(target, &report)) << report;
  const RunResult listing = RunTool({"ntfsls", target});
  EXPECT_NE(listing.out.find("numbers.txt"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("streams.txt"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("readme.txt"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("pagefile.sys"), std::string::npos) << listing.out;
  r = RunTool({Tool("brenmo"), "-r", "-s", dir.File("save") + "/", target + "/"});
  EXPECT_NE(RunTool({"ntfsls", target}).out.find("pagefile.sys"), std::string::npos);

  // Onto an existing, longer meta-file.
  r = RunTool({Tool("brenmo"), source + "/big.bin", dir.File("over")});
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunTool({Tool("brenmo"), source + "/docs/streams.txt", dir.File("over")});
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunTool({Tool("brenmo"), source + "/docs/streams.txt", dir.File("fresh")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testrig::ReadFile(dir.File("over")).size(), testrig::ReadFile(dir.File("fresh")).size());
}

// A device that a file system has mounted is left alone by every tool
// that changes or walks a volume.
TEST(NtfsToolsTest, MountedDeviceIsRefused) {
  ZREQUIRE_FACILITY(testrig::Facility::kLoop);
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("ntfs-tools-tree", dir);
  ASSERT_FALSE(image.empty());
  testrig::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok()) << loop.error();
  testrig::TempDir mount;
  ASSERT_TRUE(RunTool({"ntfs-3g", "-o", "ro", loop.device(), mount.path()}).ok());
  struct Case {
    std::vector<std::string> argv;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{Tool("dorvane"), "--label", "Changed", loop.device()}, "Modifying NTFS is impossible"},
      {{Tool("tavrin"), "-c", loop.device()}, "Operation impossible"},
      {{Tool("ormsby"), loop.device()}, "Operation impossible"},
      {{Tool("quorvin"), loop.device()}, "Enumerate is not implemented yet"},
  };
  for (const Case& c : cases) {
    const RunResult r = RunTool(c.argv, "y\n");
    EXPECT_EQ(r.status, 253) << c.argv[0] << r.out << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.argv[0] << r.err;
  }
  RunTool({"umount", mount.path()});
  EXPECT_EQ(RunTool({"ntfslabel", image}).out, "TOOLS\n");
}

// An image file that ntfs-3g has mounted, on the file itself or through a
// loop device, is mounted whatever name reaches it: relative, through a
// linked folder or a link to the file. The tools that change or walk a
// volume refuse it, and a copy into it does not write behind the mount.
TEST(NtfsToolsTest, AnImageMountedUnderAnotherNameIsRefused) {
  ZREQUIRE_FACILITY(testrig::Facility::kLoop);
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("ntfs-tools-tree", dir, "n.img");
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.File("folder").c_str()), 0);
  ASSERT_EQ(::symlink(image.c_str(), dir.File("alias.img").c_str()), 0);
  const std::string source = testrig::SharedImage("ntfs-tools-tree");
  ASSERT_FALSE(source.empty());
  const std::string before = testrig::Sha256(image);
  // Each run starts in the image's folder, for the relative names.
  auto inFolder = [&](const std::vector<std::string>& argv) {
    std::vector<std::string> run = {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path()};
    run.insert(run.end(), argv.begin(), argv.end());
    return RunTool(run, "y\n");
  };
  struct Case {
    std::vector<std::string> argv;
    std::string text;
  };
  for (const bool throughLoop : {false, true}) {
    SCOPED_TRACE(throughLoop ? "through a loop device" : "on the file");
    std::unique_ptr<testrig::LoopDevice> loop;
    if (throughLoop) {
      loop = std::make_unique<testrig::LoopDevice>(image);
      ASSERT_TRUE(loop->ok()) << loop->error();
    }
    testrig::TempDir mount;
    ASSERT_TRUE(RunTool({"ntfs-3g", "-o", "ro", throughLoop ? loop->device() : image, mount.path()}).ok());
    std::vector<Case> cases;
    for (const std::string& name : {std::string("n.img"), std::string("./n.img"), dir.File("folder/n.img"),
                                    dir.File("alias.img")}) {
      cases.push_back({{Tool("dorvane"), "--label", "Changed", name}, "Modifying NTFS is impossible"});
    }
    cases.push_back({{Tool("tavrin"), "-c", "n.img"}, "Operation impossible"});
    cases.push_back({{Tool("ormsby"), "./n.img"}, "Operation impossible"});
    cases.push_back({{Tool("quorvin"), dir.File("folder/n.img")}, "Enumerate is not implemented yet"});
    for (const Case& c : cases) {
      const RunResult r = inFolder(c.argv);
      EXPECT_EQ(r.status, 253) << c.argv[0] << " " << c.argv.back() << r.out << r.err;
      EXPECT_NE(r.err.find(c.text), std::string::npos) << c.argv[0] << " " << c.argv.back() << r.err;
    }
    // The copy reaches the volume through its mount, read-only here.
    const RunResult r = inFolder({Tool("brenmo"), source + "/docs/streams.txt", "n.img/"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    RunTool({"umount", mount.path()});
  }
  EXPECT_EQ(testrig::Sha256(image), before);
  std::string report;
  EXPECT_TRUE(Clean(image, &report)) << report;
}

// A volume whose boot sector is gone is refused by every tool, which then
// leaves it exactly as it was.
TEST(NtfsToolsTest, CorruptVolumeIsRefusedAndLeftAlone) {
  testrig::TempDir dir;
  const std::string image = NewVolume(dir, "broken.img", 8);
  testrig::WriteRange(image, 0, std::string(512, '\0'));
  const std::string before = testrig::Sha256(image);
  const std::vector<std::vector<std::string>> runs = {
      {Tool("dorvane"), "--label", "X", image},
      {Tool("quorvin"), image},
      {Tool("tavrin"), "-c", "-t", image},
      {Tool("ormsby"), image},
      {Tool("brenmo"), dir.path() + "/", image + "/x"},
  };
  for (const auto& argv : runs) {
    const RunResult r = RunTool(argv, "y\n");
    EXPECT_NE(r.status, 0) << argv[0] << r.out << r.err;
    EXPECT_NE(r.err.find("Error 0x"), std::string::npos) << argv[0] << r.err;
  }
  EXPECT_EQ(testrig::Sha256(image), before);
}

// A target without room ends the copy with "No space left on device" and a
// non-zero status, and the volume stays consistent.
TEST(BrenmoTest, FullTargetIsReportedAndStaysClean) {
  const std::string source = testrig::SharedImage("ntfs-tools-tree");
  ASSERT_FALSE(source.empty());
  testrig::TempDir dir;
  const std::string target = NewVolume(dir, "small.img", 3);
  const RunResult r = RunTool({Tool("brenmo"), "-r", source + "/", target + "/"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err.substr(0, 4000);
  std::string report;
  EXPECT_TRUE(Clean(target, &report)) << report;
}

// Dorvane's changes as ntfslabel and sleuthkit see them.
TEST(DorvaneTest, ChangesLabelSerialDirtyStateAndRootCompression) {
  ZREQUIRE_TOOL("fsstat");
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("ntfs-tools-tree", dir);
  ASSERT_FALSE(image.empty());
  RunResult r = RunTool({Tool("dorvane"), image});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Version            : 3.01"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Label              : \"TOOLS\""), std::string::npos);
  EXPECT_NE(r.out.find("Volume state       : clean"), std::string::npos);
  EXPECT_NE(r.out.find("Root is            : not compressed"), std::string::npos);
  EXPECT_NE(r.out.find("UserDirs"), std::string::npos);

  r = RunTool({Tool("dorvane"), "--compress", "set", "--label", "New Volume", "--serial", "1234abcd-5678ef01", image});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::size_t compress = r.out.find("Compress flag of root directory is changed successfully!");
  const std::size_t update = r.out.find("NTFS volume information is updated successfully!");
  ASSERT_NE(compress, std::string::npos) << r.out;
  ASSERT_NE(update, std::string::npos) << r.out;
  EXPECT_LT(compress, update);
  EXPECT_NE(r.out.find("Root is            : compressed"), std::string::npos) << r.out;
  // The figures after the change are the disk's: the volume it leaves is
  // clean, as it was.
  EXPECT_NE(r.out.find("Volume state       : clean", update), std::string::npos) << r.out.substr(update);
  EXPECT_NE(r.out.find("Label              : \"New Volume\"", update), std::string::npos) << r.out.substr(update);
  EXPECT_NE(RunTool({"ntfsinfo", "-m", image}).out.find("Volume Flags: 0x0000"), std::string::npos);
  EXPECT_EQ(RunTool({"ntfslabel", image}).out, "New Volume\n");
  r = RunTool({"fsstat", image});
  EXPECT_NE(r.out.find("Volume Serial Number: 5678EF011234ABCD"), std::string::npos) << r.out;
  std::string report;
  EXPECT_TRUE(Clean(image, &report)) << report;

  // The state set stays set after the unmount, until it is cleared the
  // same way.
  r = RunTool({Tool("dorvane"), "--dirty", "set", image});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Volume state       : dirty"), std::string::npos) << r.out;
  EXPECT_NE(RunTool({"ntfsinfo", "-f", "-m", image}).out.find("Volume Flags: 0x0001"), std::string::npos);
  r = RunTool({Tool("dorvane"), image});
  EXPECT_NE(r.out.find("Volume state       : dirty"), std::string::npos) << r.out;
  r = RunTool({Tool("dorvane"), "--dirty", "clear", image});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.rfind("Volume state       : clean"), std::string::npos) << r.out;
  EXPECT_NE(RunTool({"ntfsinfo", "-f", "-m", image}).out.find("Volume Flags: 0x0000"), std::string::npos);
  EXPECT_TRUE(Clean(image, &report)) << report;
}

// Quorvin's groups are exactly the names that sleuthkit lists for files of
// more than one name.
TEST(QuorvinTest, ListsTheHardLinksSleuthkitFinds) {
  ZREQUIRE_TOOL("fls");
  // Quorvin refuses a mounted volume, and other tests mount the shared
  // image: a private copy of it.
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("ntfs-tools-tree", dir);
  ASSERT_FALSE(image.empty());
  const RunResult r = RunTool({Tool("quorvin"), image});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::set<std::string>> ours;
  std::string id;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("0x", 0) == 0) id = line;
    if (line.rfind("- \"", 0) == 0) ours[id].insert(line.substr(3, line.size() - 4));
  }
  EXPECT_NE(r.out.find("Unique inodes:     2\nTotal links:       5\nEnumerated links:  5\n"), std::string::npos)
      << r.out;
  // A full name longer than any fixed buffer comes out whole.
  bool longName = false;
  for (const auto& [k, names] : ours) {
    for (const std::string& n : names) longName |= n.size() > 600 && n.ends_with("/far.txt");
  }
  EXPECT_TRUE(longName) << r.out;
  // fls -r -p: "r/r 96-128-2:\tlinks/first.txt"; names by record number.
  const RunResult f = RunTool({"fls", "-r", "-p", "-u", image});
  ASSERT_TRUE(f.ok()) << f.err;
  std::map<std::string, std::set<std::string>> theirs;
  std::regex entry(R"(^r/r (\d+)-128-\d+:\t(.*)$)");
  std::istringstream fin(f.out);
  for (std::string line; std::getline(fin, line);) {
    std::smatch m;
    // Named streams ("name:stream") and the volume's own files are not
    // names of user files.
    if (std::regex_match(line, m, entry) && m[2].str().find(':') == std::string::npos && m[2].str()[0] != '$') {
      theirs[m[1]].insert("/" + m[2].str());
    }
  }
  std::set<std::set<std::string>> a, b;
  for (const auto& [k, v] : ours) a.insert(v);
  for (const auto& [k, v] : theirs) {
    if (v.size() > 1) b.insert(v);
  }
  EXPECT_EQ(a, b);
}

// Ormsby leaves every file it can move in one run; the data do not change.
TEST(OrmsbyTest, DefragmentsEveryMovableFile) {
  ZREQUIRE_TOOL("istat");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("ntfs-fragmented", dir);
  ASSERT_FALSE(image.empty());
  const auto before = Manifest(image);
  // Answering no after the analysis leaves the volume as it was.
  const std::string untouched = testrig::Sha256(image);
  RunResult r = RunTool({Tool("ormsby"), image}, "n\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Fragmented files    :"), std::string::npos) << r.out;
  EXPECT_EQ(testrig::Sha256(image), untouched);
  const auto listed = [](const std::string& err) {
    std::set<std::string> names;
    static const std::regex line(R"re(^\s*\d+,\s+\d+, \d+ "(.*)"$)re");
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_match(l, m, line)) names.insert(m[1]);
    }
    return names;
  };
  const std::set<std::string> fragmented = listed(r.err);
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"}) EXPECT_TRUE(fragmented.count(name)) << name;
  r = RunTool({Tool("ormsby"), image}, "y\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("OK"), std::string::npos);
  std::string report;
  EXPECT_TRUE(Clean(image, &report)) << report;
  EXPECT_EQ(testrig::ManifestDifference(before, Manifest(image)), "");
  // What is left fragmented is what the driver does not move (a file of
  // several records, a compressed one); every plain file is one run now.
  r = RunTool({Tool("ormsby"), "-r", image}, "n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::set<std::string> left = listed(r.err);
  EXPECT_LT(left.size(), fragmented.size());
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"}) EXPECT_FALSE(left.count(name)) << name;
  const RunResult inode = RunTool({"ifind", "-n", "/a.bin", image});
  ASSERT_TRUE(inode.ok()) << inode.err;
  const RunResult s = RunTool({"istat", image, inode.out.substr(0, inode.out.find('\n'))});
  ASSERT_TRUE(s.ok()) << s.err;
  // The cluster list of the data attribute: consecutive numbers only.
  const std::string runs = s.out.substr(s.out.find("Type: $DATA"));
  std::istringstream numbers(runs.substr(runs.find('\n') + 1));
  long previous = -1;
  int gaps = 0;
  for (long n; numbers >> n;) {
    if (previous >= 0 && n != previous + 1) ++gaps;
    previous = n;
  }
  EXPECT_EQ(gaps, 0) << runs;
}

// On a volume whose free space cannot hold its large file: no answer (the
// input ends at the question) stops without "OK" and writes nothing; -r
// prints every figure on a line of its own and writes nothing; yes makes
// the two medium files one run each, names the large file as left where it
// lies and why, and prints the report after the moves.
TEST(OrmsbyTest, ReportsWhatStaysAndStopsAtTheEndOfTheInput) {
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir dir;
  const std::string disk = testrig::SharedImage("ntfs-scattered-tight");
  ASSERT_FALSE(disk.empty());
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(disk);
  ASSERT_EQ(parts.size(), 1u);
  const std::string image = dir.File("tight.vol");
  testrig::ExtractPartition(disk, parts[0], image);
  const auto before = Manifest(image);
  const std::string untouched = testrig::Sha256(image);
  RunResult r = RunTool({Tool("ormsby"), image}, "");
  EXPECT_EQ(r.status, 40) << r.out << r.err;
  EXPECT_NE(r.err.find("No answer: the input has ended"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("OK"), std::string::npos) << r.err;
  EXPECT_EQ(testrig::Sha256(image), untouched);
  r = RunTool({Tool("ormsby"), "-r", image}, "y\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  static const std::regex figure(R"(^Bytes per volume    : (\d+)$)", std::regex::multiline);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, figure)) << r.out;
  EXPECT_EQ(std::stoull(m[1]), parts[0].bytes() / 4096 * 4096 - 4096) << r.out;
  EXPECT_EQ(testrig::Sha256(image), untouched);
  r = RunTool({Tool("ormsby"), image}, "y\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("OK"), std::string::npos);
  EXPECT_NE(r.out.find("\"large.bin\" is left fragmented: the free space cannot hold it"), std::string::npos) << r.out;
  static const std::regex remapped(R"(^Remapped clusters   : (\d+)$)", std::regex::multiline);
  ASSERT_TRUE(std::regex_search(r.out, m, remapped)) << r.out;
  EXPECT_GT(std::stoul(m[1]), 1000u);
  std::string report;
  EXPECT_TRUE(Clean(image, &report)) << report;
  EXPECT_TRUE(RunTool({"ntfsresize", "-i", "-f", "-n", image}).ok());
  EXPECT_EQ(testrig::ManifestDifference(before, Manifest(image)), "");
  // What stays fragmented: $MFT (no free run holds it) and the large file.
  r = RunTool({Tool("ormsby"), "-r", image}, "n\n");
  EXPECT_NE(r.err.find("\"large.bin\""), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\"one.bin\""), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\"two.bin\""), std::string::npos) << r.err;
}

// Tavrin cuts the free tail off the MFT after files were deleted.
TEST(TavrinTest, PacksTheMftAfterDeletions) {
  ZREQUIRE_TOOL("istat");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("ntfs-tools-tree", dir);
  ASSERT_FALSE(image.empty());
  testrig::TempDir mount;
  ASSERT_TRUE(RunTool({"ntfs-3g", image, mount.path()}).ok());
  RunTool({"rm", "-rf", mount.path() + "/many"});
  ASSERT_TRUE(RunTool({"umount", mount.path()}).ok());
  const auto before = Manifest(image);
  auto mftSize = [&] {
    const RunResult r = RunTool({"istat", image, "0"});
    std::smatch m;
    static const std::regex data(R"(Type: \$DATA \(128-\d+\)\s+Name: N/A\s+Non-Resident\s+size: (\d+))");
    return std::regex_search(r.out, m, data) ? std::stoull(m[1]) : 0ull;
  };
  const auto sizeBefore = mftSize();
  ASSERT_GT(sizeBefore, 0u);
  RunResult r = RunTool({Tool("tavrin"), image});
  EXPECT_NE(r.err.find("Neither options (\"-c\" \"-t\") are set"), std::string::npos) << r.err;
  r = RunTool({Tool("tavrin"), "-c", "-t", image});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("OK"), std::string::npos);
  EXPECT_LT(mftSize(), sizeBefore);
  std::string report;
  EXPECT_TRUE(Clean(image, &report)) << report;
  EXPECT_EQ(testrig::ManifestDifference(before, Manifest(image)), "");
}

}  // namespace
