// The disk map over our engine's view of image disks made with sfdisk: the
// boxes lie where sfdisk -d puts the partitions, in the picture too; the
// keyboard reaches every partition; colour schemes come from the settings;
// drags report the places and extents of their drop sites.
#include <gtest/gtest.h>

#include <QDir>
#include <QMap>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <sstream>

#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/XMLSettings.h"
#include "qt_ui/lib/holvane/commctls/Painting.h"
#include "qt_ui/lib/holvane/commctls/DiskMap.h"
#include "qt_ui/lib/holvane/tests/DiskMapFill.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

using holvanetest::App;
using holvanetest::EngineExtent;

struct SfdiskExtent {
  unsigned long long start = 0, size = 0;
};

// sfdisk -d: every partition of the image with its start and size.
std::vector<SfdiskExtent> SfdiskLayout(const std::string& image) {
  const testrig::RunResult r = testrig::RunTool({"sfdisk", "-d", image});
  EXPECT_TRUE(r.ok()) << r.err;
  std::vector<SfdiskExtent> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(" : ");
    if (colon == std::string::npos || line.compare(0, image.size(), image) != 0) continue;
    SfdiskExtent e;
    if (std::sscanf(line.c_str() + colon, " : start= %llu, size= %llu", &e.start, &e.size) == 2) out.push_back(e);
  }
  return out;
}

std::string ArtefactDir() {
  const std::string dir = HOLVANE_LIB_DIR "/../../../artefacts/holvane";
  QDir().mkpath(QString::fromStdString(dir));
  return dir;
}

CUDRItem* FindByExtent(CUDRContainer& map, unsigned long long first, unsigned long long size) {
  std::function<CUDRItem*(CUDRItem*)> find = [&](CUDRItem* i) -> CUDRItem* {
    const _ItemConstraints c = i->GetItemConstraint(eCurrentExtent);
    if (i->GetObjectType() != kUdrDisk && c.first == first && c.size == size) return i;
    for (CUDRItem* k : i->Children())
      if (CUDRItem* f = find(k)) return f;
    return nullptr;
  };
  for (CUDRItem* d : map.Items())
    if (CUDRItem* f = find(d)) return f;
  return nullptr;
}

class DiskMapOverImages : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    mbr = dir.File("mbr.img");
    gpt = dir.File("gpt.img");
    ASSERT_TRUE(holvanetest::MakeImageDisk(mbr, holvanetest::kMbrScript));
    ASSERT_TRUE(holvanetest::MakeImageDisk(gpt, holvanetest::kGptScript));
    std::string error;
    view = holvanetest::EngineView(DISK_PROBE_PATH, dir.File("eng"), mbr + ":" + gpt, &error);
    ASSERT_FALSE(view.empty()) << error;
    map.resize(900, 300);
    holvanetest::FillDiskMap(&map, view);
  }
  bool appMade = App() != nullptr;  // before the view
  testrig::TempDir dir;
  std::string mbr, gpt;
  std::vector<EngineExtent> view;
  CUDRContainer map{nullptr, "udr"};
};

TEST_F(DiskMapOverImages, BoxesAndPictureFollowTheLayoutSfdiskGives) {
  ASSERT_EQ(map.Items().size(), 2);
  const std::string images[] = {mbr, gpt};
  const QImage picture = map.RenderContents();
  int checked = 0;
  for (int d = 0; d < 2; ++d) {
    CUDRItem* disk = map.Items()[d];
    const quint64 diskSize = disk->GetItemConstraint(eCurrentExtent).size;
    for (const SfdiskExtent& e : SfdiskLayout(images[d])) {
      CUDRItem* item = FindByExtent(map, e.start, e.size);
      ASSERT_NE(item, nullptr) << images[d] << " " << e.start << "+" << e.size << " is not on the map";
      // Placed and sized in proportion inside its parent's children row.
      CUDRItem* parent = item->GetParentItem();
      const _ItemConstraints pc = parent->GetItemConstraint(eCurrentExtent);
      const QRect pr = parent->GetWindowRect().adjusted(parent->GetBorder(), 0, -parent->GetBorder(), 0);
      const QRect r = item->GetWindowRect();
      const double wantLeft = pr.left() + double(e.start - pc.first) / double(pc.size) * pr.width();
      const double wantWidth = double(e.size) / double(pc.size) * pr.width();
      EXPECT_NEAR(r.left(), wantLeft, 0.05 * pr.width() + 4) << e.start;
      EXPECT_NEAR(r.width(), wantWidth, 0.05 * pr.width() + 4) << e.start;
      EXPECT_TRUE(disk->GetWindowRect().contains(r));
      // In the picture, the partition's colour box shows its colour where
      // sfdisk puts it.
      if (auto* part = qobject_cast<CUDRPartItem*>(item); part && !part->ColorBoxRect().isEmpty()) {
        const QPoint box = part->ColorBoxRect().center() + disk->GetWindowRect().topLeft();
        EXPECT_EQ(QColor(picture.pixel(box)), part->GetItemColor()) << e.start;
        const double x = disk->GetWindowRect().left() + double(e.start) / double(diskSize) * disk->GetWindowRect().width();
        EXPECT_NEAR(box.x(), x, 0.03 * disk->GetWindowRect().width() + 20) << e.start;
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 5 + 3);
  // The logical partitions are inside the extended one.
  CUDRItem* logical = FindByExtent(map, 36864, 8192);
  ASSERT_NE(logical, nullptr);
  EXPECT_TRUE(logical->GetIsLogical());
  EXPECT_TRUE(logical->GetParentItem()->GetWindowRect().contains(logical->GetWindowRect()));
  EXPECT_TRUE(picture.save(QString::fromStdString(ArtefactDir() + "/disk_map_offscreen.png")));
  // Every scaling mode keeps the children inside their parents.
  for (int mode : {eScaleLinearReadable, eScaleLogarithmic}) {
    map.SetScalingMode(mode);
    EXPECT_TRUE(logical->GetParentItem()->GetWindowRect().contains(logical->GetWindowRect())) << mode;
  }
}

TEST_F(DiskMapOverImages, KeyboardSelectionReachesEveryPartition) {
  map.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&map));
  map.setFocus();
  QSignalSpy changed(&map, &CUDRContainer::SelectionChanged);
  QList<CUDRItem*> reached;
  if (map.CurrentItem()) reached << map.CurrentItem();
  for (int i = 0; i < 40; ++i) {
    QTest::keyClick(&map, Qt::Key_Down);
    if (map.CurrentItem() && !reached.contains(map.CurrentItem())) reached << map.CurrentItem();
  }
  EXPECT_EQ(reached, map.FocusList());
  for (const EngineExtent& e : view) EXPECT_TRUE(reached.contains(map.GetItemByID(holvanetest::ExtentId(e)))) << e.first;
  // At the end Down keeps the last one; Up walks back in order.
  EXPECT_EQ(map.CurrentItem(), map.FocusList().last());
  QTest::keyClick(&map, Qt::Key_Up);
  EXPECT_EQ(map.CurrentItem(), map.FocusList()[map.FocusList().size() - 2]);
  EXPECT_TRUE(map.CurrentItem()->GetEffectiveStates() & eStateSelected);
  EXPECT_EQ(map.FocusList().last()->GetEffectiveStates() & eStateSelected, 0u);
  EXPECT_GT(changed.count(), 0);
  // Return reaches the dialog as well.
  QSignalSpy returned(&map, &CUDRContainer::ReturnPressed);
  QKeyEvent ret(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(&map, &ret);
  EXPECT_EQ(returned.count(), 1);
  EXPECT_FALSE(ret.isAccepted());
}

TEST_F(DiskMapOverImages, DragsYieldTheirDropSites) {
  map.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&map));
  // GPT partition 2 (40960+40960) between the free space the engine gives
  // after partition 3 is not its neighbour; shift the last partition of
  // the GPT disk inside the free space after it.
  CUDRItem* last = FindByExtent(map, 90112, 20480);
  CUDRItem* free = last->GetNextSibling();
  ASSERT_NE(free, nullptr);
  ASSERT_EQ(free->GetObjectType(), kUdrFreeSpace);
  const _ItemConstraints fc = free->GetItemConstraint(eCurrentExtent);
  free->SetItemConstraint(eMaximumExtent, fc);
  last->SetItemPossibleStates(eStateSelected | eStateShifting | eStateResizing);
  // Grows to the end of the free space, shrinks to 4096 sectors.
  last->SetItemConstraint(eMinimumExtent, _ItemConstraints{4096, 90112 + 20480 - 4096, 90112 + 4096 - 1});
  last->SetItemConstraint(eMaximumExtent, _ItemConstraints{20480 + fc.size, 90112, fc.last});
  map.RecalcLayout();
  ASSERT_TRUE(map.SetCurrentItem(last, 3));
  const QPoint off = -map.ContentsOffset();
  QSignalSpy moved(&map, &CUDRContainer::ItemMoved);
  QSignalSpy resized(&map, &CUDRContainer::ItemResized);
  const QRect r = last->GetWindowRect();
  const QPoint grip(r.center().x(), r.bottom() - 3);
  int cursor, part;
  CUDRItem* hit = nullptr;
  ASSERT_TRUE(map.HitTest(grip, &cursor, &part, &hit));
  ASSERT_EQ(hit, last);
  ASSERT_EQ(part, 3);
  EXPECT_EQ(cursor, 9);
  // Press and release without moving: nothing.
  QTest::mousePress(map.viewport(), Qt::LeftButton, {}, grip + off);
  QTest::mouseRelease(map.viewport(), Qt::LeftButton, {}, grip + off);
  EXPECT_EQ(moved.count(), 0);
  // All the way right: the last free sector less the size, plus one.
  QTest::mousePress(map.viewport(), Qt::LeftButton, {}, grip + off);
  QTest::mouseMove(map.viewport(), grip + off + QPoint(2000, 0));
  EXPECT_EQ(map.CurrentDropSite().kind, 1);
  QTest::mouseRelease(map.viewport(), Qt::LeftButton, {}, grip + off + QPoint(2000, 0));
  ASSERT_EQ(moved.count(), 1);
  EXPECT_EQ(moved[0][1].toULongLong(), fc.last - 20480 + 1);
  // The right edge to the outermost place: exactly the maximum's last.
  const QPoint right(r.right() - 2, r.center().y());
  ASSERT_TRUE(map.HitTest(right, &cursor, &part, &hit));
  ASSERT_EQ(part, 5);
  QTest::mousePress(map.viewport(), Qt::LeftButton, {}, right + off);
  QTest::mouseMove(map.viewport(), right + off + QPoint(2000, 0));
  QTest::mouseRelease(map.viewport(), Qt::LeftButton, {}, right + off + QPoint(2000, 0));
  ASSERT_EQ(resized.count(), 1);
  EXPECT_EQ(resized[0][1].toULongLong(), 90112u);
  EXPECT_EQ(resized[0][2].toULongLong(), fc.last - 90112 + 1);
  // To the innermost place: the minimum size.
  QTest::mousePress(map.viewport(), Qt::LeftButton, {}, right + off);
  QTest::mouseMove(map.viewport(), right + off - QPoint(2000, 0));
  QTest::mouseRelease(map.viewport(), Qt::LeftButton, {}, right + off - QPoint(2000, 0));
  ASSERT_EQ(resized.count(), 2);
  EXPECT_EQ(resized[1][2].toULongLong(), 4096u);
  // A release where the edge did not move reports nothing.
  QTest::mousePress(map.viewport(), Qt::LeftButton, {}, right + off);
  QTest::mouseRelease(map.viewport(), Qt::LeftButton, {}, right + off);
  EXPECT_EQ(resized.count(), 2);
}

TEST_F(DiskMapOverImages, APlaceholderDropsIntoGapsTheReceiverAccepts) {
  map.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&map));
  CUDRItem* mbrDisk = map.Items()[0];
  auto* markup = new CUDRMarkUpItem(mbrDisk, "markup", nullptr);
  markup->SetItemConstraint(eCurrentExtent, _ItemConstraints{1, 0, 0});
  map.RecalcLayout();
  EXPECT_EQ(markup->GetParentOrBeforeSiblingID(), mbrDisk->GetItemID());
  CUDRItem* second = FindByExtent(map, 22528, 10240);
  CUDRItem* extended = FindByExtent(map, 34816, 96256);
  ASSERT_TRUE(second && extended);
  QSignalSpy dropped(&map, &CUDRContainer::ItemDropped);
  const QPoint off = -map.ContentsOffset();
  const QPoint start = markup->GetWindowRect().center();
  // Past the middle of the second partition: the gap before the extended
  // one.
  const QPoint target(second->GetWindowRect().right() - 2, second->GetWindowRect().center().y());
  CUDRItem* afterSeen = nullptr;
  CUDRItem* beforeSeen = nullptr;
  QTest::mousePress(map.viewport(), Qt::LeftButton, {}, start + off);
  QTest::mouseMove(map.viewport(), target + off);
  afterSeen = map.CurrentDropSite().after;
  beforeSeen = map.CurrentDropSite().before;
  EXPECT_EQ(map.CurrentDropSite().kind, 2);
  QTest::mouseRelease(map.viewport(), Qt::LeftButton, {}, target + off);
  ASSERT_EQ(dropped.count(), 1);
  EXPECT_EQ(afterSeen, second);
  EXPECT_EQ(beforeSeen, extended);
  // A receiver that refuses every gap: the search walks on and no drop is
  // offered.
  QObject::connect(&map, &CUDRContainer::ValidateDropSite, [](DROP_SITE* site) { site->kind = 0; });
  QTest::mousePress(map.viewport(), Qt::LeftButton, {}, start + off);
  QTest::mouseMove(map.viewport(), target + off);
  EXPECT_EQ(map.CurrentDropSite().kind, 0);
  QTest::mouseRelease(map.viewport(), Qt::LeftButton, {}, target + off);
  EXPECT_EQ(dropped.count(), 1);
  // The gap walk: into the extended partition at its start, out of it at
  // its end, and no further.
  CUDRItem* p = mbrDisk;
  CUDRItem* a = second;
  ASSERT_TRUE(CUDRContainer::FindNewInserionPos(false, p, a));
  EXPECT_EQ(p, extended);
  EXPECT_EQ(a, nullptr);
  a = extended->Children().last();
  ASSERT_TRUE(CUDRContainer::FindNewInserionPos(false, p, a));
  EXPECT_EQ(p, mbrDisk);
  EXPECT_EQ(a, extended);
  EXPECT_FALSE(CUDRContainer::FindNewInserionPos(false, p, a));
}

TEST(DiskMapColours, SchemesComeFromTheSettingsByHexadecimalType) {
  App();
  auto s = std::make_unique<holvanetest::AppSettings>(
      "<SETTINGS><holvane_tests><UDRSettings>"
      "<UDRColor Type='ffffffff'><Border>10 20 30</Border></UDRColor>"
      "<UDRColor Type='100'><BackgroundStart>0 0 128</BackgroundStart><BackgroundEnd>0 0 128</BackgroundEnd>"
      "<FreeSpaceLumFactor>150</FreeSpaceLumFactor></UDRColor>"
      "<UDRColor Type='256'><Border>1 2 3</Border></UDRColor>"
      "</UDRSettings></holvane_tests></SETTINGS>");
  App()->LoadSettings(QString(), false);
  ResetColorSchemeCache();
  // Type 256 is "100"; the element written "256" is not read for it.
  const UDRColorScheme dark = GetColorScheme(256);
  EXPECT_EQ(dark.backgroundStart, QColor(0, 0, 128));
  EXPECT_EQ(dark.freeSpaceLumFactor, 150);
  EXPECT_EQ(dark.freeSpaceBorderLumFactor, 130);
  EXPECT_EQ(dark.border.rgb(), QApplication::palette().color(QPalette::Active, QPalette::Shadow).rgb());
  // A type without an element falls back to "ffffffff": its Border, the
  // missing-key defaults for the rest.
  const UDRColorScheme other = GetColorScheme(7);
  EXPECT_EQ(other.border, QColor(10, 20, 30));
  EXPECT_EQ(other.freeSpaceLumFactor, 110);
  EXPECT_EQ(other.freeSpaceBorderLumFactor, 130);
  EXPECT_EQ(other.selectedBorder, QColor(255, 200, 60));

  // Items take their colours by state; text goes light over a dark blue box
  // and dims on an item that cannot be selected.
  CUDRContainer map(nullptr, "udr");
  auto* disk = new CUDRHDDItem(&map, "disk");
  auto* part = new CUDRPartItem(disk, "p");
  part->SetColorType(256);
  int h, l, sat;
  RGBToHLS(part->TextColor(), &h, &l, &sat);
  EXPECT_EQ(l, 240);
  part->SetItemPossibleStates(eStateMarked);
  part->SetItemStates(eStateMarked);
  EXPECT_EQ(part->GradientStart(), QColor(254, 238, 186)) << "marked, not selectable: the highlight";
  part->SetItemPossibleStates(eStateSelected);
  part->SetItemStates(eStateHot);
  EXPECT_EQ(part->GradientStart(), QColor(0, 0, 128).lighter(120));
  auto* plain = new CUDRPartItem(disk, "q");
  RGBToHLS(plain->MiddleColor(), &h, &l, &sat);
  int th, tl, ts;
  RGBToHLS(plain->TextColor(), &th, &tl, &ts);
  EXPECT_EQ(tl, l >= 150 || (h >= 21 && h <= 130) ? 0 : 240);
  plain->SetItemPossibleStates(0);
  plain->SetItemStates(0);
  RGBToHLS(plain->TextColor(), &th, &tl, &ts);
  EXPECT_TRUE(tl == 100 || tl == 140) << tl;

  // Without any scheme in the settings: the built-in one.
  s.reset();
  holvanetest::AppSettings none("<SETTINGS><holvane_tests/></SETTINGS>");
  App()->LoadSettings(QString(), false);
  ResetColorSchemeCache();
  const UDRColorScheme built = GetColorScheme(256);
  EXPECT_EQ(built.border.rgb(), QApplication::palette().color(QPalette::Active, QPalette::Dark).rgb());
  EXPECT_EQ(built.freeSpaceLumFactor, 105);
  EXPECT_EQ(built.freeSpaceBorderLumFactor, 135);
  ResetColorSchemeCache();
}

TEST(DiskMapItems, WidthsBarsAndInfoStrings) {
  App();
  ResetColorSchemeCache();
  CUDRContainer map(nullptr, "udr");
  map.resize(400, 200);
  // An empty view.
  map.RecalcLayout();
  EXPECT_EQ(map.ContentsSize(), QSize(12, 12));
  EXPECT_EQ(map.sizeHint(), QSize(-1, -1));
  auto* disk = new CUDRHDDItem(&map, "disk");
  disk->SetCaption("Disk 1");
  disk->SetItemConstraint(eCurrentExtent, _ItemConstraints{2000000, 0, 1999999});
  auto* part = new CUDRPartItem(disk, "p");
  part->SetCaption("Data");
  part->SetItemConstraint(eCurrentExtent, _ItemConstraints{1000000, 0, 999999});
  part->SetTotalSectors(1000000);
  part->SetFreeSectors(200000);
  // More than 4 GB free on a 2 TiB-plus partition stays whole.
  auto* big = new CUDRPartItem(disk, "big");
  big->SetItemConstraint(eCurrentExtent, _ItemConstraints{1000000, 1000000, 1999999});
  big->SetTotalSectors(6000000000ull);
  big->SetFreeSectors(5000000000ull);
  EXPECT_EQ(big->GetFreeSize(), 5000000000ull * 512);
  EXPECT_TRUE(disk->GetInfoString().contains(GetFormattedSize(5000000000ull * 512 + 200000ull * 512)));
  map.RecalcLayout();
  // Usage bar: (total - free) x (width - border) / total.
  const int w = part->GetRect().width();
  EXPECT_EQ(part->UsageBarRect().width(), static_cast<int>(800000ll * (w - 6) / 1000000));
  EXPECT_EQ(part->UsageBarRect().left(), part->GetRect().left() + 3);
  EXPECT_TRUE(part->GetInfoString().startsWith("Data. Type: Primary. Total size: "));
  // Fresh items: zero extents, selectable possible states 0x19.
  auto* fresh = new CUDRPartItem(disk, "fresh");
  EXPECT_EQ(fresh->GetItemConstraint(eMinimumExtent).size, 0u);
  EXPECT_EQ(fresh->GetPossibleStates(), 0x19u);
  fresh->SetItemPossibleStates(1);
  EXPECT_EQ(fresh->GetPossibleStates(), 0x19u);
  fresh->SetItemStates(0x40);
  EXPECT_EQ(fresh->GetStates(), 0u);
  // Setting the extent re-sorts the siblings.
  fresh->SetItemConstraint(eCurrentExtent, _ItemConstraints{10, 5, 14});
  EXPECT_EQ(disk->Children().indexOf(fresh), 1);
  // Lines and ShowMinLines.
  map.SetLines(2);
  map.SetShowMinLines(true);
  EXPECT_EQ(map.sizeHint().height(), 6 + 1 * (6 + map.RowHeight()) + 2 * map.frameWidth());
  map.SetShowMinLines(false);
  EXPECT_EQ(map.sizeHint().height(), 6 + 2 * (6 + map.RowHeight()) + 2 * map.frameWidth());
  // Ids: an invalid id finds nothing.
  EXPECT_EQ(map.GetItemByID(QVariant()), nullptr);
  // Deleting everything then adding lays out only the new items.
  map.DeleteAllItems();
  auto* next = new CUDRHDDItem(&map, "next");
  next->SetItemConstraint(eCurrentExtent, _ItemConstraints{100, 0, 99});
  map.RecalcLayout();
  EXPECT_EQ(map.Items().size(), 1);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(map.Items().size(), 1);
}

}  // namespace
