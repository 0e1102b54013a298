// The licence window.
#include "launchers/tesslo/Tesslo.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStringDecoder>
#include <QVBoxLayout>

#include "launchers/vcl/Vcl.h"

namespace tesslo {

TForm1::TForm1(const QString& iniArgument, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Form1"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setFixedSize(493, 358);
  setFont(QFont(QStringLiteral("Lucida Sans Unicode")));
  auto* l = new QVBoxLayout(this);
  lTop = new QLabel(tr("Press Page Down to see the rest of the agreement."), this);
  lTop->setObjectName(QStringLiteral("lTop"));
  TntMemo1 = new QPlainTextEdit(this);
  TntMemo1->setObjectName(QStringLiteral("TntMemo1"));
  TntMemo1->setReadOnly(true);
  TntMemo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  lCenter = new QLabel(tr("If you accept the terms of the agreement, click the check box below."), this);
  lCenter->setObjectName(QStringLiteral("lCenter"));
  cbAccept = new QCheckBox(tr("I a&ccept the terms in the License Agreement"), this);
  cbAccept->setObjectName(QStringLiteral("cbAccept"));
  auto* bevel = new QFrame(this);
  bevel->setFrameShape(QFrame::HLine);
  bOk = new QPushButton(tr("&Accept"), this);
  bOk->setObjectName(QStringLiteral("bOk"));
  bOk->setEnabled(false);
  bCancel = new QPushButton(tr("&Decline"), this);
  bCancel->setObjectName(QStringLiteral("bCancel"));
  l->addWidget(lTop);
  l->addWidget(TntMemo1, 1);
  l->addWidget(lCenter);
  l->addWidget(cbAccept);
  l->addWidget(bevel);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(bOk);
  row->addWidget(bCancel);
  l->addLayout(row);
  connect(cbAccept, &QCheckBox::toggled, bOk, &QPushButton::setEnabled);
  connect(bOk, &QPushButton::clicked, this, &TForm1::bOk1Click);
  connect(bCancel, &QPushButton::clicked, this, &TForm1::bCancel1Click);

  // FormCreate.
  m_folder = vcl::ProgramFolder();
  m_ini = iniArgument.isEmpty() ? vcl::OwnIniPath() : m_folder + iniArgument;
  const vcl::TIniFile ini(m_ini);
  Programm_Execute = ini.ReadBytes("apps", "Programm_Execute");
  LicenseFile = ini.ReadBytes("apps", "LicenseFile");
  bOkText = ini.ReadString("apps", "bOk", QStringLiteral("&Accept"));
  bCancelText = ini.ReadString("apps", "bCancel", QStringLiteral("&Decline"));
  lTopText = ini.ReadString("apps", "lTop");
  lCenterText = ini.ReadString("apps", "lCenter");
  cbAcceptText = ini.ReadString("apps", "cbAccept");
  captionText = ini.ReadString("apps", "Caption ");
  QFile licence(vcl::ExpandEnvironment(QString::fromLocal8Bit(LicenseFile)).replace(QLatin1Char('\\'), QLatin1Char('/')));
  if (!LicenseFile.isEmpty() && licence.open(QIODevice::ReadOnly)) {
    const QByteArray data = licence.readAll();
    // A Unicode text file (byte-order mark), else UTF-8 when it decodes, else Latin-1.
    auto encoding = QStringConverter::encodingForData(data);
    QStringDecoder decoder(encoding.value_or(QStringConverter::Utf8));
    QString text = decoder.decode(data);
    if (!encoding && decoder.hasError()) text = QString::fromLatin1(data);
    TntMemo1->setPlainText(text);
  }
  if (const QScreen* s = QGuiApplication::primaryScreen()) move(s->geometry().center() - rect().center());
}

void TForm1::showEvent(QShowEvent* e) {
  bOk->setText(bOkText);
  bCancel->setText(bCancelText);
  lTop->setText(lTopText);
  lCenter->setText(lCenterText);
  cbAccept->setText(cbAcceptText);
  setWindowTitle(captionText);
  QWidget::showEvent(e);
}

QString TForm1::ProgramToRun() const {
  QString p = vcl::ExpandEnvironment(QString::fromLocal8Bit(Programm_Execute));
  const int at = p.indexOf(QLatin1String(".."));
  if (at >= 0) p.replace(at, 2, m_folder);
  p.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return QFileInfo(p).isFile() ? p : QString();
}

void TForm1::bOk1Click() {
  const QString program = ProgramToRun();
  if (!program.isEmpty()) {
    showMinimized();
    // The path is one argument, whatever blanks it holds.
    vcl::WinExec32AndWait(QLatin1Char('"') + program + QLatin1Char('"'), QString(), 1, 0);
  }
  close();
}

void TForm1::bCancel1Click() {
  if (vcl::ExitWindows(vcl::EWX_REBOOT)) close();
}

}  // namespace tesslo
