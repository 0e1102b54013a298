// Browsing inside an archive our engine made of a FAT16 partition: the
// engine opens it and hands a block reader over the partition image, the
// driver lists it as mdir lists the partition, and a sealed archive asks
// for its password again after a wrong one, never putting it in a URL.
// The engine runs in this process here: the file's name keeps these tests
// after those that load the engine over a folder of their own first.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <set>

#include "qt_ui/lib/holvane/EngineEntry.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/commctls/BrowserItems.h"
#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/commdlgs/ConvertDialogs.h"
#include "qt_ui/lib/holvane/tests/FakeRepository.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"
#include "qt_ui/lib/holvane/tests/ImageListings.h"
#include "qt_ui/lib/holvane/tests/BrowserRows.h"
#include "qt_ui/lib/holvane/tests/SpinLoop.h"
#include "qt_ui/lib/holvane/zynk/FsItems.h"
#include "qt_ui/lib/holvane/zynk/ZynItems.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"
#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "engine/core/DiskActionRecords.h"
#include "engine/model/PartitionInfo.h"

namespace {

using holvanetest::Q;
using holvanetest::Child;
using holvanetest::Open;

// A disk image with one FAT16 partition holding the files, archived by the
// engine (with the password when one is given).
struct SealedArchive {
  testrig::TempDir dir;
  std::string image, archive, volume;
  std::map<std::string, std::string> files{{"/Docs/plan.txt", std::string(70000, 'p')},
                                           {"/Docs/Old/note.txt", "note"},
                                           {"/readme.txt", "hello"}};
  testrig::Fs fs = testrig::Fs::kFat16;
  bool Make(const char* password) {
    image = dir.File("disk.img");
    volume = dir.File("volume.img");
    archive = dir.File("box/fat.zqa");
    ::mkdir(dir.File("box").c_str(), 0700);
    ::mkdir(dir.File("eng").c_str(), 0700);
    testrig::MakeImage(image, 24ull << 20);
    const bool ntfs = fs == testrig::Fs::kNtfs;
    if (!testrig::Sfdisk(image, ntfs ? "label: dos\n2048,,7\n" : "label: dos\n2048,,6\n")) return false;
    const auto parts = testrig::ListPartitions(image);
    if (parts.size() != 1) return false;
    if (!testrig::FormatFile(volume, parts[0].bytes(), fs, {"SEALED", ntfs ? files : decltype(files){}, {}}))
      return false;
    if (!ntfs && !testrig::FatPut(volume, files)) return false;
    testrig::CopyRange(volume, 0, image, parts[0].offset(), parts[0].bytes());
    const testrig::RunResult made = testrig::RunTool({DISK_PROBE_PATH, dir.File("eng"), "archive", archive, password},
                                                     "", {{"ZDISK_IMAGES", image}});
    return made.ok() && QFileInfo::exists(Q(archive));
  }
};

// The engine started over no disks, as the programs' repository starts it
// before anything is browsed; stopped again at the end.
class ArchiveBrowsing : public ::testing::Test {
 protected:
  using Entry = std::uint32_t (*)(std::uint32_t);
  using Stop = std::uint32_t (*)();
  void SetUp() override {
    holvanetest::App();
    ::mkdir(engine.File("eng").c_str(), 0700);
    testrig::MakeImage(engine.File("empty.img"), 1 << 20);
    ::setenv("ZQRV_ENGINE_FOLDER", engine.File("eng").c_str(), 1);
    ::setenv("ZDISK_IMAGES", engine.File("empty.img").c_str(), 1);
    ASSERT_NE(GetStubActProc(), nullptr);
    void* library = dlopen(HOLVANE_LIB_DIR "/libqrv.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    start = reinterpret_cast<Entry>(dlsym(library, "QrvStartEngine"));
    stop = reinterpret_cast<Stop>(dlsym(library, "QrvStopEngine"));
    dlclose(library);
    ASSERT_TRUE(start && stop);
    ASSERT_EQ(start(0), 0u);
    // The library's prompts need it started.
    static char name[] = "holvane_tests";
    static char* argv[] = {name, nullptr};
    ASSERT_EQ(HolvaneInit(1, argv, "en", 1), 0u);
    initialized = true;
  }
  void TearDown() override {
    if (initialized) HolvaneDone(false);
    if (stop) stop();
    ::unsetenv("ZDISK_IMAGES");
  }
  testrig::TempDir engine;
  Entry start = nullptr;
  Stop stop = nullptr;
  bool initialized = false;
};

// Every path below a row, folders with a trailing "/", as mdir -/ names them.
void Walk(QTreeWidgetItem* row, const QString& prefix, std::set<std::string>* out) {
  for (int i = 0; i < row->childCount(); ++i) {
    CBrowserItem* c = CBrowserItem::GetItem(row->child(i));
    if (!c) continue;
    const QString path = prefix + "/" + c->text(0);
    if (c->TestHigh(CBrowserItem::eDirectory)) {
      out->insert(path.toStdString() + "/");
      Walk(Open(c), path, out);
    } else {
      out->insert(path.toStdString());
    }
  }
}

// What the archived partition holds, by mtools' own listing of the volume.
std::set<std::string> MtoolsListing(const std::string& volume) {
  const testrig::RunResult r = testrig::RunTool({"mdir", "-/", "-b", "-i", volume, "::/"}, "", {{"MTOOLS_SKIP_CHECK", "1"}});
  std::set<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("::", 0) != 0) continue;
    std::string path = line.substr(2);
    while (!path.empty() && (path.back() == ' ' || path.back() == '\r')) path.pop_back();
    QString p = Q(path);
    const bool dir = p.endsWith('/');
    // mdir -b names in upper case as the directory entries hold them; the
    // long names are the test's.
    out.insert(path);
    (void)dir;
  }
  return out;
}

// A file's bytes through its browsing item, read in one go (empty when it
// cannot be read).
std::string ReadWhole(const CFSItem& place) {
  IFsItem* item = CreateFsItem(place);
  if (!item) return {};
  item->AddRef();
  std::string got;
  if (IFsFile* f = item->OpenFile()) {
    f->AddRef();
    got.assign(std::size_t(item->GetSize()) + 4096, '\0');
    const long n = f->Open(QIODevice::ReadOnly) ? f->ReadBlock(got.data(), static_cast<unsigned long>(got.size())) : -1;
    got.resize(n > 0 ? std::size_t(n) : 0);
    f->Release();
  }
  item->Release();
  return got;
}

CBrowserItem* ArchiveRow(CFileBrowserTreeView* tree, const SealedArchive& a) {
  ROOT_URL_ENTRY root;
  root.url = "file://" + Q(a.dir.File("box")) + "/";
  root.name = "box";
  root.type = CFSItem::kLocal;
  CBrowserItem* top = Open(tree->AddTopLevelItem(root, 0));
  return top ? Child(top, "fat.zqa") : nullptr;
}

// The carrier disk: a FAT16 and an NTFS partition holding the files given,
// each partition's volume kept in a file of its own as well.
bool MakeCarrier(const std::string& carrier, const std::string& fatVolume, const std::string& ntfsVolume,
                 const std::map<std::string, std::string>& fatFiles,
                 const std::map<std::string, std::string>& ntfsFiles) {
  testrig::MakeImage(carrier, 64ull << 20);
  if (!testrig::Sfdisk(carrier, "label: dos\n2048,40960,6\n43008,,7\n")) return false;
  const auto parts = testrig::ListPartitions(carrier);
  if (parts.size() != 2 ||
      !testrig::FormatFile(fatVolume, parts[0].bytes(), testrig::Fs::kFat16, {"CARRIER", fatFiles, {}}) ||
      !testrig::FormatFile(ntfsVolume, parts[1].bytes(), testrig::Fs::kNtfs, {"CARRIER", ntfsFiles, {}}))
    return false;
  testrig::CopyRange(fatVolume, 0, carrier, parts[0].offset(), parts[0].bytes());
  testrig::CopyRange(ntfsVolume, 0, carrier, parts[1].offset(), parts[1].bytes());
  return true;
}

// The program's partitions of disk 1: its first two partitions' volumes,
// kept in files.
void ProvidePartitions(const std::string& first, const std::string& second) {
  SetZynPartitionProvider([first, second](IZYNKAddress* a) -> std::shared_ptr<ZYNK::CRWBlock> {
    if (a->GetDiskNumber() != 1) return nullptr;
    if (a->GetPartitionNumber() == 1) return OpenImageBlock(Q(first));
    if (a->GetPartitionNumber() == 2) return OpenImageBlock(Q(second));
    return nullptr;
  });
}

// The volume inside a file of a partition's folder "box", opened by a
// double click on the file's row as a person opens it; null when it does
// not open as one row.
CBrowserItem* OpenVolumeInPartition(CFileBrowserTreeView* tree, const char* address, const char* file) {
  tree->SetEnterArchives(true);
  ROOT_URL_ENTRY root;
  root.url = QStringLiteral("zyn://%1/").arg(address);
  root.name = "partition";
  root.type = CFSItem::kZynk;
  CBrowserItem* top = Open(tree->AddTopLevelItem(root, 0));
  CBrowserItem* row = top ? Child(Open(Child(top, "box")), file) : nullptr;
  if (!row) return nullptr;
  emit tree->itemDoubleClicked(row, 0);
  return row->childCount() == 1 ? Open(row->child(0)) : nullptr;
}

TEST_F(ArchiveBrowsing, EngineReaderListsThePartitionAsMtoolsDoes) {
  SealedArchive a;
  ASSERT_TRUE(a.Make(""));
  CFileBrowserTreeView tree;
  tree.SetEnterArchives(true);
  CBrowserItem* file = ArchiveRow(&tree, a);
  ASSERT_NE(file, nullptr);
  // No password is asked of an open archive.
  emit tree.itemDoubleClicked(file, 0);
  ASSERT_EQ(file->childCount(), 1);
  CBrowserItem* inside = Open(file->child(0));
  ASSERT_NE(inside, nullptr);
  EXPECT_EQ(inside->GetURL(), "zqa://" + Q(a.archive) + "?/");
  std::set<std::string> ours;
  Walk(inside, QString(), &ours);
  std::set<std::string> expected;
  for (const auto& [path, data] : a.files) {
    expected.insert(path);
    for (qsizetype at = Q(path).indexOf('/', 1); at > 0; at = Q(path).indexOf('/', at + 1))
      expected.insert(path.substr(0, std::size_t(at)) + "/");
  }
  EXPECT_EQ(ours, expected);
  // mtools sees the same names in the partition the archive was made of
  // (mdir gives them in upper case: the short names of the entries).
  std::set<std::string> mtools;
  for (const std::string& p : MtoolsListing(a.volume)) mtools.insert(QString::fromStdString(p).toUpper().toStdString());
  std::set<std::string> upper;
  for (const std::string& p : ours) upper.insert(QString::fromStdString(p).toUpper().toStdString());
  EXPECT_EQ(upper, mtools);
  // A file inside reads back through the reader byte for byte.
  CBrowserItem* plan = Child(Child(inside, "Docs"), "plan.txt");
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(ReadWhole(plan->GetFSItem()), a.files["/Docs/plan.txt"]);
}

TEST_F(ArchiveBrowsing, SealedArchiveAsksAgainAfterAWrongPassword) {
  SealedArchive a;
  ASSERT_TRUE(a.Make("s3cret"));
  const QString url = "file://" + Q(a.archive);
  // The engine refuses the archive without its password, and with a wrong one.
  EXPECT_EQ(ProbeArchive(url), holvaneerr::kArchivePasswordWrong);
  EXPECT_EQ(ProbeArchive(url, "wrong"), holvaneerr::kArchivePasswordWrong);
  EXPECT_EQ(ProbeArchive(url, "a password far longer than any archive holds"), holvaneerr::kArchivePasswordWrong);
  {
    // The user declines: the row stays a file.
    CFileBrowserTreeView tree;
    tree.SetEnterArchives(true);
    CBrowserItem* file = ArchiveRow(&tree, a);
    ASSERT_NE(file, nullptr);
    holvanetest::OnNextModal<PasswordDlg>([](PasswordDlg* d) { d->reject(); });
    emit tree.itemDoubleClicked(file, 0);
    EXPECT_EQ(file->childCount(), 0);
    EXPECT_FALSE(file->TestLow(CBrowserItem::eExpandable));
  }
  CFileBrowserTreeView tree;
  tree.SetEnterArchives(true);
  CBrowserItem* file = ArchiveRow(&tree, a);
  ASSERT_NE(file, nullptr);
  int asked = 0;
  // A wrong password first, then the right one.
  std::function<void(PasswordDlg*)> answer = [&](PasswordDlg* d) {
    ++asked;
    d->PasswordEdit()->setText(asked == 1 ? "wrong" : "s3cret");
    if (asked == 1) holvanetest::OnNextModal<PasswordDlg>(answer);
    d->accept();
  };
  holvanetest::OnNextModal<PasswordDlg>(answer);
  emit tree.itemDoubleClicked(file, 0);
  EXPECT_EQ(asked, 2);
  ASSERT_EQ(file->childCount(), 1);
  CBrowserItem* inside = Open(file->child(0));
  CBrowserItem* docs = Open(Child(inside, "Docs"));
  ASSERT_NE(docs, nullptr);
  CBrowserItem* note = Child(Open(Child(docs, "Old")), "note.txt");
  ASSERT_NE(note, nullptr);
  // The password lives in the rows of the archive, never in their URLs.
  EXPECT_FALSE(note->GetURL().contains("s3cret"));
  EXPECT_EQ(note->GetURL(), "zqa://" + Q(a.archive) + "?/Docs/Old/note.txt");
  const CFSItem picked = note->GetFSItem();
  EXPECT_EQ(picked.GetPassword(), "s3cret");
  EXPECT_FALSE(picked.GetURL().toString().contains("s3cret"));
  tree.clear();
  // With the rows gone the archive is closed: it needs its password again,
  // which the picked place carries to read the file.
  EXPECT_EQ(ProbeArchive(url), holvaneerr::kArchivePasswordWrong);
  IFsItem* item = CreateFsItem(picked);
  ASSERT_NE(item, nullptr);
  item->AddRef();
  EXPECT_TRUE(item->IsFile());
  EXPECT_EQ(item->GetSize(), 4u);
  item->Release();
}

TEST_F(ArchiveBrowsing, AReaderNeverOutlivesItsArchive) {
  SealedArchive a;
  ASSERT_TRUE(a.Make(""));
  std::shared_ptr<ZYNK::CRWBlock> volume;
  ASSERT_EQ(ProbeArchive("file://" + Q(a.archive), QString(), &volume), 0u);
  ASSERT_NE(volume, nullptr);
  std::string sector(512, '\0');
  ZYNK::CRWBlock::CBlockSize bySector(volume.get(), 512);
  ASSERT_EQ(volume->ReadBlocks(0, sector.data(), 1), 0u);
  // The FAT16 boot sector of the archived partition.
  EXPECT_EQ(sector.substr(54, 5), "FAT16");
  // The engine stops while the browser still holds the volume: its
  // readers go with its archives, and a read is an error, not a crash.
  ASSERT_EQ(stop(), 0u);
  EXPECT_NE(volume->ReadBlocks(0, sector.data(), 1), 0u);
  EXPECT_EQ(volume->GetNumberOfBlocks(), 0u);
}

// The engine's handles of the first disk's partitions, in disk order.
std::vector<std::uint32_t> EnginePartitions() {
  PcRecord pc{};
  if (CallStubAct(128, &pc, sizeof pc) != 0 || pc.diskCount == 0) return {};
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < 16; ++i) {
    PartitionHandleQuery q{};
    q.byPosition = 0xFFFFFFFF;
    q.position = i;
    q.disk = pc.disks[0];
    if (CallStubAct(135, &q, sizeof q) != 0 || q.result.Get() == 0) break;
    PartitionInfo p{};
    p.size = sizeof p;
    p.partition = q.result.Get();
    if (CallStubAct(110, &p, sizeof p) != 0) break;
    if (p.typeId != 0) out.push_back(q.result.Get());  // not free space
  }
  return out;
}

// Folders with a trailing "/", as the listings of the real tools name them.
std::set<std::string> Upper(const std::set<std::string>& paths) {
  std::set<std::string> out;
  for (const std::string& p : paths) out.insert(QString::fromStdString(p).toUpper().toStdString());
  return out;
}

std::set<std::string> Paths(const QSet<QString>& listing, bool upper) {
  std::set<std::string> out;
  for (const QString& p : listing) out.insert((upper ? p.toUpper() : p).toStdString());
  return out;
}

// Two archives, of a FAT16 and of an NTFS partition, kept in files of the
// other kind's partition on a disk of their own: the browser reaches each
// through the partition's row, the engine opens it in that partition, and
// its rows are what mdir and ntfsls list of the archived volumes.
TEST_F(ArchiveBrowsing, ArchivesInsidePartitionsListAsTheToolsListTheirVolumes) {
  SealedArchive fat, ntfs, sealed;
  ntfs.fs = testrig::Fs::kNtfs;
  ASSERT_TRUE(fat.Make(""));
  ASSERT_TRUE(ntfs.Make(""));
  ASSERT_TRUE(sealed.Make("s3cret"));
  const auto bytes = [](const std::string& path) {
    QFile f(Q(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
  };
  // The carrier: the NTFS archive in its FAT16 partition, the FAT16 archive
  // in its NTFS partition.
  testrig::TempDir d;
  const std::string carrier = d.File("carrier.img"), fatVolume = d.File("fat.vol"), ntfsVolume = d.File("ntfs.vol");
  ASSERT_TRUE(MakeCarrier(carrier, fatVolume, ntfsVolume,
                          {{"/box/ntfs.zqa", bytes(ntfs.archive)}, {"/box/sealed.zqa", bytes(sealed.archive)}},
                          {{"/box/fat.zqa", bytes(fat.archive)}}));

  // The engine sees the carrier; the repository knows its partitions by
  // the engine's handles, and the browser reaches them through the driver.
  ASSERT_EQ(stop(), 0u);
  ::setenv("ZDISK_IMAGES", carrier.c_str(), 1);
  ASSERT_EQ(start(0), 0u);
  const std::vector<std::uint32_t> handles = EnginePartitions();
  ASSERT_EQ(handles.size(), 2u);
  holvanetest::FakeRepository repository;
  repository.objects[1].container = true;
  repository.objects[1].children << 100;
  repository.objects[100].container = true;
  for (int n = 1; n <= 2; ++n) {
    holvanetest::FakeObject& p = repository.objects[100 + n];
    p.disk = 1;
    p.partition = n;
    p.engineHandle = reinterpret_cast<void*>(std::uintptr_t{handles[std::size_t(n - 1)]});
    repository.objects[100].children << 100 + n;
  }
  SetZynRepository(&repository);
  ProvidePartitions(fatVolume, ntfsVolume);

  const struct {
    const char* address;
    const char* file;
    const SealedArchive* archive;
    bool fat;
  } cases[] = {{"disk1.part1.partlog0.primaryyes", "ntfs.zqa", &ntfs, false},
               {"disk1.part2.partlog0.primaryyes", "fat.zqa", &fat, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    CFileBrowserTreeView tree;
    CBrowserItem* inside = OpenVolumeInPartition(&tree, c.address, c.file);
    ASSERT_NE(inside, nullptr);
    const QString place = QStringLiteral("zqa://%1/box/%2?/").arg(c.address, c.file);
    EXPECT_EQ(inside->GetURL(), place);
    std::set<std::string> ours;
    Walk(inside, QString(), &ours);
    EXPECT_EQ(ours.count("/Docs/Old/note.txt"), 1u);
    if (c.fat) {
      EXPECT_EQ(Upper(ours), Paths(holvanetest::MdirTree(c.archive->volume), true));
    } else {
      EXPECT_EQ(ours, Paths(holvanetest::NtfslsTree(c.archive->volume), false));
    }
    // A file inside reads back byte for byte, through a place that names
    // the partition, never a file of this computer.
    CBrowserItem* plan = Child(Child(inside, "Docs"), "plan.txt");
    ASSERT_NE(plan, nullptr);
    const CFSItem picked = plan->GetFSItem();
    EXPECT_EQ(picked.GetURL().host(), QString::fromLatin1(c.address));
    EXPECT_EQ(ReadWhole(picked), c.archive->files.at("/Docs/plan.txt"));
  }
  // A sealed archive on a partition wants its password, as one of this
  // computer does.
  const QString sealedPlace = "zyn://disk1.part1.partlog0.primaryyes/box/sealed.zqa";
  EXPECT_EQ(ProbeArchive(sealedPlace), holvaneerr::kArchivePasswordWrong);
  EXPECT_EQ(ProbeArchive(sealedPlace, "wrong"), holvaneerr::kArchivePasswordWrong);
  EXPECT_EQ(ProbeArchive(sealedPlace, "s3cret"), 0u);
  // A partition the repository does not know holds no archive, and the
  // same file name of this computer is not taken for it.
  unsigned rc = 0;
  IZYNKAddress* unknown = CreateZynkAddress("disk1.part3.partlog0.primaryyes");
  EXPECT_EQ(OpenZynVolume(unknown, "/box/fat.zqa", QString(), &rc), nullptr);
  EXPECT_EQ(rc, holvaneerr::kVolumeCannotBeOpened);
  unknown->Release();
  SetZynRepository(nullptr);
  EXPECT_EQ(ProbeArchive("zyn://disk1.part2.partlog0.primaryyes/box/fat.zqa"), holvaneerr::kVolumeCannotBeOpened);
  SetZynPartitionProvider(nullptr);
}

// Images kept in files of partitions' volumes: a disk image (its table and
// a FAT16 volume) in a FAT16 partition, a bare NTFS volume in an NTFS
// partition. The driver reads the bare volume in its file on the
// partition, the engine opens the disk image there through its own
// driver's file, and the browser lists each as mdir and ntfsls list the
// volume inside; a file in it reads back byte for byte. Nothing is written
// to the carrier.
TEST_F(ArchiveBrowsing, ImagesInsidePartitionsListAsTheToolsListTheirVolumes) {
  testrig::TempDir d;
  const std::map<std::string, std::string> files{{"/Docs/plan.txt", std::string(70000, 'p')},
                                                 {"/Docs/Old/note.txt", "note"},
                                                 {"/readme.txt", "hello"}};
  // The disk image: a partition table, then its FAT16 volume.
  const std::string diskImage = d.File("inner-disk.img"), fatInner = d.File("inner-fat.vol");
  testrig::MakeImage(diskImage, 12ull << 20);
  ASSERT_TRUE(testrig::Sfdisk(diskImage, "label: dos\n2048,,6\n"));
  const auto inner = testrig::ListPartitions(diskImage);
  ASSERT_EQ(inner.size(), 1u);
  ASSERT_TRUE(testrig::FormatFile(fatInner, inner[0].bytes(), testrig::Fs::kFat16, {"INNER", {}, {}}));
  ASSERT_TRUE(testrig::FatPut(fatInner, files));
  testrig::CopyRange(fatInner, 0, diskImage, inner[0].offset(), inner[0].bytes());
  // The bare NTFS volume.
  const std::string ntfsInner = d.File("inner-ntfs.vol");
  ASSERT_TRUE(testrig::FormatFile(ntfsInner, 8ull << 20, testrig::Fs::kNtfs, {"INNER", files, {}}));
  const auto bytes = [](const std::string& path) { return testrig::ReadFile(path); };

  const std::string carrier = d.File("carrier.img"), fatVolume = d.File("fat.vol"), ntfsVolume = d.File("ntfs.vol");
  ASSERT_TRUE(MakeCarrier(carrier, fatVolume, ntfsVolume, {{"/box/disk.img", bytes(diskImage)}},
                          {{"/box/ntfs.img", bytes(ntfsInner)}}));
  const std::string before = testrig::Sha256(carrier);

  ASSERT_EQ(stop(), 0u);
  ::setenv("ZDISK_IMAGES", carrier.c_str(), 1);
  ASSERT_EQ(start(0), 0u);
  ProvidePartitions(fatVolume, ntfsVolume);
  const struct {
    const char* address;
    const char* file;
    bool fat;
  } cases[] = {{"disk1.part1.partlog0.primaryyes", "disk.img", true},
               {"disk1.part2.partlog0.primaryyes", "ntfs.img", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    CFileBrowserTreeView tree;
    CBrowserItem* inside = OpenVolumeInPartition(&tree, c.address, c.file);
    ASSERT_NE(inside, nullptr) << "the image opens as its volume";
    EXPECT_EQ(inside->GetURL(), QStringLiteral("zqa://%1/box/%2?/").arg(c.address, c.file));
    std::set<std::string> ours;
    Walk(inside, QString(), &ours);
    EXPECT_EQ(ours.count("/Docs/Old/note.txt"), 1u);
    if (c.fat) {
      EXPECT_EQ(Upper(ours), Paths(holvanetest::MdirTree(fatInner), true));
    } else {
      EXPECT_EQ(ours, Paths(holvanetest::NtfslsTree(ntfsInner), false));
    }
    CBrowserItem* plan = Child(Child(inside, "Docs"), "plan.txt");
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(ReadWhole(plan->GetFSItem()), files.at("/Docs/plan.txt"));
  }
  // A file that is no image, and one that is not there, open nothing.
  EXPECT_EQ(ProbeArchive("zyn://disk1.part1.partlog0.primaryyes/box"), holvaneerr::kVolumeCannotBeOpened);
  EXPECT_EQ(ProbeArchive("zyn://disk1.part1.partlog0.primaryyes/box/none.img"), holvaneerr::kVolumeCannotBeOpened);
  EXPECT_EQ(ProbeArchive("zyn://disk1.part7.partlog0.primaryyes/box/disk.img"), holvaneerr::kVolumeCannotBeOpened);
  // The engine stops while a volume is open: a later read is an error.
  unsigned rc = 0;
  std::string sector(512, '\0');
  {
    std::shared_ptr<ZYNK::CRWBlock> open =
        OpenZynVolumeAt("disk1.part1.partlog0.primaryyes/box/disk.img", QString(), &rc);
    ASSERT_NE(open, nullptr);
    ZYNK::CRWBlock::CBlockSize bySector(open.get(), 512);
    ASSERT_EQ(open->ReadBlocks(0, sector.data(), 1), 0u);
    EXPECT_EQ(sector.substr(54, 5), "FAT16") << "the volume of the image's partition, not its table";
    ASSERT_EQ(stop(), 0u);
    EXPECT_NE(open->ReadBlocks(0, sector.data(), 1), 0u);
  }
  // A bare volume needs no engine: the driver reads it in its file on the
  // partition, and writes nothing into it; a disk image is the engine's.
  std::shared_ptr<ZYNK::CRWBlock> bare = OpenZynVolumeAt("disk1.part2.partlog0.primaryyes/box/ntfs.img", QString(), &rc);
  ASSERT_NE(bare, nullptr) << rc;
  EXPECT_TRUE(bare->IsReadOnly());
  EXPECT_NE(bare->WriteBlocks(0, sector.data(), 1), 0u);
  CZynDir docs(bare, QStringLiteral("/Docs"));
  QList<CZynEntry> listed;
  ASSERT_TRUE(docs.Enumerate(&listed));
  QStringList names;
  for (const CZynEntry& e : listed) names << e.GetName();
  names.sort();
  EXPECT_EQ(names, QStringList({"Old", "plan.txt"}));
  bare.reset();
  EXPECT_EQ(OpenZynVolumeAt("disk1.part1.partlog0.primaryyes/box/disk.img", QString(), &rc), nullptr);
  SetZynPartitionProvider(nullptr);
  EXPECT_EQ(testrig::Sha256(carrier), before);
}

// Closing a reader takes its archive out of the handed-out archives: the
// engine knows the handle no more, and a new request opens it anew.
TEST_F(ArchiveBrowsing, ClosingTheReaderReleasesItsArchive) {
  SealedArchive a;
  ASSERT_TRUE(a.Make(""));
  const QByteArray path = QFile::encodeName(Q(a.archive));
  std::vector<std::uint8_t> request(186 + std::size_t(path.size()), 0);
  const auto size = static_cast<std::uint32_t>(request.size());
  std::memcpy(request.data(), &size, 4);
  std::memcpy(request.data() + 184, path.constData(), std::size_t(path.size()));
  ASSERT_EQ(CallStubAct(278, request.data(), size), 0u);
  std::uint32_t archive = 0;
  std::memcpy(&archive, request.data() + 4, 4);
  ASSERT_NE(archive, 0u);
  std::uint32_t reader = 0;
  ASSERT_EQ(CallStubAct(320, &reader, archive), 0u);
  ASSERT_NE(ResolveEngineBlock(reader), nullptr);
  ASSERT_EQ(CallStubAct(321, &reader, archive), 0u);
  EXPECT_EQ(ResolveEngineBlock(reader), nullptr);
  // No reader over an archive that is gone.
  std::uint32_t again = 0;
  EXPECT_EQ(CallStubAct(320, &again, archive), 65573u);
  // Releasing it afterwards finds nothing to release, and is no error.
  EXPECT_EQ(CallStubAct(324, request.data(), size), 0u);
  // A partition handle that names no partition is refused.
  std::vector<std::uint8_t> located = request;
  const std::uint32_t bogus = 0x7FFF1234;
  std::memcpy(located.data() + 24, &bogus, 4);
  EXPECT_EQ(CallStubAct(278, located.data(), size), 69642u);
}

TEST_F(ArchiveBrowsing, ReaderActionsRefuseWhatTheEngineNeverGave) {
  std::uint32_t reader = 0;
  // No archive under handle 7: no reader, and nothing to resolve.
  EXPECT_NE(CallStubAct(320, &reader, 7), 0u);
  EXPECT_EQ(reader, 0u);
  EXPECT_EQ(ResolveEngineBlock(12345), nullptr);
  reader = 12345;
  EXPECT_EQ(CallStubAct(321, &reader, 7), 69642u);
  // A handle in the length argument of 3 or less is no handle.
  EXPECT_EQ(CallStubAct(320, &reader, 3), 65683u);
  // A file that is neither a file system, nor an archive, nor an image the
  // engine opens (563) cannot be opened.
  testrig::TempDir d;
  testrig::WriteFile(d.File("junk.img"), std::string(8192, 'j'));
  unsigned rc = 0;
  EXPECT_EQ(OpenZynVolume(Q(d.File("junk.img")), QString(), &rc), nullptr);
  EXPECT_EQ(rc, holvaneerr::kVolumeCannotBeOpened);
  std::uint8_t image[24] = {1};
  EXPECT_EQ(CallStubAct(563, image, sizeof image), 65683u);
}

}  // namespace
