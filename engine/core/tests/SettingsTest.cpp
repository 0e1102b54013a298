#include "engine/core/Settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine/core/ActCodeTable.h"
#include "engine/core/StubAct.h"
#include "tests/fixtures/Fixtures.h"
#include "vossel/vossel.h"

namespace {

// Engine folder <tmp>/app/ (the program sits in <tmp>/app/bin); settings
// folder <tmp>/.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsForTest();
    ::mkdir(m_dir.File("app").c_str(), 0700);
    ::mkdir(m_dir.File("app/bin").c_str(), 0700);
    testrig::WriteFile(m_dir.File("app/bin/prog"), "");
    SetModuleName(m_dir.File("app/bin/prog").c_str());
    ASSERT_EQ(EngineFolder(), m_dir.File("app") + "/");
    ASSERT_EQ(SettingsFolder(), m_dir.path() + "/");
  }
  void TearDown() override {
    ResetSettingsForTest();
    FreeActCodeTable();
  }

  // A settings file whose byte 0 tells which one was read.
  void PutIni(const std::string& path, std::uint8_t mark) {
    auto s = std::make_unique<LayoutSettings>();
    std::memset(s.get(), 0, sizeof *s);
    s->surfaceTest = mark;
    ASSERT_EQ(SaveLayoutIni(path.c_str(), s.get()), 0u);
  }
  std::uint8_t LoadedMark() {
    auto s = std::make_unique<LayoutSettings>();
    EXPECT_EQ(LoadLayout(s.get()), 0u);
    return s->surfaceTest;
  }
  std::string Locale() const {
    const char* l = getLanguageLocale();
    return l ? l : "";
  }

  testrig::TempDir m_dir;
};

}  // namespace

TEST_F(SettingsTest, LoadPrecedence) {
  struct Case {
    const char* name;
    bool settingsLocale, engineLocale, settingsPlain, enginePlain;
    std::uint8_t want;
  } cases[] = {
      {"all four", true, true, true, true, 1},
      {"engine locale before settings plain", false, true, true, true, 2},
      {"settings plain", false, false, true, true, 3},
      {"engine plain", false, false, false, true, 4},
  };
  for (const Case& c : cases) {
    SetUp();
    const std::string s = SettingsFolder(), e = EngineFolder(), loc = "." + Locale();
    if (c.settingsLocale) PutIni(s + "layout.ini" + loc, 1);
    if (c.engineLocale) PutIni(e + "layout.ini" + loc, 2);
    if (c.settingsPlain) PutIni(s + "layout.ini", 3);
    if (c.enginePlain) PutIni(e + "layout.ini", 4);
    EXPECT_EQ(LoadedMark(), c.want) << c.name;
    // Loaded once: a later change of the files is not read.
    PutIni(s + "layout.ini" + loc, 9);
    EXPECT_EQ(LoadedMark(), c.want) << c.name;
    for (const std::string& f : {s + "layout.ini" + loc, e + "layout.ini" + loc, s + "layout.ini", e + "layout.ini"})
      ::unlink(f.c_str());
  }
}

TEST_F(SettingsTest, LayoutCfgIsImportedOnce) {
  std::string cfg(172, '\0');
  for (int i = 0; i < 172; ++i) cfg[i] = static_cast<char>(i + 1);
  cfg[33] = static_cast<char>(0xFD);  // only bits 0-2 go to byte 37
  testrig::WriteFile(EngineFolder() + "layout.cfg", cfg);
  auto s = std::make_unique<LayoutSettings>();
  ASSERT_EQ(LoadLayout(s.get()), 0u);
  const auto* b = reinterpret_cast<const std::uint8_t*>(s.get());
  for (int i = 0; i < 31; ++i) EXPECT_EQ(b[i], i + 1) << i;
  EXPECT_EQ(b[31], 32);
  EXPECT_EQ(b[36], 33);
  EXPECT_EQ(b[37] & 0x07, 0x05);
  EXPECT_EQ(std::memcmp(b + 811, cfg.data() + 44, 128), 0);
  // layout.ini now exists in the settings folder, private to its owner.
  struct stat st;
  ASSERT_EQ(::stat((SettingsFolder() + "layout.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The next start reads layout.ini and no longer looks at layout.cfg.
  ResetSettingsForTest();
  SetModuleName(m_dir.File("app/bin/prog").c_str());
  testrig::WriteFile(EngineFolder() + "layout.cfg", std::string(172, '\x55'));
  ASSERT_EQ(LoadLayout(s.get()), 0u);
  EXPECT_EQ(s->surfaceTest, 1);
}

TEST_F(SettingsTest, ShortCfgAndNoFileAtAll) {
  testrig::WriteFile(SettingsFolder() + "layout.cfg", std::string(10, '\x07'));
  auto s = std::make_unique<LayoutSettings>();
  ASSERT_EQ(LoadLayout(s.get()), 0u);
  const auto* b = reinterpret_cast<const std::uint8_t*>(s.get());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b[i], 7);
  EXPECT_EQ(b[10], 0);

  ResetSettingsForTest();
  SetModuleName(m_dir.File("app/bin/prog").c_str());
  ::unlink((SettingsFolder() + "layout.cfg").c_str());
  ::unlink((SettingsFolder() + "layout.ini").c_str());
  ASSERT_EQ(LoadLayout(s.get()), 0u);
  EXPECT_EQ(s->bufferSize2k, 2);  // the default buffer of 4,096 bytes
  LayoutSettings onDisk{};
  ASSERT_EQ(LoadLayoutIni((SettingsFolder() + "layout.ini").c_str(), &onDisk), 0u);
  EXPECT_EQ(onDisk.bufferSize2k, 2);
  EXPECT_EQ(onDisk.surfaceTest, 0);
}

TEST_F(SettingsTest, SavedRecordReloadsByteForByte) {
  auto s = std::make_unique<LayoutSettings>();
  auto* b = reinterpret_cast<std::uint8_t*>(s.get());
  for (std::size_t i = 0; i < sizeof *s; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::strcpy(s->smtpPassword, "secret");
  std::memset(s->actionAnswers, 0, sizeof s->actionAnswers);
  std::uint8_t* rec = b;
  ASSERT_EQ(stubAct(0, 40, rec, sizeof *s), 0u);
  auto back = std::make_unique<LayoutSettings>();
  ASSERT_EQ(LoadLayoutIni((SettingsFolder() + "layout.ini").c_str(), back.get()), 0u);
  EXPECT_EQ(std::memcmp(back.get(), s.get(), sizeof *s), 0);
  // Short records are refused before anything is stored.
  EXPECT_EQ(stubAct(0, 40, rec, sizeof *s - 1), 65683u);
  EXPECT_EQ(stubAct(0, 4, rec, sizeof *s - 1), 65683u);
  // A damaged or missing file is an error and leaves the record alone.
  testrig::WriteFile(m_dir.File("bad.ini"), "[LayoutSettings]\nsize=10749\n00FF\n");
  EXPECT_NE(LoadLayoutIni(m_dir.File("bad.ini").c_str(), back.get()), 0u);
  EXPECT_NE(LoadLayoutIni(m_dir.File("none.ini").c_str(), back.get()), 0u);
  EXPECT_EQ(std::memcmp(back.get(), s.get(), sizeof *s), 0);
}

TEST_F(SettingsTest, AnswerValuesTravelWithTheRecord) {
  CActCodeTable* table = GetActCodeTable(false);
  table->Get(32)->SetValue(0);
  ASSERT_EQ(SaveLayout(nullptr), 0u);
  LayoutSettings onDisk{};
  ASSERT_EQ(LoadLayoutIni((SettingsFolder() + "layout.ini").c_str(), &onDisk), 0u);
  EXPECT_STREQ(onDisk.actionAnswers, "32:0,");
  FreeActCodeTable();
  table = GetActCodeTable(false);
  ResetSettingsForTest();
  SetModuleName(m_dir.File("app/bin/prog").c_str());
  auto s = std::make_unique<LayoutSettings>();
  ASSERT_EQ(LoadLayout(s.get()), 0u);
  EXPECT_EQ(table->Get(32)->GetFlags(), 0xC0000u);
}

TEST_F(SettingsTest, ModuleName) {
  // A path that does not exist changes nothing once the folder is fixed.
  SetModuleName(m_dir.File("nowhere/bin/prog").c_str());
  EXPECT_EQ(EngineFolder(), m_dir.File("app") + "/");
  ResetSettingsForTest();
  char cwd[512];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(EngineFolder(), std::string(cwd) + "/");
}
