// The settings file and the command line, applied in that order.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "medbrin/Settings.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using medbrin::Settings;

QStringList Split(const char* line) { return QString::fromLatin1(line).split(' ', Qt::SkipEmptyParts); }

TEST(MedbrinCommandLine, FirstMatchingRuleApplies) {
  struct Case {
    const char* args;
    QStringList floppies;
    bool autoMode, noAdv, onlyTypical, hide;
    const char* iso;
    const char* img;
    const char* boot;
  } cases[] = {
      {"/iso", {}, false, false, false, false, "bootcd.iso", "", "bootcd.iso"},
      {"/iso:D:\\x.iso /hidepages", {}, false, false, false, true, "D:\\x.iso", "", "bootcd.iso"},
      {"/iso: /hidepages", {}, false, false, false, true, "", "", "bootcd.iso"},
      {"/img", {}, false, false, false, false, "", "", "bootcd.iso"},
      {"/img", {"one.img", "two.img"}, false, false, false, false, "", "one.img", "bootcd.iso"},
      {"/img:/tmp/f.img", {}, false, false, false, false, "", "/tmp/f.img", "bootcd.iso"},
      {"/noadvmode /hidepages", {}, false, true, false, false, "", "", "bootcd.iso"},
      {"/onlytypical", {}, false, false, true, false, "", "", "bootcd.iso"},
      {"/a boot.iso list.xml", {}, false, false, false, false, "", "", "bootcd.iso"},
      {"/a boot.iso list.xml out.iso /iso", {}, true, false, false, false, "", "", "boot.iso"},
      {"/ISO /hidepages", {}, false, false, false, false, "", "", "bootcd.iso"},
      {"x /hidepages /iso", {}, false, false, false, false, "", "", "bootcd.iso"},
      {"", {}, false, false, false, false, "", "", "bootcd.iso"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Settings s;
    s.floppy_images = c.floppies;
    medbrin::ReadCommandLine(Split(c.args), s);
    EXPECT_EQ(s.auto_mode, c.autoMode);
    EXPECT_EQ(s.no_advanced_mode, c.noAdv);
    EXPECT_EQ(s.only_typical, c.onlyTypical);
    EXPECT_EQ(s.hide_pages, c.hide);
    EXPECT_EQ(s.preset_iso_path.toStdString(), c.iso);
    EXPECT_EQ(s.preset_img_path.toStdString(), c.img);
    EXPECT_EQ(s.boot_image_path.toStdString(), c.boot);
    if (c.autoMode) {
      EXPECT_EQ(s.list_file_path.toStdString(), "list.xml");
      ASSERT_TRUE(s.image_output_path.has_value());
      EXPECT_EQ(s.image_output_path->toStdString(), "out.iso");
    } else {
      EXPECT_FALSE(s.image_output_path.has_value());
    }
  }
}

TEST(MedbrinSettingsFile, ReadOnlyFromAMedbrinRoot) {
  testrig::TempDir dir;
  struct Case {
    const char* xml;  // null: no file
    const char* boot;
    QStringList floppies;
    const char* locale;
    std::optional<QString> output;
  } cases[] = {
      {nullptr, "bootcd.iso", {"keep.img"}, "xx_XX", std::nullopt},
      {"<?xml version=\"1.0\"?><medbrin iso=\"r.iso\" img=\"a.img\" locale=\"de_DE\" emulator_path=\"\">"
       "<img name=\"b.img\"/></medbrin>",
       "r.iso", {"a.img"}, "de_DE", QString("")},
      {"<medbrin><img name=\"b.img\"/><img/><img name=\"c.img\"/></medbrin>", "bootcd.iso", {"b.img", "c.img"},
       nullptr, std::nullopt},
      {"<Medbrin iso=\"r.iso\" img=\"a.img\"/>", "bootcd.iso", {"keep.img"}, "xx_XX", std::nullopt},
      {"<!-- first --><medbrin iso=\"r.iso\"/>", "bootcd.iso", {"keep.img"}, "xx_XX", std::nullopt},
      {"<medbrin iso=\"r.iso\"", "bootcd.iso", {"keep.img"}, "xx_XX", std::nullopt},
      {"<medbrin emulator_path=\"/tmp/out.iso\"/>", "bootcd.iso", {}, nullptr, QString("/tmp/out.iso")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml ? c.xml : "no file");
    QString path = QString::fromStdString(dir.File("medbrin.xml"));
    QFile::remove(path);
    if (c.xml) {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(c.xml);
    }
    Settings s = medbrin::DefaultSettings();
    s.floppy_images = {"keep.img"};
    s.ui_locale = "xx_XX";
    medbrin::ReadSettingsFile(path, s);
    EXPECT_EQ(s.boot_image_path.toStdString(), c.boot);
    EXPECT_EQ(s.floppy_images, c.floppies);
    EXPECT_EQ(s.ui_locale, c.locale ? QString(c.locale) : medbrin::DefaultSettings().ui_locale);
    EXPECT_EQ(s.image_output_path, c.output);
  }
}

TEST(MedbrinSettingsFile, CommandLineOverridesTheFile) {
  testrig::TempDir dir;
  QString path = QString::fromStdString(dir.File("medbrin.xml"));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("<medbrin iso=\"file.iso\" emulator_path=\"file-out.iso\"/>");
  f.close();
  Settings s = medbrin::DefaultSettings();
  medbrin::ReadSettingsFile(path, s);
  medbrin::ReadCommandLine(Split("/a cmd.iso list.xml cmd-out.iso"), s);
  EXPECT_EQ(s.boot_image_path.toStdString(), "cmd.iso");
  EXPECT_EQ(s.image_output_path->toStdString(), "cmd-out.iso");
  Settings t = medbrin::DefaultSettings();
  medbrin::ReadSettingsFile(path, t);
  medbrin::ReadCommandLine(Split("/iso"), t);
  EXPECT_EQ(t.preset_iso_path.toStdString(), "file.iso");
}

TEST(MedbrinPaths, ResourceFoldersAndUnquote) {
  EXPECT_EQ(medbrin::resource_path("/p", "wizard.ui").toStdString(), "/p/ui/wizard.ui");
  EXPECT_EQ(medbrin::resource_path("/p", "medbrin_de.qm").toStdString(), "/p/lang/medbrin_de.qm");
  EXPECT_EQ(medbrin::resource_path("/p", "header.bmp").toStdString(), "/p/img/header.bmp");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\"C:\\a b\\x.iso\"", "C:\\a b\\x.iso"},
      {"\" /x.iso \"  ", " /x.iso "},
      {"\"", "\""},
      {"\"open", "\"open"},
      {" \"lead\"", " \"lead\""},
      {"plain", "plain"},
      {"\"\"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(medbrin::unquote(c.in).toStdString(), c.out) << c.in;
}

TEST(MedbrinInstanceLock, OneHolderAtATime) {
  testrig::TempDir tmp;
  QByteArray old = qgetenv("TMPDIR");
  qputenv("TMPDIR", QByteArray::fromStdString(tmp.path()));
  ASSERT_TRUE(medbrin::TakeInstanceLock());
  EXPECT_TRUE(QFile::exists(QDir::temp().filePath("{DF562668-6DCE-4e5f-B920-A4D0698138CA}.lock")));
  medbrin::DropInstanceLock();
  EXPECT_FALSE(QFile::exists(QDir::temp().filePath("{DF562668-6DCE-4e5f-B920-A4D0698138CA}.lock")));
  qputenv("TMPDIR", old);
}

}  // namespace
