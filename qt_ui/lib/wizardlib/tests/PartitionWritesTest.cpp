// The browser writes into the partitions of the engine's disks through the
// engine host's one driver instance of each partition: a folder and a file
// made by the browsing objects on a FAT16 and an NTFS volume are what the
// real tools find there, an engine job on the same partitions in the same
// process sees them and leaves the volumes sound, and the browser sees what
// the job wrote. While the engine holds a partition (a queued change on its
// disk, an apply under way, a device of its own open on it) the browser's
// writes and deletions are refused with the reason and nothing is written;
// once it lets go they are done.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstring>

#include "backup/partition/ArchiveRecords.h"
#include "enginehost/SharedVolumeApi.h"
#include "qt_ui/lib/holvane/EngineEntry.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/commctls/FSItem.h"
#include "qt_ui/lib/holvane/commctls/UrlOperator.h"
#include "qt_ui/lib/holvane/support/CommandArgs.h"
#include "qt_ui/lib/holvane/tests/FsWalk.h"
#include "qt_ui/lib/holvane/zynk/FsItems.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"
#include "qt_ui/lib/wizardlib/tests/WizardTestApp.h"
#include "qt_ui/outside/mvc/MvcRepository.h"
#include "qt_ui/outside/mvc/OutsideServices.h"
#include "qt_ui/outside/mvc/PartitionArgs.h"
#include "qt_ui/outside/mvc/WipeCommands.h"

// A namespace of its own: the folder's tests are compiled as one unit.
namespace partitionwrites {

const QString kFat = "zyn://disk1.part1.partlog0.primaryyes", kNtfs = "zyn://disk1.part2.partlog0.primaryyes",
              kOther = "zyn://disk2.part1.partlog0.primaryyes";

// The browsing objects of a place, each released with the holder.
struct Item {
  IFsItem* item;
  explicit Item(const QString& url) : item(CreateFsItem(CFSItem(url))) {
    if (item) item->AddRef();
  }
  ~Item() {
    if (item) item->Release();
  }
};

// A new folder in a folder of a volume: true, or false with the driver's
// or the engine's reason.
bool MakeFolder(const QString& folder, const QString& name, int* error = nullptr) {
  Item place(folder);
  if (!place.item) return false;
  IFsDir* dir = place.item->OpenDir();
  dir->AddRef();
  const bool made = dir->MakeDir(name);
  if (error) *error = dir->GetLastError();
  dir->Release();
  return made;
}

// A file written whole; its error text when it is not.
QString WriteText(const QString& url, const QByteArray& text) {
  Item place(url);
  if (!place.item) return "no item";
  IFsFile* file = place.item->OpenFile();
  file->AddRef();
  QString error;
  if (!file->Open(QIODevice::WriteOnly)) {
    error = file->GetErrorString();
  } else if (file->WriteBlock(text.constData(), static_cast<unsigned long>(text.size())) != text.size()) {
    error = file->GetErrorString();
  }
  file->Release();
  return error;
}

QByteArray ReadText(const QString& url) {
  Item place(url);
  if (!place.item || !place.item->IsFile()) return QByteArray("(none)");
  QByteArray bytes(static_cast<qsizetype>(place.item->GetSize()), '\0');
  IFsFile* file = place.item->OpenFile();
  file->AddRef();
  if (!file->Open(QIODevice::ReadOnly) || file->ReadBlock(bytes.data(), static_cast<unsigned long>(bytes.size())) != bytes.size())
    bytes = "(unreadable)";
  file->Release();
  return bytes;
}

QSet<QString> Names(const QString& folder) {
  Item place(folder);
  QSet<QString> out;
  if (!place.item || !place.item->IsDir()) return out;
  IFsDir* dir = place.item->OpenDir();
  dir->AddRef();
  IFsItemList* list = dir->Enumerate();
  for (IFsItem* child = list->First(); child; child = list->Next()) out << child->GetName().toUpper();
  list->Release();
  dir->Release();
  return out;
}

QString ErrorText(unsigned code) {
  QString text;
  GetErrorDescription(code, nullptr, text);
  return text;
}

// The repository's volume starting at the sector.
QVariant VolumeAt(CMVCRepository* repository, qulonglong first) {
  QList<QVariant> queue{repository->GetQRVRootID()};
  for (int visited = 0; !queue.isEmpty() && visited < 1000; ++visited) {
    const QVariant id = queue.takeFirst();
    QVariant start, kind, children;
    if (repository->GetValue(mvc::kPropFirstSector, id, &start) == 0 &&
        repository->GetValue(mvc::kPropClass, id, &kind) == 0 && kind.toUInt() == mvc::kClassVolume &&
        start.toULongLong() == first)
      return id;
    if (repository->GetValue(mvc::kPropChildren, id, &children) == 0) queue += children.toList();
  }
  return QVariant();
}

class PartitionWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    wiztest::App();
    carrier = d.File("carrier.img");
    testrig::MakeImage(carrier, 64ull << 20);
    ASSERT_TRUE(testrig::Sfdisk(carrier, "label: dos\n2048,40960,6\n43008,,7\n"));
    parts = testrig::ListPartitions(carrier);
    ASSERT_EQ(parts.size(), 2u);
    ASSERT_TRUE(testrig::FormatPartition(carrier, parts[0], testrig::Fs::kFat16, {"CARRIER", {{"/box/a.txt", "a"}}, {}}));
    ASSERT_TRUE(testrig::FormatPartition(carrier, parts[1], testrig::Fs::kNtfs, {"OTHER", {{"/top.txt", "t"}}, {}}));
    other = d.File("other.img");
    testrig::MakeImage(other, 16ull << 20);
    ASSERT_TRUE(testrig::Sfdisk(other, "label: dos\n2048,,6\n"));
    ASSERT_TRUE(testrig::FormatPartition(other, testrig::ListPartitions(other).at(0), testrig::Fs::kFat16, {"SPARE", {}, {}}));
    ::setenv("ZDISK_IMAGES", (carrier + ":" + other).c_str(), 1);
    repository = std::make_unique<CMVCRepository>();
    new CQRVManager(repository.get(), repository.get(), "qrvmanager");
    COpenManagerArg open(nullptr, QString(), 0, false, false);
    ASSERT_EQ(repository->ExecuteCommand(mvc::kOpenManager, repository->GetQRVRootID(), &open, mvc::kSynchronous), 0u);
    enumerator = GetZYNKEnumerator(repository.get(), repository->GetQRVRootID());
    ASSERT_NE(enumerator, nullptr);
    ASSERT_EQ(InitializeZYNProtocolLib(enumerator), 0u);
  }
  void TearDown() override {
    UninitializeZYNProtocolLib();
    if (enumerator) enumerator->Release();
    repository.reset();
    ::setenv("ZDISK_IMAGES", (wiztest::EngineFolder() + "/empty.img").c_str(), 1);
  }
  // The judges: the real checkers, and the files as mtools and ntfs-3g see them.
  void ExpectSound() {
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(carrier, parts[0], testrig::Fs::kFat16, &report)) << report;
    EXPECT_TRUE(testrig::CheckPartition(carrier, parts[1], testrig::Fs::kNtfs, &report)) << report;
  }
  std::map<std::string, std::string> Manifest(int part, testrig::Fs fs) {
    std::map<std::string, std::string> out, upper;
    EXPECT_TRUE(testrig::VolumeManifest(carrier, fs, &out, parts[part].offset()));
    for (const auto& [path, sha] : out) upper[QString::fromStdString(path).toUpper().toStdString()] = sha;
    return upper;
  }
  // The engine's image backup of a partition into a file of another's volume.
  unsigned long BackupInto(const QVariant& source, const QVariant& target, const std::string& path) {
    QByteArray record(int(backup::kBackupPath + path.size() + 1), '\0');
    auto* p = reinterpret_cast<backup::BackupParams*>(record.data());
    p->length = std::uint32_t(record.size());
    p->flags = backup::kBackupAutoNames;
    p->level = 3;
    std::memcpy(record.data() + backup::kBackupPath, path.c_str(), path.size());
    CEngineOperationArg op(274, record);
    op.AddObjectHandle(4, source);
    op.AddObjectHandle(8, target);
    if (const unsigned long e = repository->ExecuteCommand(mvc::kEngineOperation, repository->GetQRVRootID(), &op, mvc::kSynchronous))
      return e;
    return repository->Commit(true, 0);
  }
  testrig::TempDir d;
  std::string carrier, other;
  std::vector<testrig::PartSpan> parts;
  std::unique_ptr<CMVCRepository> repository;
  IFsItemEnum* enumerator = nullptr;
};

TEST_F(PartitionWrites, FoldersAndFilesGoInAndTheEngineWorksOnThemInTheSameProcess) {
  for (const QString& volume : {kFat, kNtfs}) {
    SCOPED_TRACE(volume.toStdString());
    EXPECT_TRUE(MakeFolder(volume + "/", "NEWDIR"));
    EXPECT_EQ(WriteText(volume + "/NEWDIR/note.txt", "written by the browser\n"), "");
    EXPECT_EQ(ReadText(volume + "/NEWDIR/note.txt"), "written by the browser\n");
    EXPECT_EQ(Names(volume + "/NEWDIR"), QSet<QString>{"NOTE.TXT"});
  }
  ExpectSound();
  const std::string note = testrig::Sha256Of("written by the browser\n");
  EXPECT_EQ(Manifest(0, testrig::Fs::kFat16)["/NEWDIR/NOTE.TXT"], note);
  EXPECT_EQ(Manifest(1, testrig::Fs::kNtfs)["/NEWDIR/NOTE.TXT"], note);

  // The engine archives the FAT16 volume into the NTFS one, beside the
  // browser's file: the archive holds the browser's file, and the browser
  // then finds the archive and writes beside it.
  const QVariant fat = VolumeAt(repository.get(), parts[0].start), ntfs = VolumeAt(repository.get(), parts[1].start);
  ASSERT_TRUE(fat.isValid() && ntfs.isValid());
  ASSERT_EQ(BackupInto(fat, ntfs, "/NEWDIR/fat.zqa"), 0u);
  QMap<QString, QByteArray> archived;
  Item inArchive("zqa://disk1.part2.partlog0.primaryyes/NEWDIR/fat.zqa?/");
  ASSERT_TRUE(inArchive.item);
  holvanetest::Walk(inArchive.item, &archived);
  QMap<QString, QByteArray> upper;
  for (auto it = archived.begin(); it != archived.end(); ++it) upper[it.key().toUpper()] = it.value();
  EXPECT_EQ(upper.value("/NEWDIR/NOTE.TXT"), "written by the browser\n");
  EXPECT_EQ(WriteText(kNtfs + "/NEWDIR/after.txt", "after the job\n"), "");
  EXPECT_TRUE(Names(kNtfs + "/NEWDIR").contains(QSet<QString>{"NOTE.TXT", "FAT.ZQA", "AFTER.TXT"}));
  ExpectSound();
  const auto manifest = Manifest(1, testrig::Fs::kNtfs);
  EXPECT_EQ(manifest.at("/NEWDIR/AFTER.TXT"), testrig::Sha256Of("after the job\n"));
  EXPECT_EQ(manifest.at("/NEWDIR/NOTE.TXT"), note);
  EXPECT_TRUE(manifest.count("/NEWDIR/FAT.ZQA"));

  // The browser's new name for a folder (its rename after a new folder):
  // given, but never over a name that is there.
  for (const QString& volume : {kFat, kNtfs}) {
    SCOPED_TRACE(volume.toStdString());
    CFSItem root(volume + "/");
    CUrlOperator folder(MakeZYNKURL(root.GetZYNKAddr(), QStringLiteral("/")));
    ASSERT_TRUE(MakeFolder(volume + "/", "New Folder 1"));
    QString error;
    EXPECT_EQ(folder.Rename("New Folder 1", "Kept", &error), 0u) << error.toStdString();
    EXPECT_NE(folder.Rename("Kept", "NEWDIR", &error), 0u);
    const QSet<QString> names = Names(volume + "/");
    EXPECT_TRUE(names.contains("KEPT") && names.contains("NEWDIR") && !names.contains("NEW FOLDER 1"));
  }
  ExpectSound();
  EXPECT_EQ(Manifest(0, testrig::Fs::kFat16)["/KEPT"], "dir");
  EXPECT_EQ(Manifest(1, testrig::Fs::kNtfs)["/KEPT"], "dir");
}

// An apply under way: a browser write meanwhile (from the events the
// apply delivers) is refused; the apply's last events, once the disks are
// written, may let it in.
struct DuringApply : QObject {
  QSet<unsigned> answers;
  void customEvent(QEvent* e) override {
    if (static_cast<int>(e->type()) != mvc::kEventProgress) return;
    int refusal = 0;
    answers << (MakeFolder(kFat + "/", "DURING", &refusal) ? 0u : unsigned(refusal));
  }
};

TEST_F(PartitionWrites, WritesAreRefusedWhileTheEngineHoldsThePartition) {
  const auto fatBefore = Manifest(0, testrig::Fs::kFat16);
  // A queued change on the carrier disk: its partitions take no writes,
  // the other disk's do; reading goes on.
  CFSItem place(kFat + "/");
  CUrlOperator folder(MakeZYNKURL(place.GetZYNKAddr(), QStringLiteral("/")));
  ASSERT_EQ(repository->ExecuteCommand(mvc::kOpenStep, repository->GetQRVRootID(), nullptr, mvc::kSynchronous), 0u);
  // A pattern wipe of the FAT volume's free space: its queued records name
  // their partition.
  CWipeArgs wipe;
  wipe.methodId = -1;
  wipe.steps[0] = {1, 0x00, 1};
  wipe.wipeUsedSpace = false;
  wipe.SetRepository(repository.get());
  ASSERT_EQ(repository->ExecuteCommand(mvc::kWipe, VolumeAt(repository.get(), parts[0].start), &wipe, mvc::kSynchronous),
            0u);
  int error = 0;
  EXPECT_FALSE(MakeFolder(kNtfs + "/", "QUEUED", &error));
  EXPECT_EQ(unsigned(error), enginehost::kVolumeChangeQueued);
  EXPECT_EQ(WriteText(kFat + "/box/queued.txt", "x"), ErrorText(enginehost::kVolumeChangeQueued));
  QString refusal;
  EXPECT_EQ(folder.MakeDir("New Folder 1", &refusal), enginehost::kVolumeChangeQueued) << "the browser's new-folder button";
  EXPECT_EQ(refusal, ErrorText(enginehost::kVolumeChangeQueued));
  EXPECT_EQ(refusal.toStdString().rfind("The partition has changes waiting to be applied", 0), 0u) << refusal.toStdString();
  EXPECT_EQ(folder.Remove("box", &refusal), enginehost::kVolumeChangeQueued) << "the browser's Delete";
  EXPECT_EQ(refusal, ErrorText(enginehost::kVolumeChangeQueued));
  EXPECT_EQ(ReadText(kFat + "/box/a.txt"), "a");
  EXPECT_TRUE(MakeFolder(kOther + "/", "ELSEWHERE", &error)) << std::hex << error;
  CCloseStepArg close;
  close.SetRepository(repository.get());
  ASSERT_EQ(repository->ExecuteCommand(mvc::kCloseStep, repository->GetQRVRootID(), &close, mvc::kSynchronous), 0u);
  EXPECT_EQ(Manifest(0, testrig::Fs::kFat16), fatBefore) << "nothing was written";

  // An apply under way.
  DuringApply during;
  repository->SetEventHandler(&during);
  ASSERT_EQ(BackupInto(VolumeAt(repository.get(), parts[1].start), VolumeAt(repository.get(), parts[0].start),
                       "/ntfs.zqa"),
            0u);
  repository->RestoreEventHandler();
  EXPECT_TRUE(during.answers.contains(enginehost::kVolumeBeingChanged));

  // A device of the engine's own open on the partition: a disk image kept
  // in its volume, which the engine reads through its own driver there.
  const std::string image = d.File("small.img");
  testrig::MakeImage(image, 2ull << 20);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\n2048,,1\n"));
  ASSERT_TRUE(testrig::FormatPartition(image, testrig::ListPartitions(image).at(0), testrig::Fs::kFat12, {"INNER", {}, {}}));
  ASSERT_EQ(WriteText(kFat + "/small.img", QByteArray::fromStdString(testrig::ReadFile(image))), "");
  const QByteArray url = (kFat + "/small.img").toUtf8();
  struct {
    std::uint32_t one = 1, reserved = 0;
    const char* path;
    std::uint32_t block = 0, spare = 0;
  } open;
  open.path = url.constData();
  ASSERT_EQ(CallStubAct(563, &open, sizeof open), 0u);
  ASSERT_NE(open.block, 0u);
  EXPECT_FALSE(MakeFolder(kFat + "/", "INUSE", &error));
  EXPECT_EQ(unsigned(error), enginehost::kVolumeInEngineUse);
  std::uint32_t release[3] = {1, 0, open.block};
  ASSERT_EQ(CallStubAct(564, release, sizeof release), 0u);
  EXPECT_TRUE(MakeFolder(kFat + "/", "FREE"));
  // The browser's Delete once the engine lets go: a folder with what it
  // holds, and a file of the NTFS volume.
  EXPECT_EQ(folder.Remove("box", &refusal), 0u) << refusal.toStdString();
  CUrlOperator ntfsRoot(MakeZYNKURL(CFSItem(kNtfs + "/").GetZYNKAddr(), QStringLiteral("/")));
  EXPECT_EQ(ntfsRoot.Remove("top.txt", &refusal), 0u) << refusal.toStdString();
  const auto fatAfter = Manifest(0, testrig::Fs::kFat16);
  EXPECT_FALSE(fatAfter.count("/INUSE"));
  EXPECT_EQ(fatAfter.count("/FREE"), 1u);
  EXPECT_TRUE(fatAfter.count("/NTFS.ZQA"));
  EXPECT_FALSE(fatAfter.count("/BOX")) << "the folder stayed";
  EXPECT_FALSE(fatAfter.count("/BOX/A.TXT")) << "what it held stayed";
  EXPECT_FALSE(Manifest(1, testrig::Fs::kNtfs).count("/TOP.TXT")) << "the file stayed";
  ExpectSound();
}

}  // namespace partitionwrites
