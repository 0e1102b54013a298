// One item family for local places and places inside volumes the driver
// reads: a local tree, an FAT image and a partition reached through the
// program's provider, each listed and read through the same interfaces and
// compared with the real tool's listing (mdir) or the files themselves.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <functional>
#include <sstream>

#include "qt_ui/lib/holvane/commctls/FSItem.h"
#include "qt_ui/lib/holvane/commctls/UrlProtocols.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"
#include "qt_ui/lib/holvane/tests/ImageListings.h"
#include "qt_ui/lib/holvane/zynk/FsItems.h"
#include "qt_ui/lib/holvane/zynk/ZynItems.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"
#include "qt_ui/lib/holvane/tests/FsWalk.h"
#include "tests/fixtures/Fixtures.h"
#include "zynkapi/zynkapi.h"

namespace {

using testrig::Fs;

using holvanetest::Walk;

using holvanetest::MdirTree;

const std::map<std::string, std::string> kFiles = {
    {"ROOT.TXT", "root"}, {"Docs/Long name.txt", std::string(5000, 'l')}, {"Docs/Deep/x.bin", std::string(70000, 'x')}};

void ExpectFiles(const QMap<QString, QByteArray>& contents) {
  EXPECT_EQ(contents.size(), static_cast<qsizetype>(kFiles.size()));
  for (const auto& [name, data] : kFiles)
    EXPECT_EQ(contents.value("/" + QString::fromStdString(name)).toStdString(), data) << name;
}

TEST(FsItems, LocalPlacesAndImagesThroughOneFamily) {
  holvanetest::App();
  EXPECT_EQ(ZYNKInit(nullptr, nullptr, nullptr, nullptr), 0u);
  testrig::TempDir dir;
  for (const auto& [name, data] : kFiles) testrig::WriteFile(dir.File("tree/" + name), data);
  // A link out of the tree is not listed, so nothing outside is read.
  testrig::WriteFile(dir.File("outside.txt"), "secret");
  ASSERT_EQ(::symlink(dir.File("outside.txt").c_str(), dir.File("tree/link.txt").c_str()), 0);

  IFsItem* local = CreateFsItem(CFSItem(QString::fromStdString(dir.File("tree"))));
  ASSERT_NE(local, nullptr);
  local->AddRef();
  EXPECT_FALSE(local->IsZynk());
  EXPECT_TRUE(local->IsDir());
  QMap<QString, QByteArray> contents;
  EXPECT_EQ(Walk(local, &contents),
            QSet<QString>({"/ROOT.TXT", "/Docs/", "/Docs/Long name.txt", "/Docs/Deep/", "/Docs/Deep/x.bin"}));
  ExpectFiles(contents);
  // A new folder, and one that is there already.
  IFsDir* d = local->OpenDir();
  d->AddRef();
  EXPECT_TRUE(d->MakeDir("New"));
  EXPECT_TRUE(d->MakeDir("New"));
  EXPECT_EQ(d->GetLastError(), -1);
  EXPECT_TRUE(d->Release());
  EXPECT_TRUE(QDir(QString::fromStdString(dir.File("tree/New"))).exists());
  EXPECT_TRUE(local->Release());

  // The same through the driver, inside an FAT image, against mdir.
  const std::string image = dir.File("fat.img");
  testrig::FormatOptions options;
  options.files = kFiles;
  ASSERT_TRUE(testrig::FormatFile(image, 16 << 20, Fs::kFat16, options));
  IFsItem* inImage = CreateFsItem(CFSItem("zqa://" + QString::fromStdString(image) + "?/"));
  ASSERT_NE(inImage, nullptr);
  inImage->AddRef();
  EXPECT_TRUE(inImage->IsZynk());
  EXPECT_TRUE(inImage->IsDir());
  contents.clear();
  EXPECT_EQ(Walk(inImage, &contents), MdirTree(image));
  ExpectFiles(contents);
  IFsItem* missing = inImage->CreateItem("/Docs/none.txt");
  missing->AddRef();
  EXPECT_FALSE(missing->Exists());
  EXPECT_EQ(missing->GetSize(), 0u);
  EXPECT_EQ(missing->GetName(), "none.txt");
  EXPECT_EQ(missing->GetDirPath(), "/Docs");
  missing->SetAuxText("kept");
  EXPECT_EQ(missing->GetAuxText(), "kept");
  EXPECT_TRUE(missing->Release());
  EXPECT_TRUE(inImage->Release());
  EXPECT_EQ(CreateFsItem(CFSItem()), nullptr);
  ZYNKDone();
}

// A partition's items and its "zyn" listing reach the partition through the
// program's provider; without one the partition does not exist for them.
TEST(FsItems, PartitionsThroughTheProgramsProvider) {
  holvanetest::App();
  EXPECT_EQ(ZYNKInit(nullptr, nullptr, nullptr, nullptr), 0u);
  testrig::TempDir dir;
  const std::string image = dir.File("part.img");
  testrig::FormatOptions options;
  options.files = kFiles;
  ASSERT_TRUE(testrig::FormatFile(image, 16 << 20, Fs::kFat16, options));
  const QString place = "zyn://disk0.part1.partlog0.primaryyes/";

  SetZynPartitionProvider(nullptr);
  IFsItem* unreachable = CreateFsItem(CFSItem(place));
  ASSERT_NE(unreachable, nullptr);
  unreachable->AddRef();
  EXPECT_FALSE(unreachable->Exists());
  EXPECT_TRUE(unreachable->Release());

  int asked = 0;
  SetZynPartitionProvider([&](IZYNKAddress* a) -> std::shared_ptr<ZYNK::CRWBlock> {
    ++asked;
    if (a->GetDiskNumber() != 0 || a->GetPartitionNumber() != 1) return nullptr;
    return OpenImageBlock(QString::fromStdString(image));
  });
  IFsItem* root = CreateFsItem(CFSItem(place));
  root->AddRef();
  EXPECT_TRUE(root->IsDir());
  QMap<QString, QByteArray> contents;
  EXPECT_EQ(Walk(root, &contents), MdirTree(image));
  ExpectFiles(contents);
  EXPECT_TRUE(root->Release());
  EXPECT_GE(asked, 1);

  CUrlProtocol* protocol = CreateUrlProtocol("zyn", nullptr);
  ASSERT_NE(protocol, nullptr);
  QStringList names;
  EXPECT_EQ(protocol->ListChildren("disk0.part1.partlog0.primaryyes/Docs", &names), 0u);
  names.sort();
  EXPECT_EQ(names, QStringList({"Deep", "Long name.txt"}));
  EXPECT_NE(protocol->ListChildren("disk3.part1.partlog0.primaryyes/", &names), 0u);
  EXPECT_NE(protocol->MakeDir("disk0.part1.partlog0.primaryyes/New"), 0u);
  delete protocol;
  SetZynPartitionProvider(nullptr);
  ZYNKDone();
}

}  // namespace
