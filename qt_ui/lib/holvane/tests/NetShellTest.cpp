// The network shell helpers over a network table.
#include <gtest/gtest.h>

#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"
#include "qt_ui/lib/holvane/zynk/NetShell.h"

namespace {

struct NetworkTable {
  testrig::TempDir dir;
  explicit NetworkTable(const std::string& text) {
    testrig::WriteFile(dir.File("net"), text);
    ::setenv("ZWIN32_NETWORK", dir.File("net").c_str(), 1);
  }
  ~NetworkTable() {
    ForgetNetFolders();
    ::setenv("ZWIN32_NETWORK", "none", 1);
  }
};

TEST(NetShell, FiltersTimesAndAttributes) {
  holvanetest::App();
  CNetNProtocolPrivate p;
  EXPECT_EQ(p.Root(), nullptr);  // no network table: no network folder
  EXPECT_TRUE(p.MatchesNameFilter("anything"));
  p.SetNameFilter("*.txt; *.doc");
  EXPECT_EQ(p.NameFilter().size(), 2);
  EXPECT_TRUE(p.MatchesNameFilter("A.TXT"));
  EXPECT_FALSE(p.MatchesNameFilter("a.txt.bak"));
  p.SetNameFilter("*.txt *.doc");
  EXPECT_EQ(p.NameFilter().size(), 2);
  p.SetNameFilter("a;b c");
  ASSERT_EQ(p.NameFilter().size(), 2);
  EXPECT_TRUE(p.MatchesNameFilter("b c"));
  EXPECT_EQ(FileTimeToDateTime(static_cast<quint32>(116444736000000000ull), static_cast<quint32>(116444736000000000ull >> 32))
                .toSecsSinceEpoch(),
            0);
  QString unc;
  EXPECT_TRUE(CNetNProtocolPrivate::ShellPathToUNC("/*server/share", unc));
  EXPECT_EQ(unc, "\\\\server\\share");
  EXPECT_FALSE(CNetNProtocolPrivate::ShellPathToUNC("/server/share", unc));
  NetShellItem link;
  link.displayType = RESOURCEDISPLAYTYPE_SERVER;
  CNetUrlInfo info;
  p.FillUrlInfo(link, SFGAO_LINK | SFGAO_CANRENAME | SFGAO_CANDELETE, &info);
  EXPECT_EQ(info.permissions, kNetShare);
  p.FillUrlInfo(link, SFGAO_CANRENAME | SFGAO_CANDELETE | SFGAO_FOLDER, &info);
  EXPECT_EQ(info.permissions, kNetServer | kNetCanRename | kNetCanDelete);
  EXPECT_TRUE(info.dir);
  EXPECT_FALSE(GetHResultText(E_FAIL).isEmpty());
  EXPECT_TRUE(GetHResultText(S_OK).isEmpty());
}

TEST(NetShell, PathsBindThroughTheShellOrTheRememberedFolders) {
  holvanetest::App();
  NetworkTable table("WORKGROUP 1\nWORKGROUP/SERVER 2\nWORKGROUP/SERVER/share 3\nWORKGROUP/SERVER/share/a.txt 0 file 5 "
                     "116444736000000000\nHIDDEN 1\n");
  CNetNProtocolPrivate p;
  ASSERT_NE(p.Root(), nullptr);
  INetShellFolder* folder = nullptr;
  ASSERT_EQ(p.BindToPath("/WORKGROUP/SERVER/share", &folder), S_OK);
  ASSERT_NE(folder, nullptr);
  std::unique_ptr<NetShellItem> item;
  ASSERT_EQ(folder->ParseDisplayName(nullptr, u"a.txt", &item), S_OK);
  CNetUrlInfo info;
  p.FillUrlInfo(*item, item->attributes, &info);
  EXPECT_EQ(info.size, 5u);
  EXPECT_TRUE(info.file);
  EXPECT_EQ(info.permissions & 0xFFF, kNetGeneric);
  EXPECT_TRUE(info.permissions & kNetInFileSystem);
  folder->Release();
  // A UNC path in one step.
  ASSERT_EQ(p.BindToPath("/*SERVER/share", &folder), S_OK);
  folder->Release();
  // A piece the shell cannot parse, but remembered from a listing.
  INetShellFolder* hidden = nullptr;
  ASSERT_EQ(BindToShellSubFolder(p.Root(), "HIDDEN", &hidden), S_OK);
  RememberNetFolder("Entire Network", hidden);
  hidden->Release();
  ASSERT_EQ(p.BindToPath("/Entire Network", &folder), S_OK);
  folder->Release();
  EXPECT_EQ(p.BindToPath("/WORKGROUP/nowhere", &folder), E_FAIL);
  EXPECT_EQ(folder, nullptr);
}

}  // namespace
