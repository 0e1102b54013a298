// The input and map-network-drive dialogs.
#include "qt_ui/lib/holvane/commdlgs/InputDialogs.h"

#include <pwd.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "qt_ui/lib/holvane/Paths.h"
#include "platform/win32/Network.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/Delimiter.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/commdlgs/DialogParts.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"

namespace {
constexpr unsigned kErrorExtended = 1208;

// A network drive on Linux is the share mounted over CIFS on the letter's
// folder (the Win32 stand-in's connection call).
unsigned MountShare(const NetConnectRequest& r, QString* providerText, unsigned* providerCode) {
  const DWORD e = WNetAddConnection(r.letter.toStdString(), r.path.toStdString(),
                                    r.defaultCredentials ? std::string() : r.user.toStdString(),
                                    r.defaultCredentials ? std::string() : r.password.toStdString(), r.flags);
  if (e == kErrorExtended) {
    DWORD code = 0;
    std::string text;
    WNetGetLastError(&code, &text);
    *providerText = QString::fromLocal8Bit(text.c_str());
    *providerCode = code;
  }
  return e;
}
NetConnector g_connector = &MountShare;

bool LocalAccounts(const QString& system, const QString& account, QString* domain) {
  if (!system.isEmpty()) return false;  // no other system answers here
  const QByteArray name = account.toLocal8Bit();
  if (!getpwnam(name.constData())) return false;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return false;
  *domain = QString::fromLocal8Bit(host).section('.', 0, 0).toUpper();
  return true;
}
AccountLookup g_lookup = &LocalAccounts;

}  // namespace

void SetNetConnector(NetConnector connector) { g_connector = connector ? connector : &MountShare; }
void SetAccountLookup(AccountLookup lookup) { g_lookup = lookup ? lookup : &LocalAccounts; }

bool QualifyAccountName(const QString& system, const QString& account, QString* result) {
  if (!result || account.isEmpty()) return false;
  QString domain;
  if (!g_lookup(system, account, &domain)) return false;
  *result = domain + '\\' + account;
  return true;
}

void InitCaptionWidth(CTaskDlgLabel* label) {
  if (label) label->setMinimumWidth(label->ComputedSize(380).width());
}

// ---- InputDlg ----

InputDlg::InputDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("InputDlg");
  setWindowTitle(tr("Form1"));
  auto* layout = new QVBoxLayout(this);
  m_lpTaskLabel = new CTaskDlgLabel(this, "m_lpTaskLabel");
  layout->addWidget(m_lpTaskLabel);
  m_lpInput = new QLineEdit(this);
  m_lpInput->setObjectName("m_lpInput");
  m_lpInputLabel = NamedLabel(this, "m_lpInputLabel", tr("File Name:"), false, m_lpInput);
  auto* row = new QHBoxLayout;
  row->addWidget(m_lpInputLabel);
  row->addWidget(m_lpInput, 1);
  layout->addLayout(row);
  m_ok = NamedButton(this, "OKBtn", tr("OK"));
  m_ok->setDefault(true);
  auto* cancel = NamedButton(this, "CancelBtn", tr("Cancel"));
  layout->addLayout(RightAligned({m_ok, cancel}));
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_lpInput, &QLineEdit::textChanged, this, &InputDlg::checkInput);
  connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
  InitCaptionWidth(m_lpTaskLabel);
}

void InputDlg::checkInput(const QString&) {
  QString text = m_lpInput->text();
  int pos = 0;
  const QValidator* v = m_lpInput->validator();
  m_ok->setEnabled(!v || v->validate(text, pos) == QValidator::Acceptable);
}

bool AskFolderName(const QString& caption, const QString& labelCaption, const QString& labelSubCaption,
                   const QByteArray& icon, QWidget* parent, QString* name) {
  if (name) *name = QString();
  InputDlg d(parent);
  d.setWindowTitle(caption.isEmpty() ? QObject::tr("<ProductName>") : caption);
  CTaskDlgLabel* label = d.TaskLabel();
  if (labelCaption.isEmpty() && labelSubCaption.isEmpty()) {
    label->hide();
  } else {
    label->SetHasCaption(!labelCaption.isEmpty());
    label->SetCaption(labelCaption);
    label->SetSubCaption(labelSubCaption);
    if (!icon.isEmpty()) label->SetIcon(icon);
  }
  d.InputLabel()->setText(QObject::tr("Folder Name:"));
  const QString pattern = GetAppRxString(kRxLatinFileName);
  if (!pattern.isEmpty())
    d.Input()->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QRegularExpression::anchoredPattern(pattern)), &d));
  d.checkInput(QString());
  if (d.exec() != QDialog::Accepted) return false;
  if (name) *name = d.Input()->text();
  return true;
}

// ---- MapNetDrive ----

MapNetDrive::MapNetDrive(QWidget* parent) : QDialog(parent) {
  setObjectName("MapNetDrive");
  setWindowTitle(tr("Map Network Drive"));
  auto* layout = new QVBoxLayout(this);
  auto* location = new QGroupBox(tr("Remote location mapping"), this);
  location->setObjectName("grLocation");
  auto* grid = new QGridLayout(location);
  m_letters = new QComboBox(location);
  m_letters->setObjectName("cbLetter");
  for (char c = 'A'; c <= 'Z'; ++c) m_letters->addItem(QStringLiteral("%1:").arg(QLatin1Char(c)));
  m_path = new QLineEdit(location);
  m_path->setObjectName("edPath");
  // Room for a share path as people type them: server, share and a folder.
  m_path->setMinimumWidth(m_path->fontMetrics().averageCharWidth() * 40);
  auto* browse = NamedButton(location, "btnBrowse", QStringLiteral("..."));
  m_permanent = new QCheckBox(tr("Make permanent connection"), location);
  m_permanent->setObjectName("ckbPermanent");
  grid->addWidget(NamedLabel(location, "lbMapLetter", tr("Map to drive letter :"), false, m_letters), 0, 0);
  grid->addWidget(m_letters, 0, 1, 1, 2);
  grid->addWidget(NamedLabel(location, "lbPath", tr("A network share    :"), false, m_path), 1, 0);
  grid->addWidget(m_path, 1, 1);
  grid->addWidget(browse, 1, 2);
  grid->addWidget(m_permanent, 2, 0, 1, 3);
  layout->addWidget(location);
  m_diffUser = new CHDelimeter(this, "hdDiffUser");
  m_diffUser->SetHasLine(false);
  m_diffUser->SetExpandedCaption(tr("Connect as user"));
  m_diffUser->SetCollapsedCaption(tr("Connect as user"));
  layout->addWidget(m_diffUser);
  m_logon = new QGroupBox(tr("Remote logon"), this);
  m_logon->setObjectName("grLogon");
  auto* logon = new QGridLayout(m_logon);
  m_user = new QLineEdit(m_logon);
  m_user->setObjectName("edUserName");
  m_password = new QLineEdit(m_logon);
  m_password->setObjectName("edPassword");
  m_password->setEchoMode(QLineEdit::Password);
  logon->addWidget(NamedLabel(m_logon, "lbUserName", tr("Connect as user : "), false, m_user), 0, 0);
  logon->addWidget(m_user, 0, 1);
  logon->addWidget(NamedLabel(m_logon, "lbPassword", tr("Password"), false, m_password), 1, 0);
  logon->addWidget(m_password, 1, 1);
  layout->addWidget(m_logon);
  m_ok = NamedButton(this, "buttonOk", tr("&OK"));
  m_ok->setEnabled(false);
  m_ok->setDefault(true);
  m_ok->setAutoDefault(true);
  auto* cancel = NamedButton(this, "buttonCancel", tr("&Cancel"));
  m_ok->setShortcut(QKeySequence());
  cancel->setShortcut(QKeySequence());
  layout->addLayout(RightAligned({m_ok, cancel}));
  setTabOrder(m_letters, m_path);
  setTabOrder(m_path, m_permanent);
  setTabOrder(m_permanent, m_user);
  setTabOrder(m_user, m_password);
  setTabOrder(m_password, m_ok);
  setTabOrder(m_ok, cancel);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_ok, &QPushButton::clicked, this, &MapNetDrive::buttonOk_clicked);
  connect(m_path, &QLineEdit::textChanged, this, &MapNetDrive::edPath_textChanged);
  connect(browse, &QPushButton::clicked, this, &MapNetDrive::btnBrowse_clicked);
  connect(m_diffUser, &CHDelimeter::StateChanged, this, &MapNetDrive::hdDiffUser_StateChanged);
  init();
}

void MapNetDrive::init() {
  static const QRegularExpression share(QStringLiteral("[^*?\"<>|]+"));
  m_path->setValidator(new QRegularExpressionValidator(share, this));
  m_letters->clear();
  const QList<QFileInfo> drives = GetLogicalDriveList();
  for (char c = 'A'; c <= 'Z'; ++c) {
    const QString letter = QStringLiteral("%1:").arg(QLatin1Char(c));
    bool used = c == 'B';
    for (const QFileInfo& d : drives)
      if (d.filePath().startsWith(letter, Qt::CaseInsensitive)) used = true;
    if (!used) m_letters->insertItem(0, letter);
  }
  m_letters->setCurrentIndex(0);
  if (IsWindowsPE()) m_permanent->setEnabled(false);
  m_logon->setVisible(m_diffUser->Expanded());
  m_diffUser->Expand(false);
}

void MapNetDrive::edPath_textChanged(const QString& str) { m_ok->setEnabled(!str.isEmpty()); }

void MapNetDrive::hdDiffUser_StateChanged(bool bExpand) {
  m_logon->setVisible(bExpand);
  if (layout()) layout()->activate();
  // Before the dialog first shows its width is no width of its own (a
  // child's default): it then takes its size from its layout.
  if (isVisible()) resize(qMax(width(), minimumSizeHint().width()), minimumSizeHint().height());
}

void MapNetDrive::btnBrowse_clicked() {
  FolderDlgParams params;
  params.controlFlags = 2;
  params.rootMask = 16;
  params.caption = tr("Select a folder");
  params.initialFolder = GetAppSubDirectory(4);
  params.settingsKey = QStringLiteral("MapNetDrive");
  if (SelectFolder(this, &params) == 1) m_path->setText(params.result);
}

void MapNetDrive::buttonOk_clicked() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const bool pe = IsWindowsPE();
  NetConnectRequest r;
  r.flags = (pe ? 8u : 16u) | (m_permanent->isChecked() ? 1u : 0u);
  r.letter = m_letters->currentText();
  r.path = m_path->text();
  if (r.path.endsWith('\\') || r.path.endsWith('/')) r.path.chop(1);
  r.user = m_user->text();
  r.password = m_password->text();
  r.defaultCredentials = r.user.isEmpty();
  if (!r.user.isEmpty() && !r.user.contains('@') && !r.user.contains('\\') && r.path.startsWith(QLatin1String("\\\\"))) {
    QString qualified;
    const QString server = r.path.mid(2).section('\\', 0, 0);
    if (QualifyAccountName(QString(), r.user, &qualified) || QualifyAccountName(server, r.user, &qualified))
      r.user = qualified;
  }
  QString providerText;
  unsigned providerCode = 0;
  m_last = r;
  unsigned error = g_connector(r, &providerText, &providerCode);
  if (error) {
    NetConnectRequest second = r;
    second.owner = pe ? this : nullptr;
    if (second.defaultCredentials) second.user.clear(), second.password.clear();
    m_last = second;
    error = g_connector(second, &providerText, &providerCode);
  }
  // The password is not kept past the attempt.
  m_last.password.fill(QChar(0));
  m_last.password.clear();
  if (!error) {
    QApplication::restoreOverrideCursor();
    accept();
    return;
  }
  QString text;
  unsigned code = error;
  if (error == kErrorExtended) text = providerText, code = providerCode;
  else text = GetSystemErrorText(error);
  QApplication::restoreOverrideCursor();
  IssueErrorMessage(this, tr("%1 ( error code %2 )").arg(text).arg(code));
}

bool MapNetworkDrive(QWidget* parent, QString* letter) {
  MapNetDrive d(parent);
  if (d.exec() != 1) return false;
  if (letter) *letter = d.Letters()->currentText();
  return true;
}
