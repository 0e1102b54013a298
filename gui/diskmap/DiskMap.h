#pragma once
// The graphical disk map: one bar per disk, one block per top-level entry as
// wide as its share of the disk, the extended partition a block that is a
// row of its logical partitions. Widths follow the sizes; a block too small
// to be seen keeps a minimum width and the others share what is left.
#include <cstdint>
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

class CDiskMapView : public MAS::Widget {
 public:
  // filter: -1 every disk, else the index of one disk (exclude: all but it).
  void SetComputer(CGuiComputer* computer, std::int32_t filter = -1, bool exclude = false);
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

  static constexpr int kRowHeight = 70, kTop = 15, kBottom = 5, kLeft = 9, kRight = 5, kGap = 5, kMinWidth = 6;

 private:
  bool Shown(const CGuiDisk& d) const;
  void Layout();
  void LayoutRow(const CGuiList<CGuiPartition>& entries, std::uint64_t total, int x, int y, int w, int h, int left,
                 int right, int top, int bottom);
  void DrawBlock(MAS::Bitmap& canvas, const Placed& b, bool selected);

  CGuiComputer* m_computer = nullptr;
  std::int32_t m_filter = -1;
  bool m_exclude = false;
  std::vector<Placed> m_blocks;
  int m_selected = -1;
  bool m_selectable = false;
  std::vector<std::pair<const CGuiDisk*, int>> m_rows;  // disk and its row's top
};

// The raised (or, selected, sunken) frame of the map's rows and blocks.
void DrawMapFrame(MAS::Bitmap& canvas, int w, int h, bool selected, MAS::Color fill, bool flat);
