// The property bag: values and signals, named objects, its XML form, and the
// engine settings through our engine's stubAct (actions 4 and 40), with the
// record judged by the engine's own LoadLayout in another process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QDomDocument>
#include <cstring>
#include <string>

#include "qt_ui/lib/holvane/EngineEntry.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/support/CodePages.h"
#include "qt_ui/lib/holvane/support/ExcludeGroups.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

// One engine folder per test process; the engine library binds to it on its
// first call.
struct Engine {
  testrig::TempDir dir;
  Engine() {
    holvanetest::App();
    ::mkdir(dir.File("eng").c_str(), 0700);
    ::setenv("ZQRV_ENGINE_FOLDER", dir.File("eng").c_str(), 1);
  }
  std::string Load() {
    std::string r(kLayoutSettingsLength, '\0');
    EXPECT_EQ(CallStubAct(4, r.data(), kLayoutSettingsLength), 0u);
    return r;
  }
  void Store(std::string r) { ASSERT_EQ(CallStubAct(40, r.data(), kLayoutSettingsLength), 0u); }
  // What the engine's own LoadLayout reads from the folder.
  std::string ProbeLoad() {
    const testrig::RunResult r = testrig::RunTool({LAYOUT_PROBE_PATH, "load", dir.File("eng"), dir.File("probe")});
    EXPECT_TRUE(r.ok()) << r.err;
    return testrig::ReadFile(dir.File("probe"));
  }
};

void Put32(std::string& r, std::size_t at, std::uint32_t v) { std::memcpy(&r[at], &v, 4); }
void PutText(std::string& r, std::size_t at, const std::string& s) { std::memcpy(&r[at], s.c_str(), s.size() + 1); }

// A record with a distinct value in every field the bag maps.
std::string SampleRecord(std::string r) {
  const std::pair<std::size_t, std::uint8_t> bytes[] = {
      {0, 1}, {1, 1}, {2, 1}, {3, 0}, {4, 0}, {6, 1}, {7, 6}, {11, 1}, {14, 0x52}, {15, 0x03}, {16, 7}, {17, 3},
      {18, 2}, {19, 1}, {22, 1}, {30, 0}, {36, 0x19}, {37, 0x24}, {38, 0x43}, {40, 1}, {1708, 2}, {2229, 1},
      {6070, 1}, {6071, 1}, {6080, 1}, {10724, 9}};
  for (const auto& [at, v] : bytes) r[at] = static_cast<char>(v);
  Put32(r, 6072, 4482);  // a DVD split, above 4,096 MB
  Put32(r, 6076, 64);
  Put32(r, 6081, 16);
  Put32(r, 6598, 3);
  Put32(r, 7895, 0x3D);
  PutText(r, 940, "/usr/bin/true --before");
  PutText(r, 1196, "/usr/bin/true --start");
  PutText(r, 1452, "/usr/bin/true --after");
  PutText(r, 1709, "boot.iso");
  PutText(r, 1965, "ISO");
  PutText(r, 5814, "logs@example.org");
  PutText(r, 6611, "smtp.example.org");
  PutText(r, 6867, "from@example.org");
  PutText(r, 7123, "mailer");
  PutText(r, 7379, "s3cret");
  PutText(r, 7635, "to@example.org");
  return r;
}

TEST(HolvanePropertyBag, EngineSettingsMapToTheBagRowByRowAndRoundTripByteExact) {
  Engine engine;
  engine.Store(SampleRecord(engine.Load()));
  const std::string stored = engine.Load();
  CPropertyBag bag;
  ASSERT_EQ(bag.ReadSettingsData(), 0u);
  const struct {
    const char* key;
    QVariant value;
  } rows[] = {
      // plain bytes
      {"ProcessAllSectors", 1}, {"VerifyDataWriting", 1}, {"TryAccessNonBIOSCyls", 1}, {"PerformSurfaceTest", 1},
      {"Enable64KClustersFAT16", 0}, {"CompressionLevel", 6}, {"ZLibCompressionLevel", 9},
      {"QRVEnableDataLossCheck", 1}, {"UICloseProgressDlgOnFinish", 1}, {"AssignNamesAutomatically", 1},
      {"EnableImageSplit", 1}, {"VerifyAfterBurn", 1}, {"BootableCDType", 2u}, {"BurnEntireDisk", 1u},
      // inverted bytes
      {"HidePrimaryPartAfterCopy", 1}, {"UIAskLabelForDelete", 0}, {"UIAskConfirmationForConvert", 1},
      // bits of 36 and 38 (0x19: bit 0 set, bit 1 clear, temp drive 3; 0x43: bits 0, 1, 6)
      {"SkipOSAuxiliaryFiles", 1}, {"ControlImageIntegrity", 1}, {"HotBackupTempDrive", 3},
      {"SkipLibArchivesFiles", 1}, {"PerformIncrementalCopy", 1}, {"PerformRawHDDCopy", 1},
      // byte 37 = 0x24: option 4 with VSS
      {"EnableHotDataProcessing", 1}, {"UseHotBackupOpt", 4}, {"UseVSS", 1},
      // 32-bit fields; megabytes become bytes without wrapping
      {"ImageSplitSize", qulonglong{4482} << 20}, {"CDBDataBufferSize", qulonglong{64} << 20},
      {"CDBRecordingSpeed", 16u}, {"UIDefaultWipeMethod", 3u},
      // texts
      {"AppToRunBeforeBackup", "/usr/bin/true --before"}, {"AppToRunOnBackupStartup", "/usr/bin/true --start"},
      {"AppToRunAfterBackup", "/usr/bin/true --after"}, {"BootableISOName", "boot.iso"}, {"ISOFolderName", "ISO"},
      {"LogsToAddress", "logs@example.org"}, {"SMTPServerAddress", "smtp.example.org"},
      {"EmailFromAddress", "from@example.org"}, {"EmailToAddress", "to@example.org"},
      // the notification word 0x3D, with the login texts because bit 0x20 is set
      {"NeedNotify", 1}, {"NotifyHtmlFormat", 1}, {"NotifyType", 1}, {"NotifySnapshot", 1}, {"NeedLoginInfo", 1},
      {"EmailSMTPLogin", "mailer"}, {"EmailSMTPPassword", "s3cret"},
      // regional fields
      {"LocaleConfirmOptions", 1}, {"LocaleOEMCodePage", 850}, {"LocaleLangNumber", 2}, {"LocaleTimeZoneIndex", 7},
      {"LocaleUsageFlags", 3},
  };
  for (const auto& row : rows) {
    QVariant v;
    ASSERT_TRUE(bag.Read(row.key, &v)) << row.key;
    EXPECT_EQ(v.toString(), row.value.toString()) << row.key;
    EXPECT_EQ(v.typeId(), row.value.typeId()) << row.key;
  }
  ASSERT_EQ(bag.WriteSettingsData(), 0u);
  EXPECT_EQ(testrig::Sha256Of(engine.Load()), testrig::Sha256Of(stored));
  EXPECT_EQ(testrig::Sha256Of(engine.ProbeLoad()), testrig::Sha256Of(stored));
}

TEST(HolvanePropertyBag, BagValuesAreWrittenIntoTheirFields) {
  Engine engine;
  engine.Store(SampleRecord(engine.Load()));
  CPropertyBag bag;
  ASSERT_EQ(bag.ReadSettingsData(), 0u);
  const std::string before = engine.Load();
  bag.Write("ImageSplitSize", QVariant(qulonglong{650} << 20));
  bag.Write("ZLibCompressionLevel", 1);  // never stored
  bag.Write("UIAskLabelForDelete", true);
  bag.Write("ControlImageIntegrity", false);
  bag.Write("HotBackupTempDrive", 5u);
  bag.Write("PerformRawHDDCopy", 2u);  // the lowest bit only
  bag.Write("LocaleOEMCodePage", 866u);
  // 254 ASCII bytes and a two-byte character: the character does not fit.
  bag.Write("AppToRunAfterBackup", QString(254, 'a') + QChar(0x00E9));
  bag.Write("NeedNotify", false);
  ASSERT_EQ(bag.WriteSettingsData(), 0u);
  const std::string r = engine.ProbeLoad();
  const struct {
    std::size_t offset;
    std::string bytes;
  } fields[] = {
      {6072, std::string("\x8a\x02\0\0", 4)}, {10724, "\x09"}, {11, std::string("\0", 1)}, {36, "\x2b"},
      {38, "\x42"}, {14, std::string("\x62\x03", 2)}, {1452 + 254, std::string("\0", 1)},
      {7895, std::string("\x3c\0\0\0", 4)},
  };
  for (const auto& f : fields) EXPECT_EQ(r.substr(f.offset, f.bytes.size()), f.bytes) << f.offset;
  EXPECT_EQ(r.substr(1452, 254), std::string(254, 'a'));
  // Nothing else changed.
  std::string expected = before;
  for (const auto& f : fields) expected.replace(f.offset, f.bytes.size(), f.bytes);
  expected.replace(1452, 254, std::string(254, 'a'));
  EXPECT_EQ(testrig::Sha256Of(r), testrig::Sha256Of(expected));
}

TEST(HolvanePropertyBag, HotProcessingByteAndNotificationWord) {
  Engine engine;
  const struct {
    std::uint8_t byte37;
    int enable, option, vss;
  } reads[] = {{0x02, 0, 3, 0}, {0x24, 1, 4, 1}, {0x21, 1, 3, 1}, {0x07, 1, 7, 0}};
  for (const auto& c : reads) {
    std::string r = engine.Load();
    r[37] = static_cast<char>(c.byte37);
    engine.Store(r);
    CPropertyBag bag;
    ASSERT_EQ(bag.ReadSettingsData(), 0u);
    EXPECT_EQ(bag.ReadUInt("EnableHotDataProcessing", 9), unsigned(c.enable)) << int(c.byte37);
    EXPECT_EQ(bag.ReadUInt("UseHotBackupOpt", 9), unsigned(c.option)) << int(c.byte37);
    EXPECT_EQ(bag.ReadUInt("UseVSS", 9), unsigned(c.vss)) << int(c.byte37);
  }
  // Off: option 3 and no VSS whatever UseVSS says; other bits stay.
  std::string r = engine.Load();
  r[37] = static_cast<char>(0xE4);
  Put32(r, 7895, 0xFFFFFFFF);
  engine.Store(r);
  // The engine marks the byte as loaded (bit 3); the bag keeps the bits it does not own.
  const std::uint8_t loaded = static_cast<std::uint8_t>(engine.Load()[37]);
  ASSERT_EQ(loaded & 0xF7, 0xE4);
  CPropertyBag bag;
  bag.Write("EnableHotDataProcessing", false);
  bag.Write("UseVSS", true);
  ASSERT_EQ(bag.WriteSettingsData(), 0u);
  r = engine.ProbeLoad();
  EXPECT_EQ(static_cast<std::uint8_t>(r[37]), (loaded & ~0x24) | 0x03);  // 0xC3 and the loaded bit
  // A bag without the five notification keys clears the whole word.
  EXPECT_EQ(r.substr(7895, 4), std::string(4, '\0'));
  // On, with an option and VSS.
  CPropertyBag on;
  on.Write("EnableHotDataProcessing", true);
  on.Write("UseVSS", true);
  on.Write("UseHotBackupOpt", 5u);
  ASSERT_EQ(on.WriteSettingsData(), 0u);
  EXPECT_EQ(static_cast<std::uint8_t>(engine.ProbeLoad()[37]), (((loaded & ~0x24) | 0x03 | 0x20) & ~7) | 5);  // 0xE5 and the loaded bit
}

TEST(HolvanePropertyBag, SignalsFireOncePerChangeAndReceiversMayChangeTheValue) {
  holvanetest::App();
  CPropertyBag bag;
  int before = 0, after = 0;
  QVariant last;
  QObject::connect(&bag, &CPropertyBag::ValueAboutToChange, [&](const QString& key, QVariant& v, const QVariant&) {
    ++before;
    if (key == "clamped" && v.toInt() > 10) v = 10;
  });
  QObject::connect(&bag, &CPropertyBag::ValueHasChanged, [&](const QString&, const QVariant& v) {
    ++after;
    last = v;
  });
  bag.Write("k", QVariant(true));
  bag.Write("k", QVariant(true));
  bag.Write("k", QVariant(1));  // numerically the same: no change, the bool stays
  EXPECT_EQ(after, 1);
  QVariant v;
  ASSERT_TRUE(bag.Read("k", &v));
  EXPECT_EQ(v.typeId(), QMetaType::Bool);
  bag.Write("inv", QVariant());
  bag.Write("inv", QVariant());
  EXPECT_EQ(after, 3);
  bag.Write("clamped", 50);
  EXPECT_EQ(last.toInt(), 10);
  EXPECT_EQ(bag.ReadUInt("clamped", 0), 10u);
  EXPECT_EQ(before, after);
  bag.Write("empty", QVariant(QString("")));
  EXPECT_EQ(bag.ReadString("empty", "dflt"), "");
  EXPECT_EQ(bag.ReadString("absent", "dflt"), "dflt");
  EXPECT_FALSE(bag.Read("absent", &v));
  EXPECT_FALSE(v.isValid());

  // Copies into callers' buffers stay inside them and end on a whole character.
  bag.Write("name", QString("ab") + QChar(0x20AC));
  char buffer[5];
  std::memset(buffer, 'x', sizeof buffer);
  bag.CopyStringToBufferA("name", buffer, 4, QString(), QString());
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(buffer[4], 'x');
}

TEST(HolvanePropertyBag, NamedObjectsGoWithTheirObjectsAndSecretsStayOutOfTheXml) {
  holvanetest::App();
  CPropertyBag bag;
  auto* groups = new CExcludeGroups("ExcludeGroups", nullptr);
  bag.SetNamedObject("ExcludeFromBackup", groups);
  bag.SetNamedObject("Other", groups);
  EXPECT_EQ(bag.GetNamedObject("ExcludeFromBackup"), groups);
  delete groups;
  EXPECT_EQ(bag.GetNamedObject("ExcludeFromBackup"), nullptr);
  EXPECT_EQ(bag.GetNamedObject("Other"), nullptr);

  bag.Write("EmailSMTPPassword", "s3cret");
  bag.Write("EmailSMTPLogin", "mailer");
  bag.Write("Levels", QVariantList{1, QString("two")});
  bag.Write("Picture", QVariant(QSize(1, 1)));  // not serialised
  QDomDocument empty;
  bag.AppendToDocument(empty);
  EXPECT_TRUE(empty.toString().isEmpty());
  QDomDocument doc;
  doc.appendChild(doc.createElement("Root"));
  bag.AppendToDocument(doc);
  const QString xml = doc.toString(-1);
  EXPECT_EQ(xml, "<Root><PropertyBag><Property name=\"EmailSMTPLogin\">mailer</Property>"
                 "<Property name=\"Levels\"><ListVal index=\"1\">1</ListVal><ListVal index=\"2\">two</ListVal>"
                 "</Property></PropertyBag></Root>");
  EXPECT_FALSE(xml.contains("s3cret"));
}

}  // namespace

namespace {

TEST(HolvaneRegional, DefaultsFillOnlyWhatTheUserDidNotChoose) {
  Engine engine;
  ::setenv("ZWIN32_OEMCP", "866", 1);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::string r = engine.Load();
  r[17] = 3;
  r[14] = 0x52;
  r[15] = 0x03;
  r[12] = 0x3C;
  r[16] = 9;
  engine.Store(r);
  const std::string chosen = engine.Load();
  ASSERT_EQ(ApplyRegionalDefaults(), 0u);
  EXPECT_EQ(testrig::Sha256Of(engine.ProbeLoad()), testrig::Sha256Of(chosen));

  r = chosen;
  r[17] = 0;
  engine.Store(r);
  ASSERT_EQ(ApplyRegionalDefaults(), 0u);
  r = engine.ProbeLoad();
  EXPECT_EQ(r.substr(14, 2), std::string("\x62\x03", 2));  // 866
  EXPECT_EQ(r.substr(12, 2), std::string("\0\0", 2));     // UTC
  EXPECT_EQ(static_cast<int>(static_cast<std::uint8_t>(r[16])), TimeZoneIndexFromOffset(0));
}

}  // namespace
