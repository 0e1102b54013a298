// Sizes and numbers as text, product texts, XML pieces, nested update
// switches, error texts and the library's start and stop.
#include <gtest/gtest.h>

#include <QLocale>
#include <QRegularExpressionValidator>
#include <QWidget>

#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

TEST(HolvaneUtils, FormattedSizesAndNumbers) {
  holvanetest::App();
  const QString kb1024 = QStringLiteral("%L1").arg(quint64{1} << 30);
  const struct {
    quint64 size;
    bool withBytes, asSpeed;
    QString text;
  } sizes[] = {
      {0, false, false, "0 Bytes"},
      {1023, false, false, "1023 Bytes"},
      {1024, false, false, "1 KB"},
      {1536, false, false, "1.5 KB"},
      {1048575, false, false, "1023.9 KB"},  // truncated, not rounded
      {quint64{3} << 20, false, false, "3 MB"},
      {(quint64{5} << 30) + (quint64{1} << 29), false, false, "5.5 GB"},
      {quint64{1} << 30, true, false, "1 GB (" + kb1024 + " Bytes)"},
      {500, true, false, "500 Bytes"},
      {2048, false, true, "2 KBps"},
      {2048, true, true, "2 KBps"},
      {100, false, true, "100 Bps"},
      {quint64{1} << 40, false, false, "1024 GB"},
  };
  for (const auto& c : sizes) EXPECT_EQ(GetFormattedSize(c.size, c.withBytes, c.asSpeed), c.text) << c.size;

  const struct {
    quint64 value;
    int base;
    bool group;
    int maxLength;
    QString text;
  } numbers[] = {
      {0x1234, 16, true, 0, "1234"},
      {0x12345, 16, true, 0, "1 2345"},
      {0x12345, 16, false, 0, "12345"},
      {5, 2, true, 0, "101"},
      {0x5A, 2, true, 0, "101 1010"},
      {1234567, 8, true, 0, "4 553 207"},
      {35, 36, false, 0, "z"},
      {0, 16, true, 0, "0"},
      {1234567, 10, true, 0, QStringLiteral("%L1").arg(1234567)},
      {1234567, 10, false, 0, "1234567"},
      // A shorter maximum never turns the number into another one.
      {0x12345, 16, false, 2, "12345"},
  };
  for (const auto& c : numbers)
    EXPECT_EQ(FormatNumber(c.value, c.base, c.group, c.maxLength), c.text) << c.value << " base " << c.base;
  EXPECT_EQ(FormatMegabytes(quint64{3} << 20), QStringLiteral("%L1").arg(3));
  EXPECT_EQ(FormatMegabytes(quint64{3} << 19), QLocale::system().toString(1.5, 'f', 2));
}

TEST(HolvaneUtils, ProductTextsFiltersAndXml) {
  holvanetest::App();
  EXPECT_EQ(GetProductInfoString(11), GetProductInfoString(18));
  EXPECT_FALSE(GetProductInfoString(11).isNull());
  for (unsigned id : {1u, 5u, 10u, 12u, 20u, 1000u}) EXPECT_TRUE(GetProductInfoString(id).isNull()) << id;
  EXPECT_EQ(GetAppRxValidator(nullptr, kRxString), nullptr);
  EXPECT_TRUE(GetAppRxString(99).isNull());
  // Every built-in pattern is a valid expression.
  for (int id : {kRxFileName, kRxPath, kRxLatinFileName, kRxLatinPath, kRxIdentifier}) {
    QRegularExpressionValidator* v = GetAppRxValidator(nullptr, id);
    ASSERT_NE(v, nullptr) << id;
    EXPECT_TRUE(v->regularExpression().isValid()) << id;
    delete v;
  }

  QDomDocument doc = CreateRootDocument();
  QDomElement root = doc.documentElement();
  QDomElement made;
  EXPECT_TRUE(CreateElementWithText(doc, root, "V", QVariantList{1, QVariant(QSize()), "x"}, &made));
  EXPECT_FALSE(CreateElementWithText(doc, root, "W", QVariant(QSize(1, 1)), nullptr));
  EXPECT_EQ(doc.toString(-1), "<Root><V><ListVal index=\"1\">1</ListVal><ListVal index=\"2\">x</ListVal></V></Root>");
}

TEST(HolvaneUtils, NestedUpdateSwitches) {
  holvanetest::App();
  QWidget w;
  setUpdatesEnabled(&w, false);
  setUpdatesEnabled(&w, false);
  setUpdatesEnabled(&w, true);
  EXPECT_FALSE(w.updatesEnabled());
  setUpdatesEnabled(&w, true);
  EXPECT_TRUE(w.updatesEnabled());
  EXPECT_EQ(GetTopLevelAncestor(nullptr), nullptr);
  QWidget child(&w);
  EXPECT_EQ(GetTopLevelAncestor(&child), &w);
  EXPECT_EQ(GetKeyboardDelay(), 1 * 250 - 31 * 12 + 652);
}

TEST(HolvaneErrors, TextsAndSourcesOfCodes) {
  holvanetest::App();
  const struct {
    unsigned long code;
    bool found;
    QString text;
  } descriptions[] = {
      {0x0200000C, true, "Wizard has failed to schedule the task"},
      {0x01000102, true, "Not enough memory."},
      {0x03000005, true, "The Base Services library is not initialized."},
      {0x7FFF7FFF, false, "Description not found"},
  };
  for (const auto& c : descriptions) {
    QString text;
    EXPECT_EQ(GetErrorDescription(c.code, nullptr, text), c.found) << c.code;
    EXPECT_EQ(text, c.text) << c.code;
  }
  ErrorTextMap mine{{0x0200000C, "Mine"}};
  QString text;
  EXPECT_TRUE(GetErrorDescription(0x0200000C, &mine, text));
  EXPECT_EQ(text, "Mine");
  const struct {
    unsigned long code;
    bool found;
    QString text;
  } sources[] = {
      {0x00010001, true, "Quarvex"},           {0x00020000, true, "Quarvex"},
      {0x01000001, true, "Object Manager"},    {0x03000001, true, "<VendorShortName> Base Services Library"},
      {0x7FFF0000, false, "<Unknown source>"},
  };
  for (const auto& c : sources) {
    EXPECT_EQ(GetErrorSource(c.code, nullptr, text), c.found) << c.code;
    EXPECT_EQ(text, c.text) << c.code;
  }
  EXPECT_TRUE(GetSystemErrorText(2, text));
  EXPECT_FALSE(text.isEmpty());
}

TEST(HolvaneLibrary, StartLoadsTheBuiltTranslationsAndStopRemovesThem) {
  holvanetest::App();
  testrig::TempDir d;
  ::setenv("ZQRV_ENGINE_FOLDER", d.path().c_str(), 1);
  for (const char* f : {"app", "app/resource", "app/resource/lang"}) ::mkdir(d.File(f).c_str(), 0700);
  const std::string qm = testrig::ReadFile(std::string(HOLVANE_LANG_DIR) + "/holvane_de.qm");
  ASSERT_FALSE(qm.empty());
  testrig::WriteFile(d.File("app/resource/lang/holvane_de.qm"), qm);
  const QString appFolder = GetAppSubDirectory(4);
  SetAppFolderForTest(holvanetest::Q(d.File("app") + "/"));
  char name[] = "holvane_tests";
  char* argv[] = {name, nullptr};
  QString text;

  QTranslator* t = nullptr;
  EXPECT_FALSE(InstallTranslator("holvane", "fr", &t));
  EXPECT_EQ(t, nullptr);
  ASSERT_EQ(HolvaneInit(1, argv, "de", 1), 0u);
  EXPECT_EQ(CHolvaneImpl::GetLanguage(), "de");
  EXPECT_FALSE(GetErrorDescription(0x0300FFFF, nullptr, text));
  EXPECT_EQ(text, QString::fromUtf8("Beschreibung nicht gefunden"));
  EXPECT_TRUE(GetErrorDescription(0x03000005, nullptr, text));
  EXPECT_EQ(text, QString::fromUtf8("Die Basisdienst-Bibliothek ist nicht initialisiert."));
  EXPECT_TRUE(GetErrorSource(0x01000002, nullptr, text));
  EXPECT_EQ(text, QString::fromUtf8("Objektverwaltung"));
  EXPECT_EQ(HolvaneDone(true), 0);
  GetErrorSource(0x01000002, nullptr, text);
  EXPECT_EQ(text, "Object Manager");
  SetAppFolderForTest(appFolder);
}

TEST(HolvaneLibrary, StartAndStopNest) {
  holvanetest::App();
  // The regional step stores the engine settings in a folder of its own.
  testrig::TempDir d;
  ::setenv("ZQRV_ENGINE_FOLDER", d.path().c_str(), 1);
  char name[] = "holvane_tests";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(HolvaneDone(true), 0);
  EXPECT_FALSE(HolvaneIsInitialized());
  QTranslator* t = nullptr;
  EXPECT_FALSE(InstallTranslator("holvane", nullptr, &t));
  EXPECT_EQ(HolvaneInit(1, nullptr, nullptr, 1), holvaneerr::kInvalidArgument);
  EXPECT_EQ(HolvaneInit(1, argv, "en", 1), 0u);
  EXPECT_EQ(HolvaneInit(1, argv, "en", 1), 0u);
  EXPECT_TRUE(HolvaneIsInitialized());
  EXPECT_EQ(HolvaneDone(true), 1);
  EXPECT_TRUE(HolvaneIsInitialized());
  EXPECT_EQ(HolvaneDone(true), 0);
  EXPECT_FALSE(HolvaneIsInitialized());
  // The test's own application object was not the library's to delete.
  EXPECT_EQ(QCoreApplication::instance(), holvanetest::App());
}

}  // namespace

namespace {

TEST(HolvaneUtils, DottedStringsCutTheEndOrTheMiddleOfAPath) {
  holvanetest::App();
  QFont font;
  const QFontMetrics m(font);
  const QString path = "C:\\Program Files\\Vendor\\Product\\resource\\img\\picture.png";
  const int full = m.boundingRect(path).width();
  EXPECT_EQ(GetDottedString(path, font, full + 5, 1), path);
  const QString middle = GetDottedString(path, font, full / 2, 1);
  EXPECT_TRUE(middle.startsWith("C:\\")) << middle.toStdString();
  EXPECT_TRUE(middle.endsWith("...\\picture.png")) << middle.toStdString();
  EXPECT_LE(m.boundingRect(middle).width(), full / 2 + m.boundingRect("...").width());
  EXPECT_EQ(GetDottedString("first/second/last", font, 1, 1), "first/.../last");
  const QString end = GetDottedString("abcdefghijklmnopqrstuvwxyz", font, m.boundingRect("abcdef...").width(), 0);
  EXPECT_TRUE(end.endsWith("...")) << end.toStdString();
  EXPECT_TRUE(QString("abcdefghijklmnopqrstuvwxyz").startsWith(end.chopped(3)));
  EXPECT_EQ(GetDottedString("abc", font, 0, 0), "...");
  EXPECT_EQ(GetDottedString("abc", font, 0, 7), "abc");
}

}  // namespace
