// The start-up's program folder, custom-strings option and language choice.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "gui/Startup.h"
#include "tests/fixtures/Fixtures.h"
#include "vossel/vossel.h"

namespace {

TEST(Startup, ProgramFolder) {
  struct Case {
    const char* argv0;
    const char* folder;
  } cases[] = {{"/opt/tools/app", "/opt/tools"}, {"app", "app"}, {"/opt/tools/", "/opt/tools"},
               {"C:\\tools\\app", "C:\\tools"}, {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(CutProgramFolder(c.argv0), c.folder) << c.argv0;
  EXPECT_EQ(CutProgramFolder(nullptr), "");
}

TEST(Startup, ProductPictureNamesOnlyAFileOfItsFolder) {
  EXPECT_EQ(ProductPicturePath("Vandrel"), "images/res/sp_vandrel.jpg");
  for (const char* bad : {"", "../etc/x", "a/b", "a\\b", ".."}) EXPECT_EQ(ProductPicturePath(bad), "") << bad;
  EXPECT_EQ(ProductPicturePath(nullptr), "");
}

TEST(Startup, CustomStringsOptionTakesTheFirstExistingFile) {
  testrig::TempDir dir;
  const std::string file = dir.File("strings.ini");
  std::ofstream(file) << "[Strings]\n";
  const std::string missing = "/respath=" + dir.File("missing.ini"), upper = "/RESPATH=" + file;
  std::vector<char*> argv = {const_cast<char*>("recoverygui"), const_cast<char*>(missing.c_str()),
                             const_cast<char*>("/respath="), const_cast<char*>(upper.c_str())};
  EXPECT_EQ(FindCustomStrings(static_cast<int>(argv.size()), argv.data()), file);
  EXPECT_EQ(FindCustomStrings(2, argv.data()), "");
}

std::vector<std::string> g_tried;
std::string g_available;
std::int32_t FakeLoader(const char* code) {
  g_tried.push_back(code);
  return g_available == code ? 1 : 0;
}

TEST(Startup, LanguageCodesThenTheFirstLetterFallBack) {
  char* argv[] = {const_cast<char*>("recoverygui")};
  struct Case {
    int language;
    const char* available;
    std::vector<std::string> tried;
    bool none;
  } cases[] = {
      {4, "sx", {"sp", "sr", "sa", "sb", "sc", "sd", "se", "sf", "sg", "sh", "si", "sj", "sk", "sl", "sm", "sn",
                 "so", "sp", "sq", "sr", "ss", "st", "su", "sv", "sw", "sx"}, false},
      {7, "cn", {"zh", "cn"}, false},
      {1, "de", {"de"}, false},
      {42, "eb", {"ea", "eb"}, false},
  };
  for (const Case& c : cases) {
    g_tried.clear();
    g_available = c.available;
    EXPECT_EQ(SelectLanguage(1, argv, c.language, FakeLoader), c.none) << c.language;
    EXPECT_EQ(g_tried, c.tried) << c.language;
  }
  // Nothing loads: 26 codes of the first letter after the language's own.
  g_tried.clear();
  g_available = "";
  EXPECT_TRUE(SelectLanguage(1, argv, 0, FakeLoader));
  EXPECT_EQ(g_tried.size(), 27u);
  EXPECT_EQ(g_tried.back(), "ez");
}

}  // namespace
