// Recipes of the sector mover tests' shared volumes:
//   mover-recipes volume OUT fat16|fat32|ext2 START SECTORS IMAGE_MIB
#include "vavezu/fat/tests/MoverVolumes.h"

namespace {

// Makes a single partitioned and formatted image at OUT. The four arguments are those that follow
// OUT on the command line.
bool Volume(const std::string& out, const std::vector<std::string>& args) {
  if (args.size() != 4) {
    ADD_FAILURE() << "volume wants FS START SECTORS IMAGE_MIB";
    return false;
  }
  // Every word other than ext2 and fat32 selects FAT16.
  const testrig::Fs fs = args[0] == "ext2" ? testrig::Fs::kExt2 : args[0] == "fat32" ? testrig::Fs::kFat32
                                                                                       : testrig::Fs::kFat16;
  // START and SECTORS count sectors, the last argument MiB. std::stoull throws on text that does
  // not begin with a number.
  const std::uint64_t start = std::stoull(args[1]), sectors = std::stoull(args[2]);
  testrig::MakeImage(out, std::stoull(args[3]) * testrig::kMiB);
  // MBR type codes in hex, as sfdisk reads them: Linux, FAT32 with LBA, FAT16.
  const std::string type = fs == testrig::Fs::kExt2 ? "83" : fs == testrig::Fs::kFat32 ? "c" : "6";
  if (!testrig::Sfdisk(out, "label: dos\nstart=" + args[1] + ", size=" + args[2] + ", type=" + type + "\n"))
    return false;
  testrig::FormatOptions opt;
  opt.files = movertest::kFiles;
  return testrig::FormatPartition(out, testrig::PartSpan{start, sectors, type}, fs, opt);
}

}  // namespace

int main(int argc, char** argv) { return testrig::RecipeMain(argc, argv, {{"volume", Volume}}); }
