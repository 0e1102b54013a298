// The operation journal as our engine writes it, read back by the log
// parser and shown by the viewer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <cstring>

#include "qt_ui/lib/holvane/commctls/DiskNames.h"
#include "qt_ui/lib/holvane/commctls/LogParser.h"
#include "qt_ui/lib/holvane/commctls/DiskMap.h"
#include "qt_ui/lib/holvane/commctls/LogViewer.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"
#include "tests/fixtures/Fixtures.h"

namespace {

std::uint32_t Word(const QByteArray& r, int offset) {
  std::uint32_t v;
  std::memcpy(&v, r.constData() + offset, 4);
  return v;
}

struct Listing {
  QList<QRV_SESSION_TAG> sessions;
  QList<std::pair<quint32, qint64>> errors;
};

// The listing keeps collecting errors of later calls; it outlives them.
void List(CLogParser& parser, const std::string& file, bool* ok, Listing* out) {
  QObject::connect(&parser, &CLogParser::NextSession, [out](const QRV_SESSION_TAG* t) { out->sessions.append(*t); });
  QObject::connect(&parser, &CLogParser::Error, [out](quint32 c, qint64 o) { out->errors.append({c, o}); });
  *ok = parser.Parse(holvanetest::Q(file));
}

// A disk with a primary, an extended partition holding a logical one, and
// the journal of two engine runs over it (the second logs the disk).
struct EngineJournal {
  EngineJournal() {
    image = dir.File("disk0.img");
    testrig::MakeImage(image, 64 * testrig::kMiB);
    testrig::Sfdisk(image, "label: dos\nstart=2048, size=20480, type=83\nstart=22528, size=40960, type=5\n"
                           "start=24576, size=16384, type=7\n");
    const std::string script = std::string(std::getenv("ZYNK_SOURCE_DIR")) + "/enginehost/tests/golden/session.txt";
    for (int run = 0; run < 2; ++run) {
      const auto r = testrig::RunTool({ENGINE_DRIVER_PATH, "-m", dir.File("eng"), script}, "", {{"ZDISK_IMAGES", image}});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    log = dir.File("eng/stubact.log");
  }
  testrig::TempDir dir;
  std::string image, log;
};

TEST(LogParser, ReadsTheJournalOurEngineWrites) {
  holvanetest::App();
  EngineJournal journal;
  CLogParser parser;
  bool ok = false;
  Listing listing;
  List(parser, journal.log, &ok, &listing);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(listing.errors.isEmpty()) << listing.errors.first().first << " at " << listing.errors.first().second;
  ASSERT_GE(listing.sessions.size(), 3);
  const QRV_SESSION_TAG& first = listing.sessions[0];
  EXPECT_EQ(first.startOffset, 0u);
  EXPECT_TRUE(first.applied);
  EXPECT_TRUE(first.hasOperations);
  EXPECT_TRUE(first.endDate.isValid());
  EXPECT_TRUE(first.startDate.isValid());
  // Each session starts at its "#" line, after the blank lines that
  // follow the one before.
  const std::string text = testrig::ReadFile(journal.log);
  for (int i = 1; i < listing.sessions.size(); ++i) {
    const QRV_SESSION_TAG& s = listing.sessions[i];
    ASSERT_GE(s.startOffset, listing.sessions[i - 1].endOffset) << i;
    EXPECT_EQ(text.substr(s.startOffset, 4), "####") << i;
    EXPECT_EQ(text.find_first_not_of("\n", listing.sessions[i - 1].endOffset), s.startOffset) << i;
  }
  EXPECT_LE(listing.sessions.last().endOffset, text.size());

  // The first session: its operations, queued and then carried out.
  LogSessionData content;
  ASSERT_TRUE(parser.ParseSessionContent(first.startOffset, &content));
  EXPECT_EQ(content.os, "Linux");
  EXPECT_TRUE(content.engine.startsWith("9.0.9.")) << content.engine.toStdString();
  EXPECT_GT(content.virtualCount, 0);
  EXPECT_GT(content.committed, 0);
  ASSERT_FALSE(content.events.isEmpty());
  const LogEvent& move = content.events.first();
  EXPECT_EQ(move.actionCode, 513);
  EXPECT_EQ(move.isVirtual, 1);
  EXPECT_EQ(move.error, 0);
  bool sawRefusal = false;
  for (const LogEvent& e : content.events) sawRefusal |= e.error == 65683;
  EXPECT_TRUE(sawRefusal);

  // A session that logged the disk: its table equals what sfdisk lists.
  const auto parts = testrig::ListPartitions(journal.image);
  bool sawDisk = false;
  for (const QRV_SESSION_TAG& s : listing.sessions) {
    LogSessionData c;
    ASSERT_TRUE(parser.ParseSessionContent(s.startOffset, &c))
        << s.startOffset << ": " << (listing.errors.isEmpty() ? 0 : listing.errors.last().first) << " at "
        << (listing.errors.isEmpty() ? 0 : listing.errors.last().second);
    if (c.disks.isEmpty()) continue;
    sawDisk = true;
    const LogDiskEntry& disk = c.disks.first();
    EXPECT_EQ(Word(disk.diskInfo, 352), 131072u);
    EXPECT_EQ(Word(disk.diskInfo, 336), 255u);
    EXPECT_EQ(Word(disk.diskInfo, 340), 63u);
    std::vector<std::pair<quint32, quint32>> logged;
    int logicals = 0, extended = 0;
    for (const QByteArray& p : disk.partitions) {
      const auto flags = static_cast<std::uint8_t>(p[985]);
      if (flags & 0x40) continue;
      if (flags & 0x02) ++extended;
      if (!(flags & 0x01)) ++logicals;
      logged.emplace_back(Word(p, 376), Word(p, 348));
    }
    ASSERT_EQ(logged.size(), parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(logged[i].first, parts[i].start) << i;
      EXPECT_EQ(logged[i].second, parts[i].sectors) << i;
    }
    EXPECT_EQ(extended, 1);
    EXPECT_EQ(logicals, 1);
    EXPECT_EQ(Word(disk.diskInfo, 378), 1u);
    EXPECT_EQ(GetDiskDisplayName(disk.diskInfo.constData()), "Basic Hard Disk 0 (Unknown Model)");
  }
  EXPECT_TRUE(sawDisk);
  EXPECT_TRUE(parser.ReadText(move.textOffset, move.endOffset).contains("Code: 513"));
}

void Write(const testrig::TempDir& dir, const std::string& name, const std::string& text) {
  testrig::WriteFile(dir.File(name), text);
}

TEST(LogParser, UnclosedAndTruncatedSessionsAndHexWords) {
  holvanetest::App();
  testrig::TempDir dir;
  const std::string hashes(80, '#');
  // An unclosed session with a long text before the next one's "#" line:
  // the session ends exactly where that line starts.
  const std::string first = hashes + "\nNew initialisation of stub engine.\nTime: 01.02.2026 10:00:00 (GM)\nOS Version: Bad\n"
                            "Stub Version: Add 1\n" + hashes + "\n\n" + std::string(58, '_') +
                            "01.02.2026 10:00:05 (GM)\n>> [Operation]\n>> Bad Add Face\n>> Code: 9999 (0x270F)\n>> Error: 0 (0x0)\n" +
                            std::string(300, 'x') + "\n";
  const std::string second = hashes + "\nNew initialisation of stub engine.\nTime: 01.02.2026 11:00:00 (GM)\nOS Version: Linux\n"
                             "Stub Version: 1\n" + hashes + "\n\n" + std::string(58, '_') +
                             "01.02.2026 11:00:01 (GM)\n[Operation]\nDelete partition\nCode: 81 (0x51)\n";
  Write(dir, "j.log", first + second);
  CLogParser parser;
  bool ok = false;
  Listing listing;
  List(parser, dir.File("j.log"), &ok, &listing);
  EXPECT_TRUE(ok);
  ASSERT_EQ(listing.sessions.size(), 2);
  EXPECT_EQ(listing.sessions[0].endOffset, first.size());
  EXPECT_FALSE(listing.sessions[0].endDate.isValid());
  EXPECT_TRUE(listing.sessions[0].hasOperations);
  EXPECT_FALSE(listing.sessions[0].applied);
  EXPECT_EQ(listing.sessions[1].startOffset, first.size());
  EXPECT_EQ(listing.sessions[1].StartUtc(), QDateTime(QDate(2026, 2, 1), QTime(11, 0, 0), Qt::UTC));
  LogSessionData a, b;
  ASSERT_TRUE(parser.ParseSessionContent(listing.sessions[0].startOffset, &a));
  EXPECT_EQ(a.os, "Bad");
  ASSERT_EQ(a.events.size(), 1);
  EXPECT_EQ(a.events[0].description, "Bad Add Face");
  EXPECT_EQ(a.events[0].actionCode, 9999);
  ASSERT_TRUE(parser.ParseSessionContent(listing.sessions[1].startOffset, &b));
  ASSERT_EQ(b.events.size(), 1);
  EXPECT_EQ(b.committed, 1);
  EXPECT_EQ(b.events[0].actionCode, 81);
  EXPECT_FALSE(b.endDate.isValid());
  // A missing file.
  CLogParser missing;
  Listing none;
  List(missing, dir.File("none.log"), &ok, &none);
  EXPECT_FALSE(ok);
  ASSERT_EQ(none.errors.size(), 1);
  EXPECT_EQ(none.errors[0].first, 40u);
}

TEST(DiskNames, TextsAndConversions) {
  QByteArray disk(kDiskInfoSize, '\0');
  disk[366] = 0x30;
  EXPECT_TRUE(GetDiskDisplayName(disk.constData()).startsWith("Remote Hard Disk 0"));
  disk[366] = 0;
  disk[367] = 0x04;
  std::memcpy(disk.data() + 422, "WDC WD800", 9);
  EXPECT_EQ(GetDiskDisplayName(disk.constData()), "Basic GPT Hard Disk 0 (WDC WD800)");
  EXPECT_EQ(GetPartitionIdName(0x07), "0x07 NTFS");
  EXPECT_EQ(GetPartitionIdName(0x99), "Unknown partition ID (99)");
  EXPECT_TRUE(GetPartitionIdName(0xB7).contains("BSDI"));
  EXPECT_EQ(GetLabelText("   ", 3), "[No label]");
  for (unsigned code : {0u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 22u, 23u})
    EXPECT_EQ(EngineCodeFromKind(static_cast<unsigned>(KindFromEngineCode(code))), code == 0 ? 0 : static_cast<int>(code));
  EXPECT_EQ(KindFromName("EXT3"), 9);
  EXPECT_EQ(KindFromName("NTFS"), 7);
  QByteArray logical(kPartitionInfoSize, '\0');
  logical[424] = 0;
  logical[425] = 1;  // 0x100: no letter
  EXPECT_EQ(GetPartitionShortName(logical.constData()), "(*)");
  EXPECT_EQ(GetPartitionClass(logical.constData()), kClassLogical);
}

TEST(LogViewer, ShowsTheEngineJournal) {
  holvanetest::App();
  EngineJournal journal;
  CStubLogViewCtl viewer;
  // Sessions of an earlier program: none is the current one.
  viewer.SetCurrentSince(QDateTime::currentDateTimeUtc().addDays(1));
  viewer.resize(1000, 600);
  ASSERT_TRUE(viewer.SetLogFile(holvanetest::Q(journal.log)));
  auto* sessions = viewer.findChild<QTreeWidget*>("m_lpSessionList");
  ASSERT_GE(sessions->topLevelItemCount(), 3);
  // Sessions without operations are hidden until asked for.
  int visible = 0;
  for (int i = 0; i < sessions->topLevelItemCount(); ++i) visible += !sessions->topLevelItem(i)->isHidden();
  EXPECT_LT(visible, sessions->topLevelItemCount());
  auto* operations = viewer.findChild<QTreeWidget*>("m_lpOperationList");
  ASSERT_GT(operations->topLevelItemCount(), 0);
  EXPECT_TRUE(operations->topLevelItem(0)->text(0).contains("virtual"));
  EXPECT_TRUE(viewer.SummaryText().contains("virtual")) << viewer.SummaryText().toStdString();
  const int all = operations->topLevelItemCount();
  viewer.OnShowVirtual(false);
  EXPECT_LT(operations->topLevelItemCount(), all);
  EXPECT_TRUE(viewer.SummaryText().contains("hidden now"));
  viewer.OnShowVirtual(true);
  viewer.OnShowEmpty(true);
  for (int i = 0; i < sessions->topLevelItemCount(); ++i) EXPECT_FALSE(sessions->topLevelItem(i)->isHidden());
  // The session with the disk shows its table.
  auto* objects = viewer.findChild<QTreeWidget*>("m_lpObjectList");
  for (int i = 0; i < sessions->topLevelItemCount() && objects->topLevelItemCount() == 0; ++i)
    sessions->setCurrentItem(sessions->topLevelItem(i));
  ASSERT_EQ(objects->topLevelItemCount(), 1);
  EXPECT_EQ(objects->topLevelItem(0)->text(0), "Basic Hard Disk 0 (Unknown Model)");
  EXPECT_GE(objects->topLevelItem(0)->childCount(), 2);
  // The same disk on the map: the primary, and the extended partition with
  // its logical one, where sfdisk put them.
  auto* map = viewer.findChild<CUDRContainer*>("m_lpUDRContainer");
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->Items().size(), 1);
  CUDRItem* disk = map->Items()[0];
  EXPECT_EQ(disk->GetCaption(), "Basic Hard Disk 0 (Unknown Model)");
  const auto extentOf = [](CUDRItem* i) {
    const _ItemConstraints c = i->GetItemConstraint(eCurrentExtent);
    return std::pair<quint64, quint64>(c.first, c.size);
  };
  QList<std::pair<quint64, quint64>> primaries;
  CUDRItem* extended = nullptr;
  for (CUDRItem* c : disk->Children()) {
    if (c->GetObjectType() == kUdrFreeSpace) continue;
    primaries << extentOf(c);
    if (qobject_cast<CUDRExtPartItem*>(c)) extended = c;
  }
  EXPECT_TRUE(primaries.contains(std::pair<quint64, quint64>(2048, 20480)));
  EXPECT_TRUE(primaries.contains(std::pair<quint64, quint64>(22528, 40960)));
  ASSERT_NE(extended, nullptr);
  bool logical = false;
  for (CUDRItem* c : extended->Children()) logical |= extentOf(c) == std::pair<quint64, quint64>(24576, 16384);
  EXPECT_TRUE(logical);
  // The objects list is the other page.
  auto* toggle = viewer.findChild<QToolButton*>("m_lpShowDiskMap");
  ASSERT_NE(toggle, nullptr);
  toggle->click();
  EXPECT_EQ(viewer.findChild<QStackedWidget*>("m_DiskView")->currentWidget(), objects);
  if (const char* shot = std::getenv("HOLVANE_SCREENSHOT")) {
    viewer.show();
    QApplication::processEvents();
    viewer.grab().save(QString::fromLocal8Bit(shot));
  }
}

// A disk dump as our engine writes it.
std::string Dump(const std::string& rows) {
  return std::string(80, '#') + "\nDisk 0 (Basic)    Size: 62 Mb  Model: QEMU HARDDISK  Serial: QM0001\n\n"
         "CHSSectors:  0x0001F608(128520)\nFullSectors: 0x00020000(131072)\nC: 0x00000008(8)\nH: 0x000000FF(255)\n"
         "S: 0x0000003F(63)\n"
         "  PARTITION  L SLOT TYPE FSTYPE    START      END     SIZE  FS_SIZE     USED CLST START_C___H___S    END_C___H___S LABEL\n" +
         rows + "\n";
}

TEST(LogViewer, DiskLoggedTwiceShowsItsLastStateAndMarksOverlaps) {
  holvanetest::App();
  testrig::TempDir dir;
  const std::string hashes(80, '#');
  const std::string header = hashes + "\nNew initialisation of stub engine.\nTime: 01.02.2026 10:00:00 (GM)\nOS Version: Linux\n"
                             "Stub Version: 1\n" + hashes + "\n\n";
  const std::string first = Dump("  Primary   C    0   7  NTFS          800     57FF     5000     5000     1000   8        0  20  21        1  66  25 SYSTEM");
  // The second dump: two partitions that overlap, the second one's label
  // with a blank.
  const std::string second = Dump(
      "  Primary   C    0   7  NTFS          800     57FF     5000     5000     1000   8        0  20  21        1  66  25 SYSTEM\n"
      "  Primary        1  83  EXT3         5000     F7FF     A800     A800      800   8        1  66  26        3  F2  2F MY DATA");
  const std::string closing = hashes + "\nClosing stub engine.\nTime: 01.02.2026 10:05:00 (GM)\n" + hashes + "\n";
  testrig::WriteFile(dir.File("d.log"), header + first + second + closing);
  CLogParser parser;
  bool ok = false;
  Listing listing;
  List(parser, dir.File("d.log"), &ok, &listing);
  ASSERT_TRUE(ok);
  ASSERT_EQ(listing.sessions.size(), 1);
  LogSessionData content;
  ASSERT_TRUE(parser.ParseSessionContent(0, &content));
  ASSERT_EQ(content.disks.size(), 2);
  const QByteArray& p = content.disks[1].partitions[1];
  EXPECT_EQ(QString::fromUtf8(p.constData() + 1017), "MY DATA");
  EXPECT_EQ(static_cast<std::uint8_t>(p[346]), 8);  // ext3
  EXPECT_EQ(Word(p, 957), 0x800u);
  EXPECT_EQ(static_cast<std::uint8_t>(p[951]), 8);
  EXPECT_EQ(Word(content.disks[1].diskInfo, 374), 2u);
  EXPECT_EQ(QString::fromUtf8(content.disks[1].diskInfo.constData() + 422), "QEMU HARDDISK");
  EXPECT_EQ(QString::fromUtf8(content.disks[1].diskInfo.constData() + 402), "QM0001");
  CStubLogViewCtl viewer;
  ASSERT_TRUE(viewer.SetLogFile(holvanetest::Q(dir.File("d.log"))));
  viewer.OnShowEmpty(true);
  auto* objects = viewer.findChild<QTreeWidget*>("m_lpObjectList");
  ASSERT_EQ(objects->topLevelItemCount(), 1);
  QTreeWidgetItem* disk = objects->topLevelItem(0);
  EXPECT_EQ(disk->text(0), "Basic Hard Disk 0 (QEMU HARDDISK)");
  ASSERT_EQ(disk->childCount(), 2);
  EXPECT_EQ(disk->child(0)->text(0), "(C:)");
  EXPECT_EQ(disk->child(0)->text(1), "SYSTEM");
  EXPECT_EQ(disk->child(0)->text(3), "NTFS");
  // The second starts inside the first: marked invalid.
  EXPECT_EQ(disk->child(1)->text(3), "Invalid");
  EXPECT_EQ(disk->child(1)->foreground(0).color(), QColor(Qt::red));
}

TEST(LogViewer, CurrentSessionIsJudgedInUtc) {
  holvanetest::App();
  testrig::TempDir dir;
  const std::string hashes(80, '#');
  // A session that began one minute ago, in the journal's UTC.
  const QDateTime started = QDateTime::currentDateTimeUtc().addSecs(-60);
  const std::string when = started.toString("dd.MM.yyyy hh:mm:ss").toStdString();
  Write(dir, "c.log", hashes + "\nNew initialisation of stub engine.\nTime: " + when + " (GM)\nOS Version: Linux\n"
                      "Stub Version: 1\n" + hashes + "\n");
  CStubLogViewCtl viewer;
  viewer.SetCurrentSince(started.addSecs(-5));
  ASSERT_TRUE(viewer.SetLogFile(holvanetest::Q(dir.File("c.log"))));
  auto* sessions = viewer.findChild<QTreeWidget*>("m_lpSessionList");
  ASSERT_EQ(sessions->topLevelItemCount(), 1);
  // Empty, unclosed, but the program's own: listed, and said so.
  EXPECT_FALSE(sessions->topLevelItem(0)->isHidden());
  EXPECT_TRUE(viewer.SummaryText().contains("current session")) << viewer.SummaryText().toStdString();
  EXPECT_EQ(sessions->topLevelItem(0)->text(2), "Not available");
}

}  // namespace
