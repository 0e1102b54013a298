// Recipes of the FAT engine tests' shared disks (FatEngineFixtures.h):
//   fateng-recipes volumes OUT
#include <sys/stat.h>
#include <unistd.h>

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
    opt.files = fateng::TreeFiles(v, true);
    opt.extraArgs = {"-s", v.spc};
    if (!testrig::FormatPartition(image, testrig::PartSpan{fateng::kFirst, v.sectors, v.type}, v.fs, opt))
      return false;
    // Holes between the pieces, then a file that fills them.
    const std::string at = image + "@@" + std::to_string(std::uint64_t{fateng::kFirst} * 512);
    std::vector<std::string> del{"mdel", "-i", at};
    for (int i = 0; i < fateng::kFragPieces; i += 2) del.push_back("::/" + fateng::FragPiece(i));
    if (!testrig::RunTool(del, "", {{"MTOOLS_SKIP_CHECK", "1"}}).ok()) return false;
    const std::string whole = out + "/whole.tmp";
    testrig::WriteFile(whole, fateng::FragWhole(v));
    const bool put = testrig::RunTool({"mcopy", "-o", "-i", at, whole, "::/FRAG/WHOLE.BIN"}, "",
                                      {{"MTOOLS_SKIP_CHECK", "1"}}).ok();
    ::unlink(whole.c_str());
    if (!put) return false;
  }
  return true;
}

bool Shrink(const std::string& out, const std::vector<std::string>&) {
  const fateng::VolumeCase& v = fateng::kShrinkVolume;
  testrig::MakeImage(out, std::uint64_t{v.diskMib} * testrig::kMiB);
  const std::string first = std::to_string(fateng::kFirst), size = std::to_string(v.sectors);
  if (!testrig::Sfdisk(out, "label: dos\nstart=" + first + ", size=" + size + ", type=" + v.type + "\n")) return false;
  testrig::FormatOptions opt;
  opt.files = {{"FILLER.BIN", std::string(11u << 20, 'f')}};
  opt.extraArgs = {"-s", v.spc};
  if (!testrig::FormatPartition(out, testrig::PartSpan{fateng::kFirst, v.sectors, v.type}, v.fs, opt)) return false;
  const std::string at = out + "@@" + std::to_string(std::uint64_t{fateng::kFirst} * 512);
  if (!testrig::FatPut(at, fateng::ShrinkFiles())) return false;
  return testrig::RunTool({"mdel", "-i", at, "::/FILLER.BIN"}, "", {{"MTOOLS_SKIP_CHECK", "1"}}).ok();
}

}  // namespace

int main(int argc, char** argv) {
  return testrig::RecipeMain(argc, argv, {{"volumes", Volumes}, {"shrink", Shrink}});
}
