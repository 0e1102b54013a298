// Recipes of the ext2/ext3 engine's shared images (tests/Ext2Fixtures.h):
//   ext2-recipes NAME OUT [ARGS]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "tests/fixtures/Fixtures.h"
#include "vavezu/fsengines/ext2/tests/Ext2Fixtures.h"

namespace {

using namespace ext2fix;

bool Volumes(const std::string& out, const std::vector<std::string>&) {
  ::mkdir(out.c_str(), 0755);
  for (const VolumeCase& c : VolumeCases()) {
    const std::string image = out + "/" + c.name + ".img";
    testrig::TempDir stage;
    for (const auto& [path, data] : kFiles) testrig::WriteFile(stage.File("root/" + path), data);
    testrig::MakeImage(image, std::uint64_t{c.sectors} * 512);
    std::vector<std::string> argv = {"mke2fs", "-q", "-F", "-t", c.kind, "-L", c.name};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"-d", stage.File("root"), image});
    const testrig::RunResult r = testrig::RunTool(argv);
    if (!r.ok()) {
      std::fprintf(stderr, "mke2fs %s: %s%s\n", c.name, r.out.c_str(), r.err.c_str());
      return false;
    }
  }
  return true;
}

// Contents that do not repeat.
std::string Noise(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

const PopulatedCase* FindCase(const std::string& name) {
  for (const PopulatedCase* c : {&kPop1k, &kPop4k, &kCut, &kTind})
    if (name == c->fixture) return c;
  return nullptr;
}

// Writes the sparse 1 GiB file behind the fill, removes the fill, and
// checks that the file's triple-indirect block lies in the second group.
bool AddHugeFile(testrig::TempDir& stage, const std::string& volume) {
  const std::string huge = stage.File("huge.bin");
  testrig::WriteFile(huge, "");
  for (std::size_t i = 0; i < std::size(kHugeData); ++i) testrig::WriteRange(huge, kHugeData[i], Noise(5000, 20 + i));
  testrig::WriteFile(stage.File("huge.cmd"), "write " + huge + " huge.bin\nrm fill.bin\n");
  const testrig::RunResult w = testrig::RunTool({"debugfs", "-w", "-f", stage.File("huge.cmd"), volume});
  const testrig::RunResult stat = testrig::RunTool({"debugfs", "-R", "stat /huge.bin", volume});
  const std::size_t at = stat.out.find("(TIND):");
  if (!w.ok() || at == std::string::npos || std::stoul(stat.out.substr(at + 7)) <= 8192) {
    std::fprintf(stderr, "debugfs write: %s%s\n%s\n", w.out.c_str(), w.err.c_str(), stat.out.c_str());
    return false;
  }
  return true;
}

// A disk image: an MBR with one Linux partition at kVolumeFirst, the
// volume in it, and room behind it for a grow.
bool Populated(const std::string& out, const std::vector<std::string>& args) {
  const PopulatedCase* c = args.empty() ? nullptr : FindCase(args[0]);
  if (!c) return false;
  testrig::TempDir stage;
  const std::string root = stage.File("root");
  for (std::uint32_t i = 0; i < c->files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/f%05u", i);
    testrig::WriteFile(root + "/" + name, i % 97 == 0 ? Noise(3000 + i, i) : "file " + std::to_string(i) + "\n");
  }
  testrig::WriteFile(root + "/big.bin", Noise(3 * 1024 * 1024 + 123, 7));
  testrig::WriteFile(root + "/d1/d2/d3/d4/deep.txt", "deep\n");
  testrig::WriteFile(root + "/links/a", Noise(20000, 11));
  // A sparse file: data at its start, in its middle and at its end.
  {
    const std::string sparse = root + "/sparse.bin";
    testrig::WriteFile(sparse, Noise(5000, 3));
    testrig::WriteRange(sparse, 4 * 1024 * 1024, Noise(7000, 4));
    testrig::WriteRange(sparse, 8 * 1024 * 1024 - 100, Noise(100, 5));
  }
  // Fills the first group, so that the huge file written after it goes to
  // the second; removed again behind it.
  if (c->huge) testrig::WriteFile(root + "/fill.bin", Noise(9 * 1024 * 1024, 9));
  if (::link((root + "/links/a").c_str(), (root + "/links/b").c_str()) != 0 ||
      ::link((root + "/many/f00001").c_str(), (root + "/links/c").c_str()) != 0 ||
      ::symlink("../big.bin", (root + "/links/short").c_str()) != 0 ||
      ::symlink(("../d1/d2/d3/d4/" + std::string(90, 'x') + "/../deep.txt").c_str(), (root + "/links/long").c_str()) != 0)
    return false;
  const std::string volume = out + ".volume";
  testrig::MakeImage(volume, std::uint64_t{c->sectors} * 512);
  std::vector<std::string> argv = {"mke2fs", "-q", "-F", "-t", c->kind, "-b", std::to_string(c->blockSize), "-L", "populated"};
  argv.insert(argv.end(), kPlainFeatures.begin(), kPlainFeatures.end());
  if (c->inodes) argv.insert(argv.end(), {"-N", std::to_string(c->inodes)});
  argv.insert(argv.end(), {"-d", root, volume});
  const testrig::RunResult r = testrig::RunTool(argv);
  if (!r.ok()) {
    std::fprintf(stderr, "mke2fs: %s%s\n", r.out.c_str(), r.err.c_str());
    return false;
  }
  if (c->removed) {
    std::string commands;
    for (std::uint32_t i = 0; i < c->removed; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "rm /many/f%05u\n", i);
      commands += name;
    }
    testrig::WriteFile(stage.File("rm.cmd"), commands);
    const testrig::RunResult rm = testrig::RunTool({"debugfs", "-w", "-f", stage.File("rm.cmd"), volume});
    const testrig::RunResult fsck = testrig::RunTool({"e2fsck", "-fn", volume});
    if (!rm.ok() || !fsck.ok()) {
      std::fprintf(stderr, "debugfs rm: %s%s\n%s\n", rm.out.c_str(), rm.err.c_str(), fsck.out.c_str());
      return false;
    }
  }
  if (c->huge && !AddHugeFile(stage, volume)) return false;
  // Room behind the volume for the largest grow of the tests.
  const std::uint64_t disk = kVolumeFirst + std::uint64_t{c->sectors} * 2 + 2048;
  testrig::MakeImage(out, disk * 512);
  if (!testrig::Sfdisk(out, "label: dos\nstart=" + std::to_string(kVolumeFirst) + ", size=" +
                                std::to_string(c->sectors * 2) + ", type=83\n"))
    return false;
  testrig::CopyRange(volume, 0, out, std::uint64_t{kVolumeFirst} * 512, std::uint64_t{c->sectors} * 512);
  return ::unlink(volume.c_str()) == 0;
}

// Names long enough that a few thousand fill more leaves than one index
// block of 1 KiB names, so that the folder's index has two levels.
std::string HashedName(std::uint32_t i) {
  return "an-entry-of-the-hashed-folder-with-a-name-that-fills-leaves-" + std::to_string(i);
}
// The further names: none of a file removed again (every fourth of the
// first kModernRemoved * 4).
std::string LinkName(std::uint32_t k) { return "link-" + std::to_string(k); }
std::uint32_t LinkTarget(std::uint32_t k) { return 4 * (k % (kModernHashed / 4)) + 1; }

bool Tool(const std::vector<std::string>& argv) {
  const testrig::RunResult r = testrig::RunTool(argv);
  if (!r.ok()) std::fprintf(stderr, "%s: %s%s\n", argv[0].c_str(), r.out.c_str(), r.err.c_str());
  return r.ok();
}

bool SetAttr(const std::string& path, const std::string& name, const std::string& value) {
  return Tool({"setfattr", "-h", "-n", name, "-v", value, path});
}

// A number from debugfs output after `key`.
std::uint64_t FieldOf(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size()));
}

// Makes two files share one attribute block, as a kernel does for equal
// attributes: the second names the first's block, whose count becomes 2,
// and its own block is freed.
bool ShareAttributeBlock(const std::string& volume, const std::string& first, const std::string& second,
                         std::uint64_t* block) {
  const testrig::RunResult one = testrig::RunTool({"debugfs", "-R", "stat " + first, volume});
  const testrig::RunResult two = testrig::RunTool({"debugfs", "-R", "stat " + second, volume});
  const std::uint64_t a = FieldOf(one.out, "File ACL: "), b = FieldOf(two.out, "File ACL: ");
  if (!a || !b || a == b) {
    std::fprintf(stderr, "attribute blocks: %s%s\n", one.out.c_str(), two.out.c_str());
    return false;
  }
  *block = a;
  return Tool({"debugfs", "-w", "-R", "zap_block -o 4 -l 1 -p 2 " + std::to_string(a), volume}) &&
         Tool({"debugfs", "-w", "-R", "sif " + second + " file_acl " + std::to_string(a), volume}) &&
         Tool({"debugfs", "-w", "-R", "freeb " + std::to_string(b), volume});
}

bool Modern(const std::string& out, const std::vector<std::string>& args) {
  const ModernCase* c = nullptr;
  for (const ModernCase& m : ModernCases())
    if (!args.empty() && args[0] == m.fixture) c = &m;
  if (!c) return false;
  testrig::TempDir stage;
  const std::string root = stage.File("root");
  for (std::uint32_t i = 0; i < kModernHashed; ++i)
    testrig::WriteFile(root + "/hash/" + HashedName(i),
                       i % 50 == 0 ? Noise(2000 + i, i) : "entry " + std::to_string(i) + "\n");
  for (std::uint32_t k = 0; k < c->links; ++k)
    if (::link((root + "/hash/" + HashedName(LinkTarget(k))).c_str(), (root + "/hash/" + LinkName(k)).c_str()) != 0)
      return false;
  testrig::WriteFile(root + "/d1/d2/d3/d4/d5/d6/d7/d8/leaf", "leaf\n");
  testrig::WriteFile(root + "/attr/small", "small\n");
  testrig::WriteFile(root + "/attr/large", Noise(70000, 5));
  testrig::WriteFile(root + "/attr/shared1", "one\n");
  testrig::WriteFile(root + "/attr/shared2", "two\n");
  testrig::WriteFile(root + "/links/a", Noise(30000, 6));
  // Fills the first two groups, so that what is written after it lies in
  // the last two; removed again behind it.
  testrig::WriteFile(root + "/fill.bin", Noise(12 * 1024 * 1024, 9));
  const std::string shared(400, 's');
  if (::link((root + "/links/a").c_str(), (root + "/links/b").c_str()) != 0 ||
      ::link((root + "/attr/large").c_str(), (root + "/d1/d2/large-link").c_str()) != 0 ||
      ::symlink("small", (root + "/attr/link").c_str()) != 0 || !SetAttr(root + "/attr/small", "user.color", "blue") ||
      !SetAttr(root + "/attr/large", "user.big", std::string(900, 'b')) ||
      !SetAttr(root + "/attr/large", "user.tag", "t") || !SetAttr(root + "/attr/shared1", "user.same", shared) ||
      !SetAttr(root + "/attr/shared2", "user.same", shared) ||
      !SetAttr(root + "/attr/link", "trusted.link", std::string(300, 'l')) ||
      !SetAttr(root + "/d1/d2/d3/d4/d5/d6/d7/d8/leaf", "user.deep", std::string(200, 'd')))
    return false;
  const std::string volume = out + ".volume";
  testrig::MakeImage(volume, std::uint64_t{kModernSectors} * 512);
  // A fixed identity and folder hash seed: the hashed folder's blocks, and
  // with them the resize's writes, are the same on every build.
  std::vector<std::string> argv = {"mke2fs", "-q", "-F", "-t", c->kind, "-N", "4096", "-L", "today",
                                   "-U", "6d1c1b8e-2f4a-4c3e-9a57-0b7e5d3c2a10",
                                   "-E", "hash_seed=3f8e2c71-5a9d-4b06-8e14-c27d90a6b5f3"};
  argv.insert(argv.end(), c->args.begin(), c->args.end());
  argv.insert(argv.end(), {"-d", root, volume});
  if (!Tool(argv)) return false;
  // Data and inodes in the last groups: a file written behind the fill,
  // and the first entries removed, so that the hashed folder's last
  // entries (in the third group) fit in the first two.
  testrig::WriteFile(stage.File("tail.bin"), Noise(3 * 1024 * 1024 + 77, 8));
  testrig::WriteFile(stage.File("tail2.bin"), "second\n");
  testrig::WriteFile(stage.File("wide"), std::string(300, 'w'));
  // Their attribute blocks are taken while the fill still holds the first groups.
  std::string commands = "write " + stage.File("tail.bin") + " tail.bin\nwrite " + stage.File("tail2.bin") +
                         " tail2.bin\nea_set /tail.bin user.where tail\n";
  for (const char* tail : {"/tail.bin", "/tail2.bin"})
    commands += "ea_set -f " + stage.File("wide") + " " + tail + " user.wide\n";
  commands += "rm fill.bin\n";
  for (std::uint32_t i = 0; i < kModernRemoved; ++i)
    commands += "rm /hash/" + HashedName(i * 4) + "\n";
  testrig::WriteFile(stage.File("fill.cmd"), commands);
  // One shared block in the first groups, which stays, and one in the
  // third, which a shrink to two groups moves.
  std::uint64_t low = 0, high = 0;
  if (!Tool({"debugfs", "-w", "-f", stage.File("fill.cmd"), volume}) ||
      !ShareAttributeBlock(volume, "/attr/shared1", "/attr/shared2", &low) ||
      !ShareAttributeBlock(volume, "/tail.bin", "/tail2.bin", &high))
    return false;
  if (high < 2 * 8192 * 1024 / c->blockSize) {
    std::fprintf(stderr, "the tail's attribute block %llu lies in the first two groups\n",
                 static_cast<unsigned long long>(high));
    return false;
  }
  // The folders indexed anew (e2fsck answers 1 when it changed something).
  const testrig::RunResult index = testrig::RunTool({"e2fsck", "-fyD", volume});
  if (index.status < 0 || index.status > 1) {
    std::fprintf(stderr, "e2fsck -fyD: %s%s\n", index.out.c_str(), index.err.c_str());
    return false;
  }
  if (!Tool({"e2fsck", "-fn", volume})) return false;
  const std::uint64_t disk = kVolumeFirst + std::uint64_t{kModernSectors} * 2 + 2048;
  testrig::MakeImage(out, disk * 512);
  if (!testrig::Sfdisk(out, "label: dos\nstart=" + std::to_string(kVolumeFirst) + ", size=" +
                                std::to_string(kModernSectors * 2) + ", type=83\n"))
    return false;
  testrig::CopyRange(volume, 0, out, std::uint64_t{kVolumeFirst} * 512, std::uint64_t{kModernSectors} * 512);
  return ::unlink(volume.c_str()) == 0;
}

bool Reserve(const std::string& out, const std::vector<std::string>& args) {
  const std::string kind = args.empty() ? "ext2" : args[0];
  testrig::TempDir stage;
  const std::string root = stage.File("root");
  for (std::uint32_t i = 0; i < kReserveFiles; ++i)
    testrig::WriteFile(root + "/d/f" + std::to_string(i), Noise(3000 + i, 100 + i));
  testrig::WriteFile(root + "/big.bin", Noise(300000, 99));
  testrig::WriteFile(root + "/d/e/deep", "deep\n");
  if (::link((root + "/d/f1").c_str(), (root + "/d/e/hard").c_str()) != 0) return false;
  const std::string volume = out + ".volume";
  testrig::MakeImage(volume, std::uint64_t{kReserveSectors} * 512);
  if (!Tool({"mke2fs", "-q", "-F", "-t", kind, "-b", "1024", "-g", "256", "-N", "256", "-E", "resize=16384", "-L",
             "reserve", "-d", root, volume}))
    return false;
  const testrig::RunResult dump = testrig::RunTool({"dumpe2fs", "-h", volume});
  if (FieldOf(dump.out, "Reserved GDT blocks:") != 1) {
    std::fprintf(stderr, "dumpe2fs -h: %s\n", dump.out.c_str());
    return false;
  }
  const std::uint64_t disk = kVolumeFirst + std::uint64_t{kReservePast} + 2048;
  testrig::MakeImage(out, disk * 512);
  if (!testrig::Sfdisk(out, "label: dos\nstart=" + std::to_string(kVolumeFirst) + ", size=" +
                                std::to_string(kReservePast) + ", type=83\n"))
    return false;
  testrig::CopyRange(volume, 0, out, std::uint64_t{kVolumeFirst} * 512, std::uint64_t{kReserveSectors} * 512);
  return ::unlink(volume.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  return testrig::RecipeMain(argc, argv, {{"volumes", Volumes}, {"populated", Populated}, {"modern", Modern}, {"reserve", Reserve}});
}
