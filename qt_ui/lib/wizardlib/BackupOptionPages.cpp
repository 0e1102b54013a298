// The backup wizard base's pages between the destination and the run: the
// options editor, the comment, the script options and the summary.
#include "qt_ui/lib/wizardlib/BackupWizardBase.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"

using namespace backupwiz;

namespace {

QString ModeText(unsigned mode) {
  switch (mode) {
    case kBackupNow: return QObject::tr("Backup now");
    case kEstimate: return QObject::tr("Estimate only");
    case kSchedule: return QObject::tr("Schedule backup");
    case kScriptGen: return QObject::tr("Generate backup script");
    default: return QString();
  }
}

QString CompressionText(unsigned level) {
  if (level == 0) return QObject::tr("None");
  return QObject::tr("Level %1").arg(level);
}

}  // namespace

QWidget* CBackupWizardBase::MakeOptionsEditor(unsigned mask) {
  auto* editor = new QWidget;
  editor->setObjectName("BackupOptionsEditor");
  auto* form = new QFormLayout(editor);
  if (mask & kImageOptions) {
    auto* level = new QSpinBox;
    level->setObjectName("CompressionLevelSpin");
    level->setRange(0, 10);
    level->setValue(static_cast<int>(m_options.ReadUInt("CompressionLevel", 0)));
    form->addRow(tr("Compression level:"), level);
    auto* split = new QCheckBox(tr("Split the archive into volumes of"));
    split->setObjectName("EnableImageSplitCheck");
    split->setChecked(m_options.ReadUInt("EnableImageSplit", 0));
    auto* size = new QSpinBox;
    size->setObjectName("ImageSplitSizeSpin");
    size->setRange(1, 4095);
    size->setSuffix(tr(" MB"));
    size->setValue(static_cast<int>(std::clamp<quint64>(m_options.ReadString("ImageSplitSize", QString()).toULongLong() >> 20, 1, 4095)));
    form->addRow(split, size);
    auto* check = new QCheckBox(tr("Check the archive after it is made"));
    check->setObjectName("ControlImageIntegrityCheck");
    check->setChecked(m_options.ReadUInt("ControlImageIntegrity", 0));
    form->addRow(check);
    for (QObject* o : {static_cast<QObject*>(level), static_cast<QObject*>(size)})
      connect(static_cast<QSpinBox*>(o), &QSpinBox::valueChanged, this, &CBackupWizardBase::OnOptionEdited);
    for (QCheckBox* b : {split, check}) connect(b, &QCheckBox::toggled, this, &CBackupWizardBase::OnOptionEdited);
  }
  if (mask & kPasswordOptions) {
    auto* password = new QLineEdit;
    password->setObjectName("PasswordEdit");
    password->setEchoMode(QLineEdit::Password);
    auto* confirm = new QLineEdit;
    confirm->setObjectName("PasswordConfirmEdit");
    confirm->setEchoMode(QLineEdit::Password);
    form->addRow(tr("Password:"), password);
    form->addRow(tr("Confirm password:"), confirm);
    auto* note = new QLabel;
    note->setObjectName("PasswordNote");
    form->addRow(note);
    const auto changed = [this, password, confirm, note] {
      // The engine's archives take 13 bytes at most; a longer password is
      // refused, never cut.
      const QByteArray bytes = password->text().toUtf8();
      const bool fits = bytes.size() <= mvc::kEnginePasswordMax;
      const bool same = password->text() == confirm->text();
      note->setText(!fits ? tr("The password may be at most 13 characters long.")
                          : same ? QString() : tr("The passwords do not match."));
      const bool valid = fits && same;
      if (valid) m_options.Write("ImagePassword", QVariant(password->text()));
      IsPasswordValid(valid);
    };
    connect(password, &QLineEdit::textChanged, this, changed);
    connect(confirm, &QLineEdit::textChanged, this, changed);
  }
  if (mask & kCopyOptions) {
    auto* all = new QCheckBox(tr("Back up all sectors (1:1 copy)"));
    all->setObjectName("ProcessAllSectorsCheck");
    all->setChecked(m_options.ReadUInt("ProcessAllSectors", 0));
    form->addRow(all);
    connect(all, &QCheckBox::toggled, this, &CBackupWizardBase::OnOptionEdited);
  }
  return editor;
}

void CBackupWizardBase::OnOptionEdited() {
  if (!m_optionsEditor) return;
  if (auto* level = m_optionsEditor->findChild<QSpinBox*>("CompressionLevelSpin"))
    m_options.Write("CompressionLevel", QVariant(level->value()));
  if (auto* split = m_optionsEditor->findChild<QCheckBox*>("EnableImageSplitCheck"))
    m_options.Write("EnableImageSplit", QVariant(split->isChecked() ? 1 : 0));
  if (auto* size = m_optionsEditor->findChild<QSpinBox*>("ImageSplitSizeSpin"))
    m_options.Write("ImageSplitSize", QVariant(qulonglong{quint64(size->value()) << 20}));
  if (auto* check = m_optionsEditor->findChild<QCheckBox*>("ControlImageIntegrityCheck"))
    m_options.Write("ControlImageIntegrity", QVariant(check->isChecked() ? 1 : 0));
  if (auto* all = m_optionsEditor->findChild<QCheckBox*>("ProcessAllSectorsCheck"))
    m_options.Write("ProcessAllSectors", QVariant(all->isChecked() ? 1 : 0));
}

void CBackupWizardBase::IsPasswordValid(bool valid) {
  if (CWizardPage* p = GetPageById(kOptionsPage)) {
    p->SetNextEnabled(valid);
    p->SetBackEnabled(valid);
  }
}

// ---- comment, script and summary -----------------------------------------------------------

void CBackupWizardBase::backupSummaryCommentEdit_textChanged() {
  auto* edit = findChild<QLineEdit*>("backupSummaryCommentEdit");
  if (!edit) return;
  m_args.longComment = edit->text();
  m_args.comment = tr("Backed up on %1 (UTC time)")
                       .arg(QLocale().toString(QDateTime::currentDateTimeUtc(), QLocale::ShortFormat));
}

void CBackupWizardBase::GenerateNamesCheckBox_toggled(bool on) {
  m_options.Write("BackupGenerateUniqueNames", QVariant(on ? 1 : 0));
}

void CBackupWizardBase::ScriptFile_Edit_textChanged(const QString& text) {
  auto* edit = qobject_cast<QLineEdit*>(sender());
  const bool ok = edit && edit->hasAcceptableInput() && !QFileInfo(text).isDir();
  if (CWizardPage* p = GetPageById(kScriptPage)) p->SetNextEnabled(ok);
  m_scriptArgs.SetPath(text);
}

void CBackupWizardBase::GenerationOptCheck_toggled(bool on) {
  auto* box = qobject_cast<QCheckBox*>(sender());
  if (!box) return;
  static const char* const kBoxes[] = {"InteractCheck", "CommitCheck", "CheckErrorsCheck"};
  for (unsigned i = 0; i < 3; ++i)
    if (box->objectName() == QLatin1String(kBoxes[i])) {
      if (on)
        m_scriptOptions |= 1u << i;
      else
        m_scriptOptions &= ~(1u << i);
    }
  m_scriptArgs.SetOptions(m_scriptOptions);
}

void CBackupWizardBase::AddSummaryTitle(QString& text, int page, const QString& title, bool link) {
  const QString shown = link ? QStringLiteral("<a href=\"%1\">%2</a>").arg(page).arg(title.toHtmlEscaped())
                             : title.toHtmlEscaped();
  text += QStringLiteral("<tr><td colspan='2'><b>%1</b></td></tr>").arg(shown);
}

void CBackupWizardBase::AddSummaryLine(QString& text, const QString& label, const QString& value) {
  text += QStringLiteral("<tr><td>%1</td><td>%2</td></tr>").arg(label.toHtmlEscaped(), value.toHtmlEscaped());
}

QString CBackupWizardBase::BuildSummary() {
  QString s = QStringLiteral("<qt><table width='100%'>");
  AddSummaryTitle(s, kObjectsPage, tr("Objects to archive"), true);
  AddSummaryLine(s, tr("Object(s) selected:"), QStringLiteral("%1").arg(m_args.count()));
  AddSummaryLine(s, tr("Size of object(s) to backup:"), GetFormattedSize(m_totalSize, true, false));
  AddSummaryLine(s, tr("Estimated archive size:"), GetFormattedSize(m_estimatedSize, true, false));
  AddSummaryTitle(s, kOptionsPage, tr("Archive settings"), true);
  AddSummaryLine(s, tr("Compression level:"), CompressionText(m_options.ReadUInt("CompressionLevel", 0)));
  if (m_options.ReadUInt("EnableImageSplit", 0) && m_destination != kBurner)
    AddSummaryLine(s, tr("Image split size:"),
                   GetFormattedSize(m_options.ReadString("ImageSplitSize", QString()).toULongLong(), true, false));
  char password[128] = {};
  m_options.CopyStringToBufferA("ImagePassword", password, sizeof password, QString(), QString());
  AddSummaryLine(s, tr("Password protection:"), password[0] ? tr("Archive is protected with password")
                                                            : tr("Archive is not protected with password"));
  std::memset(password, 0, sizeof password);
  AddSummaryLine(s, tr("Backup mode:"), m_options.ReadUInt("ProcessAllSectors", 0) ? tr("All sectors (1:1 copy)")
                                                                                  : tr("Only data and logical structure"));
  AddSummaryLine(s, tr("Check archive integrity:"), m_options.ReadUInt("ControlImageIntegrity", 0)
                                                        ? tr("Archive integrity will be checked")
                                                        : tr("Archive integrity will not be checked"));
  if (m_destination != kBurner)
    AddSummaryLine(s, tr("Names assignment:"), m_options.ReadUInt("AssignNamesAutomatically", 0)
                                                   ? tr("Names will be assigned automatically")
                                                   : tr("Names will not be assigned automatically"));
  s += QStringLiteral("<br/>");
  AddSummaryTitle(s, m_visibleDestinations > 1 ? kKindPage : m_pageBeforeComment, tr("Archive name and location"), true);
  AddSummaryLine(s, tr("Archive name:"), m_args.GetArchiveLocation());
  if (m_destination == kBackupVorlane)
    AddSummaryLine(s, tr("Archive location:"), tr("The Backup Vorlane"));
  else if (m_destination == kMountedPart || m_destination == kZYNKPart)
    AddSummaryLine(s, tr("Full archive path:"), m_locationPrefix + m_args.GetArchiveLocation() + QStringLiteral("/"));
  else if (!m_recorderName.isEmpty())
    AddSummaryLine(s, tr("CD or DVD recorder to use:"), m_recorderName);
  AddSummaryLine(s, tr("Created:"), QLocale().toString(QDateTime::currentDateTime(), QLocale::ShortFormat));
  s += QStringLiteral("<br/>");
  AddSummaryTitle(s, kCommentPage, tr("Archive comment and mode"), true);
  AddSummaryLine(s, tr("Archive comment:"), m_args.GetBackupComment());
  AddSummaryLine(s, tr("Extended comment:"), m_args.GetBackupLongComment());
  AddSummaryLine(s, tr("Archive mode:"), ModeText(m_mode));
  s += QStringLiteral("<br/>");
  if (m_mode == kSchedule && (AvailableModes() & kSchedule)) {
    AddSummaryTitle(s, kSchedulerPage, tr("Backup schedule"), true);
    s += QStringLiteral("<br/>");
  }
  if (m_mode == kScriptGen) {
    AddSummaryTitle(s, kScriptPage, tr("Backup script generation"), true);
    AddSummaryLine(s, tr("Path to the script file:"), m_scriptArgs.GetPath());
    AddSummaryLine(s, tr("Allow to interact with the user:"), m_scriptOptions & 1 ? tr("Yes") : tr("No"));
    AddSummaryLine(s, tr("Commit after each operation:"), m_scriptOptions & 2 ? tr("Yes") : tr("No"));
    AddSummaryLine(s, tr("Check for errors after each operation:"), m_scriptOptions & 4 ? tr("Yes") : tr("No"));
    s += QStringLiteral("<br/>");
  }
  s += QStringLiteral("</table></qt>");
  return s;
}

void CBackupWizardBase::backupSummarySummaryEdit_linkClicked(const QUrl& link) {
  bool ok = false;
  const unsigned page = link.toString().toUInt(&ok);
  if (!ok) return;
  const bool advanced = m_advanced;
  m_advanced = true;
  ShowPageById(static_cast<int>(page));
  m_advanced = advanced;
}
