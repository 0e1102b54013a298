// Recipes of the FAT engine tests' shared disks (FatEngineFixtures.h):
//   fateng-recipes volumes OUT
#include <sys/stat.h>

#include "vavezu/fat/tests/FatEngineFixtures.h"

namespace {

bool Volumes(const std::string& out, const std::vector<std::string>&) {
  ::mkdir(out.c_str(), 0755);
  for (const fateng::VolumeCase& v : fateng::kVolumes) {
    const std::string image = out + "/" + v.name + ".img";
    testrig::MakeImage(image, std::uint64_t{v.diskMib} * testrig::kMiB);
    const std::string first = std::to_string(fateng::kFirst), size = std::to_string(v.sectors);
    if (!testrig::Sfdisk(image, "label: dos\nstart=" + first + ", size=" + size + ", type=" + v.type + "\n"))
      return false;
    testrig::FormatOptions opt;
    opt.label = "TREE";
    opt.files = fateng::TreeFiles();
    opt.extraArgs = {"-s", v.spc};
    if (!testrig::FormatPartition(image, testrig::PartSpan{fateng::kFirst, v.sectors, v.type}, v.fs, opt))
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) { return testrig::RecipeMain(argc, argv, {{"volumes", Volumes}}); }
