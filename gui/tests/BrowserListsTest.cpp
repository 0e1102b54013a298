// The file browser's lists and places without a screen: which names are
// archives, how a folder is listed, sorted and preselected under a file
// type, how a place's folder is followed and left, where a browser starts
// and what it remembers, and that a place read through the driver never
// turns into a local path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/browser/FileBrowser.h"
#include "gui/tests/HeadlessRig.h"
#include "tests/fixtures/Fixtures.h"

namespace {
namespace fs = std::filesystem;

std::string Texts(const MAS::ListBox& list) {
  std::string s;
  for (int i = 0; i < list.Size(); ++i) s += (i ? "|" : "") + std::string(list.GetItem(i)->GetText());
  return s;
}

TEST(BrowserLists, ArchiveNames) {
  for (const char* name : {"x.zqa", "x.ZQA", "x.z01", "x.E01", "x.L1F", "x.123", "a.b.00f"})
    EXPECT_TRUE(IsArchiveName(name)) << name;
  for (const char* name : {"x.zqa2", "x.G01", "x", "x.z1", "x.", "zqa"}) EXPECT_FALSE(IsArchiveName(name)) << name;
  EXPECT_FALSE(IsArchiveName(nullptr));
}

TEST(BrowserLists, MessagesShowLongNamesCut) {
  EXPECT_EQ(ShortName(std::string(80, 'n')), std::string(80, 'n'));
  EXPECT_EQ(ShortName(std::string(81, 'n')), std::string(80, 'n') + "...");
}

class BrowserPlaces : public guitest::HeadlessTest {
 protected:
  void SetUp() override {
    HeadlessTest::SetUp();
    ::setenv("ZGUI_MOUNT_ROOT", root.path().c_str(), 1);
    ::setenv("ZGUI_MOUNT_TABLES", root.File("none").c_str(), 1);
    RememberedLocation() = BrowseResult{};
  }
  void TearDown() override {
    ::unsetenv("ZGUI_MOUNT_ROOT");
    ::unsetenv("ZGUI_MOUNT_TABLES");
  }
  // The root place at a folder of the running system.
  static BrowseLocation RootPlace() {
    BrowseLocation p;
    p.kind = kPlaceRoot;
    std::strcpy(p.path, "/");
    return p;
  }
  testrig::TempDir root;
};

// Folders first, then files, each in byte order; a file type's pattern is
// tried in lower and upper case; "All files" takes names without a dot;
// the preselected name is found in any letter case.
TEST_F(BrowserPlaces, AFolderIsListedByFileTypeSortedAndPreselected) {
  const std::string folder = root.File("list");
  for (const char* f : {"b", "a", "a.kxw", "B.KXW", "c.Kxw", "noext", "arcHIVE.zqa"}) testrig::WriteFile(folder + "/" + f, f);
  fs::create_directories(folder + "/A");
  BrowseLocation here = RootPlace();
  PathComponents components;
  std::int32_t depth = 0;
  SetPathComponents(folder.c_str(), &components, &depth, &here);
  EXPECT_EQ(LocationPath(&here, components, false), folder);
  EXPECT_EQ(depth, static_cast<std::int32_t>(components.size()) + 1);

  MAS::ComboBox types;
  FillFileTypes(&types, "KXW-files (*.kxw)|All files (*.*)");
  ASSERT_EQ(types.List().Size(), 2);
  MAS::ListBox list;
  LocationList places;
  BrowseLocation* place = &here;
  std::int32_t selected = -1;
  FillFileList(&list, &place, depth, components, &types, &selected, "", places, false);
  EXPECT_EQ(Texts(list), "..|A|B.KXW|a.kxw");
  EXPECT_EQ(selected, 0);
  types.SetSelection(1);
  FillFileList(&list, &place, depth, components, &types, &selected, "ARC", places, false);
  EXPECT_EQ(Texts(list), "..|A|B.KXW|a|a.kxw|arcHIVE.zqa|b|c.Kxw|noext");
  EXPECT_EQ(selected, 5);
  EXPECT_EQ(list.Selection(), 5);
  const CBrowseItem* item = BrowseItemAt(list, 5);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->type, kItemFile);
  EXPECT_TRUE(item->isArchive);
  EXPECT_EQ(BrowseItemAt(list, 1)->type, kItemFolder);

  // Up from the folder, one level at a time, to the place's top and then
  // to the list of places.
  const std::int32_t from = depth;
  std::int32_t steps = 0;
  while (depth > 0 && GoUp(&depth, &components, &here)) ++steps;
  EXPECT_EQ(steps, from);
  EXPECT_TRUE(components.empty());
  EXPECT_FALSE(GoUp(&depth, &components, &here));
  FillFileList(&list, &place, depth, components, &types, &selected, "", places, false);
  EXPECT_EQ(place, nullptr) << "the list of places has no current place";
}

// A partition read through the driver whose device cannot be opened lists
// only the way back, even when its path names a folder of the running
// system, and setting its folder keeps it at its top.
TEST_F(BrowserPlaces, APlaceWithoutItsDeviceNeverBecomesALocalPath) {
  testrig::WriteFile(root.File("local/file.txt"), "local");
  BrowseLocation driver;
  driver.kind = kPlaceDriver;
  driver.disk = 0;
  driver.partitionNumber = 0;
  PathComponents components;
  std::int32_t depth = 0;
  SetPathComponents(root.File("local").c_str(), &components, &depth, &driver);
  EXPECT_TRUE(components.empty());
  EXPECT_EQ(depth, 1);
  components = {root.path().substr(1), "local"};
  MAS::ListBox list;
  LocationList places;
  BrowseLocation* place = &driver;
  std::int32_t selected = -1;
  FillFileList(&list, &place, 3, components, nullptr, &selected, "", places, false);
  EXPECT_EQ(Texts(list), "..");
  CPlaceDevice device(&driver);
  EXPECT_FALSE(device.Usable());
}

// The well-known folders that exist are places after the root folder; a
// start record of the root place opens its folder with the file
// preselected; the confirmed choice is where a later browser starts when
// its own start matches no place, and it keeps no partition pointer.
TEST_F(BrowserPlaces, TheStartFolderAndTheRememberedChoice) {
  const std::string backup = root.File("mnt/disk/backup");
  testrig::WriteFile(backup + "/arc.zqa", "a");
  testrig::WriteFile(backup + "/other.zqa", "o");
  fs::create_directories(root.File("media"));
  BrowseResult start;
  start.location.kind = kPlaceRoot;
  std::snprintf(start.path, sizeof start.path, "%s/arc.zqa", backup.c_str());
  std::strcpy(start.fileName, "arc.zqa");
  CFileManagerDialog first("first", &start, "Archives (*.zqa)", kBrowseSave, nullptr);
  std::vector<std::string> labels;
  for (const auto& p : first.places) labels.push_back(LocationLabel(p.get()));
  EXPECT_EQ(labels, (std::vector<std::string>{"/ (Root dir)", root.File("mnt") + " (Mounted resources)",
                                              root.File("mnt/disk") + " (Local disks)",
                                              root.File("media") + " (Removable disks)"}));
  ASSERT_NE(first.place, nullptr);
  EXPECT_EQ(first.place->kind, kPlaceRoot);
  EXPECT_EQ(LocationPath(first.place, first.components, false), backup);
  EXPECT_EQ(first.fileName, "arc.zqa");
  first.MsgInitSkin();
  EXPECT_EQ(Texts(*first.fileList), "..|arc.zqa|other.zqa");
  EXPECT_EQ(first.fileList->Selection(), 1);
  EXPECT_EQ(first.openButton->Disabled(), false);
  BrowseResult chosen;
  ASSERT_TRUE(first.FillResult(&chosen));
  EXPECT_EQ(std::string(chosen.path), backup + "/arc.zqa");
  EXPECT_EQ(RememberedLocation().location.partition, nullptr);
  EXPECT_EQ(std::string(RememberedLocation().path), backup);

  BrowseResult elsewhere;
  elsewhere.location.kind = kPlaceDriver;
  elsewhere.location.disk = 7;
  elsewhere.location.partitionNumber = 3;
  CFileManagerDialog second("second", &elsewhere, nullptr, 0, nullptr);
  ASSERT_NE(second.place, nullptr);
  EXPECT_EQ(second.place->kind, kPlaceRoot);
  EXPECT_EQ(LocationPath(second.place, second.components, false), backup);
  EXPECT_TRUE(second.fileName.empty());
  EXPECT_FALSE(second.FillResult(&chosen)) << "no name chosen";
}

}  // namespace
