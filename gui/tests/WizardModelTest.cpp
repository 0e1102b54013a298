// The copy wizard's choice of disks, partition numbers and operation
// captions over hand-made models.
#include <gtest/gtest.h>

#include <memory>

#include "gui/CopyWizard.h"
#include "gui/GuiHelpers.h"
#include "gui/StatusPanel.h"
#include "gui/PartitionActions.h"

namespace {

// A disk of the model with partitions of the given state flags and kinds.
CGuiDisk* AddDisk(CGuiComputer& c, std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> parts,
                  std::uint8_t flags1 = 0, std::uint8_t flags2 = 0) {
  auto d = std::make_unique<CGuiDisk>();
  d->index = static_cast<std::int32_t>(c.disks.size());
  d->info.diskIndex = static_cast<std::uint32_t>(d->index);
  d->info.flags1 = flags1;
  d->info.flags2 = flags2;
  int i = 0;
  for (auto [state, fs] : parts) {
    auto p = std::make_unique<CGuiPartition>();
    p->index = i++;
    p->disk = d.get();
    p->level = (state & 0x02) ? kLevelExtended : kLevelTop;
    p->info.stateFlags = state;
    p->info.fsKind = fs;
    d->partitions.push_back(std::move(p));
  }
  c.disks.push_back(std::move(d));
  return c.disks.back().get();
}

constexpr std::pair<std::uint8_t, std::uint8_t> kFree{0x60, 0}, kNtfs{0x30, 4}, kExtended{0x22, 0};

TEST(WizardModel, ChoosesTheFirstDiskWithVolumesAndTheFirstWithout) {
  {
    // The first disk is empty (free space and an empty extended partition),
    // the second holds a volume: the second is copied onto the first.
    CGuiComputer c;
    CGuiDisk* empty = AddDisk(c, {kFree, kExtended});
    CGuiDisk* full = AddDisk(c, {kNtfs, kFree});
    CGuiDisk *source = nullptr, *target = nullptr;
    EXPECT_EQ(ChooseCopyDisks(&c, &source, &target), 0);
    EXPECT_EQ(source, full);
    EXPECT_EQ(target, empty);
  }
  {
    // Dynamic and GPT disks take no part: no target is left.
    CGuiComputer c;
    AddDisk(c, {kNtfs});
    AddDisk(c, {kFree}, 0x02);
    AddDisk(c, {kFree}, 0, 0x04);
    CGuiDisk *source = nullptr, *target = nullptr;
    EXPECT_EQ(ChooseCopyDisks(&c, &source, &target), 2);
    EXPECT_EQ(target, nullptr);
  }
  {
    CGuiComputer c;
    AddDisk(c, {kFree});
    AddDisk(c, {kNtfs}, 0, 0x04);
    CGuiDisk *source = nullptr, *target = nullptr;
    EXPECT_EQ(ChooseCopyDisks(&c, &source, &target), 1);
  }
}

TEST(WizardModel, PartitionNumbersAndOperationCaptions) {
  CGuiComputer c;
  CGuiDisk* d = AddDisk(c, {kNtfs, kExtended, kNtfs}, 0, 0x01);
  auto& ext = *std::next(d->partitions.begin());
  for (int i = 0; i < 2; ++i) {
    auto l = std::make_unique<CGuiPartition>();
    l->index = i;
    l->level = kLevelLogical;
    l->disk = d;
    l->extended = ext.get();
    l->info.stateFlags = 0x30;
    ext->children.push_back(std::move(l));
  }
  const CGuiPartition* last = d->partitions.back().get();
  // Logical partitions count after their extended partition, top-level
  // entries after it count after its logical partitions.
  EXPECT_EQ(GetPartitionNumber(ext->children.back().get(), false), 2 + 1);
  EXPECT_EQ(GetPartitionNumber(last, false), 2 + 2);
  EXPECT_EQ(GetPartitionNumber(nullptr, true), 0);
  EXPECT_EQ(GetOperationCaption("Copy disk", nullptr, d), "Copy disk (disk 0)");
  EXPECT_EQ(GetOperationCaption("Delete partition", ext.get(), d), "Delete partition (Partition 1, disk 0 'Extended')");
  EXPECT_EQ(GetOperationCaption("Format", nullptr, nullptr), "Format");
}

TEST(GuiHelpers, ByteCountsAndTheWaitOption) {
  EXPECT_EQ(FormatByteCount(1234567), "1.234.567 b");
  EXPECT_EQ(FormatByteCount(999), "999 b");
  EXPECT_EQ(FormatByteCount(1000), "1.000 b");
  EXPECT_EQ(FormatByteCount(1000000000), "1.000.000.000 b");
  EXPECT_EQ(FormatByteCount(1000005), "1.000.005 b");
  struct Case {
    std::vector<const char*> args;
    const char* path;
  } cases[] = {
      {{"/wait=\"/run/x y\""}, "/run/x y"}, {{"/WAIT=/a"}, "/a"}, {{"/wait"}, ""},
      {{"/wait=/a", "/waitfor=/b"}, "/b"},    {{"/wait=\""}, "\""}, {{}, ""},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("recoverygui")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    EXPECT_EQ(WaitOptionPath(static_cast<int>(argv.size()), argv.data()), c.path);
  }
}

TEST(StatusPanel, StateTextsAndColours) {
  CStatusPanel panel;
  EXPECT_EQ(panel.State(), 0);
  EXPECT_EQ(panel.ShownText(), "Navigate through 'TAB' and 'Shift-TAB'");
  EXPECT_EQ(panel.ShownColour(), MAS::Color::darkgray);
  panel.Set(1, nullptr, 0, true);
  EXPECT_EQ(panel.ShownText(), "You have pending operations. Press 'Ctrl-A' or button to apply changes");
  EXPECT_EQ(panel.ShownColour(), MAS::Color::darkblue);
  panel.Set(4, nullptr, 0, true);
  EXPECT_EQ(panel.ShownColour(), MAS::Color::red);
  // A state without a row: an empty line in dark grey.
  panel.Set(9, nullptr, 0, true);
  EXPECT_EQ(panel.ShownText(), "");
  EXPECT_EQ(panel.ShownColour(), MAS::Color::darkgray);
  // A text of the caller's own, in the state's colour.
  panel.Set(4, "Stopping", 1, false);
  EXPECT_EQ(panel.ShownText(), "Stopping");
  EXPECT_EQ(panel.ShownColour(), MAS::Color::red);
  EXPECT_FALSE(panel.MsgWantfocus());
  EXPECT_FALSE(panel.MsgWantTab());
}

}  // namespace
