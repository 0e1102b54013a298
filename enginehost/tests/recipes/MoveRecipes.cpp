// Recipes of the power-cut tests' shared volumes:
//   enginehost-recipes volume OUT ext3|fat32|ntfs
#include "enginehost/tests/MoveVolumes.h"

namespace {

bool MakeVolume(const std::string& out, const std::vector<std::string>& args) {
  for (const movecut::Volume* v : movecut::kVolumes) {
    if (args.size() != 1 || std::string(v->fixture) != "cutmove-" + args[0]) continue;
    testrig::MakeImage(out, v->diskMiB * testrig::kMiB);
    if (!testrig::Sfdisk(out, "label: dos\nstart=" + std::to_string(v->start) + ", size=" +
                                  std::to_string(v->sectors) + ", type=" + v->type + "\n"))
      return false;
    testrig::FormatOptions opt;
    opt.files = movecut::Files(v->fileBytes);
    return testrig::FormatPartition(out, movecut::Span(*v), v->fs, opt);
  }
  ADD_FAILURE() << "volume wants ext3, fat32 or ntfs";
  return false;
}

}  // namespace

int main(int argc, char** argv) { return testrig::RecipeMain(argc, argv, {{"volume", MakeVolume}}); }
