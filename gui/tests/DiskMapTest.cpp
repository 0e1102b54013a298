// The disk map's proportional widths: shares of the row, the remainder to
// the last block, minimum widths that the other blocks make room for.
#include <gtest/gtest.h>

#include "gui/diskmap/DiskMap.h"

namespace {

std::vector<int> Truncated(const std::vector<double>& w) {
  std::vector<int> out;
  for (double d : w) out.push_back(static_cast<int>(d));
  return out;
}

TEST(DiskMapWidths, SharesAndRemainder) {
  EXPECT_EQ(Truncated(DistributeWidths({50, 30, 20}, 400, 100, false)), (std::vector<int>{200, 120, 80}));
  // 200.5, 120.3 and 80.2 truncate to 400: the last block takes the pixel left.
  const auto w = DistributeWidths({50, 30, 20}, 401, 100, false);
  EXPECT_EQ(Truncated(w), (std::vector<int>{200, 120, 81}));
  // Compact rows: a remainder of 3 gives 2 to the last block, 1 to the one before.
  const auto c = DistributeWidths({1, 1, 1}, 12, 4, true);
  EXPECT_EQ(Truncated(c), (std::vector<int>{3, 4, 5}));
  // A total of 0 counts as 1; nothing to spread over no blocks.
  EXPECT_EQ(Truncated(DistributeWidths({0}, 10, 0, false)), (std::vector<int>{10}));
  EXPECT_TRUE(DistributeWidths({}, 10, 5, false).empty());
}

// Eight pixels a character: what of a block's text goes where.
std::string Shown(const std::vector<BlockText>& texts) {
  std::string out;
  for (const BlockText& t : texts) out += std::to_string(t.line) + "@" + std::to_string(t.x) + ":" + t.text + " ";
  return out;
}

TEST(DiskMapText, ALabelTooLongForTheFirstLineGetsALineOfItsOwn) {
  const auto eight = [](const std::string& s) { return int(s.size()) * 8; };
  // Room for all on one line: the label after the file system.
  EXPECT_EQ(Shown(LayOutBlockText("*:", "FAT32", "DEMO_FAT", "64.0 Mb", 200, 3, eight)),
            "0@0:*: 0@21:FAT32 0@66:DEMO_FAT 1@0:64.0 Mb ");
  // Not there: on the second line, the size on the third.
  EXPECT_EQ(Shown(LayOutBlockText("*:", "FAT32", "DEMO_FAT", "64.0 Mb", 120, 3, eight)),
            "0@0:*: 0@21:FAT32 1@0:DEMO_FAT 2@0:64.0 Mb ");
  // A label longer than the block is cut to it.
  EXPECT_EQ(Shown(LayOutBlockText("*:", "NTFS", "A_LONG_VOLUME_NAME", "1 Gb", 80, 3, eight)),
            "0@0:*: 0@21:NTFS 1@0:A_LONG_VOL 2@0:1 Gb ");
  // Two lines: the size keeps the second, the label what fits of the first.
  EXPECT_EQ(Shown(LayOutBlockText("*:", "FAT32", "DEMO_FAT", "64.0 Mb", 120, 2, eight)),
            "0@0:*: 0@21:FAT32 0@66:DEMO_F 1@0:64.0 Mb ");
  // One line, no label: only the names that fit.
  EXPECT_EQ(Shown(LayOutBlockText("*:", "Free", "", "26 Mb", 30, 1, eight)), "0@0:*: ");
}

TEST(DiskMapWidths, MinimumWidthsAndTheOthersShrink) {
  // 1 sector of 1000 in 400 pixels is far below 6 + 5: it is held at 11 and
  // the others share the remaining 389 in proportion.
  const auto w = RowWidths({1, 599, 400}, {6, 6, 6}, 400, 1000, 5, false);
  EXPECT_EQ(w[0], 11.0);
  EXPECT_NEAR(w[1] + w[2], 389.0, 1.0);
  EXPECT_NEAR(w[1] / w[2], 599.0 / 400.0, 0.02);
  // An entry of size 0 has no minimum: it takes the gap and draws nothing.
  const auto z = RowWidths({0, 100}, {0, 6}, 200, 100, 5, false);
  EXPECT_EQ(z[0], 5.0);
  EXPECT_EQ(static_cast<int>(z[0]) + static_cast<int>(z[1]), 200);
  // Minimums beyond the room: every block at its minimum, past the edge.
  const auto m = RowWidths({1, 1, 1}, {6, 6, 6}, 20, 3, 5, false);
  EXPECT_EQ(Truncated(m), (std::vector<int>{11, 11, 11}));
  // Compact rows keep the plain shares.
  EXPECT_EQ(Truncated(RowWidths({1, 999}, {6, 6}, 100, 1000, 1, true)), (std::vector<int>{0, 100}));
}

}  // namespace

// Clicks on the map, through the toolkit's input queue: what the view tells
// the map and what the map passes on to the dialog that holds it, and the
// rows that its scroller brings into view.
#include <functional>
#include <memory>

#include "gui/PartitionHelpers.h"
#include "platform/masking/AllegroApi.h"

namespace {

CGuiDisk* AddMapDisk(CGuiComputer& c, std::uint32_t sectors, std::initializer_list<std::uint32_t> sizes,
                     int extendedAt = -1, std::uint32_t logicalSize = 0) {
  auto d = std::make_unique<CGuiDisk>();
  d->index = static_cast<std::int32_t>(c.disks.size());
  d->computer = &c;
  d->info.chsTotal = sectors;
  int i = 0;
  for (std::uint32_t size : sizes) {
    auto p = std::make_unique<CGuiPartition>();
    p->index = i;
    p->disk = d.get();
    p->level = i == extendedAt ? kLevelExtended : kLevelTop;
    p->info.sectorCount = size;
    if (i == extendedAt) {
      auto l = std::make_unique<CGuiPartition>();
      l->index = 0;
      l->disk = d.get();
      l->level = kLevelLogical;
      l->extended = p.get();
      l->info.sectorCount = logicalSize;
      p->children.push_back(std::move(l));
    }
    d->partitions.push_back(std::move(p));
    ++i;
  }
  c.disks.push_back(std::move(d));
  return c.disks.back().get();
}

struct Seen {
  int event;
  const CGuiObject* object;
  bool operator==(const Seen& o) const { return event == o.event && object == o.object; }
};

// Records what the view sends before the map handles it.
class LoggedMap : public CDiskMap {
 public:
  using CDiskMap::CDiskMap;
  std::vector<Seen> fromView;
  void HandleEvent(MAS::Widget& obj, int msg, int arg1, int arg2) override {
    if (&obj == &View() && msg >= kMapPartitionLeft && msg <= kMapDiskDouble) fromView.push_back({msg, View().EventObject()});
    CDiskMap::HandleEvent(obj, msg, arg1, arg2);
  }
};

class Holder : public MAS::Dialog {
 public:
  std::function<void()> body;
  std::vector<Seen> passed;
  LoggedMap* map = nullptr;
  void MsgStart() override {
    Dialog::MsgStart();
    if (body) body();
    Close(nullptr);
  }
  void HandleEvent(MAS::Widget& obj, int msg, int arg1, int arg2) override {
    if (map && &obj == map && msg >= kMapPartitionLeft && msg <= kMapDiskDouble)
      passed.push_back({msg, map->View().EventObject()});
    Dialog::HandleEvent(obj, msg, arg1, arg2);
  }
};

class DiskMapClicks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    MAS::Settings::gfxMode = 0;
    MAS::Settings::screenWidth = 640;
    MAS::Settings::screenHeight = 480;
    if (!MAS::IsInstalled()) {
      ASSERT_FALSE(MAS::InstallMASkinG(nullptr, 0));
    }
  }
  void SetUp() override {
    MAS::Input::Clear();
    MAS::Settings::doubleClickDelay = 0;  // every press a single one unless a case asks
  }
  void TearDown() override { MAS::Settings::doubleClickDelay = 300; }
  // Places a map of the computer at (10, 10), 400 x 160, and runs body.
  void Run(CGuiComputer* c, std::int32_t flags, std::int32_t filter, const std::function<void(LoggedMap&)>& body) {
    holder = std::make_unique<Holder>();
    map = std::make_unique<LoggedMap>(c, flags, filter, false);
    holder->map = map.get();
    map->Shape(10, 10, 400, 160);
    holder->Add(*map);
    holder->body = [&] { body(*map); };
    holder->Execute();
  }
  static void Click(int x, int y) {
    MAS::Input::PushClick(10 + x, 10 + y);
    MAS::Dialog::Step();
  }
  std::unique_ptr<Holder> holder;
  std::unique_ptr<LoggedMap> map;
};

TEST_F(DiskMapClicks, BlocksGapsMarginsAndLogicalPartitions) {
  // Disk 0 of 1000 sectors: 500, an extended 300 with a logical 200, 200.
  // The view is 386 wide beside the scroller (three disks, two rows shown):
  // blocks at 11 (drawn to 190), 195 (to 300) and 305; the logical block
  // inside the extended one at 201 to 293, rows 21 to 59.
  CGuiComputer c;
  CGuiDisk* d0 = AddMapDisk(c, 1000, {500, 300, 200}, 1, 200);
  CGuiDisk* d1 = AddMapDisk(c, 1000, {1000});
  CGuiDisk* d2 = AddMapDisk(c, 1000, {1000});
  const CGuiPartition* p0 = d0->partitions.front().get();
  const CGuiPartition* ext = std::next(d0->partitions.begin())->get();
  const CGuiPartition* logical = ext->children.front().get();
  struct Case {
    const char* name;
    int x, y;
    bool dbl;
    std::vector<Seen> fromView, passed;
  };
  const std::vector<Case> cases = {
      {"a partition block", 50, 40, false, {{37, p0}}, {{37, p0}}},
      {"the gap at a block's right end", 192, 40, false, {{39, d0}}, {{39, d0}}},
      {"the row's left margin", 5, 40, false, {{39, d0}}, {{39, d0}}},
      {"the row's caption above the blocks", 50, 5, false, {{39, d0}}, {{39, d0}}},
      {"a logical partition", 250, 40, false, {{37, logical}}, {{37, logical}}},
      {"the border of the extended block", 197, 40, false, {{37, ext}}, {{37, ext}}},
      {"the second row", 100, 100, false, {{37, d1->partitions.front().get()}}, {{37, d1->partitions.front().get()}}},
      {"the second row's margin", 3, 100, false, {{39, d1}}, {{39, d1}}},
      {"a double click stays with the map", 50, 40, true, {{37, p0}, {41, p0}}, {{37, p0}}},
      {"a double click on the row", 5, 40, true, {{39, d0}, {42, d0}}, {{39, d0}}},
  };
  Run(&c, 0, -1, [&](LoggedMap& m) {
    ASSERT_EQ(m.View().VisibleRows(), 2);
    EXPECT_FALSE(m.RowScroller().Hidden()) << "the third disk is offered by the scroller";
    EXPECT_EQ(m.View().w(), 400 - MAS::Scroller::Thickness());
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      m.fromView.clear();
      holder->passed.clear();
      MAS::Settings::doubleClickDelay = 0;
      Click(k.x, k.y);
      if (k.dbl) {
        MAS::Settings::doubleClickDelay = 1000000;
        // The first press of the pair is a single click of its own.
        m.fromView.clear();
        holder->passed.clear();
        Click(k.x, k.y);
      }
      EXPECT_EQ(m.fromView, k.fromView);
      EXPECT_EQ(holder->passed, k.passed);
    }
    MAS::Settings::doubleClickDelay = 0;
    // The right button, which the toolkit hands to the map under it and
    // the owner hands on.
    m.fromView.clear();
    holder->passed.clear();
    for (auto [x, y] : {std::pair{50, 40}, std::pair{5, 40}}) {
      MAS::Input::PushClick(10 + x, 10 + y, 2);
      MAS::Dialog::Step();
    }
    EXPECT_EQ(m.fromView, (std::vector<Seen>{{38, p0}, {40, d0}}));
    EXPECT_EQ(holder->passed, (std::vector<Seen>{{38, p0}, {40, d0}}));
    // Below the last visible row nothing is hit.
    m.fromView.clear();
    Click(50, 150);
    EXPECT_TRUE(m.fromView.empty());
    // The wheel over the view moves the scroller one row: the second row
    // shown is now the third disk.
    MAS::Input::Event move;
    move.kind = MAS::Input::MOVE;
    move.x = 60;
    move.y = 50;
    MAS::Input::Push(move);
    MAS::Input::Event wheel;
    wheel.kind = MAS::Input::WHEEL;
    wheel.delta = -1;
    MAS::Input::Push(wheel);
    MAS::Dialog::Step();
    EXPECT_EQ(m.View().FirstVisibleRow(), 1);
    EXPECT_EQ(m.RowScroller().Position(), 1);
    m.fromView.clear();
    Click(3, 100);
    Click(3, 30);
    EXPECT_EQ(m.fromView, (std::vector<Seen>{{39, d2}, {39, d1}}));
    // Scrolling never goes past the last rows.
    m.View().ScrollTo(5);
    EXPECT_EQ(m.View().FirstVisibleRow(), 1);
  });
}

TEST_F(DiskMapClicks, RowLimitFiltersAndTheScroller) {
  CGuiComputer c;
  for (int i = 0; i < 3; ++i) AddMapDisk(c, 100, {100});
  CGuiComputer one;
  AddMapDisk(one, 100, {100});
  Run(&c, kMapRowLimit, -1, [&](LoggedMap& m) {
    // Four allowed, three there: all shown, nothing to scroll.
    EXPECT_EQ(m.View().VisibleRows(), 3);
    EXPECT_EQ(m.View().RowLimit(), 3);
    EXPECT_TRUE(m.RowScroller().Hidden());
    m.SetRowLimit(2);
    EXPECT_EQ(m.View().VisibleRows(), 2);
    EXPECT_FALSE(m.RowScroller().Hidden());
    EXPECT_EQ(m.RowScroller().Total(), 3);
    EXPECT_EQ(m.RowScroller().VisiblePart(), 2);
    // Out of range: ignored.
    m.SetRowLimit(0);
    m.SetRowLimit(5);
    EXPECT_EQ(m.View().VisibleRows(), 2);
    // Selecting a block of the third row brings it into view.
    m.View().SelectIndex(2);
    EXPECT_EQ(m.View().SelectedRow(), 2);
    EXPECT_EQ(m.View().FirstVisibleRow(), 1);
    EXPECT_EQ(m.RowScroller().Position(), 1);
    // A new limit scrolls back to the top and keeps the selection in view.
    m.SetRowLimit(1);
    EXPECT_EQ(m.View().FirstVisibleRow(), 2);
    // A model of one disk: no scroller.
    m.Rebuild(&one);
    EXPECT_EQ(m.View().RowCount(), 1);
    EXPECT_EQ(m.View().FirstVisibleRow(), 0);
    EXPECT_TRUE(m.RowScroller().Hidden());
  });
  // A bare view (the main screen's) scrolls to the chosen block itself.
  {
    CDiskMapView bare;
    bare.Shape(0, 0, 400, 140);
    bare.SetComputer(&c);
    bare.SelectIndex(2);
    EXPECT_EQ(bare.FirstVisibleRow(), 1);
    bare.SelectIndex(0);
    EXPECT_EQ(bare.FirstVisibleRow(), 0);
  }
  // One compact row at a time keeps the scroller hidden.
  Run(&c, kMapOneRow, -1, [&](LoggedMap& m) {
    EXPECT_EQ(m.View().VisibleRows(), 1);
    EXPECT_TRUE(m.RowScroller().Hidden());
  });
  // Compact rows: 46 high, no margins, 1-pixel gaps and no minimum widths;
  // in 396 pixels the remainder 1 goes to the last block.
  {
    CGuiComputer small;
    CGuiDisk* d = AddMapDisk(small, 1000, {1, 999});
    Run(&small, kMapOneRow, -1, [&](LoggedMap& m) {
      ASSERT_EQ(m.View().Blocks().size(), 2u);
      const auto& b = m.View().Blocks();
      EXPECT_EQ(std::vector<int>({b[0].x, b[0].y, b[0].w, b[0].h}), std::vector<int>({2, 2, 0, 42}));
      EXPECT_EQ(std::vector<int>({b[1].x, b[1].y, b[1].w, b[1].h}), std::vector<int>({2, 2, 395, 42}));
      Click(100, 20);
      Click(100, 44);
      Click(100, 50);  // below the one row
      EXPECT_EQ(m.fromView, (std::vector<Seen>{{37, std::next(d->partitions.begin())->get()}, {39, d}}));
    });
  }
  // A filter with no disk of that index: empty, and clicks report nothing.
  Run(&c, 0, 7, [&](LoggedMap& m) {
    EXPECT_EQ(m.View().RowCount(), 0);
    Click(50, 40);
    Click(3, 3);
    EXPECT_TRUE(m.fromView.empty());
    EXPECT_TRUE(holder->passed.empty());
  });
  // The kinds of disk a map shows.
  CGuiComputer kinds;
  CGuiDisk* basic = AddMapDisk(kinds, 100, {100});
  CGuiDisk* dynamic = AddMapDisk(kinds, 100, {100});
  dynamic->info.flags1 = 0x02;
  CGuiDisk* gpt = AddMapDisk(kinds, 100, {100});
  gpt->info.flags2 = 0x04;
  CGuiDisk* both = AddMapDisk(kinds, 100, {100});
  both->info.flags1 = 0x02;
  both->info.flags2 = 0x04;
  const struct {
    std::int32_t flags;
    std::vector<const CGuiDisk*> rows;
  } kindCases[] = {
      {0, {basic, dynamic, gpt, both}},
      {kMapBasicDisks, {basic}},
      {kMapDynamicDisks, {dynamic, both}},
      {kMapGptDisks, {gpt, both}},
      {kMapDynamicDisks | kMapGptDisks, {both}},
  };
  for (const auto& k : kindCases) {
    SCOPED_TRACE(k.flags);
    Run(&kinds, k.flags, -1, [&](LoggedMap& m) {
      std::vector<const CGuiDisk*> rows;
      for (int r = 0; r < m.View().RowCount(); ++r) rows.push_back(m.View().RowDisk(r));
      EXPECT_EQ(rows, k.rows);
    });
  }
  // Greyed partitions: those without the operation bit the flag names; the
  // extended block's row grey with either flag.
  {
    CGuiComputer g;
    CGuiDisk* d = AddMapDisk(g, 400, {100, 100, 100, 100}, 3, 50);
    auto it = d->partitions.begin();
    CGuiPartition* none = (it++)->get();
    CGuiPartition* op0 = (it++)->get();
    op0->info.availableOperations[0] = 0x40;
    CGuiPartition* op5 = (it++)->get();
    op5->info.availableOperations[5] = 0x20;
    CGuiPartition* ext = it->get();
    CGuiPartition* logical = ext->children.front().get();
    logical->info.availableOperations[0] = 0x40;
    const MAS::Color grey = MAS::Color::gray, own = GetFsKindColour(none);
    ASSERT_FALSE(own == grey);
    const struct {
      std::int32_t flags;
      MAS::Color none, op0, op5, ext, logical;
    } greyCases[] = {
        {0, own, own, own, MAS::Color::cyan, own},
        {kMapGreyWithoutOp0, grey, own, grey, grey, own},
        {kMapGreyWithoutOp5, grey, grey, own, grey, grey},
        {kMapGreyWithoutOp0 | kMapGreyWithoutOp5, grey, grey, grey, grey, grey},
    };
    for (const auto& k : greyCases) {
      SCOPED_TRACE(k.flags);
      CDiskMapView v;
      v.SetFlags(k.flags);
      v.SetComputer(&g);
      EXPECT_TRUE(v.BlockColour(none) == k.none);
      EXPECT_TRUE(v.BlockColour(op0) == k.op0);
      EXPECT_TRUE(v.BlockColour(op5) == k.op5);
      EXPECT_TRUE(v.BlockColour(ext) == k.ext);
      EXPECT_TRUE(v.BlockColour(logical) == k.logical);
    }
  }
  // A filter of one disk: only that one.
  Run(&c, 0, 1, [&](LoggedMap& m) {
    ASSERT_EQ(m.View().RowCount(), 1);
    Click(3, 40);
    ASSERT_EQ(m.fromView.size(), 1u);
    EXPECT_EQ(m.fromView[0].object, std::next(c.disks.begin())->get());
  });
}

}  // namespace
