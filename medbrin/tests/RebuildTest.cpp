// The rebuilt recovery image with the user's own files, written to an image
// file, judged by isoinfo, xorriso and the ISO library.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "medbrin/Cdb.h"
#include "medbrin/DiscWriter.h"
#include "medbrin/Rebuild.h"
#include "medbrin/TornakAccess.h"
#include "medbrin/tests/MedbrinTestRig.h"
#include "tests/fixtures/Fixtures.h"
#include "tornak/Tornak.h"

namespace {

using medbrintest::Template;

QList<QFileInfo> UserItems() {
  QString user = QString::fromStdString(Template("user"));
  return {QFileInfo(user + "/notes.txt"), QFileInfo(user + "/folder")};
}

// Writes the source into `out` through the image-file destination.
void WriteImage(medbrintest::Recorder& r, std::shared_ptr<medbrin::image_source> source, const std::string& out) {
  medbrin::disc_writer w;
  w.start(&r, medbrin::kImageFileDestination, 0xFFFF, false, std::move(source), QString::fromStdString(out));
  EXPECT_TRUE(r.WaitForEnd());
  w.wait();
}

using medbrintest::Field;

// The byte offset in the image of the root folder's record of `name`
// (identifier up to ";"); 0 when there is none.
uint64_t RootRecord(const std::string& image, const std::string& name) {
  const std::string pvd = testrig::ReadRange(image, 16 * 2048, 2048);
  uint32_t rootExtent;
  std::memcpy(&rootExtent, pvd.data() + 158, 4);
  const std::string root = testrig::ReadRange(image, uint64_t{rootExtent} * 2048, 2048);
  for (size_t at = 0; at + 33 < root.size() && root[at] != 0; at += static_cast<uint8_t>(root[at])) {
    const std::string id = root.substr(at + 33, static_cast<uint8_t>(root[at + 32]));
    if (id.substr(0, id.find(';')) == name) return uint64_t{rootExtent} * 2048 + at;
  }
  return 0;
}

// Gives the record of `name` a new data length, in both byte orders.
bool SetRootRecordLength(const std::string& image, const std::string& name, uint32_t length) {
  const uint64_t at = RootRecord(image, name);
  std::string both(8, '\0');
  for (int i = 0; i < 4; ++i) both[i] = both[7 - i] = static_cast<char>(length >> (8 * i));
  if (at) testrig::WriteRange(image, at + 10, both);
  return at != 0;
}

}  // namespace

TEST(MedbrinRebuild, BootFloppyImageWithOwnFilesCarriesMarkersAndBoots) {
  medbrintest::EnsureApp();
  medbrin::cdb_start();
  testrig::TempDir dir;
  auto templ = medbrin::open_file_source(QString::fromStdString(Template("plain.iso")));
  auto image = std::make_shared<medbrin::iso9660rr_img_with_files>(templ, "MY_DISC", UserItems());
  EXPECT_FALSE(image->has_boot_manager());
  std::string out = dir.File("out.iso");
  medbrintest::Recorder r;
  WriteImage(r, image, out);
  ASSERT_EQ(r.Failure(), "");
  ASSERT_EQ(r.Types().back(), medbrin::kWorkerDone);
  std::vector<uint32_t> percents;
  for (const auto& s : r.events)
    if (s.type == medbrin::kWorkerPercent) percents.push_back(s.value);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100u);
  for (size_t i = 1; i < percents.size(); ++i) EXPECT_LT(percents[i - 1], percents[i]);
  EXPECT_EQ(testrig::ReadFile(out).size(), image->size());

  auto info = testrig::RunTool({"isoinfo", "-d", "-i", out});
  ASSERT_TRUE(info.ok()) << info.err;
  EXPECT_EQ(Field(info.out, "Application id: "), "VANDREL_CD;VANDREL_BOOTABLE;");
  EXPECT_EQ(Field(info.out, "Volume id: "), "MY_DISC");
  EXPECT_NE(info.out.find("Rock Ridge signatures version 1 found"), std::string::npos) << info.out;
  auto boot = testrig::RunTool({"xorriso", "-indev", out, "-report_el_torito", "plain"});
  ASSERT_TRUE(boot.ok()) << boot.err;
  EXPECT_NE(boot.out.find("El Torito boot img :   1  BIOS  y  fd1.4"), std::string::npos) << boot.out;

  // The whole tree, the template's and the user's, byte for byte.
  std::string x = dir.File("x");
  auto ex = testrig::RunTool({"xorriso", "-osirrox", "on", "-indev", out, "-extract", "/", x});
  ASSERT_TRUE(ex.ok()) << ex.err;
  testrig::TempDir expect;
  auto tx = testrig::RunTool({"xorriso", "-osirrox", "on", "-indev", Template("plain.iso"), "-extract", "/",
                              expect.File("e")});
  ASSERT_TRUE(tx.ok()) << tx.err;
  auto cp = testrig::RunTool({"cp", "-r", Template("user") + "/notes.txt", Template("user") + "/folder",
                              expect.File("e")});
  ASSERT_TRUE(cp.ok()) << cp.err;
  auto want = testrig::TreeManifest(expect.File("e"));
  want.erase("boot.catalog");
  auto got = testrig::TreeManifest(x);
  got.erase("boot.catalog");
  EXPECT_EQ(testrig::ManifestDifference(want, got), "");
}

TEST(MedbrinRebuild, BootManagerImageGetsItsFourEntriesAndPatchedState) {
  medbrintest::EnsureApp();
  medbrin::cdb_start();
  testrig::TempDir dir;
  auto templ = medbrin::open_file_source(QString::fromStdString(Template("bm.iso")));
  auto image = std::make_shared<medbrin::iso9660rr_img_with_files>(templ, "RECOVERY", UserItems());
  EXPECT_TRUE(image->has_boot_manager());
  std::string out = dir.File("out.iso");
  medbrintest::Recorder r;
  WriteImage(r, image, out);
  ASSERT_EQ(r.Failure(), "");

  auto boot = testrig::RunTool({"xorriso", "-indev", out, "-report_el_torito", "plain"});
  ASSERT_TRUE(boot.ok()) << boot.err;
  EXPECT_NE(boot.out.find("El Torito boot img :   1  BIOS  y   none"), std::string::npos) << boot.out;
  auto info = testrig::RunTool({"isoinfo", "-d", "-i", out});
  EXPECT_EQ(Field(info.out, "Application id: "), "VANDREL_CD;VANDREL_BOOTABLE;");

  // The ISO library finds the boot manager and every file its state names.
  ASSERT_TRUE(medbrin::load_tornak(QFileInfo(TORNAK_LIBRARY_FILE).absolutePath()));
  medbrin::tornak_file_reader reader(QString::fromStdString(out));
  tornak::iso* iso = medbrin::tornak_open_iso()(&reader, 2048);
  ASSERT_NE(iso, nullptr) << medbrin::error_tornak().what();
  tornak::const_iso::const_bm* bm = iso->boot_manager();
  ASSERT_NE(bm, nullptr) << medbrin::error_tornak().what();
  ASSERT_EQ(bm->count(), 3u);
  const tornak::boot_entry* e = bm->entry(1);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->label, "Safe mode");
  EXPECT_STREQ(e->kernel->name(1), "VMLINUZ.");
  EXPECT_STREQ(e->initrd->name(1), "INITRD.GZ");
  ASSERT_NE(e->options, nullptr);
  EXPECT_EQ(bm->entry(2)->options, nullptr);
  iso->destroy();

  // The boot record's byte 454: the new root directory in 512-byte units.
  std::string pvd = testrig::ReadRange(out, 16 * 2048, 2048);
  uint32_t rootBlock;
  std::memcpy(&rootBlock, pvd.data() + 158, 4);
  // The default entry of the catalogue loads it.
  std::string cat = testrig::ReadRange(out, 19 * 2048, 2048);
  uint32_t rba;
  std::memcpy(&rba, cat.data() + 40, 4);
  std::string ours = testrig::ReadRange(out, uint64_t{rba} * 2048, 2048);
  std::string theirs = testrig::RunTool({"isoinfo", "-i", Template("bm.iso"), "-x", "/BM_MBR.;1"}).out;
  ASSERT_EQ(theirs.size(), 2048u);
  EXPECT_EQ(static_cast<uint8_t>(ours[454]), static_cast<uint8_t>(rootBlock * 4));
  ours[454] = theirs[454];
  EXPECT_EQ(ours, theirs);
  // Three further plain entries, for the other boot-manager files.
  for (int i = 2; i < 5; ++i) EXPECT_EQ(cat[32 * i], 0) << i;
}

// A source that notes the longest read asked of it.
class CWatchedSource final : public medbrin::image_source {
 public:
  explicit CWatchedSource(std::shared_ptr<medbrin::image_source> inner) : m_inner(std::move(inner)) {}
  uint64_t size() const override { return m_inner->size(); }
  void read(uint64_t offset, void* buffer, uint32_t length) override {
    longest = std::max(longest, length);
    m_inner->read(offset, buffer, length);
  }
  uint32_t longest = 0;

 private:
  std::shared_ptr<medbrin::image_source> m_inner;
};

// A state file that claims to reach beyond the template is refused before
// it is read, and before memory is set aside for it.
TEST(MedbrinRebuild, AStateFileBeyondTheTemplateIsRefused) {
  medbrintest::EnsureApp();
  medbrin::cdb_start();
  testrig::TempDir dir;
  const std::string hostile = dir.File("stat.iso");
  std::filesystem::copy_file(Template("bm.iso"), hostile);
  ASSERT_TRUE(SetRootRecordLength(hostile, "BM_STAT.", 0xFFFFF000u));
  auto templ = std::make_shared<CWatchedSource>(medbrin::open_file_source(QString::fromStdString(hostile)));
  EXPECT_THROW(medbrin::iso9660rr_img_with_files(templ, "X", {}), std::runtime_error);
  EXPECT_LT(templ->longest, templ->size());
}

TEST(MedbrinRebuild, TemplateReaderAndItsRefusals) {
  medbrintest::EnsureApp();
  medbrin::cdb_start();
  auto plain = medbrin::open_file_source(QString::fromStdString(Template("plain.iso")));
  medbrin::iso9660_template t(plain);
  EXPECT_EQ(t.volume_label(), "RESCUE");
  EXPECT_THROW(t.find_root_file("DOS.IMG"), medbrin::error_bad_format);  // the version is part of the name
  EXPECT_EQ(t.find_root_file("DOS.IMG;1")->size(), 1474560u);
  uint8_t b[4];
  EXPECT_THROW(t.find_root_file("DOS.IMG;1")->read(1474558, b, 4), std::runtime_error);

  // Neither a boot floppy nor a boot manager: the library refuses the entry.
  auto bare = medbrin::open_file_source(QString::fromStdString(Template("bare.iso")));
  EXPECT_THROW(medbrin::iso9660rr_img_with_files(bare, "X", {}), medbrin::cdb_error);
  // Not an ISO image at all.
  auto notIso = medbrin::open_file_source(QString::fromStdString(Template("bm/fshboot.bin")));
  EXPECT_THROW(medbrin::iso9660_template{notIso}, std::exception);

  testrig::TempDir dir;
  medbrintest::Recorder r;
  WriteImage(r, plain, dir.File("no/such/folder/out.iso"));
  EXPECT_EQ(r.Failure(), "Cannot open file:\n" + dir.File("no/such/folder/out.iso"));
}

TEST(MedbrinRebuild, NamesOutsideTheCodePageFoldersLoopsAndHugeFiles) {
  medbrintest::EnsureApp();
  medbrin::cdb_start();
  testrig::TempDir dir;
  // A name with a character the OEM code page lacks: underscores in the ISO
  // 9660 tree, its own name in the Rock Ridge one.
  auto templ = medbrin::open_file_source(QString::fromStdString(Template("plain.iso")));
  auto image = std::make_shared<medbrin::iso9660rr_img_with_files>(
      templ, "X", QList<QFileInfo>{QFileInfo(QString::fromStdString(Template("user/folder")))});
  const std::string out = dir.File("out.iso");
  medbrintest::Recorder r;
  WriteImage(r, image, out);
  ASSERT_EQ(r.Failure(), "");
  auto plainNames = testrig::RunTool({"isoinfo", "-i", out, "-l"});
  EXPECT_NE(plainNames.out.find("______"), std::string::npos) << plainNames.out;
  auto rrNames = testrig::RunTool({"isoinfo", "-R", "-i", out, "-l"});
  EXPECT_NE(rrNames.out.find("caf\xC3\xA9-\xE2\x82\xAC.txt"), std::string::npos) << rrNames.out;

  // A folder with a file of 4 GiB: its size does not fit the image's field.
  std::string big = dir.File("big");
  std::filesystem::create_directories(big);
  ASSERT_TRUE(testrig::RunTool({"truncate", "-s", "4G", big + "/huge.bin"}).ok());
  EXPECT_THROW(medbrin::iso9660rr_img_with_files(templ, "X", {QFileInfo(QString::fromStdString(big))}),
               std::runtime_error);

  // A template whose subfolder record leads back to the root.
  std::string hostile = dir.File("loop.iso");
  std::filesystem::copy_file(Template("plain.iso"), hostile);
  std::string pvd = testrig::ReadRange(hostile, 16 * 2048, 2048);
  uint32_t rootExtent;
  std::memcpy(&rootExtent, pvd.data() + 158, 4);
  std::string root = testrig::ReadRange(hostile, uint64_t{rootExtent} * 2048, 2048);
  size_t at = 0;
  bool patched = false;
  while (at < root.size() && root[at] != 0) {
    const uint8_t len = static_cast<uint8_t>(root[at]);
    if (root[at + 32] == 1 && root[at + 33] == 'D' && (root[at + 25] & 2)) {
      std::string le(4, '\0'), be(4, '\0');
      for (int i = 0; i < 4; ++i) {
        le[i] = static_cast<char>(rootExtent >> (8 * i));
        be[3 - i] = le[i];
      }
      testrig::WriteRange(hostile, uint64_t{rootExtent} * 2048 + at + 2, le + be);
      patched = true;
    }
    at += len;
  }
  ASSERT_TRUE(patched);
  auto loop = medbrin::open_file_source(QString::fromStdString(hostile));
  EXPECT_THROW(medbrin::iso9660rr_img_with_files(loop, "X", {}), medbrin::error_bad_format);

  // Two folder records of one folder: copied for each, a few such sectors
  // would make a tree without bound.
  const std::string aliased = dir.File("alias.iso");
  std::filesystem::copy_file(Template("plain.iso"), aliased);
  const uint64_t d = RootRecord(aliased, "D"), tools = RootRecord(aliased, "TOOLS");
  ASSERT_TRUE(d && tools);
  testrig::WriteRange(aliased, tools + 2, testrig::ReadRange(aliased, d + 2, 16));
  auto alias = medbrin::open_file_source(QString::fromStdString(aliased));
  EXPECT_THROW(medbrin::iso9660rr_img_with_files(alias, "X", {}), medbrin::error_bad_format);
}
