// Recipes of the ReiserFS engine's shared images (tests/ReiserFixtures.h):
//   reiser-recipes NAME OUT [ARGS]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "tests/fixtures/Fixtures.h"
#include "vavezu/fsengines/reiserfs/tests/ReiserFixtures.h"

namespace {

using namespace reiserfix;

bool MakeVolume(const std::string& file, std::uint64_t sectors, const std::vector<std::string>& args) {
  testrig::MakeImage(file, sectors * 512);
  std::vector<std::string> argv = {"mkreiserfs", "-q", "-f", "-f"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(file);
  const testrig::RunResult r = testrig::RunTool(argv);
  if (!r.ok()) std::fprintf(stderr, "mkreiserfs %s: %s%s\n", file.c_str(), r.out.c_str(), r.err.c_str());
  return r.ok();
}

bool Volumes(const std::string& out, const std::vector<std::string>&) {
  ::mkdir(out.c_str(), 0755);
  for (const VolumeCase& c : VolumeCases())
    if (!MakeVolume(out + "/" + c.name + ".img", c.sectors, c.args)) return false;
  return true;
}

// A disk image: an MBR with one Linux partition at kVolumeFirst twice the
// volume's size, the populated volume in it, and room behind it.
bool Populated(const std::string& out, const std::vector<std::string>& args) {
  const PopulatedCase* c = nullptr;
  for (const PopulatedCase* p : {&kPop36, &kPop35, &kCut})
    if (!args.empty() && args[0] == p->fixture) c = p;
  if (!c) return false;
  const std::string volume = out + ".volume";
  if (!MakeVolume(volume, c->sectors, {"--format", c->format, "-b", std::to_string(c->blockSize)})) return false;
  std::string error;
  if (!Populate(volume, 0, FilesOf(*c), &error)) {
    std::fprintf(stderr, "populate: %s\n", error.c_str());
    return false;
  }
  std::string report;
  if (!testrig::CheckFs(volume, testrig::Fs::kReiser, &report)) {
    std::fprintf(stderr, "reiserfsck refuses the populated volume:\n%s\n", report.c_str());
    return false;
  }
  const std::uint64_t disk = kVolumeFirst + std::uint64_t{c->sectors} * 2 + 2048;
  testrig::MakeImage(out, disk * 512);
  if (!testrig::Sfdisk(out, "label: dos\nstart=" + std::to_string(kVolumeFirst) + ", size=" +
                                std::to_string(c->sectors * 2) + ", type=83\n"))
    return false;
  testrig::CopyRange(volume, 0, out, std::uint64_t{kVolumeFirst} * 512, std::uint64_t{c->sectors} * 512);
  return ::unlink(volume.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  return testrig::RecipeMain(argc, argv, {{"volumes", Volumes}, {"populated", Populated}});
}
