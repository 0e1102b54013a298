#include <string>
#include <vector>

#include "tests/qm/QmWriter.h"
#include "vossel/Catalogue.h"
#include "vossel/tests/TestSupport.h"
#include "vossel/vossel.h"

namespace {

using vossel_test::CModuleTest;
using namespace vossel;

class Catalogues : public CModuleTest {
 protected:
  void WriteQm(const std::string& name, const zqm::CQmWriter& w) { WriteBytes(name, w.Build()); }
  void WriteBytes(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    WriteFile(name, std::string(bytes.begin(), bytes.end()));
  }
};

TEST(ElfHash, KnownValues) {
  EXPECT_EQ(ElfHash(""), 1u);
  EXPECT_EQ(ElfHash(nullptr), 1u);
  EXPECT_EQ(ElfHash("A"), 0x41u);
  EXPECT_EQ(ElfHash("AB"), 0x452u);
  EXPECT_EQ(ElfHash("Copy disk"), zqm::ElfHash("Copy disk"));
}

TEST(Utf16ToUtf8, UnitsToBytes) {
  struct Case {
    std::vector<std::uint16_t> units;
    std::string bytes;
  } const cases[] = {
      {{0x41}, "A"},
      {{0xE4}, "\xC3\xA4"},
      {{0x20AC}, "\xE2\x82\xAC"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {{0xD83D}, "\xED\xA0\xBD"},                // unpaired high surrogate
      {{0xDE00, 0x41}, "\xED\xB8\x80" "A"},      // lone low surrogate
      {{0xDBFF, 0xDE41}, "\x41"},                // U+10FE41: a raw byte
  };
  for (const Case& c : cases) EXPECT_EQ(Utf16ToUtf8(c.units.data(), c.units.size()), c.bytes);
}

TEST_F(Catalogues, TranslatesPreparedTextsAndDriverTexts) {
  zqm::CQmWriter own;
  own.Add("Copy disk", "Datentr\xC3\xA4ger kopieren");
  own.Add("Scanning dir structure ...{_NL_}", "Ordner werden gelesen ...{_NL_}");
  own.Add("Successful operation", "Erfolgreich");  // a key-0 row: stays English
  own.Add("Updating {_APS_}boot.ini{_APS_} files on Hard Disk %d ...", "boot.ini auf Platte %d ...");
  own.Add("Backup to file: %s", "Sicherung nach %d");  // changes a conversion: refused
  WriteQm("resource/lang/vossel_de.qm", own);
  zqm::CQmWriter driver;
  driver.Add("Checking volume %s", "Volume %s wird gepr\xC3\xBC" "ft");
  driver.Add("Bad %s", "B\xC3\xB6se %n");
  WriteQm("resource/lang/zynk_de.qm", driver);

  EXPECT_EQ(LoadTranslator("de"), 1);
  EXPECT_STREQ(getMessage(127), "Datentr\xC3\xA4ger kopieren");
  EXPECT_STREQ(getMessage(745), "Ordner werden gelesen ...\n");
  EXPECT_STREQ(getMessage(651), "boot.ini auf Platte %d ...");
  EXPECT_STREQ(getMessage(615), "Backup to file: %s");
  EXPECT_STREQ(getErrorDescription(0), "Successful operation");

  std::int32_t key = 0;
  const char* t = getTranslation("Checking volume %s", &key);
  EXPECT_STREQ(t, "Volume %s wird gepr\xC3\xBC" "ft");
  EXPECT_EQ(key, 0xFFFFFF);
  EXPECT_EQ(getMessage(0xFFFFFF), t);
  // The same text again reuses its copy: memory does not grow per call.
  EXPECT_EQ(getTranslation("Checking volume %s", nullptr), t);
  const char bad[] = "Bad %s";
  EXPECT_EQ(getTranslation(bad, nullptr), bad);

  EXPECT_EQ(UnLoadTranslator(), 1);
  EXPECT_EQ(UnLoadTranslator(), 0);
  // Prepared texts stay translated; the driver's catalogue stays loaded.
  EXPECT_STREQ(getMessage(127), "Datentr\xC3\xA4ger kopieren");
  EXPECT_STREQ(getTranslation("Checking volume %s", nullptr), "Volume %s wird gepr\xC3\xBC" "ft");
}

TEST_F(Catalogues, OnlyTheDriverFile) {
  zqm::CQmWriter driver;
  driver.Add("Formatting ...", "Formatage ...");
  WriteQm("resource/lang/zynk_fr.qm", driver);
  EXPECT_EQ(LoadTranslator("fr"), 0);
  EXPECT_STREQ(getTranslation("Formatting ...", nullptr), "Formatage ...");
  EXPECT_STREQ(getMessage(127), "Copy disk");
}

TEST_F(Catalogues, BadLanguageCodesLoadNothingButCustomStrings) {
  WriteFile("config.ini", "PRODUCT_NAME = \"Acme Tool\"\n");
  zqm::CQmWriter own;
  own.Add("Copy disk", "x");
  WriteQm("resource/lang/vossel_de.qm", own);
  EXPECT_EQ(LoadTranslator("deu"), 0);
  EXPECT_EQ(LoadTranslator(""), 0);
  EXPECT_EQ(LoadTranslator(nullptr), 0);
  EXPECT_STREQ(getMessage(127), "Copy disk");
  EXPECT_STREQ(getMessage(2), "Acme Tool");
}

TEST_F(Catalogues, OneLetterCode) {
  zqm::CQmWriter own;
  own.Add("Copy disk", "Kopie");
  WriteQm("resource/lang/vossel_x.qm", own);
  EXPECT_EQ(LoadTranslator("x"), 1);
  EXPECT_STREQ(getMessage(127), "Kopie");
}

TEST_F(Catalogues, MalformedFilesAreRefused) {
  zqm::CQmWriter good;
  good.Add("one", "eins");
  good.Add("two", "zwei");
  const std::vector<std::uint8_t> base = good.Build();
  std::vector<TranslationMessage> msgs;
  ASSERT_TRUE(ParseQm(base.data(), base.size(), msgs));
  ASSERT_EQ(msgs.size(), 2u);

  std::vector<std::vector<std::uint8_t>> bad;
  bad.push_back(std::vector<std::uint8_t>(base.begin(), base.begin() + 20));  // short header
  bad.push_back(std::vector<std::uint8_t>(base.begin(), base.end() - 1));     // short message section
  {
    auto b = base;
    b[17] = 0x7F;  // hash table longer than the file
    bad.push_back(b);
  }
  {
    auto offsets = good.Offsets();
    std::swap(offsets[0], offsets[1]);  // decreasing offsets
    bad.push_back(good.Build(offsets));
  }
  {
    auto offsets = good.Offsets();
    offsets[1] = 0xFFFFFF00u;  // past the section
    bad.push_back(good.Build(offsets));
  }
  {
    zqm::CQmWriter w;
    w.AddRaw({8, 0, 0, 0, 0, 1});  // unknown tag 8
    bad.push_back(w.Build());
  }
  {
    zqm::CQmWriter w;
    w.AddRaw({3, 0, 0, 0, 200, 0x41, 1});  // translation runs past its message
    bad.push_back(w.Build());
  }
  {
    zqm::CQmWriter w;
    w.AddRaw({5, 0, 0, 0, 1});  // no end tag
    bad.push_back(w.Build());
  }
  {
    zqm::CQmWriter w;
    w.AddRaw({5, 0, 0});  // hash cut short
    bad.push_back(w.Build());
  }
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_FALSE(ParseQm(bad[i].data(), bad[i].size(), msgs)) << i;
    WriteBytes("bad.qm", bad[i]);
    EXPECT_EQ(LoadCatalogue("bad.qm"), -1) << i;
  }
  EXPECT_EQ(LoadCatalogue("missing.qm"), -1);
}

TEST_F(Catalogues, AbsentTranslationAndEmptyTranslation) {
  zqm::CQmWriter w;
  // 0xFFFFFFFF as the byte count: the compiler's mark of an absent text.
  w.AddRaw({3, 0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0, 0x41, 1});
  w.AddUnits("Copy disk", u"");
  WriteQm("resource/lang/vossel_it.qm", w);
  EXPECT_EQ(LoadTranslator("it"), 1);
  EXPECT_STREQ(getMessage(127), "Copy disk");
}

TEST_F(Catalogues, NewestCatalogueFirst) {
  zqm::CQmWriter first;
  first.Add("Copy disk", "first");
  WriteQm("resource/lang/vossel_aa.qm", first);
  EXPECT_EQ(LoadTranslator("aa"), 1);
  zqm::CQmWriter second;
  second.Add("Copy disk", "second");
  WriteQm("resource/lang/vossel_aa.qm", second);
  EXPECT_EQ(LoadTranslator("aa"), 1);
  EXPECT_STREQ(getMessage(127), "second");
}

TEST_F(Catalogues, InterfaceLanguageFromSettingsXml) {
  EXPECT_STREQ(getResLang(), "en");  // no file
  ResetModuleForTests();
  // "<Locale>", nine more characters, then the code.
  WriteFile("settings.xml", "<Settings><Locale>\n  <Code>DE</Code></Locale></Settings>");
  EXPECT_STREQ(getResLang(), "de");
  WriteFile("settings.xml", "<Locale>\n  <Code>fr</Code></Locale>");
  EXPECT_STREQ(getResLang(), "de");  // read once per process

  ResetModuleForTests();
  WriteFile("settings.xml", "<Locale>123456789ru");  // 19 characters from the tag
  EXPECT_STREQ(getResLang(), "en");
  ResetModuleForTests();
  WriteFile("settings.xml", "<Locale>123456789ru1");
  EXPECT_STREQ(getResLang(), "ru");
  ResetModuleForTests();
  WriteFile("settings.xml", "<Locale>123456789/.12");
  EXPECT_STREQ(getResLang(), "en");
}

}  // namespace
