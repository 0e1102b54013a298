// Recipes of the library tests' shared images (see IsoTestSupport.h):
//   iso-recipes interface|small OUT
//   iso-recipes bm OUT xorriso|genisoimage
#include "tests/fixtures/Fixtures.h"
#include "tornak/tests/IsoTestSupport.h"

namespace {

using namespace tornaktest;

bool Make(const std::string& out, const Tree& tree, const std::vector<std::string>& argv) {
  testrig::TempDir dir;
  StageTree(dir.File("src"), tree);
  return !BuildIso(out, argv, dir.File("src")).empty();
}

bool Interface(const std::string& out, const std::vector<std::string>&) {
  return Make(out, InterfaceTree(), {"xorriso", "-as", "mkisofs"});
}

bool Small(const std::string& out, const std::vector<std::string>&) {
  return Make(out, SmallTree(), {"xorriso", "-as", "mkisofs"});
}

bool BootManager(const std::string& out, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    ADD_FAILURE() << "bm wants the tool";
    return false;
  }
  return Make(out, BmTree(), BmToolArgs(args[0]));
}

}  // namespace

int main(int argc, char** argv) {
  return testrig::RecipeMain(argc, argv, {{"interface", Interface}, {"small", Small}, {"bm", BootManager}});
}
