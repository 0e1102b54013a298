#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "gui/GuiEnv.h"
#include "tests/fixtures/Fixtures.h"

namespace {

TEST(GuiEnv, BlankAndEmptyTexts) {
  EXPECT_TRUE(IsBlankText(""));
  EXPECT_TRUE(IsBlankText(" "));
  EXPECT_TRUE(IsBlankText("   "));
  EXPECT_FALSE(IsBlankText("a"));
  EXPECT_FALSE(IsBlankText(" a"));
  EXPECT_FALSE(IsBlankText("\t"));
  EXPECT_TRUE(IsEmptyText(""));
  EXPECT_FALSE(IsEmptyText(" "));
  EXPECT_TRUE(IsNetworkFsType("smbfs"));
  EXPECT_TRUE(IsNetworkFsType("cifs"));
  for (const char* no : {"smbfs2", "cif", "CIFS"}) EXPECT_FALSE(IsNetworkFsType(no)) << no;
  EXPECT_FALSE(FileExists(nullptr));
  EXPECT_TRUE(FileExists("/"));
}

TEST(GuiEnv, ReadTextLineTakesOneLineWithItsEnd) {
  struct Case {
    const char* data;
    int result;
    const char* out;  // null: left unchanged
  } cases[] = {
      {"a b  \r\nnext", 7, "a b"}, {"\n\rx", 2, nullptr}, {"whole", 5, "whole"},
      {"  lead\n", 7, "lead"},     {"x\r\ry", 2, "x"},    {"", 0, nullptr},
  };
  for (const Case& c : cases) {
    char out[64] = "unchanged";
    EXPECT_EQ(ReadTextLine(c.data, static_cast<int>(std::strlen(c.data)), out, sizeof out), c.result) << c.data;
    EXPECT_STREQ(out, c.out ? c.out : "unchanged") << c.data;
  }
  // A line of 4,096 bytes is refused and nothing is written.
  std::string longLine(4096, 'a');
  char out[16] = "keep";
  EXPECT_EQ(ReadTextLine(longLine.data(), 4096, out, sizeof out), -1);
  EXPECT_STREQ(out, "keep");
  // A longer line than the caller's buffer is cut to it, never past it.
  char small[4];
  EXPECT_EQ(ReadTextLine("abcdef\n", 7, small, sizeof small), 7);
  EXPECT_STREQ(small, "abc");
}

TEST(GuiEnv, MountEscapesDecodeToTheBytesTheyName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"my\\040share", "my share"}, {"a\\050b\\051", "a(b)"}, {"x\\134y", "x\\y"},
      {"tab\\011", "tab\t"},        {"nl\\012", "nl\n"},      {"plain", "plain"},
      {"bad\\09x", "bad\\09x"},     {"end\\04", "end\\04"},
  };
  for (const Case& c : cases) {
    char text[64];
    std::strcpy(text, c.in);
    EXPECT_TRUE(DecodeMountEscapes(text));
    EXPECT_STREQ(text, c.out) << c.in;
  }
  // A field longer than the working buffer is refused, not overrun.
  std::string big(300, 'a');
  big += "\\040";
  std::string copy = big;
  EXPECT_FALSE(DecodeMountEscapes(copy.data()));
  EXPECT_EQ(copy, big);
  char name[] = "My_Share";
  DecodeSmbfsName(name);
  EXPECT_STREQ(name, "My Share");
}

TEST(GuiEnv, LanguageFromTheLocaleName) {
  struct Case {
    const char* lang;
    int index;
    const char* code;
  } cases[] = {
      {nullptr, 0, "en"}, {"de_DE.UTF-8", 1, "de"}, {"ru_RU", 2, "ru"},      {"fr", 3, "fr"},
      {"es_ES", 4, "es"}, {"pl_PL", 5, "pl"},        {"it_IT", 6, "it"},     {"zh_CN.UTF-8", 7, "zh"},
      {"ja_JP", 8, "ja"}, {"tr_TR", 9, "tr"},        {"C", 0, "en"},         {"C.UTF-8", 0, "c."},
      {"pt_BR", 0, "pt"}, {"sv_SE", 0, "sv"},        {"POSIX", 0, "po"},
  };
  const char* saved = std::getenv("LANG");
  const std::string keep = saved ? saved : "";
  for (const Case& c : cases) {
    if (c.lang)
      setenv("LANG", c.lang, 1);
    else
      unsetenv("LANG");
    ResetInterfaceLanguage();
    EXPECT_EQ(GetInterfaceLanguage(), c.index) << (c.lang ? c.lang : "unset");
    char code[3];
    GetLangCode(code);
    EXPECT_STREQ(code, c.code);
  }
  if (saved)
    setenv("LANG", keep.c_str(), 1);
  else
    unsetenv("LANG");
  ResetInterfaceLanguage();
}

// The help file beside the program (a build tree's doc/Vandrel, in the
// language first) is found before the installed one; without either the
// path is empty every time, never an older answer.
TEST(GuiEnv, TheHelpFileBesideTheProgramComesFirst) {
  testrig::TempDir dir;
  SetProgramFolder(dir.path().c_str());
  std::filesystem::create_directories(dir.File("doc/Vandrel"));
  testrig::WriteFile(dir.File("doc/Vandrel/quelbrin.txt"), "help\n");
  EXPECT_EQ(std::string(GetHelpFilePath()), dir.File("doc/Vandrel/quelbrin.txt"));
  EXPECT_TRUE(HelpFileExists());
  char lang[3];
  GetLangCode(lang);
  std::filesystem::create_directories(dir.File(std::string("doc/Vandrel.") + lang));
  testrig::WriteFile(dir.File(std::string("doc/Vandrel.") + lang + "/quelbrin.txt"), "help\n");
  EXPECT_EQ(std::string(GetHelpFilePath()), dir.File(std::string("doc/Vandrel.") + lang + "/quelbrin.txt"));
  std::filesystem::remove_all(dir.File("doc"));
  if (!FileExists("/usr/share/doc/Vandrel/quelbrin.txt")) {
    EXPECT_STREQ(GetHelpFilePath(), "");
    EXPECT_STREQ(GetHelpFilePath(), "");
    EXPECT_FALSE(HelpFileExists());
  }
  SetProgramFolder(nullptr);
}

}  // namespace
