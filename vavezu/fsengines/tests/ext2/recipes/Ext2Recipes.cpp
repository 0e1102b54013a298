// Recipes of the ext2/ext3 engine's shared images (tests/ext2/Ext2Fixtures.h):
//   ext2-recipes NAME OUT [ARGS]
#include <sys/stat.h>

#include "tests/fixtures/Fixtures.h"
#include "vavezu/fsengines/tests/ext2/Ext2Fixtures.h"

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

}  // namespace

int main(int argc, char** argv) { return testrig::RecipeMain(argc, argv, {{"volumes", Volumes}}); }
