// The options dialog: where the store lies.
#include "ostrel/Corvane/Dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ostrel/Corvane/DialogWidgets.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/commctls/StaticTip.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"

using namespace corvanedialogs;

// ---- options ----

COptionsDlg::COptionsDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("COptionsDlg"));
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(11, 11, 11, 11);
  grid->setSpacing(6);
  cTaskDlgLabel1 = Header(this, "cTaskDlgLabel1", "setting32.png", tr("Change console settings"),
                          tr("Change the options that affect console behavior."));
  grid->addWidget(cTaskDlgLabel1, 0, 0, 1, 2);
  grid->addWidget(new QLabel(tr("Path to the OSTREL Storage:"), this), 1, 0, 1, 2);
  m_leFilePath = Edit(this, "m_leFilePath");
  m_pbBrowse = Button(this, "m_pbBrowse", tr("&Browse..."));
  grid->addWidget(m_leFilePath, 2, 0);
  grid->addWidget(m_pbBrowse, 2, 1);
  auto* tip = new CStaticTip(this, "cStaticTip1");
  tip->SetTipText(tr("This setting will not take effect until next time the program is started"));
  grid->addWidget(tip, 3, 0, 1, 2);
  m_pbOk = Button(this, "m_pbOk", tr("&OK"));
  m_pbOk->setEnabled(false);
  m_pbOk->setDefault(true);
  m_pbCancel = Button(this, "m_pbCancel", tr("&Cancel"));
  grid->addLayout(ButtonRow(m_pbOk, m_pbCancel), 4, 0, 1, 2);
  setMinimumSize(448, 215);
  connect(m_pbOk, &QPushButton::clicked, this, &COptionsDlg::On_Ok);
  connect(m_pbCancel, &QPushButton::clicked, this, &COptionsDlg::On_Cancel);
  connect(m_pbBrowse, &QPushButton::clicked, this, &COptionsDlg::On_Browse);
  connect(m_leFilePath, &QLineEdit::textChanged, this, &COptionsDlg::On_textChanged);
  m_start = PendingStoragePath().isEmpty() ? CurrentStoragePath() : PendingStoragePath();
  m_leFilePath->setText(m_start);
  On_textChanged(m_start);
  setWindowTitle(ShortName());
}

void COptionsDlg::On_textChanged(const QString& text) { m_pbOk->setEnabled(!text.isEmpty() && QFileInfo::exists(text)); }

void COptionsDlg::On_Browse() {
  if (m_start.isEmpty()) {
    m_start = QDir::homePath();
    if (!CurrentStoragePath().isEmpty()) m_start = CurrentStoragePath();
  }
  const QString folder = QFileDialog::getExistingDirectory(this, tr("Choose a Ostrev Storage"),
                                                           QFileInfo(m_start).absoluteFilePath(),
                                                           QFileDialog::ShowDirsOnly);
  if (!folder.isEmpty()) m_leFilePath->setText(folder);
}

void COptionsDlg::On_Ok() {
  PendingStoragePath() = m_leFilePath->text();
  accept();
}
