// The network configuration dialog and the address list dialog.
#include "qt_ui/apps/welkor/WelkorDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QStackedWidget>
#include <QTabBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "platform/win32/Errors.h"
#include "platform/win32/Network.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"
#include "qt_ui/lib/holvane/commdlgs/InputDialogs.h"

namespace welkor {

namespace {
MessageSink& Sink() {
  static MessageSink sink;
  return sink;
}

QLineEdit* AddressEdit(QWidget* parent, const char* name) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QLatin1String(name));
  e->setInputMask(QStringLiteral("000.000.000.000; "));
  return e;
}

template <class W>
W* Named(QWidget* parent, const char* name) {
  W* w = new W(parent);
  w->setObjectName(QLatin1String(name));
  return w;
}

struct WaitCursor {
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};
}  // namespace

void SetMessageSink(MessageSink sink) { Sink() = std::move(sink); }

void ShowMessage(QWidget* parent, const QString& text, const QString& second) {
  if (Sink()) return Sink()(parent, text, second);
  VandrelMsgBox(parent ? parent : QApplication::activeWindow(), QString(), text, second, QString(), 1, 0x102, 0, 0,
                QString(), nullptr);
}

void ShowError(QWidget* parent, unsigned error) {
  if (error == 0) return;
  ShowMessage(parent, QString::fromStdString(Win32ErrorText(error)));
}

// ---------------------------------------------------------------- the form

CWelkor::CWelkor(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CWelkor"));
  setMinimumSize(540, 328);
  auto* grid = new QGridLayout(this);
  grid->setObjectName(QStringLiteral("CWelkorLayout"));
  grid->setContentsMargins(11, 11, 11, 11);
  grid->setSpacing(6);
  tbPageMain = Named<QTabBar>(this, "tbPageMain");
  wsMain = Named<QStackedWidget>(this, "wsMain");
  grid->addWidget(tbPageMain, 0, 0, 1, 5);
  grid->addWidget(wsMain, 1, 0, 1, 5);

  // Page 0: the adapter and its addresses.
  auto* page = Named<QWidget>(wsMain, "WStackPage");
  auto* pl = new QGridLayout(page);
  pl->addWidget(Named<QLabel>(page, "lbAdapter"), 0, 0);
  cbAdapters = Named<QComboBox>(page, "cbAdapters");
  pl->addWidget(cbAdapters, 0, 1);
  tbPageFirst = Named<QTabBar>(page, "tbPageFirst");
  pl->addWidget(tbPageFirst, 1, 0, 1, 2);
  netWidgetStack = Named<QStackedWidget>(page, "netWidgetStack");
  pl->addWidget(netWidgetStack, 2, 0, 1, 2);
  auto* ip = Named<QWidget>(netWidgetStack, "IP_Address");
  auto* il = new QGridLayout(ip);
  rbtnAuto = Named<QRadioButton>(ip, "rbtnAuto");
  rbtnAuto->setAutoExclusive(false);
  btnRenew = Named<QPushButton>(ip, "btnRenew");
  btnRelease = Named<QPushButton>(ip, "btnRelease");
  rbtnManual = Named<QRadioButton>(ip, "rbtnManual");
  rbtnManual->setAutoExclusive(false);
  ledIPAddress = AddressEdit(ip, "ledIPAddress");
  ledSubNet = AddressEdit(ip, "ledSubNet");
  ledGateway = AddressEdit(ip, "ledGateway");
  btnGateways = Named<QPushButton>(ip, "btnGateways");
  il->addWidget(rbtnAuto, 0, 0, 1, 2);
  il->addWidget(btnRenew, 0, 2);
  il->addWidget(btnRelease, 0, 3);
  il->addWidget(rbtnManual, 1, 0, 1, 4);
  il->addWidget(Named<QLabel>(ip, "lexIPAddress"), 2, 0);
  il->addWidget(ledIPAddress, 2, 1, 1, 2);
  il->addWidget(Named<QLabel>(ip, "lexMask"), 3, 0);
  il->addWidget(ledSubNet, 3, 1, 1, 2);
  il->addWidget(Named<QLabel>(ip, "lexDefGate"), 4, 0);
  il->addWidget(ledGateway, 4, 1, 1, 2);
  il->addWidget(btnGateways, 4, 3);
  netWidgetStack->addWidget(ip);
  auto* dw = Named<QWidget>(netWidgetStack, "DNS_Wins");
  auto* dl = new QGridLayout(dw);
  ckbDNSAuto = Named<QCheckBox>(dw, "ckbDNSAuto");
  ledDNSServer = AddressEdit(dw, "ledDNSServer");
  btnDNSServers = Named<QPushButton>(dw, "btnDNSServers");
  ckbHaveWins = Named<QCheckBox>(dw, "ckbHaveWins");
  ledPrimaryWINS = AddressEdit(dw, "ledPrimaryWINS");
  ledSecondaryWINS = AddressEdit(dw, "ledSecondaryWINS");
  dl->addWidget(ckbDNSAuto, 0, 0, 1, 3);
  dl->addWidget(Named<QLabel>(dw, "lexDNSServer"), 1, 0);
  dl->addWidget(ledDNSServer, 1, 1);
  dl->addWidget(btnDNSServers, 1, 2);
  dl->addWidget(ckbHaveWins, 2, 0, 1, 3);
  dl->addWidget(Named<QLabel>(dw, "lexPrimaryWINS"), 3, 0);
  dl->addWidget(ledPrimaryWINS, 3, 1);
  dl->addWidget(Named<QLabel>(dw, "lexSecondWINS"), 4, 0);
  dl->addWidget(ledSecondaryWINS, 4, 1);
  netWidgetStack->addWidget(dw);
  wsMain->addWidget(page);

  // Page 1: network drives.
  auto* p2 = Named<QWidget>(wsMain, "WStackPage_2");
  auto* l2 = new QGridLayout(p2);
  chlShareList = Named<QTreeWidget>(p2, "chlShareList");
  chlShareList->setRootIsDecorated(false);
  btnMapNetDrive = Named<QPushButton>(p2, "btnMapNetDrive");
  btnDisconnectDrive = Named<QPushButton>(p2, "btnDisconnectDrive");
  l2->addWidget(chlShareList, 0, 0, 1, 2);
  l2->addWidget(btnMapNetDrive, 1, 0);
  l2->addWidget(btnDisconnectDrive, 1, 1);
  wsMain->addWidget(p2);

  // Page 2: identification.
  auto* p3 = Named<QWidget>(wsMain, "WStackPage_3");
  auto* l3 = new QGridLayout(p3);
  ledHostName = Named<QLineEdit>(p3, "ledHostName");
  ledDomain = Named<QLineEdit>(p3, "ledDomain");
  ledDNSSuffix = Named<QLineEdit>(p3, "ledDNSSuffix");
  l3->addWidget(Named<QLabel>(p3, "lexName"), 0, 0);
  l3->addWidget(ledHostName, 0, 1);
  l3->addWidget(Named<QLabel>(p3, "lexGroup"), 1, 0);
  l3->addWidget(ledDomain, 1, 1);
  l3->addWidget(Named<QLabel>(p3, "lexGroup_2"), 2, 0);
  l3->addWidget(ledDNSSuffix, 2, 1);
  l3->setRowStretch(3, 1);
  wsMain->addWidget(p3);

  buttonOk = Named<QPushButton>(this, "buttonOk");
  btnApply = Named<QPushButton>(this, "btnApply");
  buttonCancel = Named<QPushButton>(this, "buttonCancel");
  btnLoad = Named<QPushButton>(this, "btnLoad");
  btnSave = Named<QPushButton>(this, "btnSave");
  grid->addWidget(btnLoad, 2, 0);
  grid->addWidget(btnSave, 2, 1);
  grid->addWidget(buttonOk, 2, 2);
  grid->addWidget(btnApply, 2, 3);
  grid->addWidget(buttonCancel, 2, 4);
  languageChange();

  connect(tbPageMain, &QTabBar::currentChanged, this, &CWelkor::SelectMainTab);
  connect(cbAdapters, qOverload<int>(&QComboBox::activated), this, &CWelkor::SelectAdapter);
  connect(tbPageFirst, &QTabBar::currentChanged, this, &CWelkor::SelectNetTab);
  connect(rbtnAuto, &QRadioButton::toggled, this, [this](bool on) { DHCPDisable(on ? 2 : 0); });
  connect(rbtnManual, &QRadioButton::toggled, this, [this](bool on) { DHCPEnable(on ? 2 : 0); });
  connect(btnRenew, &QPushButton::clicked, this, &CWelkor::btnRenew_clicked);
  connect(btnRelease, &QPushButton::clicked, this, &CWelkor::btnRelease_clicked);
  for (QLineEdit* e : {ledIPAddress, ledSubNet, ledGateway, ledDNSServer, ledPrimaryWINS, ledSecondaryWINS,
                       ledHostName, ledDomain, ledDNSSuffix})
    connect(e, &QLineEdit::textChanged, this, &CWelkor::ledControl_textChanged);
  connect(btnGateways, &QPushButton::clicked, this, &CWelkor::EditGateways);
  connect(ckbDNSAuto, &QCheckBox::stateChanged, this, &CWelkor::DNSAuto);
  connect(btnDNSServers, &QPushButton::clicked, this, &CWelkor::EditDNSServers);
  connect(ckbHaveWins, &QCheckBox::stateChanged, this, &CWelkor::HaveWINS);
  connect(btnMapNetDrive, &QPushButton::clicked, this, &CWelkor::MapNetDrive);
  connect(btnDisconnectDrive, &QPushButton::clicked, this, &CWelkor::DisconnectDrive);
  connect(buttonOk, &QPushButton::clicked, this, &CWelkor::OKClick);
  connect(btnApply, &QPushButton::clicked, this, &CWelkor::ApplyClick);
  connect(buttonCancel, &QPushButton::clicked, this, &CWelkor::CancelClick);
  connect(btnLoad, &QPushButton::clicked, this, &CWelkor::LoadFromFile);
  connect(btnSave, &QPushButton::clicked, this, &CWelkor::SaveToFile);
}

void CWelkor::languageChange() {
  setWindowTitle(tr("Network Configuration"));
  const auto text = [this](const char* name, const QString& t) {
    if (auto* l = findChild<QLabel*>(QLatin1String(name))) l->setText(t);
    if (auto* b = findChild<QAbstractButton*>(QLatin1String(name))) b->setText(t);
  };
  text("lbAdapter", tr("Ethernet adapter:"));
  text("rbtnAuto", tr("Obtain an IP address automatically."));
  text("btnRenew", tr("Re&new"));
  text("btnRelease", tr("&Release"));
  text("rbtnManual", tr("Use the following IP address :"));
  text("lexIPAddress", tr("IP Address :"));
  text("lexMask", tr("Subnet Mask :"));
  text("lexDefGate", tr("Default Gateway :"));
  text("btnGateways", tr("A&dvanced..."));
  text("ckbDNSAuto", tr("Obtain DNS server address automatically"));
  text("lexDNSServer", tr("DNS server :"));
  text("btnDNSServers", tr("A&dvanced..."));
  text("ckbHaveWins", tr("Obtain WINS server address automatically"));
  text("lexPrimaryWINS", tr("Primary WINS server :"));
  text("lexSecondWINS", tr("Secondary WINS server :"));
  text("btnMapNetDrive", tr("&Map Network Drive"));
  text("btnDisconnectDrive", tr("&Disconnect Drive ..."));
  text("lexName", tr("Computer Name :"));
  text("lexGroup", tr("Workgroup :"));
  text("lexGroup_2", tr("Primary DNS suffix :"));
  text("buttonOk", tr("&OK"));
  text("btnApply", tr("&Apply"));
  text("buttonCancel", tr("&Cancel"));
  text("btnLoad", tr("&Load from file"));
  text("btnSave", tr("&Save to file"));
}

// The form's own slot bodies only warn, as the form has always done:
// CWelkorImpl overrides every slot that anything calls (all but Load() and
// btnRenewRelease_clicked()).
#define WELKOR_NOT_IMPLEMENTED(sig) qWarning("CWelkor::" sig ": Not implemented yet")
void CWelkor::Load() { WELKOR_NOT_IMPLEMENTED("Load()"); }
void CWelkor::SelectAdapter(int) { WELKOR_NOT_IMPLEMENTED("SelectAdapter(int)"); }
void CWelkor::DHCPEnable(int) { WELKOR_NOT_IMPLEMENTED("DHCPEnable(int)"); }
void CWelkor::DHCPDisable(int) { WELKOR_NOT_IMPLEMENTED("DHCPDisable(int)"); }
void CWelkor::HaveWINS(int) { WELKOR_NOT_IMPLEMENTED("HaveWINS(int)"); }
void CWelkor::DNSAuto(int) { WELKOR_NOT_IMPLEMENTED("DNSAuto(int)"); }
void CWelkor::SaveToFile() { WELKOR_NOT_IMPLEMENTED("SaveToFile()"); }
void CWelkor::ApplyClick() { WELKOR_NOT_IMPLEMENTED("ApplyClick()"); }
void CWelkor::OKClick() { WELKOR_NOT_IMPLEMENTED("OKClick()"); }
void CWelkor::MapNetDrive() { WELKOR_NOT_IMPLEMENTED("MapNetDrive()"); }
void CWelkor::btnRenew_clicked() { WELKOR_NOT_IMPLEMENTED("btnRenew_clicked()"); }
void CWelkor::btnRelease_clicked() { WELKOR_NOT_IMPLEMENTED("btnRelease_clicked()"); }
void CWelkor::btnRenewRelease_clicked() { WELKOR_NOT_IMPLEMENTED("btnRenewRelease_clicked()"); }
void CWelkor::SelectNetTab(int) { WELKOR_NOT_IMPLEMENTED("SelectNetTab(int)"); }
void CWelkor::DisconnectDrive() { WELKOR_NOT_IMPLEMENTED("DisconnectDrive()"); }
void CWelkor::ledControl_textChanged(const QString&) { WELKOR_NOT_IMPLEMENTED("ledControl_textChanged(const QString&)"); }
void CWelkor::SelectMainTab(int) { WELKOR_NOT_IMPLEMENTED("SelectMainTab(int)"); }
void CWelkor::EditGateways() { WELKOR_NOT_IMPLEMENTED("EditGateways()"); }
void CWelkor::EditDNSServers() { WELKOR_NOT_IMPLEMENTED("EditDNSServers()"); }
void CWelkor::LoadFromFile() { WELKOR_NOT_IMPLEMENTED("LoadFromFile()"); }
void CWelkor::CancelClick() { WELKOR_NOT_IMPLEMENTED("CancelClick()"); }

// ---------------------------------------------------------- address list

CNetAddrList::CNetAddrList(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CNetAddrList"));
  setWindowTitle(tr("Address list"));
  setMinimumSize(305, 220);
  auto* grid = new QGridLayout(this);
  grid->setObjectName(QStringLiteral("CNetAddrListLayout"));
  auto* l1 = Named<QLabel>(this, "lexIPAddress_2");
  l1->setText(tr("IP Address :"));
  ledIPAddress_2 = AddressEdit(this, "ledIPAddress_2");
  auto* l2 = Named<QLabel>(this, "lexMask_2");
  l2->setText(tr("Subnet Mask :"));
  ledSubNet_2 = AddressEdit(this, "ledSubNet_2");
  btnAdd = Named<QPushButton>(this, "btnAdd");
  btnAdd->setText(tr("&Add address"));
  btnDel = Named<QPushButton>(this, "btnDel");
  btnDel->setText(tr("&Delete address"));
  chlIPList = Named<QTreeWidget>(this, "chlIPList");
  chlIPList->setRootIsDecorated(false);
  chlIPList->setHeaderLabels({tr("IP Address"), tr("Mask")});
  chlIPList->setColumnWidth(0, 150);
  buttonOk = Named<QPushButton>(this, "buttonOk");
  buttonOk->setText(tr("&OK"));
  buttonCancel = Named<QPushButton>(this, "buttonCancel");
  buttonCancel->setText(tr("&Cancel"));
  grid->addWidget(l1, 0, 0);
  grid->addWidget(ledIPAddress_2, 0, 1);
  grid->addWidget(btnAdd, 0, 2);
  grid->addWidget(l2, 1, 0);
  grid->addWidget(ledSubNet_2, 1, 1);
  grid->addWidget(btnDel, 1, 2);
  grid->addWidget(chlIPList, 2, 0, 1, 3);
  grid->addWidget(buttonOk, 3, 1);
  grid->addWidget(buttonCancel, 3, 2);
  connect(ledIPAddress_2, &QLineEdit::textChanged, this, &CNetAddrList::textChanged);
  connect(btnAdd, &QPushButton::clicked, this, &CNetAddrList::btnAdd_clicked);
  connect(btnDel, &QPushButton::clicked, this, &CNetAddrList::btnDel_clicked);
  connect(chlIPList, &QTreeWidget::itemSelectionChanged, this, &CNetAddrList::UpdateCtrlState);
  connect(buttonOk, &QPushButton::clicked, this, &CNetAddrList::OKClick);
  connect(buttonCancel, &QPushButton::clicked, this, &QDialog::reject);
  UpdateCtrlState();
}

void CNetAddrList::SetList(const QList<quint32>& list) {
  if (list.isEmpty()) qWarning("CNetAddrList: empty address list");
  ipList = list;
  chlIPList->clear();
  for (quint32 a : ipList) chlIPList->addTopLevelItem(new QTreeWidgetItem(QStringList{FormatAddress(a)}));
  UpdateCtrlState();
}

void CNetAddrList::OKClick() { accept(); }

void CNetAddrList::btnDel_clicked() {
  QTreeWidgetItem* row = chlIPList->currentItem();
  if (!row || !row->isSelected()) return;
  ipList.removeAll(ParseAddress(row->text(0)));
  delete row;
  UpdateCtrlState();
}

void CNetAddrList::btnAdd_clicked() {
  const QString text = ledIPAddress_2->text();
  if (!IsValidAddressText(text)) {
    ShowMessage(this, tr("Ip address %1 is not valid.").arg(text));
    ledIPAddress_2->setFocus();
    ledIPAddress_2->selectAll();
    return;
  }
  ipList.append(ParseAddress(text));
  chlIPList->addTopLevelItem(new QTreeWidgetItem(QStringList{FormatAddress(ParseAddress(text))}));
  UpdateCtrlState();
}

void CNetAddrList::textChanged(const QString&) { UpdateCtrlState(); }

void CNetAddrList::UpdateCtrlState() {
  btnDel->setEnabled(!chlIPList->selectedItems().isEmpty());
  btnAdd->setEnabled(ParseAddress(ledIPAddress_2->text()) != 0);
}

// --------------------------------------------------------- implementation

CWelkorImpl::CWelkorImpl(QWidget* parent) : CWelkor(parent) {
  installEventFilter(this);
  auto* names = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[^\\\\/:*?\"<>|]+")), this);
  for (QLineEdit* e : {ledHostName, ledDomain, ledDNSSuffix}) e->setValidator(names);
  while (tbPageMain->count()) tbPageMain->removeTab(0);
  {
    const QSignalBlocker b(tbPageMain);
    tbPageMain->addTab(tr("Network adapters"));
    tbPageMain->addTab(tr("Network drives"));
    tbPageMain->addTab(tr("Network identification"));
  }
  while (tbPageFirst->count()) tbPageFirst->removeTab(0);
  {
    const QSignalBlocker b(tbPageFirst);
    tbPageFirst->addTab(tr("IP address"));
    tbPageFirst->addTab(tr("DNS / Wins"));
  }
  chlShareList->setHeaderLabels({tr("Drive"), tr("Network path")});
  chlShareList->setColumnWidth(0, 50);
  chlShareList->setColumnWidth(1, 250);
}

bool CWelkorImpl::eventFilter(QObject* watched, QEvent* event) {
  if (watched == this && event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_F5) {
    RefreshAdapters();
    return true;
  }
  return CWelkor::eventFilter(watched, event);
}

int CWelkorImpl::CurrentIndex() const { return cbAdapters->currentIndex(); }

NetAdapter* CWelkorImpl::Current() {
  const int i = cbAdapters->currentIndex();
  return i >= 0 && i < m_Adapters.size() ? &m_Adapters[i] : nullptr;
}

unsigned CWelkorImpl::ReadAdapters() {
  WaitCursor wait;
  QList<NetAdapter> adapters;
  Identification id = m_id;
  const unsigned e = welkor::ReadAdapters(&adapters, &id);
  if (e) return e;
  m_Adapters = adapters;
  m_id = id;
  const QSignalBlocker b(cbAdapters);
  cbAdapters->clear();
  for (const NetAdapter& a : m_Adapters) cbAdapters->addItem(a.description);
  return FillDrives();
}

void CWelkorImpl::SelectAdapter(int index) {
  if (index < 0 || index >= m_Adapters.size()) {
    qWarning("CWelkorImpl::SelectAdapter: adapter %d does not exist", index);
    if (m_Adapters.isEmpty()) return;
    index = 0;
  }
  cbAdapters->setCurrentIndex(index);
  const NetAdapter a = m_Adapters[index];
  m_filling = true;
  ledIPAddress->setText(FormatAddress(a.address));
  ledSubNet->setText(FormatAddress(a.mask));
  ledGateway->setText(FormatAddress(a.gateways.isEmpty() ? 0 : a.gateways.first()));
  rbtnAuto->setChecked(a.dhcp);
  rbtnManual->setChecked(!a.dhcp);
  DhcpState(a.dhcp);
  ckbDNSAuto->setChecked(a.dnsAuto);
  ckbHaveWins->setChecked(a.winsAuto);
  DNSAuto(a.dnsAuto ? Qt::Checked : Qt::Unchecked);
  HaveWINS(a.winsAuto ? Qt::Checked : Qt::Unchecked);
  ledDNSServer->setText(FormatAddress(a.dnsServers.isEmpty() ? 0 : a.dnsServers.first()));
  ledPrimaryWINS->setText(FormatAddress(a.primaryWins));
  ledSecondaryWINS->setText(FormatAddress(a.secondaryWins));
  ledHostName->setText(m_id.computerName);
  ledDomain->setText(m_id.group);
  ledDNSSuffix->setText(m_id.dnsSuffix);
  m_filling = false;
  UpdateButtons();
}

void CWelkorImpl::DhcpState(bool automatic) {
  {
    const QSignalBlocker a(rbtnAuto), m(rbtnManual);
    rbtnAuto->setChecked(automatic);
    rbtnManual->setChecked(!automatic);
  }
  for (QWidget* w : std::initializer_list<QWidget*>{ledIPAddress, ledSubNet, ledGateway, btnGateways})
    w->setEnabled(!automatic);
  NetAdapter* a = Current();
  if (a && a->dhcp != automatic) {
    a->dhcp = automatic;
    a->addressChanged = true;
    UpdateButtons();
  }
}

void CWelkorImpl::DHCPDisable(int state) { DhcpState(state != 0); }
void CWelkorImpl::DHCPEnable(int state) { DhcpState(state == 0); }

void CWelkorImpl::DNSAuto(int state) {
  const bool on = state != Qt::Unchecked;
  ledDNSServer->setEnabled(!on);
  btnDNSServers->setEnabled(!on);
  NetAdapter* a = Current();
  if (a && a->dnsAuto != on) {
    a->dnsAuto = on;
    a->dnsChanged = true;
    UpdateButtons();
  }
}

void CWelkorImpl::HaveWINS(int state) {
  const bool on = state != Qt::Unchecked;
  ledPrimaryWINS->setEnabled(!on);
  ledSecondaryWINS->setEnabled(!on);
  NetAdapter* a = Current();
  if (a && a->winsAuto != on) {
    a->winsAuto = on;
    a->winsChanged = true;
    UpdateButtons();
  }
}

void CWelkorImpl::ledControl_textChanged(const QString& text) {
  NetAdapter* a = Current();
  QWidget* f = focusWidget();
  if (a && !m_filling) {
    const auto first = [](QList<quint32>& l) -> quint32& {
      if (l.isEmpty()) l << 0;
      return l.first();
    };
    if (f == ledIPAddress && text != FormatAddress(a->address)) {
      a->address = ParseAddress(text);
      a->addressChanged = true;
    } else if (f == ledSubNet && text != FormatAddress(a->mask)) {
      a->mask = ParseAddress(text);
      a->addressChanged = true;
    } else if (f == ledGateway && text != FormatAddress(a->gateways.isEmpty() ? 0 : a->gateways.first())) {
      first(a->gateways) = ParseAddress(text);
      a->addressChanged = true;
    } else if (f == ledDNSServer && text != FormatAddress(a->dnsServers.isEmpty() ? 0 : a->dnsServers.first())) {
      first(a->dnsServers) = ParseAddress(text);
      a->dnsChanged = true;
    } else if (f == ledPrimaryWINS && text != FormatAddress(a->primaryWins)) {
      a->primaryWins = ParseAddress(text);
      a->winsChanged = true;
    } else if (f == ledSecondaryWINS && text != FormatAddress(a->secondaryWins)) {
      a->secondaryWins = ParseAddress(text);
      a->winsChanged = true;
    }
  }
  UpdateButtons();
}

bool CWelkorImpl::EditList(QList<quint32>* list) {
  if (editList) return editList(list);
  CNetAddrList dlg(this);
  dlg.setObjectName(QStringLiteral("NetAddrList"));
  dlg.SetList(*list);
  if (dlg.exec() != QDialog::Accepted) return false;
  *list = dlg.List();
  return true;
}

void CWelkorImpl::EditGateways() {
  NetAdapter* a = Current();
  if (!a || !EditList(&a->gateways)) return;
  a->addressChanged = true;
  m_filling = true;
  ledGateway->setText(FormatAddress(a->gateways.isEmpty() ? 0 : a->gateways.first()));
  m_filling = false;
  UpdateButtons();
}

void CWelkorImpl::EditDNSServers() {
  NetAdapter* a = Current();
  if (!a || !EditList(&a->dnsServers)) return;
  a->dnsChanged = true;
  m_filling = true;
  ledDNSServer->setText(FormatAddress(a->dnsServers.isEmpty() ? 0 : a->dnsServers.first()));
  m_filling = false;
  UpdateButtons();
}

void CWelkorImpl::SelectMainTab(int page) {
  const QSignalBlocker b(tbPageMain);
  tbPageMain->setCurrentIndex(page);
  wsMain->setCurrentIndex(page);
}

void CWelkorImpl::SelectNetTab(int page) {
  const QSignalBlocker b(tbPageFirst);
  tbPageFirst->setCurrentIndex(page);
  netWidgetStack->setCurrentIndex(page);
}

void CWelkorImpl::UpdateButtons() {
  const NetAdapter* a = Current();
  const bool lease = a && a->dhcp && !a->addressChanged;
  btnRenew->setEnabled(lease);
  btnRelease->setEnabled(lease);
  const bool flags = a && (a->addressChanged || a->dnsChanged || a->winsChanged);
  btnApply->setEnabled(flags || ledHostName->text() != m_id.computerName || ledDomain->text() != m_id.group ||
                       ledDNSSuffix->text() != m_id.dnsSuffix);
}

void CWelkorImpl::RefreshAdapters() {
  const int index = CurrentIndex();
  ReadAdapters();
  if (index >= m_Adapters.size()) qWarning("CWelkorImpl::RefreshAdapters: adapter %d is gone", index);
  SelectAdapter(index);
  UpdateButtons();
}

bool CWelkorImpl::ValidateFields() {
  QString message = tr("Ip address %1 is not valid.");
  QLineEdit* report = nullptr;
  const struct {
    QLineEdit* field;
    int tab;
  } addresses[] = {{ledIPAddress, 0}, {ledSubNet, 0},     {ledGateway, 0},
                   {ledDNSServer, 1}, {ledPrimaryWINS, 1}, {ledSecondaryWINS, 1}};
  for (const auto& f : addresses)
    if (!IsValidAddressText(f.field->text())) {
      SelectNetTab(f.tab);
      report = f.field;
      message = f.field == ledSubNet ? tr("Subnet mask %1 is not valid.") : tr("Ip address %1 is not valid.");
    }
  if (ledHostName->text().isEmpty()) {
    SelectMainTab(2);
    message = tr("Computer name is empty.");
    report = ledHostName;
  }
  if (ledDomain->text().isEmpty()) {
    SelectMainTab(2);
    message = tr("Group/domain name is empty.");
    report = ledDomain;
  }
  if (!rbtnAuto->isChecked() && (ckbDNSAuto->isChecked() || ckbHaveWins->isChecked())) {
    SelectNetTab(1);
    message = tr("DNS/WINS can not be set automatically in current configuration.");
    report = ckbDNSAuto->isChecked() ? ledDNSServer : ledPrimaryWINS;
  }
  if (!report) return true;
  ShowMessage(this, message.contains(QLatin1String("%1")) ? message.arg(report->text()) : message);
  report->setFocus();
  report->selectAll();
  return false;
}

bool CWelkorImpl::ApplyAdapter(int position) {
  if (position < 0 || position >= m_Adapters.size()) {
    qWarning("CWelkorImpl::ApplyAdapter: adapter %d does not exist", position);
    return false;
  }
  if (!ValidateFields()) return false;
  const NetAdapter a = m_Adapters[position];
  if (!a.addressChanged && !a.dnsChanged && !a.winsChanged) return true;
  const auto run = [this](const QStringList& batch) {
    unsigned e = 0;
    if (RunCommands(batch, &e)) return true;
    ShowError(this, e);
    return false;
  };
  if (a.dnsChanged && !run(DnsBatch(a))) return false;
  if (a.winsChanged && !run(WinsBatch(a))) return false;
  if (a.addressChanged && !run(AddressBatch(a))) return false;
  return true;
}

bool CWelkorImpl::ApplyIdentification() {
  bool result = true, anyFailed = false;
  DWORD error = 0;
  if (ledHostName->text().compare(m_id.computerName, Qt::CaseInsensitive) != 0) {
    if (SetComputerNameEx(4, ledHostName->text().toStdString())) {
      NetRenameMachineInDomain(ledHostName->text().toStdString(), 0x40);
      m_id.computerName = ledHostName->text();
    } else {
      result = false;
      anyFailed = true;
      error = GetLastError();
    }
  }
  if (result && ledDomain->text().compare(m_id.group, Qt::CaseInsensitive) != 0) {
    const DWORD e = NetJoinDomain(ledDomain->text().toStdString(), "");
    if (e == 0) {
      m_id.group = ledDomain->text();
    } else {
      result = false;
      anyFailed = true;
      error = e;
    }
  }
  if (ledDNSSuffix->text().compare(m_id.dnsSuffix, Qt::CaseInsensitive) != 0) {
    if (SetComputerNameEx(6, ledDNSSuffix->text().toStdString())) {
      m_id.dnsSuffix = ledDNSSuffix->text();
    } else {
      result = false;
      anyFailed = true;
      error = GetLastError();
    }
  }
  // A failed rename or join stays a failure even when the suffix change works.
  if (anyFailed) {
    ShowError(this, error);
    return false;
  }
  return result;
}

bool CWelkorImpl::ApplyAll() {
  WaitCursor wait;
  for (int i = 0; i < m_Adapters.size(); ++i)
    if (!ApplyAdapter(i)) return false;
  return ApplyIdentification();
}

void CWelkorImpl::ApplyClick() {
  if (!ApplyAdapter(CurrentIndex()) || !ApplyIdentification()) return;
  if (NetAdapter* a = Current()) a->addressChanged = a->dnsChanged = a->winsChanged = false;
  UpdateButtons();
}

void CWelkorImpl::OKClick() {
  if (ApplyAll()) accept();
}

void CWelkorImpl::CancelClick() { reject(); }

void CWelkorImpl::btnRenew_clicked() { RenewOrRelease(1); }
void CWelkorImpl::btnRelease_clicked() { RenewOrRelease(0); }

void CWelkorImpl::RenewOrRelease(int mode) {
  WaitCursor wait;
  std::vector<std::string> names;
  if (const DWORD e = GetInterfaceNames(&names)) {
    ShowError(this, e);
    return;
  }
  const NetAdapter* a = Current();
  if (names.empty() || !a) return RefreshAdapters();
  for (const std::string& n : names) {
    if (!QString::fromStdString(n).contains(a->name)) continue;
    DWORD r = mode ? IpRenewAddress(a->name.toStdString()) : IpReleaseAddress(a->name.toStdString());
    if (mode && (r == ERROR_SEM_TIMEOUT || r == ERROR_FILE_NOT_FOUND)) r = ERROR_NETNAME_DELETED;
    if (r) return ShowError(this, r);
    return RefreshAdapters();
  }
  RefreshAdapters();
}

unsigned CWelkorImpl::FillDrives() {
  chlShareList->clear();
  std::vector<NetConnection> list;
  const DWORD e = NetUseEnumConnections(&list);
  if (e == ERROR_MORE_DATA) return 0;
  if (e) return e;
  for (const NetConnection& c : list)
    chlShareList->addTopLevelItem(
        new QTreeWidgetItem(QStringList{QString::fromStdString(c.local), QString::fromStdString(c.remote)}));
  return 0;
}

void CWelkorImpl::MapNetDrive() {
  QString letter;
  ::MapNetworkDrive(this, &letter);
  FillDrives();
}

void CWelkorImpl::DisconnectDrive() {
  QTreeWidgetItem* row = chlShareList->currentItem();
  if (!row) return;
  const QString name = row->text(0).isEmpty() ? row->text(1) : row->text(0);
  if (const DWORD e = WNetCancelConnection(name.toStdString())) ShowError(this, e);
  FillDrives();
}

unsigned CWelkorImpl::SaveSettings(const QString& path) { return welkor::SaveSettings(path, m_Adapters, m_id); }

unsigned CWelkorImpl::LoadSettings(const QString& path) { return welkor::LoadSettings(path, &m_Adapters, &m_id); }

namespace {
QString AskFile(QWidget* parent, bool save) {
  FileDlgParams p;
  p.controlFlags = 7;  // navigation, look-in and name bars
  p.rootMask = 0x11;   // local places and the network
  p.dialogFlags = save ? kFileDlgSave : kFileDlgMustExist;
  p.filters = {QObject::tr("Ini Files (*.ini)")};
  p.caption = save ? QObject::tr("Save to file") : QObject::tr("Load from file");
  p.fileName = QStringLiteral("network.ini");
  p.settingsKey = QStringLiteral("CWelkorImpl");
  return GetFileName(parent, &p) ? p.result.trimmed() : QString();
}
}  // namespace

void CWelkorImpl::SaveToFile() {
  const QString path = chooseFile ? chooseFile(true) : AskFile(this, true);
  if (path.isEmpty()) return;
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    ShowMessage(this, tr("Can not create a file."));
    return;
  }
  f.close();
  if (SaveSettings(path)) ShowMessage(this, tr("Can not save parameters to file."), path);
}

void CWelkorImpl::LoadFromFile() {
  const QString path = chooseFile ? chooseFile(false) : AskFile(this, false);
  if (path.isEmpty()) return;
  if (LoadSettings(path)) {
    ShowMessage(this, tr("Can not load parameters from file."), path);
    return;
  }
  SelectAdapter(CurrentIndex());
  UpdateButtons();
}

}  // namespace welkor

#undef WELKOR_NOT_IMPLEMENTED
