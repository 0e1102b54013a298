// The network configuration tool: addresses, network.ini, the exact netsh
// command lines (recorded by the Win32 stand-in, started by full path), the
// dialog's change flags and validation, and "-kill".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTimer>
#include <QTranslator>
#include <QTreeWidget>
#include <QKeyEvent>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/win32/Commands.h"
#include "platform/win32/Network.h"
#include "platform/win32/Profile.h"
#include "platform/win32/Registry.h"
#include "platform/win32/ShellRecord.h"
#include "qt_ui/apps/welkor/Welkor.h"
#include "qt_ui/apps/welkor/WelkorCore.h"
#include "qt_ui/apps/welkor/WelkorDialog.h"

namespace {
namespace fs = std::filesystem;
using namespace welkor;
using Argv = std::vector<std::string>;

QApplication* App() {
  static int argc = 1;
  static char name[] = "welkor_tests";
  static char* argv[] = {name, nullptr};
  if (!QApplication::instance()) new QApplication(argc, argv);
  return qApp;
}

class WelkorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    dir = fs::temp_directory_path() / ("welkor-" + std::to_string(::getpid()));
    fs::create_directories(dir / "system32");
    fs::create_directories(dir / "tools");
    ::setenv("ZWIN32_SYSTEM_DIR", (dir / "system32").c_str(), 1);
    // The Linux tools that do the nearest thing, faked; no mount is real.
    ::setenv("ZWIN32_TOOL_DIR", (dir / "tools").c_str(), 1);
    ::setenv("ZWIN32_NET_MOUNTS", (dir / "net").c_str(), 1);
    ::setenv("ZWIN32_MOUNTINFO", (dir / "mountinfo").c_str(), 1);
    std::ofstream(dir / "mountinfo") << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                     << "60 22 0:50 / " << (dir / "net" / "Y").string()
                                     << " rw - cifs //srv/share rw\n";
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("ZWIN32_REGISTRY", (dir / "registry").c_str(), 1);
    adapters = (dir / "adapters.ini").string();
    std::ofstream(adapters) << "[Adapter1]\nName={A1}\nDescription=First card\nIndex=7\nDhcp=0\n"
                               "Address=192.168.1.5\nMask=255.255.255.0\nGateways=192.168.1.1,192.168.1.2\n"
                               "Dns=10.0.0.1\nPrimaryWins=0.0.0.0\nSecondaryWins=0.0.0.0\n"
                               "[Adapter2]\nName={A2}\nDescription=Second card\nIndex=9\nDhcp=1\n"
                               "Address=172.16.0.9\nMask=255.255.0.0\n"
                               "[Adapter3]\nName={A3}\nDescription=Third card\nIndex=11\nDhcp=1\n"
                               "[Host]\nComputerName=OTHERNAME\nGroup=WORKGROUP\n"
                               "[NetUse]\nZ:=\\\\srv\\share\n-=\\\\srv\\other\n";
    ::setenv("ZWIN32_NET_ADAPTERS", adapters.c_str(), 1);
    // The registry names the computer and the suffix, and gives adapter 3
    // its own DNS server: that DHCP adapter's DNS is not automatic.
    SetValue("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName", "PEBOX");
    SetValue("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "NV Domain", "lan");
    SetValue("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{A3}", "NameServer", "10.0.0.53");
    ClearRecordedCommands();
    ClearRecordedShellCalls();
    messages.clear();
    SetMessageSink([this](QWidget*, const QString& t, const QString& s) { messages << t + (s.isEmpty() ? "" : "|" + s); });
  }
  static void SetValue(const char* key, const char* name, const char* value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), static_cast<DWORD>(std::strlen(value) + 1));
    RegCloseKey(k);
  }
  void TearDown() override {
    SetMessageSink(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A netsh.exe that leaves its arguments in a marker file and ends with `code`.
  // A Linux tool of the tool folder that leaves its arguments in
  // <name>.marker and ends with `code`.
  void FakeTool(const std::string& name, int code) {
    const fs::path p = dir / "tools" / name;
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (dir / (name + ".marker")).string()
                     << "'\necho 'tool said no' >&2\nexit " << code << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  Argv Tool(const std::string& name, const Argv& args) {
    Argv a{(dir / "tools" / name).string()};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  void FakeNetsh(int code) {
    const fs::path p = dir / "system32" / "netsh.exe";
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (dir / "netsh.marker").string() << "'\nexit "
                     << code << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::vector<std::string> Marker() {
    std::vector<std::string> lines;
    std::ifstream in(dir / "netsh.marker");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  Argv Netsh(const std::string& params) {
    Argv a{(dir / "system32" / "netsh.exe").string()};
    std::stringstream s(params);
    for (std::string w; s >> w;) a.push_back(w);
    return a;
  }
  fs::path dir;
  std::string adapters;
  QStringList messages;
};

NetAdapter Adapter7() {
  NetAdapter a;
  a.index = 7;
  return a;
}

// A damaged adapter file is refused with its name and the line that is
// wrong, and the program says so instead of a bare error number.
TEST_F(WelkorTest, ADamagedAdapterFileIsNamedWithItsLine) {
  struct Case {
    const char* text;
    const char* where;
  } cases[] = {{"[Adapter1]\nName={A1}\nAddress 192.168.1.5\n", ", line 3: not a section line nor a key=value line"},
               {"[Adapter1]\nName={A1}\nMask=255.255.0\n", ", line 3: mask \"255.255.0\" is not a dotted address"},
               {"Name={A1}\n", ", line 1: a key before the first section"},
               {"[Adapter1\n", ", line 1: a section line needs a name between [ and ]"}};
  for (const Case& c : cases) {
    std::ofstream(adapters, std::ios::trunc) << c.text;
    std::vector<NetAdapterInfo> list;
    EXPECT_EQ(GetNetAdapters(&list), ERROR_INVALID_DATA) << c.text;
    EXPECT_EQ(NetAdapterFileError(), adapters + c.where);
  }
  App();
  std::string arg0 = "welkor";
  char* argv[] = {arg0.data(), nullptr};
  EXPECT_EQ(WelkorMain(1, argv), 1);
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages[0].toStdString(),
            "The network adapter file cannot be read: " + adapters + ", line 1: a section line needs a name between [ and ]|" +
                adapters);
}

// The program's message boxes carry its own product name.
TEST_F(WelkorTest, ProductTextsAreTheProgramsOwn) {
  const QString qm = QStringLiteral(WELKOR_PROGRAM).section('/', 0, -2) + "/resource/lang/appres_neutral.qm";
  QTranslator neutral;
  ASSERT_TRUE(neutral.load(qm)) << qm.toStdString();
  EXPECT_EQ(neutral.translate("QObject", "<ProductShortName>"), "Network Configuration");
  EXPECT_EQ(neutral.translate("QObject", "<ProductName>"), "Vandrel Network Configuration");
}

TEST_F(WelkorTest, AddressesParseOnlyFourDottedGroups) {
  EXPECT_EQ(ParseAddress("192.168.1.5"), 0xC0A80105u);
  EXPECT_EQ(FormatAddress(0xC0A80105u), "192.168.1.5");
  EXPECT_EQ(ParseAddress("1.2.3"), 0u);
  EXPECT_EQ(ParseAddress(" 1.2.3.4"), 0u);
  EXPECT_EQ(ParseAddress("1.2.3.4.5"), 0u);
  EXPECT_TRUE(IsValidAddressText("255.255.255.0"));
  EXPECT_FALSE(IsValidAddressText("256.1.1.1"));
  EXPECT_FALSE(IsValidAddressText("1.2.3."));
}

TEST_F(WelkorTest, BatchesHoldTheExactNetshParameters) {
  NetAdapter a = Adapter7();
  a.address = ParseAddress("192.168.1.5");
  a.dhcp = true;
  EXPECT_EQ(AddressBatch(a), (QStringList{"netsh.exe;interface ip delete address 7 addr=192.168.1.5",
                                          "netsh.exe;interface ip set address 7 source=dhcp"}));
  a.dhcp = false;
  a.mask = ParseAddress("255.255.255.0");
  a.gateways = {ParseAddress("192.168.1.1"), ParseAddress("192.168.1.2")};
  EXPECT_EQ(AddressBatch(a), (QStringList{"netsh.exe;interface ip set address 7 source=static 192.168.1.5 255.255.255.0",
                                          "netsh.exe;interface ip add address 7 gateway=192.168.1.1 gwmetric=0 ",
                                          "netsh.exe;interface ip add address 7 gateway=192.168.1.2 gwmetric=0 "}));
  a.dnsServers = {ParseAddress("10.0.0.1")};
  EXPECT_EQ(DnsBatch(a), (QStringList{"netsh.exe;interface ip set dns 7 source=static addr=10.0.0.1 ddns=enabled register=primary",
                                      "netsh.exe;interface ip add dns 7 addr=10.0.0.1"}));
  a.dnsServers = {0};
  EXPECT_EQ(DnsBatch(a).first(), "netsh.exe;interface ip set dns 7 source=static addr=none ddns=enabled ");
  a.dnsAuto = true;
  a.dnsServers = {ParseAddress("10.0.0.1")};
  EXPECT_EQ(DnsBatch(a), (QStringList{"netsh.exe;interface ip delete dns 7 addr=10.0.0.1",
                                      "netsh.exe;interface ip set dns 7 source=dhcp"}));
  a.primaryWins = ParseAddress("10.0.0.2");
  EXPECT_EQ(WinsBatch(a), (QStringList{"netsh.exe;interface ip set wins 7 source=static addr=10.0.0.2"}));
  a.secondaryWins = ParseAddress("10.0.0.3");
  a.winsAuto = true;
  EXPECT_EQ(WinsBatch(a), (QStringList{"netsh.exe;interface ip delete wins 7 addr=10.0.0.2",
                                       "netsh.exe;interface ip delete wins 7 addr=10.0.0.3",
                                       "netsh.exe;interface ip set wins 7 source=dhcp"}));
}

TEST_F(WelkorTest, CommandsRunByFullPathWithTheirArgumentVectors) {
  FakeNetsh(0);
  unsigned error = 0;
  ASSERT_TRUE(RunCommands({"netsh.exe;interface ip delete address 7 addr=192.168.1.5",
                           "netsh.exe;interface ip set address 7 source=dhcp"},
                          &error));
  EXPECT_EQ(RecordedCommands(), (std::vector<Argv>{Netsh("interface ip delete address 7 addr=192.168.1.5"),
                                                   Netsh("interface ip set address 7 source=dhcp")}));
  EXPECT_EQ(Marker(), (std::vector<std::string>{"interface ip delete address 7 addr=192.168.1.5",
                                                "interface ip set address 7 source=dhcp"}));
  // A "netsh.exe" on PATH or in the current folder is never taken.
  fs::remove(dir / "system32" / "netsh.exe");
  ClearRecordedCommands();
  EXPECT_FALSE(RunCommands({"netsh.exe;interface ip set address 7 source=dhcp"}, &error));
  EXPECT_EQ(error, 2u);
  EXPECT_EQ(RecordedCommands(), (std::vector<Argv>{Netsh("interface ip set address 7 source=dhcp")}));
}

TEST_F(WelkorTest, AFailingEntryFailsTheBatchButTheReAddOfTheDnsServerJustSetDoesNot) {
  FakeNetsh(1);
  unsigned error = 0;
  NetAdapter a = Adapter7();
  a.dnsServers = {ParseAddress("10.0.0.1")};
  EXPECT_FALSE(RunCommands(DnsBatch(a), &error));
  EXPECT_EQ(error, 1u);
  // Only the re-add fails: success.
  const fs::path p = dir / "system32" / "netsh.exe";
  std::ofstream(p) << "#!/bin/sh\ncase \"$*\" in *'add dns'*) exit 1;; esac\nexit 0\n";
  fs::permissions(p, fs::perms::owner_all);
  error = 0;
  EXPECT_TRUE(RunCommands(DnsBatch(a), &error));
  a.dnsServers << ParseAddress("10.0.0.9");
  EXPECT_FALSE(RunCommands(DnsBatch(a), &error));
}

TEST_F(WelkorTest, NetworkIniRoundTrip) {
  QList<NetAdapter> list;
  Identification id;
  ASSERT_EQ(ReadAdapters(&list, &id), 0u);
  ASSERT_EQ(list.size(), 3);
  EXPECT_TRUE(list[1].dnsAuto);
  EXPECT_TRUE(list[1].winsAuto);
  EXPECT_FALSE(list[2].dnsAuto);
  EXPECT_TRUE(list[2].winsAuto);
  EXPECT_FALSE(list[0].dnsAuto);
  EXPECT_EQ(id.computerName, "PEBOX");
  EXPECT_EQ(id.dnsSuffix, "lan");
  const QString ini = QString::fromStdString((dir / "network.ini").string());
  ASSERT_EQ(SaveSettings(ini, list, id), 0u);
  const std::string path = ini.toStdString();
  EXPECT_EQ(profile::ReadString(path, "Interface1", "protocol", ""), "192.168.1.5");
  EXPECT_EQ(profile::ReadString(path, "Interface1", "Gateway", ""), "192.168.1.1");
  EXPECT_EQ(profile::ReadString(path, "Interface1", "DNS", ""), "10.0.0.1");
  EXPECT_EQ(profile::ReadString(path, "Interface1", "Wins", ""), "0.0.0.0");
  EXPECT_EQ(profile::ReadString(path, "Interface2", "protocol", ""), "dhcp");
  EXPECT_EQ(profile::ReadString(path, "Interface2", "DNS", ""), "dhcp");
  EXPECT_EQ(profile::ReadString(path, "HostInformation", "ComputerName", ""), "PEBOX");
  EXPECT_EQ(profile::ReadString(path, "HostInformation", "PrimaryDNS", ""), "lan");

  QList<NetAdapter> back;
  Identification id2;
  ReadAdapters(&back, &id2);
  // Upper-case DHCP switches adapter 1 to DHCP with address 0; no section
  // for adapter 3 leaves it as it was.
  std::ofstream(path) << "[Interface1]\nprotocol=DHCP\nGateway=10.1.1.1\n[Interface2]\nprotocol=172.16.0.10\n"
                         "mask=255.255.255.0\nDNS=10.9.9.9\nWins=10.8.8.8\n[HostInformation]\nComputerName=NEWBOX\n";
  ASSERT_EQ(LoadSettings(ini, &back, &id2), 0u);
  EXPECT_TRUE(back[0].dhcp);
  EXPECT_EQ(back[0].address, 0u);
  EXPECT_EQ(back[0].gateways, (QList<quint32>{ParseAddress("10.1.1.1"), ParseAddress("192.168.1.2")}));
  EXPECT_TRUE(back[0].addressChanged);
  EXPECT_FALSE(back[0].dnsChanged);
  EXPECT_FALSE(back[1].dhcp);
  EXPECT_EQ(back[1].address, ParseAddress("172.16.0.10"));
  EXPECT_FALSE(back[1].dnsAuto);
  EXPECT_EQ(back[1].dnsServers.value(0), ParseAddress("10.9.9.9"));
  EXPECT_EQ(back[1].primaryWins, ParseAddress("10.8.8.8"));
  EXPECT_TRUE(back[1].winsChanged);
  EXPECT_FALSE(back[2].addressChanged);
  EXPECT_EQ(id2.computerName, "NEWBOX");
  EXPECT_EQ(id2.group, "WORKGROUP");

  // Save then load into fresh records gives the same values.
  QList<NetAdapter> fresh;
  Identification id3;
  ReadAdapters(&fresh, &id3);
  SaveSettings(ini, back, id2);
  LoadSettings(ini, &fresh, &id3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fresh[i].dhcp, back[i].dhcp) << i;
    EXPECT_EQ(fresh[i].address, back[i].address) << i;
    EXPECT_EQ(fresh[i].mask, back[i].mask) << i;
    EXPECT_EQ(fresh[i].gateways.value(0), back[i].gateways.value(0)) << i;
    EXPECT_EQ(fresh[i].dnsAuto, back[i].dnsAuto) << i;
    EXPECT_EQ(fresh[i].winsAuto, back[i].winsAuto) << i;
  }
  EXPECT_EQ(id3.computerName, "NEWBOX");
}

class WelkorDialogTest : public WelkorTest {
 protected:
  void SetUp() override {
    WelkorTest::SetUp();
    App();
    dlg = std::make_unique<CWelkorImpl>();
    ASSERT_EQ(dlg->ReadAdapters(), 0u);
    dlg->SelectAdapter(0);
    dlg->show();
  }
  void TearDown() override {
    dlg.reset();
    WelkorTest::TearDown();
  }
  template <class W>
  W* Get(const char* name) {
    W* w = dlg->findChild<W*>(QLatin1String(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void Type(const char* field, const QString& text) {
    auto* e = Get<QLineEdit>(field);
    e->setFocus();
    e->setText(text);
  }
  std::unique_ptr<CWelkorImpl> dlg;
};

TEST_F(WelkorDialogTest, ShowsTheAdapterAndEditsSetChangeFlags) {
  fs::create_directories(WELKOR_ARTEFACT_DIR);
  dlg->resize(dlg->minimumSize());
  EXPECT_TRUE(dlg->grab().save(WELKOR_ARTEFACT_DIR "/welkor-adapter.png"));
  EXPECT_EQ(Get<QLineEdit>("ledIPAddress")->text(), "192.168.1.5");
  EXPECT_EQ(Get<QLineEdit>("ledGateway")->text(), "192.168.1.1");
  EXPECT_TRUE(Get<QRadioButton>("rbtnManual")->isChecked());
  EXPECT_FALSE(Get<QPushButton>("btnApply")->isEnabled());
  Type("ledGateway", "192.168.1.254");
  EXPECT_EQ(dlg->Adapters()[0].gateways, (QList<quint32>{ParseAddress("192.168.1.254"), ParseAddress("192.168.1.2")}));
  EXPECT_TRUE(dlg->Adapters()[0].addressChanged);
  EXPECT_TRUE(Get<QPushButton>("btnApply")->isEnabled());
  // F5 forgets the edit.
  QKeyEvent f5(QEvent::KeyPress, Qt::Key_F5, Qt::NoModifier);
  QApplication::sendEvent(dlg.get(), &f5);
  EXPECT_FALSE(dlg->Adapters()[0].addressChanged);
  EXPECT_EQ(Get<QLineEdit>("ledGateway")->text(), "192.168.1.1");
  EXPECT_FALSE(Get<QPushButton>("btnApply")->isEnabled());
  // Only the DNS suffix changed: Apply is offered.
  Type("ledDNSSuffix", "corp");
  EXPECT_TRUE(Get<QPushButton>("btnApply")->isEnabled());
  // An adapter shown by index 2 from a third adapter.
  dlg->SelectAdapter(2);
  EXPECT_EQ(Get<QLineEdit>("ledGateway")->text(), "0.0.0.0");
  EXPECT_TRUE(Get<QRadioButton>("rbtnAuto")->isChecked());
  EXPECT_FALSE(Get<QLineEdit>("ledIPAddress")->isEnabled());
}

TEST_F(WelkorDialogTest, ValidationReportsTheLastFailingField) {
  // Address automatic, DNS manual: passes.
  dlg->SelectAdapter(1);
  Get<QCheckBox>("ckbDNSAuto")->setChecked(false);
  Get<QCheckBox>("ckbHaveWins")->setChecked(false);
  EXPECT_TRUE(dlg->ValidateFields());
  // Address manual, DNS automatic: the DNS/WINS message on ledDNSServer.
  dlg->SelectAdapter(0);
  Get<QCheckBox>("ckbDNSAuto")->setChecked(true);
  EXPECT_FALSE(dlg->ValidateFields());
  EXPECT_EQ(messages.value(0), "DNS/WINS can not be set automatically in current configuration.");
  EXPECT_EQ(Get<QTabBar>("tbPageFirst")->currentIndex(), 1);
  Get<QCheckBox>("ckbDNSAuto")->setChecked(false);
  messages.clear();
  Type("ledSubNet", "255.255.300.0");
  EXPECT_FALSE(dlg->ValidateFields());
  EXPECT_EQ(messages.value(0), "Subnet mask 255.255.300.0 is not valid.");
  Type("ledSubNet", "255.255.255.0");
  Type("ledHostName", "");
  messages.clear();
  EXPECT_FALSE(dlg->ValidateFields());
  EXPECT_EQ(messages.value(0), "Computer name is empty.");
}

TEST_F(WelkorDialogTest, ApplyRunsDnsThenWinsThenAddressAndClearsTheFlags) {
  FakeNetsh(0);
  // No change: no command.
  dlg->ApplyClick();
  EXPECT_TRUE(RecordedCommands().empty());
  Get<QRadioButton>("rbtnAuto")->setChecked(true);
  Type("ledPrimaryWINS", "10.0.0.2");
  ASSERT_TRUE(dlg->Adapters()[0].winsChanged);
  dlg->ApplyClick();
  EXPECT_EQ(RecordedCommands(), (std::vector<Argv>{Netsh("interface ip set wins 7 source=static addr=10.0.0.2"),
                                                   Netsh("interface ip delete address 7 addr=192.168.1.5"),
                                                   Netsh("interface ip set address 7 source=dhcp")}));
  EXPECT_FALSE(dlg->Adapters()[0].winsChanged);
  EXPECT_FALSE(dlg->Adapters()[0].addressChanged);
  EXPECT_TRUE(messages.isEmpty()) << messages.join("\n").toStdString();
}

// The computer name, the workgroup and the leases are changed by the Linux
// tools by full path; a tool that fails makes the change fail, shown once.
TEST_F(WelkorDialogTest, IdentificationAndLeasesRunTheirToolsAndAFailureIsReportedNotDone) {
  FakeTool("hostname", 1);
  Type("ledHostName", "OTHER");
  dlg->ApplyClick();
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(dlg->Ident().computerName, "PEBOX");
  EXPECT_EQ(RecordedCommands(), (std::vector<Argv>{Tool("hostname", {"OTHER"})}));
  EXPECT_TRUE(Get<QPushButton>("btnApply")->isEnabled());
  FakeTool("hostname", 0);
  FakeTool("net", 0);
  Type("ledDomain", "OFFICE");
  ClearRecordedCommands();
  messages.clear();
  dlg->ApplyClick();
  EXPECT_TRUE(messages.isEmpty()) << messages.join("\n").toStdString();
  EXPECT_EQ(dlg->Ident().computerName, "OTHER");
  EXPECT_EQ(dlg->Ident().group, "OFFICE");
  EXPECT_EQ(RecordedCommands(), (std::vector<Argv>{Tool("hostname", {"OTHER"}),
                                                   Tool("net", {"conf", "setparm", "global", "workgroup", "OFFICE"})}));
  // Leases: release, then a renewal that no server answers (59).
  FakeTool("dhclient", 0);
  ClearRecordedCommands();
  dlg->btnRelease_clicked();
  EXPECT_EQ(RecordedCommands(), (std::vector<Argv>{Tool("dhclient", {"-r", "{A1}"})}));
  FakeTool("dhclient", 2);
  messages.clear();
  dlg->btnRenew_clicked();
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages[0], "An unexpected network error occurred.");
}

TEST_F(WelkorDialogTest, DrivesAndAddressListEdits) {
  // The adapter file's two connections and the share mounted on Y:.
  auto* list = dlg->findChild<QTreeWidget*>("chlShareList");
  ASSERT_EQ(list->topLevelItemCount(), 3);
  EXPECT_EQ(list->topLevelItem(2)->text(0), "Y:");
  EXPECT_EQ(list->topLevelItem(2)->text(1), "\\\\srv\\share");
  // A connection that is not mounted is not reported gone.
  list->setCurrentItem(list->topLevelItem(1));
  dlg->DisconnectDrive();
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages[0], "This network connection does not exist.");
  FakeTool("umount", 0);
  list->setCurrentItem(list->topLevelItem(2));
  dlg->DisconnectDrive();
  EXPECT_EQ(RecordedCommands(), (std::vector<Argv>{Tool("umount", {(dir / "net" / "Y").string()})}));
  EXPECT_EQ(messages.size(), 1);
  dlg->editList = [](QList<quint32>* l) {
    l->clear();
    return true;
  };
  dlg->EditGateways();
  EXPECT_TRUE(dlg->Adapters()[0].gateways.isEmpty());
  EXPECT_EQ(Get<QLineEdit>("ledGateway")->text(), "0.0.0.0");
}

TEST_F(WelkorTest, AddressListDeletesEveryCopyButOnlyTheSelectedRow) {
  App();
  CNetAddrList dlg;
  dlg.SetList({1, 2, 1});
  auto* view = dlg.findChild<QTreeWidget*>("chlIPList");
  view->setCurrentItem(view->topLevelItem(0));
  dlg.btnDel_clicked();
  EXPECT_EQ(dlg.List(), (QList<quint32>{2}));
  EXPECT_EQ(view->topLevelItemCount(), 2);
  auto* edit = dlg.findChild<QLineEdit*>("ledIPAddress_2");
  edit->setText("10.0.0.300");
  dlg.btnAdd_clicked();
  EXPECT_EQ(messages.value(0).left(11), "Ip address ");
  edit->setText("10.0.0.30");
  dlg.findChild<QLineEdit*>("ledSubNet_2")->setText("255.0.0.0");
  dlg.btnAdd_clicked();
  EXPECT_EQ(dlg.List(), (QList<quint32>{2, ParseAddress("10.0.0.30")}));
}

TEST_F(WelkorTest, ProgramStartsWithASettingsFileAndLoadsIt) {
  const std::string ini = (dir / "network.ini").string();
  std::ofstream(ini) << "[Interface2]\nprotocol=172.16.0.77\nmask=255.255.0.0\n";
  std::string arg0 = "welkor", arg1 = ini;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  CWelkorImpl* seen = nullptr;
  QString address;
  // When the dialog shows, read it and cancel from the program's own loop.
  auto hook = [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<CWelkorImpl*>(w); d && d->isVisible()) {
        seen = d;
        d->SelectAdapter(1);
        address = d->findChild<QLineEdit*>("ledIPAddress")->text();
        d->CancelClick();
        return;
      }
  };
  struct Starter : QObject {
    std::function<void()> f;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Show && f) {
        auto g = f;
        f = nullptr;
        QTimer::singleShot(0, g);
      }
      return false;
    }
  };
  int code = -1;
  {
    QApplication* app = App();
    Starter s;
    s.f = hook;
    app->installEventFilter(&s);
    code = WelkorMain(2, argv);
    app->removeEventFilter(&s);
  }
  EXPECT_EQ(code, 0);
  EXPECT_NE(seen, nullptr);
  EXPECT_EQ(address, "172.16.0.77");
}

TEST_F(WelkorTest, KillEndsOnlyAProcessOfExactlyThatName) {
  const std::string name = "welkorvictim" + std::to_string(::getpid());
  const fs::path victim = dir / name;
  fs::copy_file("/bin/sleep", victim);
  const auto start = [&] {
    const pid_t p = ::fork();
    if (p == 0) {
      ::execl(victim.c_str(), name.c_str(), "30", nullptr);
      ::_exit(127);
    }
    return p;
  };
  const auto run = [&](const std::string& arg) {
    const pid_t p = ::fork();
    if (p == 0) {
      ::execl(WELKOR_PROGRAM, "welkor", "-kill", arg.c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(p, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const auto ended = [](pid_t p) {
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(p, &status, WNOHANG) == p) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  pid_t p = start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A part of the name matches nothing: exit 1, the process lives.
  EXPECT_EQ(run(name.substr(0, 8)), 1);
  EXPECT_EQ(::waitpid(p, nullptr, WNOHANG), 0);
  EXPECT_EQ(run(QString::fromStdString(name).toUpper().toStdString()), 1);
  EXPECT_TRUE(ended(p));
  p = start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(run(std::to_string(p)), 1);
  EXPECT_TRUE(ended(p));
  // Process 1 is refused: ending it fails, exit 0.
  EXPECT_EQ(run("1"), 0);
}

}  // namespace

// Qt's font lookup keeps a cache that the font library never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// Only the letter folders a mapping made go, and only while empty: a folder
// that was there before a failed mapping stays, one that holds a file stays
// after its share is disconnected, and the folder of a share that went away
// by itself goes when its letter is disconnected.
TEST_F(WelkorTest, OnlyEmptyLetterFoldersThatAMappingMadeAreRemoved) {
  const fs::path net = dir / "net";
  fs::create_directories(net / "W");
  FakeTool("mount.cifs", 32);
  EXPECT_EQ(WNetAddConnection("W:", "\\\\srv\\data", "", "", 0), static_cast<DWORD>(ERROR_EXTENDED_ERROR));
  EXPECT_TRUE(fs::is_directory(net / "W")) << "a folder the mapping did not make";
  EXPECT_EQ(WNetAddConnection("V:", "\\\\srv\\data", "", "", 0), static_cast<DWORD>(ERROR_EXTENDED_ERROR));
  EXPECT_FALSE(fs::exists(net / "V"));

  FakeTool("mount.cifs", 0);
  FakeTool("umount", 0);
  for (const char* letter : {"V", "U"}) {
    ASSERT_EQ(WNetAddConnection(std::string(letter) + ":", "\\\\srv\\data", "", "", 0), 0u) << letter;
    ASSERT_TRUE(fs::is_directory(net / letter));
  }
  // U: is mounted; V:'s share went away without a disconnect.
  std::ofstream(dir / "mountinfo", std::ios::app) << "61 22 0:51 / " << (net / "U").string()
                                                  << " rw - cifs //srv/data rw\n";
  std::ofstream(net / "U" / "left.txt") << "kept";
  EXPECT_EQ(WNetCancelConnection("U:"), 0u);
  EXPECT_TRUE(fs::exists(net / "U" / "left.txt")) << "a folder that holds a file";
  EXPECT_EQ(WNetCancelConnection("V:"), static_cast<DWORD>(ERROR_NOT_CONNECTED));
  EXPECT_FALSE(fs::exists(net / "V"));
  EXPECT_FALSE(fs::exists(net / ".V.made"));
  EXPECT_EQ(WNetCancelConnection("W:"), static_cast<DWORD>(ERROR_NOT_CONNECTED));
  EXPECT_TRUE(fs::is_directory(net / "W"));
}
