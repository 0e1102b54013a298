// Recipes of the sector mover tests' shared volumes:
//   mover-recipes volume OUT fat16|fat32|ext2|ext3 START SECTORS IMAGE_MIB
#include "vavezu/core/tests/MoverVolumes.h"

namespace {

bool Volume(const std::string& out, const std::vector<std::string>& args) {
  if (args.size() != 4) {
    ADD_FAILURE() << "volume wants FS START SECTORS IMAGE_MIB";
    return false;
  }
  const testrig::Fs fs = movertest::FsByName(args[0]);
  const std::uint64_t start = std::stoull(args[1]), sectors = std::stoull(args[2]);
  testrig::MakeImage(out, std::stoull(args[3]) * testrig::kMiB);
  const std::string type = movertest::TypeOf(fs);
  if (!testrig::Sfdisk(out, "label: dos\nstart=" + args[1] + ", size=" + args[2] + ", type=" + type + "\n"))
    return false;
  testrig::FormatOptions opt;
  opt.files = movertest::kFiles;
  return testrig::FormatPartition(out, testrig::PartSpan{start, sectors, type}, fs, opt);
}

}  // namespace

int main(int argc, char** argv) { return testrig::RecipeMain(argc, argv, {{"volume", Volume}}); }
