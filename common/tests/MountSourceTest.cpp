// What a path comes down to for the mount checks: image files by their
// inode whatever names them, and block devices through a sysfs tree of the
// test's own (a partition of a loop device over a range of an image).
#include "common/MountSource.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using zmount::Extent;

class MountSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mountsource.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }
  void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  fs::path root;
};

TEST_F(MountSourceTest, AnImageIsItsFileWhateverNamesIt) {
  Write(root / "n.img", std::string(4096, 'n'));
  Write(root / "other.img", std::string(4096, 'o'));
  fs::create_directory_symlink(root, root / "folder");
  fs::create_symlink(root / "n.img", root / "alias.img");
  Extent image;
  ASSERT_TRUE(zmount::ExtentOf((root / "n.img").string(), &image));
  EXPECT_TRUE(image.file);
  EXPECT_EQ(image.length, 4096u);
  for (const fs::path& name : {root / "folder/n.img", root / "alias.img", root / "folder/./n.img"}) {
    EXPECT_TRUE(zmount::SourceReaches(name.string(), image)) << name;
  }
  EXPECT_FALSE(zmount::SourceReaches((root / "other.img").string(), image));
  // Names that are no paths, and paths that name nothing, reach nothing.
  for (const std::string& source : {std::string("n.img"), std::string("tmpfs"), std::string(""),
                                    (root / "gone.img").string()}) {
    EXPECT_FALSE(zmount::SourceReaches(source, image)) << source;
  }
  Extent folder;
  EXPECT_FALSE(zmount::ExtentOf(root.string(), &folder));
}

TEST_F(MountSourceTest, RangesMeetWhenTheyShareAByte) {
  Extent disk;
  disk.device = makedev(8, 0);
  disk.length = 1000;
  const Extent first = zmount::SubExtent(disk, 0, 100), second = zmount::SubExtent(disk, 100, 100);
  EXPECT_EQ(second.offset, 100u);
  EXPECT_EQ(second.length, 100u);
  EXPECT_FALSE(zmount::Overlap(first, second));
  EXPECT_TRUE(zmount::Overlap(zmount::SubExtent(disk, 99, 2), second));
  EXPECT_TRUE(zmount::Overlap(disk, second));
  // A range to the end, and one cut at the base's end.
  const Extent tail = zmount::SubExtent(disk, 900, 0);
  EXPECT_EQ(tail.length, 100u);
  EXPECT_EQ(zmount::SubExtent(disk, 950, 500).length, 50u);
  Extent open = disk;
  open.length = 0;
  EXPECT_TRUE(zmount::Overlap(zmount::SubExtent(open, 5000, 0), zmount::SubExtent(open, 6000, 10)));
  // Another disk, or a file of the same numbers, shares nothing.
  Extent another = disk;
  another.device = makedev(8, 16);
  EXPECT_FALSE(zmount::Overlap(disk, another));
  Extent file = disk;
  file.file = true;
  EXPECT_FALSE(zmount::Overlap(disk, file));
}

// A partition of a loop device that serves an image from an offset: sysfs
// names the partition's disk in the folder above it and the loop device's
// backing file, offset and size limit in its loop folder. The block node is
// any one the machine has; only its number is looked up.
TEST_F(MountSourceTest, APartitionOfALoopDeviceIsARangeOfTheImage) {
  std::string node;
  for (const char* candidate : {"/dev/loop0", "/dev/loop1", "/dev/sda", "/dev/vda", "/dev/nvme0n1", "/dev/ram0"}) {
    struct stat st{};
    if (::stat(candidate, &st) == 0 && S_ISBLK(st.st_mode)) {
      node = candidate;
      break;
    }
  }
  if (node.empty()) GTEST_SKIP() << "no block device node to stand for the partition";
  struct stat st{};
  ASSERT_EQ(::stat(node.c_str(), &st), 0);
  Write(root / "disk.img", std::string(64 * 1024, 'd'));
  const fs::path sys = root / "sys";
  const fs::path loop = sys / "devices/virtual/block/loop9", part = loop / "loop9p1";
  Write(loop / "dev", "7:9\n");
  Write(loop / "loop/backing_file", (root / "disk.img").string() + "\n");
  Write(loop / "loop/offset", "1024\n");
  Write(loop / "loop/sizelimit", "0\n");
  Write(part / "partition", "1\n");
  Write(part / "start", "4\n");
  Write(part / "size", "8\n");
  fs::create_directories(sys / "dev/block");
  fs::create_directory_symlink(loop, sys / "dev/block/7:9");
  char number[32];
  std::snprintf(number, sizeof number, "%u:%u", major(st.st_rdev), minor(st.st_rdev));
  fs::create_directory_symlink(part, sys / "dev/block" / number);

  Extent partition;
  ASSERT_TRUE(zmount::ExtentOf(node, &partition, sys.string()));
  EXPECT_TRUE(partition.file);
  EXPECT_EQ(partition.offset, 1024u + 4 * 512);
  EXPECT_EQ(partition.length, 8u * 512);
  Extent image;
  ASSERT_TRUE(zmount::ExtentOf((root / "disk.img").string(), &image));
  EXPECT_TRUE(zmount::SourceReaches(node, image, sys.string()));
  EXPECT_TRUE(zmount::SourceReaches(node, zmount::SubExtent(image, 1024 + 4 * 512 + 4095, 1), sys.string()));
  EXPECT_FALSE(zmount::SourceReaches(node, zmount::SubExtent(image, 0, 1024 + 4 * 512), sys.string()));
  EXPECT_FALSE(zmount::SourceReaches(node, zmount::SubExtent(image, 1024 + 12 * 512, 0), sys.string()));
  // A loop device whose backing file is gone stands for itself.
  Write(loop / "loop/backing_file", (root / "disk.img").string() + " (deleted)\n");
  EXPECT_FALSE(zmount::SourceReaches(node, image, sys.string()));
}

}  // namespace
