// The recovery program's file browser and regional dialog in a real X
// server, driven by keys, over engine work run on its main screen (the
// zgui-scenes program): a split archive's next volume is chosen in the
// browser after a walk through local folders, the mount folders, a share of
// a fixture mount table and the unmounted FAT and NTFS volumes of an image
// disk, where a folder is made and files renamed and deleted (judged by
// mdir, ntfsls and the checkers); the code-page question is answered through
// each branch of the regional dialog and the choice is in layout.ini.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "gui/tests/XvfbRig.h"
#include "tests/fixtures/Fixtures.h"

namespace {

class BrowserUnderXvfb : public XvfbRig {
 protected:
  void SetUp() override {
    XvfbRig::SetUp();
    mountRoot = (work / "mroot").string();
    for (const char* f : {"mnt/disk/backups", "media"}) fs::create_directories(mountRoot + "/" + f);
  }
  // Runs a scene over the image disk with the program's folders and the
  // mount folders and tables in the test's own directory.
  void StartScene(const std::vector<std::string>& scene, const std::string& image) {
    auto runEnv = ProgramEnv(image);
    runEnv["ZGUI_MOUNT_ROOT"] = mountRoot;
    runEnv["ZGUI_MOUNT_TABLES"] = (work / "mounts").string();
    std::vector<std::string> args = {ZGUI_SCENES_PATH};
    args.insert(args.end(), scene.begin(), scene.end());
    for (const char* a : {"/nowizard", "--state"}) args.push_back(a);
    args.push_back(statePath);
    demo = Spawn(args, runEnv);
  }
  std::vector<std::string> Items() {
    last = ReadState(statePath);
    std::vector<std::string> items;
    std::string s = last["browser.items"];
    for (std::size_t from = 0; from <= s.size();) {
      const std::size_t bar = std::min(s.find('|', from), s.size());
      items.push_back(s.substr(from, bar - from));
      from = bar + 1;
    }
    return items;
  }
  // Tab until the browser's widget has the keys (each Tab handled before
  // the focus is looked at again).
  void FocusOn(const std::string& widget) {
    for (int i = 0; i < 16; ++i) {
      last = ReadState(statePath);
      if (last["browser.focus"] == widget) return;
      ASSERT_NO_FATAL_FAILURE(Keys({"Tab"}));
    }
    FAIL() << "no focus on " << widget << ": " << Dump();
  }
  // Selects the file list's entry of that name with the arrow keys.
  void Select(const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(FocusOn("list"));
    const auto items = Items();
    const auto at = std::find(items.begin(), items.end(), name);
    ASSERT_NE(at, items.end()) << name << ": " << Dump();
    std::vector<std::string> keys = {"Home"};
    keys.insert(keys.end(), static_cast<std::size_t>(at - items.begin()), "Down");
    ASSERT_NO_FATAL_FAILURE(Keys(keys));
    ASSERT_TRUE(WaitFor({{"browser.selected", name}})) << Dump();
  }
  // Opens a place or folder of the file list; the browser then shows its entries.
  void Open(const std::string& name, const std::string& items) {
    ASSERT_NO_FATAL_FAILURE(Select(name));
    ASSERT_NO_FATAL_FAILURE(Keys({"Return"}));
    ASSERT_TRUE(WaitFor({{"browser.items", items}})) << "in " << name << ": " << Dump();
  }
  // Up to the list of places.
  void UpToPlaces() {
    for (int i = 0; i < 12 && ReadState(statePath)["browser.depth"] != "0"; ++i)
      ASSERT_NO_FATAL_FAILURE(Keys({"BackSpace"}));
    ASSERT_TRUE(WaitFor({{"browser.depth", "0"}})) << Dump();
  }
  // A name typed into the browser's name dialog (New folder, Rename).
  void Name(const std::string& title, const std::string& text) {
    ASSERT_TRUE(WaitFor({{"top", title}})) << Dump();
    ASSERT_NO_FATAL_FAILURE(Type(text));
    ASSERT_NO_FATAL_FAILURE(Keys({"Tab", "Return"}));
  }
  void Confirm(const std::string& question) {
    ASSERT_TRUE(WaitFor({{"top", "Question"}, {"toptext", question}})) << Dump();
    ASSERT_NO_FATAL_FAILURE(Keys({"Return"}));
  }
  // The error box of a refused operation, closed.
  void Refused(const std::string& text) {
    ASSERT_TRUE(WaitFor({{"top", "Error"}})) << Dump();
    EXPECT_NE(last["toptext"].find(text), std::string::npos) << Dump();
    ASSERT_NO_FATAL_FAILURE(Keys({"Return"}));
  }
  // Renames the entry; the list then shows `after`.
  void Rename(const std::string& from, const std::string& to) {
    ASSERT_NO_FATAL_FAILURE(Select(from));
    ASSERT_NO_FATAL_FAILURE(Keys({"F6"}));
    ASSERT_NO_FATAL_FAILURE(Name("Rename", to));
    ASSERT_NO_FATAL_FAILURE(Confirm("Are you sure you want to rename '" + from + "'?"));
  }
  void Delete(const std::string& name, bool folder = false) {
    ASSERT_NO_FATAL_FAILURE(Select(name));
    ASSERT_NO_FATAL_FAILURE(Keys({"F8"}));
    ASSERT_NO_FATAL_FAILURE(Confirm(folder ? "Are you sure you want to delete the folder '" + name + "' and all its content?"
                                           : "Are you sure you want to delete '" + name + "'?"));
  }
  // The browser's work on one unmounted volume: into a folder and back, a
  // new folder, a rename refused onto an existing name and one carried out,
  // a folder with files refused and a file deleted.
  void WorkOnVolume(const std::string& folder, const std::string& inside, const std::string& oldName,
                    const std::string& trash, const std::string& newFolder, const std::string& newName) {
    const std::string top = "..|" + folder + "|" + oldName + "|" + trash;
    ASSERT_NO_FATAL_FAILURE(Open(folder, "..|" + inside));
    EXPECT_EQ(last["browser.path"], "/" + folder);
    ASSERT_NO_FATAL_FAILURE(Open("..", top));
    ASSERT_NO_FATAL_FAILURE(Keys({"F7"}));
    ASSERT_NO_FATAL_FAILURE(Name("New folder", newFolder));
    const std::string withFolder = newFolder < folder ? "..|" + newFolder + "|" + folder : "..|" + folder + "|" + newFolder;
    ASSERT_TRUE(WaitFor({{"top", last["browser"]}, {"browser.items", withFolder + "|" + oldName + "|" + trash}}))
        << Dump();
    ASSERT_NO_FATAL_FAILURE(Rename(oldName, trash));
    ASSERT_NO_FATAL_FAILURE(Refused("Can not rename '" + oldName + "'."));
    ASSERT_TRUE(WaitFor({{"browser.items", withFolder + "|" + oldName + "|" + trash}})) << Dump();
    ASSERT_NO_FATAL_FAILURE(Rename(oldName, newName));
    ASSERT_TRUE(WaitFor({{"browser.items", withFolder + "|" + newName + "|" + trash}})) << Dump();
    ASSERT_NO_FATAL_FAILURE(Delete(folder, true));
    ASSERT_NO_FATAL_FAILURE(Refused("Can not delete '" + folder + "'."));
    ASSERT_NO_FATAL_FAILURE(Delete(trash));
    ASSERT_TRUE(WaitFor({{"browser.items", withFolder + "|" + newName}})) << Dump();
  }
  // The first 64 bytes of layout.ini's record, as hexadecimal text.
  std::string LayoutHead() {
    std::ifstream in(work / "app" / "layout.ini");
    std::string line;
    for (int i = 0; i < 3 && std::getline(in, line); ++i) {
    }
    return line;
  }

  std::string mountRoot;
};

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

TEST_F(BrowserUnderXvfb, TheNextVolumeIsChosenAfterWorkOnEveryKindOfPlace) {
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("gui-browse-disk", dir);
  ASSERT_FALSE(image.empty());
  // The mount table: one share listed twice, a share whose folder is gone, a
  // local file system and an entry with a word too long to be a path.
  const std::string share = (work / "shares" / "my docs").string();
  testrig::WriteFile(share + "/sub/a.txt", "on the share\n");
  testrig::WriteFile(share + "/sub/a%s%n.txt", "a name with conversions in it\n");
  testrig::WriteFile((work / "mounts").string(),
                     "//server/My_Docs " + (work / "shares").string() + "/my\\040docs smbfs rw 0 0\n" +
                         "//server/My_Docs " + (work / "shares").string() + "/my\\040docs smbfs rw 0 0\n" +
                         "//far/gone " + (work / "gone").string() + " cifs rw 0 0\n" + "/dev/sda1 " +
                         (work / "shares").string() + " ext4 rw 0 0\n" + "//x/" + std::string(300, 'y') + " " +
                         (work / "shares").string() + " cifs rw 0 0\n");
  const std::string backups = mountRoot + "/mnt/disk/backups";
  StartScene({"volumes", backups + "/backup.zqa"}, image);

  // The second volume is asked for: the browser opens where the first one
  // went, with the name the engine proposes.
  ASSERT_TRUE(WaitFor({{"browser", "Saving the next volume of archive..."}, {"browser.path", backups},
                       {"browser.file", "backup.001"}, {"browser.items", ".."}}))
      << Dump();
  Screenshot("browser-next-volume");
  ASSERT_FALSE(FocusWindow("recoverygui").empty());
  ASSERT_NO_FATAL_FAILURE(UpToPlaces());
  const std::vector<std::string> places = {"/ (Root dir)",
                                           mountRoot + "/mnt (Mounted resources)",
                                           mountRoot + "/mnt/disk (Local disks)",
                                           mountRoot + "/media (Removable disks)",
                                           "C:\\  (FAT16, 0 on Disk 0) (ZYNK disk - BRW_FAT)",
                                           "D:\\  (NTFS, 1 on Disk 0) (ZYNK disk - BRW_NTFS)",
                                           "My Docs (Network share)"};
  EXPECT_EQ(Items(), places);
  EXPECT_EQ(last["browser.buttons"], "open=0 up=0 newfolder=h rename=h delete=h eject=h");
  Screenshot("browser-places");

  // The FAT volume through the driver, first with the archive filter, then
  // with every file.
  ASSERT_NO_FATAL_FAILURE(Open(places[4], "..|DOCS"));
  EXPECT_EQ(last["browser.kind"], "1");
  ASSERT_NO_FATAL_FAILURE(FocusOn("type"));
  ASSERT_NO_FATAL_FAILURE(Keys({"Down"}));
  ASSERT_TRUE(WaitFor({{"browser.items", "..|DOCS|OLD.TXT|TRASH.TXT"}})) << Dump();
  ASSERT_NO_FATAL_FAILURE(WorkOnVolume("DOCS", "README.TXT", "OLD.TXT", "TRASH.TXT", "NEWDIR", "NEW.TXT"));
  Screenshot("browser-fat-volume");

  ASSERT_NO_FATAL_FAILURE(UpToPlaces());
  ASSERT_NO_FATAL_FAILURE(Open(places[5], "..|Users|old.txt|trash.txt"));
  ASSERT_NO_FATAL_FAILURE(WorkOnVolume("Users", "notes.txt", "old.txt", "trash.txt", "Made here", "renamed.txt"));
  Screenshot("browser-ntfs-volume");

  // The share and a folder inside it; the mount folders.
  ASSERT_NO_FATAL_FAILURE(UpToPlaces());
  ASSERT_NO_FATAL_FAILURE(Open(places[6], "..|sub"));
  EXPECT_EQ(last["browser.path"], share);
  EXPECT_EQ(last["browser.kind"], "10");
  ASSERT_NO_FATAL_FAILURE(Open("sub", "..|a%s%n.txt|a.txt"));
  Screenshot("browser-share");
  // A name is shown as it is, never taken for a message's format.
  ASSERT_NO_FATAL_FAILURE(Select("a%s%n.txt"));
  ASSERT_NO_FATAL_FAILURE(Keys({"F8"}));
  ASSERT_TRUE(WaitFor({{"top", "Question"}, {"toptext", "Are you sure you want to delete 'a%s%n.txt'?"}})) << Dump();
  ASSERT_NO_FATAL_FAILURE(Keys({"Escape"}));
  ASSERT_TRUE(WaitFor({{"top", "Saving the next volume of archive..."}})) << Dump();
  EXPECT_TRUE(fs::exists(share + "/sub/a%s%n.txt"));
  ASSERT_NO_FATAL_FAILURE(UpToPlaces());
  ASSERT_NO_FATAL_FAILURE(Open(places[1], "..|disk"));
  ASSERT_NO_FATAL_FAILURE(Open("disk", "..|backups"));
  ASSERT_NO_FATAL_FAILURE(Open("backups", "..|backup.kxw|backup.zqa"));
  // Saving over the first volume is asked first, No the default: the
  // browser stays.
  ASSERT_NO_FATAL_FAILURE(Select("backup.zqa"));
  ASSERT_NO_FATAL_FAILURE(FocusOn("open"));
  ASSERT_NO_FATAL_FAILURE(Keys({"Return"}));
  ASSERT_TRUE(WaitFor({{"top", "Question"}})) << Dump();
  EXPECT_NE(last["toptext"].find("File backup.zqa already exists."), std::string::npos) << Dump();
  ASSERT_NO_FATAL_FAILURE(Keys({"Return"}));
  ASSERT_TRUE(WaitFor({{"top", "Saving the next volume of archive..."}})) << Dump();
  // A folder of its own for the second volume, and a name typed for it.
  ASSERT_NO_FATAL_FAILURE(Keys({"F7"}));
  ASSERT_NO_FATAL_FAILURE(Name("New folder", "second"));
  ASSERT_TRUE(WaitFor({{"browser.items", "..|second|backup.kxw|backup.zqa"}})) << Dump();
  ASSERT_NO_FATAL_FAILURE(Open("second", ".."));
  ASSERT_NO_FATAL_FAILURE(FocusOn("name"));
  const std::string typed = last["browser.file"];
  ASSERT_NO_FATAL_FAILURE(Keys({"End"}));
  ASSERT_NO_FATAL_FAILURE(Keys(std::vector<std::string>(typed.size(), "BackSpace")));
  ASSERT_NO_FATAL_FAILURE(Type("vol2.zqa"));
  ASSERT_NO_FATAL_FAILURE(FocusOn("open"));
  ASSERT_TRUE(WaitFor({{"browser.file", "vol2.zqa"}, {"browser.path", backups + "/second"}})) << Dump();
  Screenshot("browser-save-here");
  ASSERT_NO_FATAL_FAILURE(Keys({"Return"}));
  // Read back, the archive asks for its second volume where it was put.
  ASSERT_TRUE(WaitFor({{"browser", "Opening the next volume of archive..."}, {"browser.path", backups + "/second"},
                       {"browser.file", "vol2.zqa"}, {"browser.buttons", "open=1 up=1 newfolder=h rename=h delete=h eject=h"}}))
      << Dump();
  ASSERT_NO_FATAL_FAILURE(FocusOn("open"));
  ASSERT_NO_FATAL_FAILURE(Keys({"Return"}));

  // The archive was written with its second volume where it was chosen, and
  // reads back whole from there.
  ASSERT_TRUE(WaitFor({{"scene", "done"}})) << Dump();
  EXPECT_EQ(last["scene.write"], "0");
  EXPECT_EQ(last["scene.read"], "equal");
  EXPECT_GT(fs::file_size(backups + "/second/vol2.zqa"), 0u);
  EXPECT_FALSE(fs::exists(backups + "/backup.001"));
  struct stat st {};
  ASSERT_EQ(::stat((backups + "/second").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u) << "nobody but the owner may change the new folder";
  Keys({"alt+x"});
  EXPECT_EQ(Wait(demo), 0);

  // The volumes as their own tools read them, and their checkers.
  const auto parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 2u);
  const auto fat = testrig::RunTool({"mdir", "-b", "-i", image + "@@" + std::to_string(parts[0].start * 512), "::/"});
  ASSERT_EQ(fat.status, 0) << fat.err;
  EXPECT_EQ(Lines(fat.out), (std::set<std::string>{"::/DOCS/", "::/NEWDIR/", "::/NEW.TXT"})) << fat.out;
  const std::string fatVolume = dir.File("fat"), ntfsVolume = dir.File("ntfs");
  testrig::ExtractPartition(image, parts[0], fatVolume);
  testrig::ExtractPartition(image, parts[1], ntfsVolume);
  const auto ntfs = testrig::RunTool({"ntfsls", "-F", ntfsVolume});
  ASSERT_EQ(ntfs.status, 0) << ntfs.err;
  EXPECT_EQ(Lines(ntfs.out), (std::set<std::string>{"Made here/", "Users/", "renamed.txt"})) << ntfs.out;
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(fatVolume, testrig::Fs::kFat16, &report)) << report;
  EXPECT_TRUE(testrig::CheckFs(ntfsVolume, testrig::Fs::kNtfs, &report)) << report;
}

TEST_F(BrowserUnderXvfb, TheRegionalDialogAnswersEachBranchAndLayoutKeepsTheChoice) {
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("gui-browse-disk", dir);
  testrig::WriteFile((work / "mounts").string(), "");
  // A first session writes the settings; the user wants to confirm the
  // regional choice before each conversion (byte 19).
  demo = Spawn({RECOVERYGUI_PATH, "/nowizard", "--state", statePath}, ProgramEnv(image));
  ASSERT_TRUE(WaitFor({{"screen", "main"}})) << Dump();
  ASSERT_FALSE(FocusWindow("recoverygui").empty());
  Keys({"alt+x"});
  ASSERT_EQ(Wait(demo), 0);
  {
    const fs::path ini = work / "app" / "layout.ini";
    std::ifstream in(ini);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 3u);
    lines[2].replace(38, 2, "01");
    std::ofstream out(ini, std::ios::trunc);
    for (const auto& l : lines) out << l << "\n";
  }
  std::filesystem::remove(statePath);
  StartScene({"regional"}, image);
  // Chooses with the arrow keys until the dialog shows the item.
  auto choose = [&](int tabs, const std::string& part) {
    std::vector<std::string> keys(static_cast<std::size_t>(tabs), "Tab");
    keys.push_back("Home");
    Keys(keys);
    for (int i = 0; i < 60 && last["regional"].find(part) == std::string::npos; ++i) {
      Keys({"Down"});
      last = ReadState(statePath);
    }
    EXPECT_NE(last["regional"].find(part), std::string::npos) << Dump();
  };

  // Asked: Prague and the Russian DOS code page, confirmed.
  ASSERT_TRUE(WaitForAny("regional")) << Dump();
  ASSERT_TRUE(WaitFor({{"top", "Specify NTFS<->FAT file name conversion language"}})) << Dump();
  ASSERT_FALSE(FocusWindow("recoverygui").empty());
  choose(2, "(GMT+01:00) Prague, Warsaw, Budapest |");
  choose(1, "| [CP 866] Russian |");
  Screenshot("regional-dialog");
  Keys({"alt+o"});
  ASSERT_TRUE(WaitFor({{"scene.q37.1", "1 cp=866 bias=60 units=0410 0413 0041"}})) << Dump();
  // Asked again: the dialog shows that choice; another one, cancelled.
  ASSERT_TRUE(WaitFor({{"regional", "(GMT+01:00) Prague, Warsaw, Budapest | [CP 866] Russian | confirm"}})) << Dump();
  choose(3, "| [CP 437]");
  Keys({"alt+c"});
  // The engine's own code page, then the remembered choice without asking.
  ASSERT_TRUE(WaitFor({{"scene.q37.2", "0"},
                       {"scene.q37.3", "1 cp=932 bias=0 units=003F 30A2"},
                       {"scene.q37.4", "1 cp=866 bias=60 units=0410 0413 0041"}}))
      << Dump();
  // Asked: another zone, the third name of the Cyrillic Windows code page,
  // and no more confirmations.
  ASSERT_TRUE(WaitFor({{"regional", "(GMT+01:00) Prague, Warsaw, Budapest | [CP 866] Russian | confirm"}})) << Dump();
  choose(2, "(GMT-11:00) Midway Island, Samoa |");
  choose(1, "| [CP 1251] Ukrainian |");
  Keys({"Tab", "space"});
  ASSERT_TRUE(WaitFor({{"regional", "(GMT-11:00) Midway Island, Samoa | [CP 1251] Ukrainian | no confirm"}})) << Dump();
  Keys({"alt+o"});
  ASSERT_TRUE(WaitFor({{"scene.q37.5", "1 cp=1251 bias=-660 units=0402 0453 0041"},
                       {"scene.q37.6", "1 cp=1251 bias=-660 units=0402 0453 0041"},
                       {"scene", "done"}}))
      << Dump();
  EXPECT_EQ(last["regional"], "") << "no dialog after the check box was cleared";
  Keys({"alt+x"});
  EXPECT_EQ(Wait(demo), 0);
  // Bias -660, code page 1251, zone 1, name 2, no confirmation.
  EXPECT_EQ(LayoutHead().substr(24, 16), "6CFDE30401000200");
}

}  // namespace
