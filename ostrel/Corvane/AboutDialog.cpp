// The About dialog.
#include "ostrel/Corvane/Dialogs.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "ostrel/Corvane/DialogWidgets.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"

using namespace corvanedialogs;

// ---- about ----

CAboutDialog::CAboutDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CAboutDialog"));
  setWindowTitle(tr("About <ProductName>"));
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(11, 11, 11, 11);
  grid->setSpacing(6);
  grid->setSizeConstraint(QLayout::SetFixedSize);
  m_DlgLabel = Header(this, "m_DlgLabel", "_623-application.png", QString(), QString());
  grid->addWidget(m_DlgLabel, 0, 0, 1, 3);
  m_CopyrightText = new QLabel(this);
  m_CopyrightText->setObjectName(QStringLiteral("m_CopyrightText"));
  grid->addItem(new QSpacerItem(16, 16, QSizePolicy::Fixed, QSizePolicy::Minimum), 1, 0);
  grid->addWidget(m_CopyrightText, 1, 1, 1, 2);
  grid->addWidget(new QLabel(tr("<b>Version: information:</b>"), this), 2, 0, 1, 3);
  m_VersionText = new QLabel(this);
  m_VersionText->setObjectName(QStringLiteral("m_VersionText"));
  grid->addWidget(m_VersionText, 3, 1, 1, 2);
  grid->addWidget(new QLabel(tr("<b>Contact information:</b>"), this), 4, 0, 1, 3);
  m_URL = new CLabelEx(this, "m_URL");
  m_URL->SetHyperLinkMode(true);
  m_EMail = new CLabelEx(this, "m_EMail");
  m_EMail->SetHyperLinkMode(true);
  m_Phone = new CLabelEx(this, "m_Phone");
  grid->addWidget(new QLabel(tr("Company home page:"), this), 5, 1);
  grid->addWidget(m_URL, 5, 2);
  grid->addWidget(new QLabel(tr("Sales e-mail:"), this), 6, 1);
  grid->addWidget(m_EMail, 6, 2);
  grid->addWidget(new QLabel(tr("Sales phone:"), this), 7, 1);
  grid->addWidget(m_Phone, 7, 2);
  pushButton5 = Button(this, "pushButton5", tr("&Close"));
  grid->addLayout(ButtonRow(nullptr, pushButton5), 9, 0, 1, 3);
  m_DlgLabel->setMinimumSize(std::max(350, m_DlgLabel->ComputedSize(350).width()), m_DlgLabel->ComputedSize(350).height());
  const QString bundle = tr("<BundleName>");
  if (!bundle.isEmpty() && bundle != QStringLiteral("<BundleName>")) {
    m_DlgLabel->SetCaption(bundle + QLatin1Char(' ') + tr("<BundleVersion>"));
    m_DlgLabel->SetSubCaption(tr("<ProductName>"));
  } else {
    m_DlgLabel->SetCaption(tr("<ProductName>"));
    m_DlgLabel->SetHasSubCaption(false);
  }
  m_CopyrightText->setText(tr("<ProductCopyright>"));
  m_VersionText->setText(QStringLiteral("%1 %2.%3").arg(ShortName()).arg(1).arg(2));
  m_URL->setText(tr("<CompanyHomeURL>"));
  m_EMail->setText(tr("<SalesEmail>"));
  m_Phone->setText(tr("<SalesPhone>"));
  connect(m_URL, qOverload<>(&CLabelEx::Clicked), this, &CAboutDialog::OnHomeURL);
  connect(m_EMail, qOverload<>(&CLabelEx::Clicked), this, &CAboutDialog::OnSalesEMail);
  connect(pushButton5, &QPushButton::clicked, this, &CAboutDialog::OnClose);
}

void CAboutDialog::OnHomeURL() { ShowShellError(this, m_URL->text(), QString()); }
void CAboutDialog::OnSalesEMail() { ShowShellError(this, QStringLiteral("mailto:") + m_EMail->text(), QString()); }
