// Recipes of the driver tests' shared NTFS fixtures made with the rig.
#include "tests/fixtures/Fixtures.h"

namespace {

// A small volume with two files, for tests that damage their copy of it.
bool Damage(const std::string& out, const std::vector<std::string>&) {
  testrig::FormatOptions opt;
  opt.files = {{"victim.txt", std::string(3000, 'v')}, {"other.txt", "other"}};
  return testrig::FormatFile(out, 16 * testrig::kMiB, testrig::Fs::kNtfs, opt);
}

// A volume of 4 KiB sectors and 8 KiB clusters with one file in a folder.
bool Sectors4k(const std::string& out, const std::vector<std::string>&) {
  testrig::MakeImage(out, 32 * testrig::kMiB);
  auto r = testrig::RunTool({"mkntfs", "-F", "-Q", "-q", "-s", "4096", "-c", "8192", out});
  if (!r.ok()) {
    ADD_FAILURE() << "mkntfs: " << r.err;
    return false;
  }
  return testrig::NtfsPut(out, {{"dir/file.bin", std::string(100000, 'q')}});
}

}  // namespace

int main(int argc, char** argv) {
  return testrig::RecipeMain(argc, argv, {{"damage", Damage}, {"sectors-4k", Sectors4k}});
}
