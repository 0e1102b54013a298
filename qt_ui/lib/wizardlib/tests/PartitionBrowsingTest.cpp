// The browser of a real program reads the partitions of the engine's disks
// through the file-system driver: the repository over our engine numbers
// each volume as partition addresses do, hands out the volume's block
// device through the engine, and the protocol library's start installs it
// for the browser. A FAT16 and an NTFS volume list as mdir and ntfsls list
// them, and an archive kept in a file of a partition lists its volume.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <set>

#include "qt_ui/outside/mvc/MvcRepository.h"
#include "qt_ui/outside/mvc/OutsideServices.h"
#include "qt_ui/outside/mvc/PartitionArgs.h"
#include "qt_ui/lib/holvane/commctls/FSItem.h"
#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/tests/BrowserRows.h"
#include "qt_ui/lib/holvane/tests/FsWalk.h"
#include "qt_ui/lib/holvane/tests/ImageListings.h"
#include "qt_ui/lib/holvane/zynk/FsItems.h"
#include "qt_ui/lib/holvane/zynk/ZynItems.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/wizardlib/tests/WizardTestApp.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

QSet<QString> Upper(const QSet<QString>& paths) {
  QSet<QString> out;
  for (const QString& p : paths) out << p.toUpper();
  return out;
}

// What the browser's rows of a place list (the items they are made of),
// with every file's bytes; empty when the place cannot be reached.
QSet<QString> Listing(const QString& url, QMap<QString, QByteArray>* contents) {
  IFsItem* item = CreateFsItem(CFSItem(url));
  if (!item) return {};
  item->AddRef();
  QSet<QString> out;
  if (item->Exists() && item->IsDir()) out = holvanetest::Walk(item, contents);
  item->Release();
  return out;
}

// The repository's volume starting at the sector, or invalid.
QVariant VolumeAt(CMVCRepository* repository, qulonglong first) {
  QList<QVariant> queue{repository->GetQRVRootID()};
  for (int visited = 0; !queue.isEmpty() && visited < 1000; ++visited) {
    const QVariant id = queue.takeFirst();
    QVariant start, children;
    if (id != repository->GetQRVRootID() && repository->GetValue(mvc::kPropFirstSector, id, &start) == 0 &&
        start.toULongLong() == first)
      return id;
    if (repository->GetValue(mvc::kPropChildren, id, &children) == 0) queue += children.toList();
  }
  return QVariant();
}

CQRVObject* Object(CMVCRepository* repository, const QVariant& id) {
  return dynamic_cast<CQRVObject*>(repository->GetObjectByID(id));
}

// Every path below a browser row as a user opens it, folders with a
// trailing "/", as the file items' walk names them.
void RowWalk(QTreeWidgetItem* row, const QString& prefix, QSet<QString>* out) {
  for (int i = 0; i < row->childCount(); ++i) {
    CBrowserItem* c = CBrowserItem::GetItem(row->child(i));
    if (!c) continue;
    const QString path = prefix + c->text(0);
    if (c->TestHigh(CBrowserItem::eDirectory)) {
      *out << path + "/";
      RowWalk(holvanetest::Open(c), path + "/", out);
    } else {
      *out << path;
    }
  }
}

int Count(const QList<unsigned>& commands, unsigned command) {
  int n = 0;
  for (unsigned c : commands) n += c == command;
  return n;
}

TEST(PartitionBrowsing, TheRealRepositoryListsPartitionsAndArchivesOnThemAsTheToolsDo) {
  wiztest::App();
  testrig::TempDir d;
  ::mkdir(d.File("eng").c_str(), 0700);
  // The archive of a FAT16 partition, made by the engine in a process of
  // its own as the backup wizards have it made.
  const std::map<std::string, std::string> archived{
      {"/Docs/plan.txt", std::string(70000, 'p')}, {"/Docs/Old/note.txt", "note"}, {"/readme.txt", "hello"}};
  const std::string source = d.File("source.img"), sourceVolume = d.File("source.vol"), archive = d.File("fat.zqa");
  testrig::MakeImage(source, 24ull << 20);
  ASSERT_TRUE(testrig::Sfdisk(source, "label: dos\n2048,,6\n"));
  const testrig::PartSpan sourcePart = testrig::ListPartitions(source).at(0);
  ASSERT_TRUE(testrig::FormatFile(sourceVolume, sourcePart.bytes(), testrig::Fs::kFat16, {"SOURCE", {}, {}}));
  ASSERT_TRUE(testrig::FatPut(sourceVolume, archived));
  testrig::CopyRange(sourceVolume, 0, source, sourcePart.offset(), sourcePart.bytes());
  const testrig::RunResult made =
      testrig::RunTool({DISK_PROBE_PATH, d.File("eng"), "archive", archive}, "", {{"ZDISK_IMAGES", source}});
  ASSERT_TRUE(made.ok()) << made.err;
  QFile file(Q(archive));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const std::string bytes = file.readAll().toStdString();
  ASSERT_FALSE(bytes.empty());

  // The carrier: a primary FAT16 volume holding the archive, and a logical
  // NTFS volume, so that the logical numbering is reached too.
  const std::string carrier = d.File("carrier.img"), fatVolume = d.File("fat.vol"), ntfsVolume = d.File("ntfs.vol");
  testrig::MakeImage(carrier, 96ull << 20);
  ASSERT_TRUE(testrig::Sfdisk(carrier, "label: dos\n2048,40960,6\n43008,,5\n45056,,7\n"));
  const auto parts = testrig::ListPartitions(carrier);
  ASSERT_EQ(parts.size(), 3u);
  const std::string long70k(70000, 'q');
  ASSERT_TRUE(testrig::FormatFile(fatVolume, parts[0].bytes(), testrig::Fs::kFat16,
                                  {"CARRIER", {{"/box/fat.zqa", bytes}, {"/box/list.txt", "fat side"}}, {}}));
  ASSERT_TRUE(testrig::FormatFile(ntfsVolume, parts[2].bytes(), testrig::Fs::kNtfs,
                                  {"LOGICAL", {{"/Data/big.bin", long70k}, {"/Data/Deep/x.txt", "x"}, {"/top.txt", "t"}}, {}}));
  testrig::CopyRange(fatVolume, 0, carrier, parts[0].offset(), parts[0].bytes());
  testrig::CopyRange(ntfsVolume, 0, carrier, parts[2].offset(), parts[2].bytes());
  QSet<QString> mdirFat = holvanetest::MdirTree(fatVolume);
  const QSet<QString> ntfsls = holvanetest::NtfslsTree(ntfsVolume), mdirArchived = holvanetest::MdirTree(sourceVolume);
  ASSERT_FALSE(mdirFat.isEmpty());
  ASSERT_FALSE(ntfsls.isEmpty());
  ASSERT_TRUE(mdirArchived.contains("/DOCS/OLD/NOTE.TXT") || mdirArchived.contains("/Docs/Old/note.txt"));

  // A second disk, GPT, with one FAT32 volume.
  const std::string gpt = d.File("gpt.img"), gptVolume = d.File("gpt.vol");
  testrig::MakeImage(gpt, 48ull << 20);
  ASSERT_TRUE(testrig::Sgdisk(gpt, {"-n", "1:2048:+40M", "-t", "1:0700", "-n", "2:0:+4M", "-t", "2:0700"}));
  const auto gptParts = testrig::ListPartitions(gpt);
  ASSERT_EQ(gptParts.size(), 2u);
  ASSERT_TRUE(testrig::FormatFile(gptVolume, gptParts[0].bytes(), testrig::Fs::kFat32,
                                  {"GPTSIDE", {{"/Second/disk.txt", "second disk"}}, {}}));
  testrig::CopyRange(gptVolume, 0, gpt, gptParts[0].offset(), gptParts[0].bytes());
  const QSet<QString> mdirGpt = holvanetest::MdirTree(gptVolume);
  ASSERT_FALSE(mdirGpt.isEmpty());
  // Its second volume, so that two volumes of one disk stand side by side.
  const std::string smallVolume = d.File("small.vol");
  ASSERT_TRUE(testrig::FormatFile(smallVolume, gptParts[1].bytes(), testrig::Fs::kFat12,
                                  {"SMALL", {{"/s.txt", "small"}}, {}}));
  testrig::CopyRange(smallVolume, 0, gpt, gptParts[1].offset(), gptParts[1].bytes());
  const QSet<QString> mdirSmall = holvanetest::MdirTree(smallVolume);
  ASSERT_TRUE(mdirSmall.contains("/S.TXT") || mdirSmall.contains("/s.txt"));

  ::setenv("ZDISK_IMAGES", (carrier + ":" + gpt).c_str(), 1);
  const QString fatPlace = "zyn://disk1.part1.partlog0.primaryyes/",
                ntfsPlace = "zyn://disk1.part5.partlog1.primaryno/";
  std::unique_ptr<CMVCRepository> repository(new CMVCRepository);
  new CQRVManager(repository.get(), repository.get(), "qrvmanager");
  COpenManagerArg manager(nullptr, QString(), 0, false, false);
  ASSERT_EQ(repository->ExecuteCommand(mvc::kOpenManager, repository->GetQRVRootID(), &manager, mvc::kSynchronous), 0u);

  // Without the protocol library's start the browser reaches no partition.
  EXPECT_FALSE(HasZynPartitionProvider());
  IFsItemEnum* enumerator = GetZYNKEnumerator(repository.get(), repository->GetQRVRootID());
  ASSERT_NE(enumerator, nullptr);
  ASSERT_EQ(InitializeZYNProtocolLib(enumerator), 0u);
  EXPECT_TRUE(HasZynPartitionProvider());
  const QVariant fatId = VolumeAt(repository.get(), parts[0].start),
                 extendedId = VolumeAt(repository.get(), parts[1].start),
                 ntfsId = VolumeAt(repository.get(), parts[2].start);
  ASSERT_TRUE(fatId.isValid() && extendedId.isValid() && ntfsId.isValid());
  {
    // The volumes carry the numbers the addresses name; the extended
    // partition has none, and no block device.
    QVariant number;
    ASSERT_EQ(repository->GetValue(mvc::kPropPartitionNumber, fatId, &number), 0u);
    EXPECT_EQ(number.toUInt(), 1u);
    ASSERT_EQ(repository->GetValue(mvc::kPropPartitionNumber, ntfsId, &number), 0u);
    EXPECT_EQ(number.toUInt(), 5u);
    EXPECT_NE(repository->GetValue(mvc::kPropPartitionNumber, extendedId, &number), 0u);
    CRWBlockMPtr block;
    EXPECT_EQ(Object(repository.get(), extendedId)->GetBlock(&block), mvc::kNotSupported);
    EXPECT_EQ(block.get(), nullptr);
    // The device reads the partition itself: its FAT16 boot sector.
    ASSERT_EQ(Object(repository.get(), fatId)->GetBlock(&block), 0u);
    ASSERT_NE(block.get(), nullptr);
    auto* device = static_cast<ZYNK::CRWBlock*>(block.get()->GetBlock());
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->IsReadOnly());
    EXPECT_EQ(device->GetNumberOfBlocks() * device->GetBlockSize(), parts[0].bytes());
    std::string sector(device->GetBlockSize(), '\0');
    ASSERT_EQ(device->ReadBlocks(0, sector.data(), 1), 0u);
    EXPECT_EQ(sector.substr(54, 5), "FAT16");
    // Its last holder gone, the repository gives the device back.
    const int before = Count(repository->ExecutedCommands(), mvc::kReleaseBlock);
    CRWBlockMPtr copy(block);
    block = CRWBlockMPtr();
    EXPECT_EQ(Count(repository->ExecutedCommands(), mvc::kReleaseBlock), before);
    copy = CRWBlockMPtr();
    EXPECT_EQ(Count(repository->ExecutedCommands(), mvc::kReleaseBlock), before + 1);
  }

  // The browser lists each volume as the real tools do, and reads its files.
  QMap<QString, QByteArray> fatFiles, ntfsFiles, archivedFiles, none;
  EXPECT_EQ(Upper(Listing(fatPlace, &fatFiles)), Upper(mdirFat));
  EXPECT_EQ(fatFiles.value("/box/list.txt"), "fat side");
  EXPECT_EQ(fatFiles.value("/box/fat.zqa").toStdString() == bytes, true);
  EXPECT_EQ(Listing(ntfsPlace, &ntfsFiles), ntfsls);
  EXPECT_EQ(ntfsFiles.value("/Data/big.bin").toStdString(), long70k);
  // A new folder goes into the volume through the engine's instance of it,
  // as mtools and fsck.fat find it; the rows list it from then on.
  {
    IFsItem* root = CreateFsItem(CFSItem(fatPlace));
    ASSERT_NE(root, nullptr);
    root->AddRef();
    IFsDir* dir = root->OpenDir();
    ASSERT_NE(dir, nullptr);
    dir->AddRef();
    EXPECT_TRUE(dir->MakeDir("NEWDIR"));
    dir->Release();
    root->Release();
    testrig::ExtractPartition(carrier, parts[0], d.File("fat.after"));
    mdirFat << "/NEWDIR/";
    EXPECT_EQ(holvanetest::MdirTree(d.File("fat.after")), mdirFat);
    std::string report;
    EXPECT_TRUE(testrig::CheckFs(d.File("fat.after"), testrig::Fs::kFat16, &report)) << report;
  }
  QMap<QString, QByteArray> gptFiles;
  EXPECT_EQ(Upper(Listing("zyn://disk2.part1.partlog0.primaryyes/", &gptFiles)), Upper(mdirGpt));
  EXPECT_EQ(gptFiles.value("/Second/disk.txt"), "second disk");
  // The browser's partitions: one top-level row per volume of either disk,
  // in disk order, named by its number, label and file system; opening a
  // row lists the volume as the tools do. The extended partition has none.
  {
    CFileBrowserCtl browser;
    ASSERT_TRUE(browser.Initialize(7, 0x2, false, CFileBrowserTreeView::kFilesAndFolders, {}, enumerator, true, 0, ""));
    EXPECT_EQ(browser.PresentKinds(), 0x2u);
    EXPECT_EQ(browser.CurrentKind(), 1);
    QStringList urls, names;
    QList<int> kinds;
    for (const ROOT_URL_ENTRY& e : browser.Roots(1)) urls << e.url, names << e.name, kinds << e.kindNumber;
    EXPECT_EQ(urls, QStringList({fatPlace, ntfsPlace, "zyn://disk2.part1.partlog0.primaryyes/",
                                 "zyn://disk2.part2.partlog0.primaryyes/"}));
    EXPECT_EQ(names, QStringList({"1-1 CARRIER (FAT16)", "1-5 LOGICAL (NTFS)", "2-1 GPTSIDE (FAT32)",
                                  "2-2 SMALL (FAT12)"}));
    EXPECT_EQ(kinds, QList<int>({5, 7, 6, 5}));  // FAT12 volumes show as the FAT16 kind
    CFileBrowserTreeView* tree = browser.TreeView();
    ASSERT_EQ(tree->topLevelItemCount(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(tree->topLevelItem(i)->text(0), names[i]);
    QSet<QString> rows[4];
    for (int i = 0; i < 4; ++i) RowWalk(holvanetest::Open(tree->topLevelItem(i)), "/", &rows[i]);
    EXPECT_EQ(Upper(rows[0]), Upper(mdirFat));
    EXPECT_EQ(rows[1], ntfsls);
    EXPECT_EQ(Upper(rows[2]), Upper(mdirGpt));
    EXPECT_EQ(Upper(rows[3]), Upper(mdirSmall));
    // The enumerator hands the driver a volume's device, and none for an
    // address the disks do not have.
    for (const auto& [text, opens] : {std::pair{"disk1.part5.partlog1.primaryno", true},
                                      std::pair{"disk1.part3.partlog0.primaryyes", false}}) {
      IZYNKAddress* a = CreateZynkAddress(text);
      CRWBlockMPtr block;
      EXPECT_EQ(enumerator->OpenPartitionBlock(a, &block), opens) << text;
      EXPECT_EQ(block.get() != nullptr, opens) << text;
      a->Release();
    }
    // A refresh walks the repository again and finds the same volumes.
    ASSERT_TRUE(browser.Initialize(7, 0x2, false, CFileBrowserTreeView::kFilesAndFolders, {}, enumerator, true, 0, ""));
    EXPECT_EQ(browser.Roots(1).size(), 4);
  }

  // A partition the disks do not have has no rows.
  EXPECT_TRUE(Listing("zyn://disk1.part3.partlog0.primaryyes/", &none).isEmpty());
  EXPECT_TRUE(Listing("zyn://disk3.part1.partlog0.primaryyes/", &none).isEmpty());

  // The archive kept in the FAT16 volume opens in that partition and lists
  // the volume it archived.
  EXPECT_EQ(Upper(Listing("zqa://disk1.part1.partlog0.primaryyes/box/fat.zqa?/", &archivedFiles)),
            Upper(mdirArchived));
  EXPECT_EQ(archivedFiles.value("/Docs/plan.txt").toStdString(), archived.at("/Docs/plan.txt"));
  // The same path in the other volume holds no archive.
  EXPECT_TRUE(Listing("zqa://disk1.part5.partlog1.primaryno/box/fat.zqa?/", &none).isEmpty());
  // The browsing objects reach the volumes through the engine host's
  // instance of each, not through devices of their own: the only devices
  // handed out were the two asked for above, and both were given back.
  EXPECT_EQ(Count(repository->ExecutedCommands(), mvc::kReleaseBlock), 2);

  // A device still held when its repository goes is dropped without
  // calling the repository that is gone, and the browser reaches no
  // partition of a repository that is gone.
  CRWBlockMPtr held;
  ASSERT_EQ(Object(repository.get(), ntfsId)->GetBlock(&held), 0u);
  repository.reset();
  EXPECT_TRUE(Listing(fatPlace, &none).isEmpty());
  held = CRWBlockMPtr();

  UninitializeZYNProtocolLib();
  EXPECT_FALSE(HasZynPartitionProvider());
  EXPECT_TRUE(enumerator->Release());
  ::setenv("ZDISK_IMAGES", (wiztest::EngineFolder() + "/empty.img").c_str(), 1);
}

}  // namespace
