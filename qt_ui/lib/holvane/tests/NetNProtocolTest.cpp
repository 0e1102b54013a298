// The network-neighbourhood protocol over an in-memory network of
// networks, workgroups, computers, shares and folders: its path and name
// forms, listings as the shell shows them and as the networking API does,
// the guest logon that is tried only when allowed, folder work below
// shares, and the browser walking into a share.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QImage>

#include "platform/win32/NetNamespace.h"
#include "platform/win32/SmbNamespace.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/BrowserItems.h"
#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/commctls/UrlOperator.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"
#include "qt_ui/lib/holvane/tests/BrowserRows.h"
#include "qt_ui/lib/holvane/tests/SpinLoop.h"
#include "qt_ui/lib/holvane/zynk/NetNProtocol.h"
#include "qt_ui/lib/holvane/zynk/NetShell.h"

namespace {

using holvanetest::Child;
using holvanetest::Open;

constexpr std::uint64_t k2020 = 132223104000000000ull;  // 2020-01-01 as FILETIME

// Two workgroups, three computers, shares with folders and files.
std::shared_ptr<CMemoryNetNamespace> Office() {
  auto net = std::make_shared<CMemoryNetNamespace>();
  net->Add("Entire Network", RESOURCEDISPLAYTYPE_ROOT);
  net->Add("Entire Network/Windows Network", RESOURCEDISPLAYTYPE_NETWORK);
  net->Add("Entire Network/Windows Network/OFFICE", RESOURCEDISPLAYTYPE_DOMAIN);
  net->Add("Entire Network/Windows Network/OFFICE/FILER", RESOURCEDISPLAYTYPE_SERVER);
  net->Add("Entire Network/Windows Network/OFFICE/FILER/data", RESOURCEDISPLAYTYPE_SHARE, "", 0, 0, "Team files");
  net->Add("Entire Network/Windows Network/OFFICE/FILER/data/Reports", RESOURCEDISPLAYTYPE_DIRECTORY, "folder", 0, k2020);
  net->Add("Entire Network/Windows Network/OFFICE/FILER/data/Reports/q1.txt", 0, "file", 1234, k2020);
  net->Add("Entire Network/Windows Network/OFFICE/FILER/data/plan.TXT", 0, "file", 5, k2020);
  net->Add("Entire Network/Windows Network/OFFICE/FILER/data/photo.jpg", 0, "file", 9000000000ull, k2020);
  net->Add("Entire Network/Windows Network/OFFICE/PRINTER", RESOURCEDISPLAYTYPE_SERVER);
  net->Add("Entire Network/Windows Network/LAB", RESOURCEDISPLAYTYPE_DOMAIN);
  net->Add("Entire Network/Windows Network/LAB/LOCKED", RESOURCEDISPLAYTYPE_SERVER);
  net->Add("Entire Network/Windows Network/LAB/LOCKED/pub", RESOURCEDISPLAYTYPE_SHARE);
  net->RequireConnection("Entire Network/Windows Network/LAB/LOCKED", "Guest");
  return net;
}

// The network in use for one test, and the protocol's memory cleared after.
struct UseNetwork {
  std::shared_ptr<CMemoryNetNamespace> net = Office();
  UseNetwork() {
    holvanetest::App();
    SetNetNamespace(net);
    RegisterNetNProtocol();
  }
  ~UseNetwork() {
    UnregisterNetNProtocol();
    SetNetGuestLogon(false);
    ForgetNetFolders();
    ForgetNetResources();
    SetNetNamespace(nullptr);
  }
};

QStringList Names(const QList<CUrlInfo>& entries) {
  QStringList out;
  for (const CUrlInfo& e : entries) out << e.name;
  out.sort();
  return out;
}

const CUrlInfo* Entry(const QList<CUrlInfo>& entries, const QString& name) {
  for (const CUrlInfo& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

TEST(NetNProtocol, PathAndNameForms) {
  QString unc;
  EXPECT_TRUE(InternalPathToUNC("/*/HOST/data/dir", &unc));
  EXPECT_EQ(unc, "\\\\HOST\\data\\dir");
  EXPECT_TRUE(InternalPathToUNC("", &unc));
  EXPECT_TRUE(unc.isEmpty());
  EXPECT_FALSE(InternalPathToUNC("/Entire Network", &unc));
  EXPECT_EQ(unc, "/Entire Network");
  EXPECT_EQ(MakeUNCItemName("a\\b", "\\\\HOST\\x"), "a/b|/*/HOST/x");
  EXPECT_TRUE(IsUNCItemName("data|/*/HOST/data"));
  EXPECT_FALSE(IsUNCItemName("data|HOST"));
  EXPECT_EQ(SplitUNCItemName("a||b"), QStringList({"a", "", "b"}));
  CNetNResource share;
  share.remoteName = "\\\\HOST\\data";
  EXPECT_EQ(GetResourceDisplayName(share), "data");
  share.comment = "Team files";
  EXPECT_EQ(GetResourceDisplayName(share), "Team files(data)");
}

TEST(NetNProtocol, ShellListingsWalkDownToTheFilesOfAShare) {
  UseNetwork use;
  CNetNProtocol p;
  QList<CUrlInfo> e;
  ASSERT_EQ(p.ListEntries("/", &e), 0u);
  EXPECT_EQ(Names(e), QStringList({"Entire Network"}));
  EXPECT_EQ(e[0].permissions & 0xF, kNetRoot);
  ASSERT_EQ(p.ListEntries("/Entire Network/Windows Network/OFFICE/", &e), 0u);
  // A computer is named by its display name and its internal UNC path.
  EXPECT_EQ(Names(e), QStringList({"FILER|/*/FILER", "PRINTER|/*/PRINTER"}));
  EXPECT_EQ(e[0].permissions, kNetServer);
  ASSERT_EQ(p.ListEntries("/*/FILER/", &e), 0u);
  ASSERT_EQ(Names(e), QStringList({"data|/*/FILER/data"}));
  EXPECT_EQ(e[0].permissions, kNetShare | kNetInFileSystem);
  EXPECT_TRUE(e[0].dir);
  ASSERT_EQ(p.ListEntries("/*/FILER/data/", &e), 0u);
  EXPECT_EQ(Names(e), QStringList({"Reports|/*/FILER/data/Reports", "photo.jpg|/*/FILER/data/photo.jpg",
                                   "plan.TXT|/*/FILER/data/plan.TXT"}));
  const CUrlInfo* plan = Entry(e, "plan.TXT|/*/FILER/data/plan.TXT");
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->size, 5u);
  EXPECT_EQ(plan->modified.toUTC().date(), QDate(2020, 1, 1));
  EXPECT_EQ(plan->permissions, kNetGeneric | kNetInFileSystem | kNetCanRename | kNetCanDelete);
  // Sizes over 4 GiB are whole.
  const CUrlInfo* photo = Entry(e, "photo.jpg|/*/FILER/data/photo.jpg");
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(photo->size, 9000000000ull);
  // A folder remembered from a listing reaches a piece the shell would
  // not parse.
  ASSERT_EQ(p.ListEntries("/Entire Network/", &e), 0u);
  ASSERT_EQ(p.ListEntries("/Windows Network/", &e), 0u);
  EXPECT_EQ(Names(e), QStringList({"LAB", "OFFICE"}));
  // The name filter keeps folders and the files that match, in any case.
  p.SetNameFilter("*.txt;*.log");
  ASSERT_EQ(p.ListEntries("/*/FILER/data/", &e), 0u);
  EXPECT_EQ(Names(e), QStringList({"Reports|/*/FILER/data/Reports", "plan.TXT|/*/FILER/data/plan.TXT"}));
  // A place nobody has: code 7 with the system's text.
  CUrlOperator op("netn:///*/NOBODY/");
  EXPECT_FALSE(op.SyncListChildren());
  EXPECT_EQ(op.GetErrorCode(), static_cast<unsigned>(kNetNErrListChildren));
  EXPECT_EQ(op.GetErrorText(), "The network name cannot be found.");
  EXPECT_EQ(GetShellPathFromUNC("\\\\FILER\\data"), "Network/Entire Network/Windows Network/OFFICE/FILER/data");
  EXPECT_TRUE(GetShellPathFromUNC("").isNull());
}

// Network shortcuts: each stands for its target on the network, is
// read-only when its target file is, and leads nowhere else.
TEST(NetNProtocol, LinksStandForTheirTargetsAndTakeTheirReadOnlyState) {
  UseNetwork use;
  const std::string plan = "Entire Network/Windows Network/OFFICE/FILER/data/plan.TXT";
  ASSERT_TRUE(use.net->SetFileAttributes(plan, FILE_ATTRIBUTE_READONLY));
  for (const char* name : {"data on FILER", "plan on FILER", "nowhere", "local"}) use.net->Add(name, 0, "link");
  ASSERT_TRUE(use.net->SetLinkTarget("data on FILER", "\\\\FILER\\data"));
  ASSERT_TRUE(use.net->SetLinkTarget("plan on FILER", "\\\\FILER\\data\\plan.TXT"));
  ASSERT_TRUE(use.net->SetLinkTarget("local", "C:\\plan.txt"));
  EXPECT_FALSE(use.net->SetLinkTarget("Entire Network", "\\\\FILER\\data")) << "no link there";
  CNetNProtocol p;
  QList<CUrlInfo> e;
  ASSERT_EQ(p.ListEntries("/", &e), 0u);
  EXPECT_EQ(Names(e), QStringList({"Entire Network", "data on FILER|/*/FILER/data", "plan on FILER|/*/FILER/data/plan.TXT"}));
  const CUrlInfo* data = Entry(e, "data on FILER|/*/FILER/data");
  const CUrlInfo* file = Entry(e, "plan on FILER|/*/FILER/data/plan.TXT");
  ASSERT_TRUE(data && file);
  EXPECT_TRUE(data->writable);
  EXPECT_FALSE(file->writable) << "its target file is read-only";
  EXPECT_EQ(file->permissions & 0xF, kNetShare) << "links count as shares";
  EXPECT_FALSE(file->permissions & (kNetCanRename | kNetCanDelete));
  // The target file itself, listed in its share, is read-only too.
  ASSERT_EQ(p.ListEntries("/*/FILER/data/", &e), 0u);
  ASSERT_NE(Entry(e, "plan.TXT|/*/FILER/data/plan.TXT"), nullptr);
  EXPECT_FALSE(Entry(e, "plan.TXT|/*/FILER/data/plan.TXT")->writable);

  // A table names a link's target after its kind.
  testrig::TempDir d;
  testrig::WriteFile(d.File("net"), "FILER 2\nFILER/data 3\nFILER/data/a.txt 0 file 3\nshortcut 0 link \\\\FILER\\data\n");
  const std::shared_ptr<CMemoryNetNamespace> table = LoadNetNamespaceTable(d.File("net"));
  ASSERT_NE(table, nullptr);
  std::vector<NetNamespaceEntry> top;
  ASSERT_EQ(table->Children(u"", &top), 0u);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[1].linkTarget, u"\\\\FILER\\data");
}

TEST(NetNProtocol, FolderWorkBelowSharesOnly) {
  UseNetwork use;
  CUrlOperator share("netn:///*/FILER/data/");
  QString error;
  EXPECT_EQ(share.MakeDir("New", &error), 0u);
  ASSERT_TRUE(share.SyncListChildren());
  EXPECT_NE(Entry(share.Children(), "New|/*/FILER/data/New"), nullptr);
  EXPECT_EQ(share.MakeDir("New", &error), static_cast<unsigned>(kNetNErrMkDir));
  EXPECT_EQ(error, "Cannot create a file when that file already exists.");
  // Renamed as asked, or not at all: a name in use is refused.
  EXPECT_EQ(share.Rename("New", "Reports", &error), static_cast<unsigned>(kNetNErrRename));
  EXPECT_EQ(share.Rename("New", "", &error), static_cast<unsigned>(kNetNErrRename));
  EXPECT_EQ(error, "The parameter is incorrect.");
  EXPECT_EQ(share.Rename("New", "Old", &error), 0u);
  EXPECT_EQ(share.Remove("Old", &error), 0u);
  NetNamespaceEntry gone;
  EXPECT_NE(use.net->Lookup(u"\\\\FILER\\data\\Old", &gone), 0u);
  // The share itself may not be deleted; display paths name no item.
  CUrlOperator computer("netn:///*/FILER/");
  EXPECT_EQ(computer.Remove("data", &error), static_cast<unsigned>(kNetNErrRemove));
  EXPECT_EQ(error, "Unspecified error");
  CUrlOperator domain("netn:///Entire Network/Windows Network/OFFICE/");
  EXPECT_EQ(domain.MakeDir("x", &error), static_cast<unsigned>(kNetNErrMkDir));
}

TEST(NetNProtocol, ResourceModeRemembersByPathAndTriesGuestsOnlyWhenAllowed) {
  UseNetwork use;
  use.net->SetShellFolder(false);
  CNetNProtocol p;
  QList<CUrlInfo> e;
  ASSERT_EQ(p.ListEntries("/", &e), 0u);
  EXPECT_EQ(Names(e), QStringList({"Entire Network"}));
  ASSERT_EQ(p.ListEntries("/Entire Network/", &e), 0u);
  ASSERT_EQ(p.ListEntries("/Entire Network/Windows Network/", &e), 0u);
  EXPECT_EQ(Names(e), QStringList({"LAB", "OFFICE"}));
  EXPECT_TRUE(NetResources().contains("/Entire Network/Windows Network/OFFICE/"));
  ASSERT_EQ(p.ListEntries("/Entire Network/Windows Network/OFFICE/", &e), 0u);
  EXPECT_EQ(Names(e), QStringList({"FILER|/*/FILER", "PRINTER|/*/PRINTER"}));
  EXPECT_TRUE(NetResources().contains("/*/FILER/"));
  ASSERT_EQ(p.ListEntries("/*/FILER/", &e), 0u);
  // A share with a comment: the comment, then its name in parentheses.
  ASSERT_EQ(Names(e), QStringList({"Team files(data)|/*/FILER/data"}));
  EXPECT_EQ(e[0].permissions, kNetShare | kNetInFileSystem);
  EXPECT_TRUE(e[0].dir);
  // Listing the top again starts the memory afresh.
  ASSERT_EQ(p.ListEntries("/", &e), 0u);
  EXPECT_EQ(NetResources().keys(), QStringList({"/Entire Network/"}));

  // A computer that refuses: no account is tried unasked, and the refusal
  // is said.
  ASSERT_EQ(p.ListEntries("/*/LOCKED/", &e), static_cast<unsigned>(kNetNErrListChildren));
  EXPECT_EQ(p.Detail(), "Access is denied.");
  EXPECT_TRUE(use.net->ConnectionLog().empty());
  // Allowed: the computer's own guest account, and the connection dropped
  // once the listing is read.
  SetNetGuestLogon(true);
  ASSERT_EQ(p.ListEntries("/*/LOCKED/", &e), 0u);
  EXPECT_EQ(Names(e), QStringList({"pub|/*/LOCKED/pub"}));
  EXPECT_EQ(use.net->ConnectionLog(), (std::vector<std::string>{"+\\\\LOCKED LOCKED\\Guest", "-\\\\LOCKED"}));
  EXPECT_EQ(use.net->OpenConnections(), 0u);
  // A computer that takes no guest: still a refusal, nothing left open.
  use.net->RequireConnection("Entire Network/Windows Network/OFFICE/FILER", "admin");
  EXPECT_EQ(p.ListEntries("/*/FILER/", &e), static_cast<unsigned>(kNetNErrListChildren));
  EXPECT_EQ(use.net->OpenConnections(), 0u);
}

TEST(NetNProtocol, TheBrowserWalksIntoAShare) {
  UseNetwork use;
  CFileBrowserTreeView tree;
  tree.resize(500, 400);
  ROOT_URL_ENTRY root;
  root.url = MakeNetNURL(QString());
  root.name = "Network";
  root.type = CFSItem::kNetwork;
  CBrowserItem* network = Open(tree.AddTopLevelItem(root, 0));
  ASSERT_NE(network, nullptr);
  CBrowserItem* entire = Open(Child(network, "Entire Network"));
  CBrowserItem* windows = Open(Child(entire, "Windows Network"));
  CBrowserItem* office = Open(Child(windows, "OFFICE"));
  auto* filer = static_cast<CNetworkBrowserItem*>(Open(Child(office, "FILER")));
  ASSERT_NE(filer, nullptr);
  EXPECT_EQ(filer->NetworkType() & 0xF, kNetServer);
  EXPECT_EQ(filer->GetNetworkPath(), "/*/FILER");
  EXPECT_EQ(filer->GetURL(), "netn:///*/FILER/");
  auto* data = static_cast<CNetworkBrowserItem*>(Open(Child(filer, "data")));
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->TestHigh(CBrowserItem::eFSLocation | CBrowserItem::eDirectory));
  EXPECT_FALSE(data->TestLow(CBrowserItem::eCanDelete));
  QStringList shown;
  for (int i = 0; i < data->childCount(); ++i) shown << data->child(i)->text(0);
  EXPECT_EQ(shown, QStringList({"Reports", "photo.jpg", "plan.TXT"}));
  // A file picked in the share is its UNC path.
  CBrowserItem* plan = Child(data, "plan.TXT");
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->text(1), GetFormattedSize(5));
  EXPECT_FALSE(plan->text(2).isEmpty());
  EXPECT_EQ(plan->GetFSItem().GetPath(), "\\\\FILER\\data\\plan.TXT");
  // Folder work from the rows lands in the share.
  ASSERT_TRUE(data->CreateNewDir());
  NetNamespaceEntry made;
  EXPECT_EQ(use.net->Lookup(u"\\\\FILER\\data\\New Folder 1", &made), 0u);
  CBrowserItem* fresh = Child(data, "New Folder 1");
  ASSERT_NE(fresh, nullptr);
  ASSERT_TRUE(fresh->RenameTo("Minutes"));
  EXPECT_EQ(use.net->Lookup(u"\\\\FILER\\data\\Minutes", &made), 0u);
  EXPECT_EQ(fresh->GetURL(), "netn:///*/FILER/data/Minutes/");
  ASSERT_TRUE(fresh->RemoveFromParent());
  EXPECT_NE(use.net->Lookup(u"\\\\FILER\\data\\Minutes", &made), 0u);
  // Browsing to a place in the share opens the rows along it.
  tree.clear();
  network = Open(tree.AddTopLevelItem(root, 0));
  ASSERT_TRUE(tree.BrowseTo(CFSItem(QStringLiteral("netn:///Entire Network/Windows Network/OFFICE/"))));
  ASSERT_NE(tree.currentItem(), nullptr);
  EXPECT_EQ(tree.currentItem()->text(0), "OFFICE");
  // A UNC place: by the display names down to its folder.
  ASSERT_TRUE(tree.BrowseTo(CFSItem(QStringLiteral("\\\\FILER\\data\\Reports\\"))));
  ASSERT_NE(tree.currentItem(), nullptr);
  EXPECT_EQ(tree.currentItem()->text(0), "Reports");
  EXPECT_NE(Child(tree.currentItem(), "q1.txt"), nullptr);
  const QImage shot = tree.grab().toImage();
  EXPECT_FALSE(shot.isNull());
}

TEST(NetNProtocol, ProviderRowsRefreshTheBrowserControlEveryMinute) {
  UseNetwork use;
  CFileBrowserCtl control;
  ASSERT_TRUE(control.Initialize(0x7, 0x10, false, CFileBrowserTreeView::kFilesAndFolders, {}, nullptr, false, 0, ""));
  ASSERT_TRUE(control.SelectRootKind(4, 0));
  QTreeWidgetItem* network = control.TreeView()->topLevelItem(0);
  CBrowserItem* entire = Open(Child(Open(network), "Entire Network"));
  auto* provider = static_cast<CNetworkBrowserItem*>(Child(entire, "Windows Network"));
  ASSERT_NE(provider, nullptr);
  ASSERT_NE(provider->RefreshTimer(), nullptr);
  EXPECT_TRUE(provider->RefreshTimer()->isActive());
  EXPECT_EQ(provider->RefreshTimer()->interval(), 60000);
  // Running again once the row's own listing is done.
  Open(provider);
  EXPECT_TRUE(provider->RefreshTimer()->isActive());
  // Other kinds have none, nor do rows of a bare view.
  EXPECT_EQ(static_cast<CNetworkBrowserItem*>(Child(provider, "OFFICE"))->RefreshTimer(), nullptr);
  CFileBrowserTreeView bare;
  ROOT_URL_ENTRY root;
  root.url = MakeNetNURL(QString());
  root.name = "Network";
  root.type = CFSItem::kNetwork;
  auto* bareProvider = static_cast<CNetworkBrowserItem*>(Child(Open(Child(Open(bare.AddTopLevelItem(root, 0)), "Entire Network")), "Windows Network"));
  ASSERT_NE(bareProvider, nullptr);
  EXPECT_EQ(bareProvider->RefreshTimer(), nullptr);
}

}  // namespace

namespace {

// The SMB back end against a computer with no SMB server: a refusal, soon.
TEST(NetNProtocol, SmbNetworkRefusesAComputerWithoutAServer) {
  std::shared_ptr<INetNamespace> smb = CreateSmbNetNamespace();
  if (!smb) GTEST_SKIP() << "built without the SMB client";
  std::vector<NetNamespaceEntry> shares;
  QElapsedTimer clock;
  clock.start();
  EXPECT_NE(smb->Children(u"\\\\127.0.0.1", &shares), 0u);
  EXPECT_TRUE(shares.empty());
  NetNamespaceEntry none;
  EXPECT_NE(smb->Lookup(u"\\\\127.0.0.1\\share\\x", &none), 0u);
  EXPECT_NE(smb->MakeDir(u"\\\\127.0.0.1\\share\\x"), 0u);
  EXPECT_NE(smb->Rename(u"\\\\127.0.0.1\\share\\x", u"y"), 0u);
  EXPECT_LT(clock.elapsed(), 15000);
  // A connection's credentials go with it.
  EXPECT_EQ(smb->AddConnection(u"\\\\127.0.0.1", u"WG\\someone", u"pw"), 0u);
  EXPECT_EQ(smb->CancelConnection(u"\\\\127.0.0.1"), 0u);
  EXPECT_EQ(smb->CancelConnection(u"\\\\127.0.0.1"), static_cast<DWORD>(ERROR_NOT_CONNECTED));
}

}  // namespace
