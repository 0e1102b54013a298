// Writing to emulated CD/DVD writers: blank and written media, the erase
// question, the disc's own refusals; the writer list and the disc reader.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QTreeWidget>

#include "cdb/cdb.h"
#include "medbrin/Cdb.h"
#include "medbrin/Destinations.h"
#include "medbrin/Ask.h"
#include "medbrin/DiscWriter.h"
#include "medbrin/TornakAccess.h"
#include "medbrin/tests/MedbrinTestRig.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/mmcdrive/MmcDrive.h"

namespace {

using medbrintest::Template;
using mmcemu::Medium;

// One emulated writer as the library's first drive, the library started
// after it is in place.
class Burner {
 public:
  explicit Burner(mmcemu::DriveModel model = {}) : m_drive(model), m_rig({&m_drive}), m_quiet(m_dir.File("cdb.log")) {
    medbrintest::EnsureApp();
    medbrin::cdb_start();
  }
  mmcemu::Drive& drive() { return m_drive; }
  const testrig::TempDir& dir() const { return m_dir; }
  bool Blank(Medium m, uint32_t blocks) { return m_drive.LoadBlank(m, m_dir.File("medium.img"), blocks); }

 private:
  testrig::TempDir m_dir;
  mmcemu::Drive m_drive;
  mmcemu::Rig m_rig;
  mmcemu::QuietLibrary m_quiet;
};

void Burn(medbrintest::Recorder& r, const std::string& iso) {
  medbrin::disc_writer w;
  w.start(&r, 1, 0xFFFF, false, medbrin::open_file_source(QString::fromStdString(iso)), {});
  EXPECT_TRUE(r.WaitForEnd());
  w.wait();
}

std::vector<std::string> Statuses(const medbrintest::Recorder& r) {
  std::vector<std::string> t;
  for (const auto& s : r.events)
    if (s.type == medbrin::kWorkerStatus) t.push_back(s.text.toStdString());
  return t;
}

// The disc's user data, as far as the image reaches, is the image.
void ExpectOnDisc(mmcemu::Drive& d, const std::string& iso, const testrig::TempDir& dir) {
  std::string back = dir.File("back.iso");
  ASSERT_TRUE(d.ExportUserData(back));
  const uint64_t size = testrig::ReadFile(iso).size();
  EXPECT_EQ(testrig::Sha256(back, 0, size), testrig::Sha256(iso));
}

}  // namespace

TEST(MedbrinDiscWriter, BlankCdRIsWrittenAndThenRefused) {
  Burner b;
  ASSERT_TRUE(b.Blank(Medium::kCdR, 3000));
  EXPECT_TRUE(medbrin::disc_usable(1));
  medbrintest::Recorder r;
  Burn(r, Template("plain.iso"));
  ASSERT_EQ(r.Failure(), "");
  EXPECT_EQ(r.Types().back(), medbrin::kWorkerDone);
  EXPECT_EQ(Statuses(r), (std::vector<std::string>{"Writing data to the CD/DVD...",
                                                     "Performing final steps to make the CD/DVD ready to use..."}));
  ExpectOnDisc(b.drive(), Template("plain.iso"), b.dir());
  EXPECT_FALSE(medbrin::disc_usable(1));

  medbrintest::Recorder again;
  Burn(again, Template("plain.iso"));
  EXPECT_EQ(again.Failure(), "The inserted disk is not empty.");
}

TEST(MedbrinDiscWriter, RewritableDiscWithDataIsErasedOnlyWhenTheUserAgrees) {
  Burner b;
  ASSERT_TRUE(b.Blank(Medium::kCdRw, 3000));
  medbrintest::Recorder first;
  Burn(first, Template("bare.iso"));
  ASSERT_EQ(first.Failure(), "");
  EXPECT_TRUE(medbrin::disc_usable(1));

  medbrin::set_answer_for_test(QMessageBox::No);
  medbrintest::Recorder no;
  Burn(no, Template("plain.iso"));
  EXPECT_EQ(no.Types(), (std::vector<int>{medbrin::kWorkerQuestion, medbrin::kWorkerInsert}));

  medbrin::set_answer_for_test(QMessageBox::Yes);
  medbrintest::Recorder yes;
  Burn(yes, Template("plain.iso"));
  ASSERT_EQ(yes.Failure(), "");
  EXPECT_EQ(Statuses(yes).front(), "Erasing the CD/DVD...");
  EXPECT_EQ(yes.Types().back(), medbrin::kWorkerDone);
  ExpectOnDisc(b.drive(), Template("plain.iso"), b.dir());
  medbrin::set_answer_for_test(0);
}

TEST(MedbrinDiscWriter, EmptyDriveAndSmallDiscAreRefusedBeforeWriting) {
  Burner b;
  medbrintest::Recorder empty;
  Burn(empty, Template("plain.iso"));
  EXPECT_EQ(empty.Failure(), "No disc in drive.");
  ASSERT_TRUE(b.Blank(Medium::kCdR, 300));
  medbrintest::Recorder small;
  Burn(small, Template("plain.iso"));
  EXPECT_EQ(small.Failure(), "Not enough free space on the CD/DVD.");
  EXPECT_TRUE(medbrin::disc_usable(1));  // nothing was written
}

TEST(MedbrinDiscWriter, WriterListAndCapabilityTexts) {
  struct Case {
    uint32_t flags;
    const char* text;
  };
  const Case cases[] = {
      {0x01 | 0x20, "CD-R DVD+R"},
      {0x03 | 0x04 | 0x08 | 0x20 | 0x40, "CD-R/RW DVD\u00B1R/RW"},
      {0x02 | 0x08, "CD-RW DVD-RW"},
      {0x04 | 0x08 | 0x10 | 0x40, "DVD-R/RW DVD+RW DVD-RAM"},
  };
  for (const Case& c : cases) EXPECT_EQ(medbrin::capability_text(c.flags).toStdString(), c.text) << c.flags;

  Burner b;
  QTreeWidget view;
  medbrin::fill_burner_list(&view, true);
  ASSERT_EQ(view.topLevelItemCount(), 2);
  EXPECT_EQ(view.topLevelItem(0)->text(0).simplified().toStdString(), "ZYNKEMU MMC WRITER");
  EXPECT_NE(view.topLevelItem(0)->text(1).toStdString().find("CD-R/RW"), std::string::npos);
  EXPECT_EQ(view.topLevelItem(1)->text(0).toStdString(), "Emulator");
  EXPECT_EQ(dynamic_cast<medbrin::destination_item*>(view.topLevelItem(1))->destination_id(), 237);
}

TEST(MedbrinDiscWriter, DiscReaderSplitsReadsIntoWholeBlockTransfers) {
  Burner b;
  ASSERT_TRUE(b.drive().LoadPressed(Medium::kCdRom, b.dir().File("pressed.img"), Template("plain.iso")));
  medbrin::tornak_disc_reader reader(1);
  const std::string iso = testrig::ReadFile(Template("plain.iso"));
  EXPECT_GE(reader.size(), iso.size());
  std::string got(100000, '\0');
  b.drive().ClearLog();
  ASSERT_TRUE(reader.read(1000, got.data(), 100000));
  EXPECT_EQ(got, iso.substr(1000, 100000));
  // A head block, 30 and 18 whole blocks, a tail block.
  size_t reads = 0;
  for (const auto& c : b.drive().Commands())
    if (!c.empty() && (c[0] == 0x28 || c[0] == 0xBE)) ++reads;
  EXPECT_EQ(reads, 4u);
  std::string inside(10, '\0');
  ASSERT_TRUE(reader.read(2040, inside.data(), 10));
  EXPECT_EQ(inside, iso.substr(2040, 10));
  // A source over the disc reads the same.
  auto source = medbrin::open_disc_source(1);
  std::string block(2048, '\0');
  source->read(16 * 2048, block.data(), 2048);
  EXPECT_EQ(block, iso.substr(16 * 2048, 2048));
}
