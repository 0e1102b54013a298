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
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"
#include "qt_ui/lib/holvane/tests/BrowserRows.h"
#include "qt_ui/lib/holvane/tests/SpinLoop.h"
#include "qt_ui/lib/holvane/zynk/FsItems.h"
#include "qt_ui/lib/holvane/zynk/ZynItems.h"
#include "ZYNK_SDK/src/api/CRWBlock.h"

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
  bool Make(const char* password) {
    image = dir.File("disk.img");
    volume = dir.File("volume.img");
    archive = dir.File("box/fat.zqa");
    ::mkdir(dir.File("box").c_str(), 0700);
    ::mkdir(dir.File("eng").c_str(), 0700);
    testrig::MakeImage(image, 24ull << 20);
    if (!testrig::Sfdisk(image, "label: dos\n2048,,6\n")) return false;
    const auto parts = testrig::ListPartitions(image);
    if (parts.size() != 1) return false;
    if (!testrig::FormatFile(volume, parts[0].bytes(), testrig::Fs::kFat16, {"SEALED", {}, {}})) return false;
    if (!testrig::FatPut(volume, files)) return false;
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

CBrowserItem* ArchiveRow(CFileBrowserTreeView* tree, const SealedArchive& a) {
  ROOT_URL_ENTRY root;
  root.url = "file://" + Q(a.dir.File("box")) + "/";
  root.name = "box";
  root.type = CFSItem::kLocal;
  CBrowserItem* top = Open(tree->AddTopLevelItem(root, 0));
  return top ? Child(top, "fat.zqa") : nullptr;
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
  IFsItem* item = CreateFsItem(plan->GetFSItem());
  ASSERT_NE(item, nullptr);
  item->AddRef();
  IFsFile* f = item->OpenFile();
  ASSERT_NE(f, nullptr);
  f->AddRef();
  ASSERT_TRUE(f->Open(QIODevice::ReadOnly));
  std::string got(80000, '\0');
  const long n = f->ReadBlock(got.data(), static_cast<unsigned long>(got.size()));
  ASSERT_EQ(n, 70000);
  got.resize(70000);
  EXPECT_EQ(got, a.files["/Docs/plan.txt"]);
  f->Release();
  item->Release();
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
  // No engine here opens images (563): a file that is neither a file system
  // nor an archive cannot be opened.
  testrig::TempDir d;
  testrig::WriteFile(d.File("junk.img"), std::string(8192, 'j'));
  unsigned rc = 0;
  EXPECT_EQ(OpenZynVolume(Q(d.File("junk.img")), QString(), &rc), nullptr);
  EXPECT_EQ(rc, holvaneerr::kVolumeCannotBeOpened);
  std::uint8_t image[24] = {1};
  EXPECT_EQ(CallStubAct(563, image, sizeof image), 65683u);
}

}  // namespace
