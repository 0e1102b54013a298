// The NTFS-convert and password dialogs.
#include "qt_ui/lib/holvane/commdlgs/ConvertDialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commdlgs/DialogParts.h"
#include "vossel/vossel.h"

namespace {

// The header of both dialogs: a bold line on its own background, a line,
// an icon and a hint.
void Header(QDialog* d, QVBoxLayout* layout, const QString& title, const QByteArray& icon, const QString& hint) {
  auto* frame = new QFrame(d);
  frame->setObjectName("frame3");
  frame->setAutoFillBackground(true);
  QPalette p = frame->palette();
  p.setColor(QPalette::Window, p.color(QPalette::Base));
  frame->setPalette(p);
  auto* inner = new QVBoxLayout(frame);
  inner->addWidget(NamedLabel(frame, "textLabel2_2", title, true));
  layout->addWidget(frame);
  auto* line = new QFrame(d);
  line->setObjectName("line1");
  line->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  layout->addWidget(line);
  auto* row = new QHBoxLayout;
  auto* picture = NamedLabel(d, "WarningIcon", QString());
  picture->setPixmap(QPixmap::fromImage(LoadResourceImage(QString::fromUtf8(icon))));
  row->addWidget(picture);
  row->addWidget(NamedLabel(d, "textLabel1_2", hint, true), 1);
  layout->addLayout(row);
}

// At most 13 characters that the archive keeps whole: a password longer
// than its 15 bytes in UTF-8 would be cut and then never match.
class PasswordValidator : public QValidator {
 public:
  PasswordValidator(QObject* parent, QValidator* filter) : QValidator(parent), m_filter(filter) {}
  State validate(QString& input, int& pos) const override {
    if (input.toUtf8().size() > PasswordDlg::kMaxPasswordBytes) return Invalid;
    return m_filter ? m_filter->validate(input, pos) : Acceptable;
  }

 private:
  QValidator* m_filter;
};

}  // namespace

NTFSConvertDlg::NTFSConvertDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("NTFSConvertDlg");
  setWindowTitle(tr("NTFS Convert options"));
  auto* layout = new QVBoxLayout(this);
  Header(this, layout,
         tr("<b>To allow accurate NTFS &lt;-&gt; FAT/FAT32 conversion the correct locale settings should be "
            "specified.</b>"),
         "warning_large.png", tr("Please, verify that the following settings are correct."));
  auto* languageRow = new QHBoxLayout;
  languageRow->addWidget(NamedLabel(this, "textLabel2_3", tr("File names language:")));
  m_languages = new QComboBox(this);
  m_languages->setObjectName("FileNamesLangCombo");
  languageRow->addWidget(m_languages, 1);
  layout->addLayout(languageRow);
  auto* zoneRow = new QHBoxLayout;
  zoneRow->addWidget(NamedLabel(this, "textLabel2", tr("Time zone:")));
  m_zones = new QComboBox(this);
  m_zones->setObjectName("TimeZoneCombo");
  zoneRow->addWidget(m_zones, 1);
  layout->addLayout(zoneRow);
  auto* dontShow = new QCheckBox(tr("Do not show this dialog again"), this);
  dontShow->setObjectName("DontShowCheck");
  layout->addWidget(dontShow);
  m_ok = NamedButton(this, "BtnOK", tr("&OK"));
  auto* cancel = NamedButton(this, "BtnCancel", tr("&Cancel"));
  layout->addLayout(RightAligned({m_ok, cancel}));
  m_ok->setDefault(true);
  connect(m_ok, &QPushButton::clicked, this, &NTFSConvertDlg::BtnOK_clicked);
  connect(dontShow, &QCheckBox::toggled, this, &NTFSConvertDlg::DontShowCheck_toggled);
  connect(cancel, &QPushButton::clicked, this, &NTFSConvertDlg::BtnCancel_clicked);

  const void* table = nullptr;
  FillTimeZoneCombo(m_zones, &table, &m_zoneCount);
  m_zoneTable = static_cast<const TimeZoneEntry*>(table);
  FillCodePageCombo(m_languages, &m_entries);
  m_languages->setEnabled(!m_entries.isEmpty());
  if (!m_zones->isEnabled() && !m_languages->isEnabled()) m_ok->setEnabled(false);
}

void NTFSConvertDlg::SetTimeZone(int index) {
  chosenTimeZone = index;
  if (!m_zones->isEnabled() || index < 0 || index >= m_zones->count()) return;
  m_zones->setCurrentIndex(index);
  chosenTimeZone = initialTimeZone = index;
}

void NTFSConvertDlg::SetLanguage(std::uint16_t codePage, std::uint16_t index) {
  chosenCodePage = codePage;
  chosenLanguage = index;
  for (int i = 0; i < m_entries.size(); ++i)
    if (m_entries[i].codePage == codePage && m_entries[i].nameIndex == index) {
      initialLanguage = i;
      m_languages->setCurrentIndex(i);
      return;
    }
}

void NTFSConvertDlg::BtnOK_clicked() {
  int zone = -1, language = -1;
  if (m_zones->isEnabled()) {
    zone = m_zones->currentIndex();
    if (zone >= 0 && zone < m_zoneCount) chosenOffset = static_cast<short>(m_zoneTable[zone].bias);
    chosenTimeZone = zone;
  }
  if (m_languages->isEnabled()) {
    language = m_languages->currentIndex();
    if (language >= 0 && language < m_entries.size()) {
      chosenCodePage = m_entries[language].codePage;
      chosenLanguage = m_entries[language].nameIndex;
    }
  }
  timeZoneChanged = zone != initialTimeZone;
  languageChanged = language != initialLanguage;
  done(1);
}

PasswordDlg::PasswordDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("PasswordDlg");
  setWindowTitle(tr("Enter a password"));
  auto* layout = new QVBoxLayout(this);
  Header(this, layout, tr("<b>The archive is protected with password.</b>"), "keys_large",
         tr("Please enter a password or click <b>Cancel</b> to stop the operation."));
  auto* row = new QHBoxLayout;
  auto* label = NamedLabel(this, "textLabel2", tr("Password:"));
  m_edit = new QLineEdit(this);
  m_edit->setObjectName("PasswordEdit");
  m_edit->setEchoMode(QLineEdit::Password);
  m_edit->setMaxLength(13);
  label->setBuddy(m_edit);
  row->addWidget(label);
  row->addWidget(m_edit, 1);
  layout->addLayout(row);
  auto* cancel = NamedButton(this, "BtnCancel", tr("&Cancel"));
  auto* ok = NamedButton(this, "BtnOK", tr("&OK"));
  ok->setDefault(true);
  layout->addLayout(RightAligned({ok, cancel}));
  connect(ok, &QPushButton::clicked, this, &PasswordDlg::BtnOK_clicked);
  connect(cancel, &QPushButton::clicked, this, &PasswordDlg::BtnCancel_clicked);
  m_edit->setValidator(new PasswordValidator(this, GetAppRxValidator(this, kRxString)));
}

int ShowNTFSConvertDlg(QWidget* parent, NTFSConvertParams* params) {
  if (!HolvaneIsInitialized() || !params || params->size != sizeof(NTFSConvertParams)) return 0;
  NTFSConvertDlg d(parent);
  d.SetTimeZone(int(params->timeZoneIndex));
  d.SetLanguage(params->codePage, params->languageIndex);
  const int result = d.exec();
  if (result) {
    params->chosenCodePage = d.chosenCodePage;
    params->chosenLanguageIndex = d.chosenLanguage;
    params->chosenOffset = d.chosenOffset;
    params->chosenTimeZone = static_cast<std::uint8_t>(d.chosenTimeZone);
    params->showAgain = d.showAgain ? 1 : 0;
    params->languageChanged = d.languageChanged ? 1 : 0;
    params->timeZoneChanged = d.timeZoneChanged ? 1 : 0;
  }
  return result;
}

bool AskArchivePassword(QWidget* parent, QString* password) {
  if (!HolvaneIsInitialized() || !password) return false;
  *password = QString();
  PasswordDlg d(parent);
  if (d.exec() != QDialog::Accepted) return false;
  *password = d.PasswordEdit()->text();
  return true;
}
