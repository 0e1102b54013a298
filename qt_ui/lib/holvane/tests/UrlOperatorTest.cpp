// The location operator over local folders and image files: literal file
// names, listings with their signals, child and folder checks, folder
// trees, the state copies carry, and a wait that gives up in time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QSignalSpy>

#include "qt_ui/lib/holvane/commctls/UrlOperator.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

using holvanetest::Q;

TEST(UrlOperator, ListsLocalFoldersAndImagesAndChecksChildren) {
  holvanetest::App();
  testrig::TempDir d;
  ::mkdir(d.File("sub").c_str(), 0700);
  testrig::WriteFile(d.File("a#1%.txt"), "x");
  CUrlOperator op("file://" + Q(d.path()) + "/");
  QSignalSpy started(&op, &CUrlOperator::start);
  QSignalSpy listed(&op, &CUrlOperator::newChildren);
  QSignalSpy done(&op, &CUrlOperator::finished);
  ASSERT_TRUE(op.SyncListChildren());
  EXPECT_EQ(started.count(), 1);
  EXPECT_EQ(listed.count(), 1);
  ASSERT_EQ(done.count(), 1);
  EXPECT_EQ(done[0][0].toInt(), CUrlOperator::StDone);
  QStringList names;
  for (const CUrlInfo& e : op.Children()) names << e.name + (e.dir ? "/" : "");
  names.sort();
  EXPECT_EQ(names, QStringList({"a#1%.txt", "sub/"}));
  QString error = "x";
  EXPECT_TRUE(op.CheckChildExistance("a#1%.txt", &error));
  EXPECT_TRUE(error.isNull());
  EXPECT_FALSE(op.CheckChildExistance("missing", &error));
  EXPECT_TRUE(error.isEmpty()) << "a missing child is no failure";
  EXPECT_TRUE(op.CheckDirExistance(nullptr));
  // A file name with "#" and "%" is kept as it is.
  op.setFileName("a#1%.txt");
  EXPECT_TRUE(op.Url().location().endsWith("/a#1%.txt"));

  // A location that cannot be listed: false and the protocol's text.
  CUrlOperator gone("file://" + Q(d.File("none")));
  EXPECT_FALSE(gone.CheckChildExistance("x", &error));
  EXPECT_FALSE(error.isEmpty());
  // Copies: the location alone, or with the outcome.
  CUrlOperator fresh;
  fresh.CopyFrom(gone, false);
  EXPECT_FALSE(fresh.Succeeded());
  EXPECT_TRUE(fresh.GetErrorText().isEmpty());
  CUrlOperator assigned;
  assigned.CopyFrom(gone, true);
  EXPECT_EQ(assigned.GetErrorText(), gone.GetErrorText());
  // Below a base, with the slash put in.
  CUrlOperator below(CUrlOperator("file://" + Q(d.path())), "sub", true);
  EXPECT_TRUE(below.CheckDirExistance(nullptr));

  // Folder trees: every missing folder is made.
  CUrlOperator tree("file://" + Q(d.File("x/y/z")));
  EXPECT_FALSE(tree.CheckDirExistance(&error));
  EXPECT_TRUE(tree.CreateDirTree(&error)) << error.toStdString();
  EXPECT_TRUE(QFileInfo(Q(d.File("x/y/z"))).isDir());

  // The file system inside an image, through the driver; read-only here.
  testrig::FormatOptions options;
  options.files = {{"DIR/F.TXT", "f"}, {"ROOT.BIN", "r"}};
  const std::string image = d.File("fat.img");
  ASSERT_TRUE(testrig::FormatFile(image, 16 << 20, testrig::Fs::kFat16, options));
  CUrlOperator inside("zqa://" + Q(image) + "?/");
  EXPECT_TRUE(inside.CheckChildExistance("ROOT.BIN", nullptr));
  EXPECT_TRUE(inside.CheckChildExistance("DIR", nullptr));
  CUrlOperator deeper("zqa://" + Q(image) + "?/DIR/");
  EXPECT_TRUE(deeper.CheckChildExistance("F.TXT", nullptr));
  CUrlOperator make("zqa://" + Q(image) + "?/NEW");
  EXPECT_FALSE(make.CreateDirTree(&error));
  EXPECT_FALSE(error.isEmpty());
  // An unknown scheme fails with a text.
  CUrlOperator unknown("nowhere://x");
  EXPECT_FALSE(unknown.SyncListChildren());
  EXPECT_FALSE(unknown.GetErrorText().isEmpty());
}

QStringList Listed(CUrlOperator* op) {
  QStringList names;
  if (!op->SyncListChildren()) return {"failed"};
  for (const CUrlInfo& e : op->Children()) names << e.name + (e.dir ? "/" : "");
  names.sort();
  return names;
}

// The operator's name filter reaches its protocol: folders always pass,
// files when a pattern matches their whole name in any case; copies and
// operators below a base keep it.
TEST(UrlOperator, ItsNameFilterKeepsFoldersAndTheFilesThatMatch) {
  holvanetest::App();
  testrig::TempDir d;
  ::mkdir(d.File("sub.txt").c_str(), 0700);
  for (const char* name : {"a.TXT", "b.log", "c.bin", "a.txt.bak"}) testrig::WriteFile(d.File(name), "x");
  CUrlOperator op("file://" + Q(d.path()) + "/");
  EXPECT_EQ(op.nameFilter(), "*");
  EXPECT_EQ(Listed(&op), QStringList({"a.TXT", "a.txt.bak", "b.log", "c.bin", "sub.txt/"}));
  const struct {
    const char* filter;
    QStringList names;
  } cases[] = {{"*.txt;*.log", {"a.TXT", "b.log", "sub.txt/"}},
               {"*.bin *.log", {"b.log", "c.bin", "sub.txt/"}},
               {" ; *.BIN ;", {"c.bin", "sub.txt/"}},
               {"nothing", {"sub.txt/"}},
               {"", {"a.TXT", "a.txt.bak", "b.log", "c.bin", "sub.txt/"}}};
  for (const auto& c : cases) {
    op.setNameFilter(c.filter);
    EXPECT_EQ(Listed(&op), c.names) << c.filter;
  }
  op.setNameFilter("*.log");
  CUrlOperator copy;
  copy.CopyFrom(op, false);
  EXPECT_EQ(Listed(&copy), QStringList({"b.log", "sub.txt/"}));
  CUrlOperator below(op, "sub.txt", true);
  EXPECT_EQ(below.nameFilter(), "*.log");

  // The same inside an image, through the driver.
  testrig::FormatOptions options;
  options.files = {{"DIR/F.TXT", "f"}, {"ROOT.BIN", "r"}, {"NOTE.TXT", "n"}};
  const std::string image = d.File("fat.img");
  ASSERT_TRUE(testrig::FormatFile(image, 16 << 20, testrig::Fs::kFat16, options));
  CUrlOperator inside("zqa://" + Q(image) + "?/");
  inside.setNameFilter("*.bin");
  EXPECT_EQ(Listed(&inside), QStringList({"DIR/", "ROOT.BIN"}));
}

TEST(UrlOperator, AWaitGivesUpInTimeAndIgnoresTheLateAnswer) {
  holvanetest::App();
  CUrlOperator op("file:///");
  QSignalSpy done(&op, &CUrlOperator::finished);
  EXPECT_FALSE(op.SyncListChildren(0));
  EXPECT_FALSE(op.IsWaiting());
  EXPECT_FALSE(op.GetErrorText().isEmpty());
  QCoreApplication::processEvents();
  EXPECT_EQ(done.count(), 0) << "the given-up listing reports nothing";
  EXPECT_FALSE(op.Succeeded());
  EXPECT_TRUE(op.SyncListChildren());
}

}  // namespace
