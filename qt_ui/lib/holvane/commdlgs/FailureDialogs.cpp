// The transfer-error and disk I/O failure dialogs.
#include "qt_ui/lib/holvane/commdlgs/FailureDialogs.h"

#include <QFrame>
#include <QGridLayout>
#include <QPushButton>

#include "qt_ui/lib/holvane/commctls/Assistant.h"
#include "qt_ui/lib/holvane/commctls/Delimiter.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/commdlgs/DialogParts.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/commdlgs/InputDialogs.h"

namespace {
// Makes one of the large choice buttons, with a main text and an explaining line below it. The
// button belongs to its parent; the caller still has to place it in a layout and connect it.
CTaskButton* TaskButton(QWidget* parent, const char* name, const QString& text, const QString& sub) {
  auto* b = new CTaskButton(parent, name);
  b->SetIcon("current_item_small");
  b->setText(text);
  b->SetSubCaption(sub);
  return b;
}

// Makes a label with an icon, a main caption and a smaller line of text. Both dialogs keep the
// returned pointer, because icon, caption or width are adjusted after creation.
CTaskDlgLabel* Heading(QWidget* parent, const char* name, const QByteArray& icon, const QString& caption,
                       const QString& sub) {
  auto* l = new CTaskDlgLabel(parent, name);
  l->SetIcon(icon);
  l->SetCaption(caption);
  l->SetSubCaption(sub);
  return l;
}
}  // namespace

// Offers three ways on after a failed write: stop, skip the error or pick another destination.
// Each button leads to its own slot, and the code the dialog is finished with is what
// ShowTransferErrorDlg returns.
CTransferErrorDlg::CTransferErrorDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("CTransferErrorDlg");
  setWindowTitle(tr("Transfer Error"));
  auto* grid = new QGridLayout(this);
  m_lpCaption = Heading(this, "m_lpCaption", "warning_large", tr("Can not write on destination selected."),
                        tr("Please specify what to do next."));
  auto* abort = TaskButton(this, "btnAbort", tr("&Abort"), tr("Stop transfer operation"));
  auto* ignore = TaskButton(this, "btnIgnore", tr("&Ignore"), tr("Ignore this error and continue transfer operation"));
  auto* select = TaskButton(this, "btnSelectDest", tr("&Select New Destination"),
                            tr("Select new destination for transfer operation"));
  grid->addWidget(m_lpCaption, 0, 0);
  grid->addWidget(abort, 1, 0);
  grid->addWidget(ignore, 2, 0);
  grid->addWidget(select, 3, 0);
  connect(abort, &QPushButton::clicked, this, &CTransferErrorDlg::AbortExecute);
  connect(ignore, &QPushButton::clicked, this, &CTransferErrorDlg::IgnoreExecute);
  connect(select, &QPushButton::clicked, this, &CTransferErrorDlg::SelectDestinationExecute);
  // Replaces the icon given at creation with the name from the shared icon table, so the dialog
  // shows the same warning image as the message boxes.
  m_lpCaption->SetIcon(GetMsgBoxIconName(kIconWarning, QString()));
  // Called last, once the caption holds its text.
  InitCaptionWidth(m_lpCaption);
}

// Offers retry, ignore or cancel after a disk error, with a hint about hardware checks below a
// separating line. The caption starts without a drive number, so the dialog also reads correctly
// before SetDriveNumber is called.
CDiskIOFailure::CDiskIOFailure(QWidget* parent) : QDialog(parent) {
  setObjectName("CDiskIOFailure");
  setWindowTitle(tr("Disk I/O failure"));
  auto* grid = new QGridLayout(this);
  m_lpCaption =
      Heading(this, "m_lpCaption", "warning_large",
              tr("Hard disk drive I/O error has occurred. What would you like to do ?"),
              tr("The hard disk read or write operation has failed. This may be due to hardware problems."));
  auto* retry = TaskButton(this, "DoRetry", tr("&Retry the operation"), QString());
  auto* ignore = TaskButton(this, "DoIgnore", tr("&Ignore the error"),
                            tr("The program might work incorrectly, or your data may become corrupted in this case."));
  auto* cancel = NamedButton(this, "DoCancel", tr("&Cancel"));
  auto* line = new QFrame(this);
  line->setObjectName("line2");
  line->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  m_details = Heading(this, "DetailsPane", "info_large.png", QString(),
                      tr("I/O errors may indicate problems with your hardware. We recommend you to check disk surface "
                         "with <a href=\"tools\">special tools</a>, then back up your data as soon as possible."));
  // The pane was created with an empty caption, so the caption is switched off and just the
  // explaining text remains.
  m_details->SetHasCaption(false);
  // The text runs over several lines; the icon is kept beside the first of them instead of the
  // middle.
  m_details->SetIconVAlignment(CTaskDlgLabel::IconAlignmentTop);
  // The grid has two columns. The other items span both, while Cancel sits alone in the second,
  // aligned right.
  grid->addWidget(m_lpCaption, 0, 0, 1, 2);
  grid->addWidget(retry, 1, 0, 1, 2);
  grid->addWidget(ignore, 2, 0, 1, 2);
  grid->addWidget(cancel, 3, 1, Qt::AlignRight);
  grid->addWidget(line, 4, 0, 1, 2);
  grid->addWidget(m_details, 5, 0, 1, 2);
  connect(retry, &QPushButton::clicked, this, &CDiskIOFailure::DoRetry_clicked);
  connect(ignore, &QPushButton::clicked, this, &CDiskIOFailure::DoIgnore_clicked);
  connect(cancel, &QPushButton::clicked, this, &CDiskIOFailure::DoCancel_clicked);
  // The link in the text does not open anything by itself; the click comes here and the slot shows
  // the advice.
  connect(m_details, &CTaskDlgLabel::linkClicked, this, &CDiskIOFailure::DetailsPane_linkClicked);
  InitCaptionWidth(m_lpCaption);
}

// The number is shown exactly as passed, so 0 reads as "drive 0"; a caller that counts from one
// must add it first. The width is set up again because the caption text has changed.
void CDiskIOFailure::SetDriveNumber(quint32 number) {
  m_lpCaption->SetCaption(tr("I/O error on hard disk drive %1 has occurred. What would you like to do?").arg(number));
  InitCaptionWidth(m_lpCaption);
}

// The link target is ignored, so a second link in the pane would show the same advice.
void CDiskIOFailure::DetailsPane_linkClicked(const QString&) {
  // sender() is the pane when its signal triggers the slot, but null on a direct call. The
  // fallback to m_details gives the text an anchor in both cases.
  auto* anchor = qobject_cast<QWidget*>(sender());
  ShowAssistantTextFor(anchor ? anchor : m_details, nullptr, QString(),
                       tr("We recommend you to scan the hard drive for bad sectors. Bad sectors are usually detected "
                          "by a disk utility software such as <b>CHKDSK</b> or <b>SCANDISK</b> on Microsoft systems, "
                          "or <b>badblocks</b> on Unix-like systems. You may also try to contact your hard disk "
                          "manufacturer to get tools, designed special for your hard disk drive model."),
                       QString(), 0, 0, 34);
}

int ShowTransferErrorDlg(QWidget* parent, const QString& caption) {
  CTransferErrorDlg d(parent);
  // An empty caption keeps the title set by the constructor.
  if (!caption.isEmpty()) d.setWindowTitle(caption);
  return d.exec();
}

int ShowDiskIOFailureDlg(QWidget* parent, quint32 disk) {
  CDiskIOFailure d(parent);
  // The number goes in before exec(), which blocks until the user has chosen; the caption would
  // otherwise stay the general one.
  d.SetDriveNumber(disk);
  return d.exec();
}
