// The restart, not-empty disc and hot-backup drive questions.
#include "qt_ui/lib/holvane/commdlgs/QuestionDialogs.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "qt_ui/lib/holvane/commdlgs/DialogParts.h"
#include "qt_ui/lib/holvane/commdlgs/UsedFilesDlg.h"

namespace {

QLabel* TextLabel(QWidget* parent, const char* name, const QString& text = QString()) {
  return NamedLabel(parent, name, text, true);
}

// A button that ends the dialog with a fixed answer.
QPushButton* AnswerButton(QDialog* dialog, const char* name, const QString& text, int answer) {
  auto* b = NamedButton(dialog, name, text);
  b->setAutoDefault(false);
  QObject::connect(b, &QPushButton::clicked, dialog, [dialog, answer] { dialog->done(answer); });
  return b;
}


}  // namespace

RebootRequiredDlg::RebootRequiredDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("RebootRequiredDlg");
  setWindowTitle(tr("Restarting the computer"));
  auto* layout = new QVBoxLayout(this);
  m_caption = TextLabel(this, "CaptionText");
  m_subCaption = TextLabel(this, "CaptionSubText");
  auto* restart = AnswerButton(this, "DoRestart", tr("&Restart the computer"), kRestart);
  auto* retry = AnswerButton(this, "DoRetry", tr("R&etry"), kRetry);
  auto* cancel = AnswerButton(this, "DoCancel", tr("&Cancel"), kCancel);
  auto* line = new QFrame(this);
  line->setObjectName("line2");
  line->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  m_details = TextLabel(this, "DetailsPane");
  m_details->setFocusPolicy(Qt::TabFocus);
  connect(m_details, &QLabel::linkActivated, this, &RebootRequiredDlg::DetailsPane_linkClicked);
  layout->addWidget(m_caption);
  layout->addWidget(m_subCaption);
  layout->addWidget(restart);
  layout->addWidget(retry);
  layout->addLayout(RightAligned({cancel}));
  layout->addWidget(line);
  layout->addWidget(m_details);
  setTabOrder(restart, retry);
  setTabOrder(retry, cancel);
  setTabOrder(cancel, m_details);
  restart->setFocus();
  BuildTexts();
  SetUsedFilesToken(0);
}

void RebootRequiredDlg::SetOperationName(const QString& name) {
  m_name = name;
  BuildTexts();
}

void RebootRequiredDlg::SetVolumeName(unsigned short volume) {
  m_volume = volume;
  BuildTexts();
}

void RebootRequiredDlg::BuildTexts() {
  m_caption->setText(tr("System restart is required to complete the operation.<br>What would you like to do?"));
  const QString name = m_name.toHtmlEscaped();
  if (m_name.isEmpty())
    m_subCaption->setText(tr("Hard disk maintenance tasks cannot be completed without system restart."));
  else if (m_volume != kNoVolume)
    m_subCaption->setText(
        tr("The operation <b>%1</b> needs exclusive access to the volume <b>%2:</b> and cannot be completed without "
           "system restart. After restart, the operation will continue in boot-time mode. <b>Do not turn off the "
           "computer until the operation completes.</b>")
            .arg(name, QChar(m_volume & 0xFF)));
  else
    m_subCaption->setText(tr("The operation <b>%1</b> cannot be completed without system restart.").arg(name));
}

void RebootRequiredDlg::SetUsedFilesToken(quint32 token) {
  m_token = token;
  QString text = tr("The operation cannot be completed without restart because some files are in use and prevent "
                    "exclusive access to the volume.");
  if (token) text += tr("<br><a href=\"viewfiles\">What files prevent operation completion?</a>");
  m_details->setText(text);
}

QString RebootRequiredDlg::CaptionText() const { return m_caption->text(); }
QString RebootRequiredDlg::SubCaptionText() const { return m_subCaption->text(); }
QString RebootRequiredDlg::DetailsText() const { return m_details->text(); }

void RebootRequiredDlg::DetailsPane_linkClicked(const QString& href) {
  if (href != QLatin1String("viewfiles")) return;
  UsedFilesDlg files(this);
  files.SetUsedFilesToken(m_token);
  // The list is shown only when it could be read; closing the files retries.
  if (files.FillUsedFiles() && files.exec() == 1) done(kRetry);
}

EmptyMediaDlg::EmptyMediaDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("EmptyMediaDlg");
  setWindowTitle(tr("Media is not empty"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(TextLabel(this, "m_lpCaption",
                              tr("<b>Rewritable media is not empty.</b><br>Please erase it or insert a new media.")));
  auto* quick = AnswerButton(this, "m_lpQuickErase", tr("&Quick erase"), kQuickErase);
  quick->setToolTip(tr("Perform quick erase (recommended)"));
  auto* full = AnswerButton(this, "m_lpFullErase", tr("&Full erase"), kFullErase);
  full->setToolTip(tr("Perform full erase"));
  auto* fresh = AnswerButton(this, "m_lpNewMedia", tr("&Insert new media"), kNewMedia);
  fresh->setToolTip(tr("Insert new media and continue"));
  auto* cancel = AnswerButton(this, "CancelBtn", tr("&Cancel"), kCancel);
  layout->addWidget(quick);
  layout->addWidget(full);
  layout->addWidget(fresh);
  layout->addLayout(RightAligned({cancel}));
  quick->setFocus();
}

HotBackupLetter::HotBackupLetter(QWidget* parent) : QDialog(parent) {
  setObjectName("HotBackupLetter");
  setWindowTitle(tr("Specify a drive letter"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(TextLabel(this, "m_lpCaption",
                              tr("<b>Hot backup cannot find drive to store temporary data.</b><br>Please select a valid "
                                 "drive letter or click <b>Cancel</b> to stop the operation.")));
  auto* row = new QHBoxLayout;
  auto* label = new QLabel(tr("Drive letter:"), this);
  label->setObjectName("textLabel2");
  m_combo = new QComboBox(this);
  m_combo->setObjectName("DriveLetterCombo");
  for (char c = 'C'; c <= 'Z'; ++c) m_combo->addItem(QStringLiteral("%1:").arg(QLatin1Char(c)));
  label->setBuddy(m_combo);
  row->addWidget(label);
  row->addWidget(m_combo);
  row->addStretch(1);
  layout->addLayout(row);
  auto* ok = AnswerButton(this, "BtnOK", tr("&OK"), 1);
  ok->setDefault(true);
  layout->addLayout(RightAligned({ok, AnswerButton(this, "BtnCancel", tr("&Cancel"), 0)}));
}

int HotBackupLetter::LetterIndex() const { return m_combo->currentIndex(); }

int ShowRebootRequiredDlg(QWidget* parent, const QString& caption, const QString& operation, unsigned short volume,
                          quint32 usedFilesToken) {
  RebootRequiredDlg dlg(parent);
  if (!caption.isEmpty()) dlg.setWindowTitle(caption);
  dlg.SetOperationName(operation);
  dlg.SetVolumeName(volume);
  dlg.SetUsedFilesToken(usedFilesToken);
  return dlg.exec();
}

int ShowEmptyMediaDlg(QWidget* parent, const QString& caption) {
  EmptyMediaDlg dlg(parent);
  if (!caption.isEmpty()) dlg.setWindowTitle(caption);
  return dlg.exec();
}

int AskHotBackupDriveLetter(QWidget* parent, const QString& caption, int* index) {
  if (index) *index = 0;
  HotBackupLetter dlg(parent);
  if (!caption.isEmpty()) dlg.setWindowTitle(caption);
  const int result = dlg.exec();
  if (result == 1 && index) *index = dlg.LetterIndex();
  return result;
}
