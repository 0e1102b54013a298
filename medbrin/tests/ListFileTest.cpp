// The list file of the user's own files, checked by xmllint as well.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "medbrin/ListFile.h"
#include "tests/fixtures/Fixtures.h"

namespace {

TEST(MedbrinListFile, NamesGetXmlOnlyWithoutAnExtension) {
  EXPECT_EQ(medbrin::list_file_name("/t/mine").toStdString(), "/t/mine.xml");
  EXPECT_EQ(medbrin::list_file_name("/t/mine.").toStdString(), "/t/mine.");
  EXPECT_EQ(medbrin::list_file_name("/t/mine.lst").toStdString(), "/t/mine.lst");
  EXPECT_EQ(medbrin::list_file_name("/t.d/mine").toStdString(), "/t.d/mine.xml");
}

TEST(MedbrinListFile, RoundTripKeepsOrderAndDropsPathsThatAreGone) {
  testrig::TempDir dir;
  QString d = QString::fromStdString(dir.path());
  QDir().mkpath(d + "/folder & <more>");
  QFile f(d + "/\xC3\xA9t\xC3\xA9.txt");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  QStringList paths = {d + "/\xC3\xA9t\xC3\xA9.txt", d + "/gone.bin", d + "/folder & <more>/"};
  QString list = d + "/list.xml";
  ASSERT_TRUE(medbrin::save_list(paths, list));
  auto lint = testrig::RunTool({"xmllint", "--xpath", "count(/medbrin_list/path)", list.toStdString()});
  ASSERT_TRUE(lint.ok()) << lint.err;
  EXPECT_EQ(lint.out.substr(0, 1), "3");
  QStringList back;
  ASSERT_EQ(medbrin::load_list(list, &back), medbrin::ListLoad::kOk);
  QStringList want = {paths[0], paths[2]};
  EXPECT_EQ(back, want);
}

TEST(MedbrinListFile, ForeignOrMissingFilesAreRefused) {
  testrig::TempDir dir;
  QString d = QString::fromStdString(dir.path());
  struct Case {
    const char* xml;  // null: no file
    medbrin::ListLoad answer;
  } cases[] = {
      {nullptr, medbrin::ListLoad::kCannotOpen},
      {"<files><path>/</path></files>", medbrin::ListLoad::kBadFormat},
      {"<Medbrin_list><path>/</path></Medbrin_list>", medbrin::ListLoad::kBadFormat},
      {"<medbrin_list><path>/", medbrin::ListLoad::kBadFormat},
      {"<medbrin_list><other>/</other><path>/</path></medbrin_list>", medbrin::ListLoad::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml ? c.xml : "no file");
    QString path = d + "/list.xml";
    QFile::remove(path);
    if (c.xml) {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(c.xml);
    }
    QStringList back = {"stale"};
    EXPECT_EQ(medbrin::load_list(path, &back), c.answer);
    EXPECT_EQ(back, c.answer == medbrin::ListLoad::kOk ? QStringList{"/"} : QStringList{});
  }
}

TEST(MedbrinListFile, FailedSaveSaysSo) {
  testrig::TempDir dir;
  QString d = QString::fromStdString(dir.path());
  EXPECT_FALSE(medbrin::save_list({"/x"}, d + "/no/such/folder/list.xml"));
  EXPECT_FALSE(QFile::exists(d + "/no"));
}

}  // namespace
