#pragma once
// The graphical disk map: one bar per disk, one block per top-level entry as
// wide as its share of the disk, the extended partition a block that is a
// row of its logical partitions. Widths follow the sizes; a block too small
// to be seen keeps a minimum width and the others share what is left.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gui/diskmap/GuiModel.h"
#include "platform/masking/masking.h"

// Spreads `available` pixels over blocks of the given sizes for a row whose
// full width stands for `total` sectors; the remainder of the truncated
// widths goes to the last block (compact rows: half of it to the one before).
std::vector<double> DistributeWidths(const std::vector<std::uint64_t>& sizes, int available, std::uint64_t total,
                                     bool compact);
// The widths of a row: distributed, then (normal rows) every block below
// its minimum + gap raised to it and the others sharing the rest, until no
// block is raised. The gap lies inside each width, at its right end.
std::vector<double> RowWidths(const std::vector<std::uint64_t>& sizes, const std::vector<int>& minimums, int available,
                              std::uint64_t total, int gap, bool compact);

// One piece of a block's text: its line (0 the first), its x from the
// text's left edge, the text.
struct BlockText {
  int line;
  int x;
  std::string text;
};
// The texts of a block `room` pixels wide with `lines` lines of text: the
// drive letter and file system on the first line, the label after them
// when it fits there, else on a line of its own (cut to the room), then the
// size, each where it fits. A block of two lines keeps its size on the
// second and the label as far as it fits on the first.
std::vector<BlockText> LayOutBlockText(const std::string& letter, const std::string& fs, const std::string& label,
                                       const std::string& size, int room, int lines,
                                       const std::function<int(const std::string&)>& width);

// What the map tells the dialog that holds it; the model object clicked is
// the view's EventObject() (a disk or a partition).
enum DiskMapEvent {
  kMapPartitionLeft = 37,
  kMapPartitionRight = 38,
  kMapDiskLeft = 39,
  kMapDiskRight = 40,
  kMapPartitionDouble = 41,
  kMapDiskDouble = 42,
};

// Flags of a map: one row at a time, the row limit in place of two rows,
// and which kinds of disk it shows (basic: neither dynamic nor GPT).
enum DiskMapFlags : std::int32_t {
  kMapOneRow = 0x01,
  kMapRowLimit = 0x02,
  kMapBasicDisks = 0x04,
  kMapDynamicDisks = 0x08,
  kMapGptDisks = 0x10,
  // Grey the partitions that lack an operation the page offers: bit 0x40 of
  // availableOperations[0], bit 0x20 of availableOperations[5].
  kMapGreyWithoutOp0 = 0x20,
  kMapGreyWithoutOp5 = 0x40,
};

class CDiskMapView : public MAS::Widget {
 public:
  // filter: -1 every disk, else the index of one disk (exclude: all but it).
  void SetComputer(CGuiComputer* computer, std::int32_t filter = -1, bool exclude = false);
  void SetFlags(std::int32_t flags);
  std::int32_t MapFlags() const { return m_mapFlags; }

  // Rows: one per disk shown; at most VisibleRows() of them are on screen,
  // from FirstVisibleRow() on.
  int RowCount() const { return static_cast<int>(m_rows.size()); }
  int VisibleRows() const;
  int FirstVisibleRow() const { return m_firstRow; }
  void ScrollTo(int row);
  // At most this many rows with kMapRowLimit (never more than there are).
  int RowLimit() const { return std::min(m_rowLimit, RowCount()); }
  // 1 to 4; scrolls to the top and keeps the selected row in view.
  void SetRowLimit(int n);
  int SelectedRow() const { return m_selectedRow; }
  void EnsureSelectedVisible();
  // The row under y in the view, -1 for none.
  int RowAt(int y) const;
  const CGuiDisk* RowDisk(int row) const;

  // The object of the last event sent to the owner.
  const CGuiObject* EventObject() const { return m_eventObject; }
  void MsgRPress(int x, int y) override;
  void MsgDClick(int x, int y) override;
  void MsgWheel(int delta) override;
  void Draw(MAS::Bitmap& canvas) override;

  // What the last layout placed where (drawn rectangles, without the gaps),
  // for the state report and hit tests.
  struct Placed {
    const CGuiPartition* partition;
    int x, y, w, h;
  };
  const std::vector<Placed>& Blocks() const { return m_blocks; }
  const CGuiObject* HitTest(int x, int y) const;

  // The chosen block (Left and Right, or the mouse), by its place in the
  // map's order; a model of another step keeps the place.
  int SelectedIndex() const { return m_selected; }
  void SelectIndex(int i);
  const CGuiPartition* Selected() const;
  bool MsgWantfocus() override { return m_selectable; }
  bool MsgWantTab() override { return m_selectable; }
  void SetSelectable(bool on) { m_selectable = on; }
  bool MsgChar(int c) override;
  void MsgLPress(int x, int y) override;

  int RowHeight() const { return (m_mapFlags & kMapOneRow) ? kCompactRowHeight : kRowHeight; }
  static constexpr int kCompactRowHeight = 46;
  static constexpr int kRowHeight = 70, kTop = 15, kBottom = 5, kLeft = 9, kRight = 5, kGap = 5, kMinWidth = 6;

 private:
  bool Shown(const CGuiDisk& d) const;
  // The object under the point (visible rows only) and whether it is a block.
  const CGuiObject* ObjectAt(int x, int y, bool* block) const;
  // The block of the row under the point, -1 for none; logical partitions
  // come after their extended block, so the last hit wins.
  int BlockAt(int row, int x, int y) const;
  void SendClick(int x, int y, int partitionEvent, int diskEvent);
  void Layout();
  void LayoutRow(const CGuiList<CGuiPartition>& entries, std::uint64_t total, int x, int y, int w, int h, int left,
                 int right, int top, int bottom, int gap);
  void DrawBlock(MAS::Bitmap& canvas, const Placed& b, bool selected);
 public:
  // The colour a block is drawn in: its file system's, or grey as the flags
  // say (an extended block's inner row: cyan, grey with either flag).
  MAS::Color BlockColour(const CGuiPartition* p) const;
 private:

  CGuiComputer* m_computer = nullptr;
  std::int32_t m_filter = -1;
  bool m_exclude = false;
  std::vector<Placed> m_blocks;
  int m_selected = -1;
  bool m_selectable = false;
  std::vector<std::pair<const CGuiDisk*, int>> m_rows;  // disk and its row's top
  std::vector<int> m_blockRows;  // the row of each block
  std::int32_t m_mapFlags = 0;
  int m_firstRow = 0, m_rowLimit = 4, m_selectedRow = 0;
  const CGuiObject* m_eventObject = nullptr;
};

// The map as its pages hold it: the view and a vertical scroller that
// offers the rows that do not fit. Passes the view's clicks (37 to 40) on
// to its own dialog.
class CDiskMap : public MAS::Dialog {
 public:
  CDiskMap(CGuiComputer* computer, std::int32_t flags, std::int32_t filter, bool exclude);
  void Rebuild(CGuiComputer* computer);
  void SetRowLimit(int n);
  CDiskMapView& View() { return m_view; }
  MAS::Scroller& RowScroller() { return m_scroller; }
  void HandleEvent(MAS::Widget& obj, int msg, int arg1 = 0, int arg2 = 0) override;
  void UpdateSize() override;

 private:
  CDiskMapView m_view;
  MAS::Scroller m_scroller;
  std::int32_t m_filter;
  bool m_exclude;
};

// The raised (or, selected, sunken) frame of the map's rows and blocks.
void DrawMapFrame(MAS::Bitmap& canvas, int w, int h, bool selected, MAS::Color fill, bool flat);
