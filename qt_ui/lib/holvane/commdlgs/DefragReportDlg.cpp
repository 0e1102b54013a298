// The defragmentation report dialog.
#include "qt_ui/lib/holvane/commdlgs/DefragReportDlg.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QSaveFile>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/Delimiter.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/commdlgs/DialogParts.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"
#include "qt_ui/lib/holvane/support/HtmlTemplates.h"

namespace {
// A list that loops or runs on is not followed past this.
constexpr int kMaxFragmentRows = 1000000;

// The text ends at the first zero or at capacity, whichever comes first, so a label that fills its
// whole array without a terminator is still read within bounds.
QString Label(const char16_t* text, int capacity) {
  int n = 0;
  while (n < capacity && text[n]) ++n;
  return QString::fromUtf16(text, n);
}

// Appends one child element holding the value as text. The element names are the ones the
// stylesheets select by, so a rename here needs the same change in the templates.
void Add(QDomDocument& doc, QDomElement& parent, const char* name, const QVariant& value) {
  CreateElementWithText(doc, parent, QString::fromLatin1(name), value, nullptr);
}

// The new element goes under the document's root element, so the root must exist before the first
// group is made; SetReport gets it from CreateRootDocument.
QDomElement Group(QDomDocument& doc, const char* name) {
  QDomElement e = doc.createElement(QString::fromLatin1(name));
  doc.documentElement().appendChild(e);
  return e;
}
}  // namespace

// The exact byte count is stored beside the row because the size cell holds formatted text that
// cannot be compared as a number. The rows just report, so the check box is removed.
CFileFragItem::CFileFragItem(QTreeWidget* parent, QTreeWidgetItem* after, std::uint64_t bytes)
    : CCheckListItem(parent, QVariant(), after), m_bytes(bytes) {
  RemoveCheckBox();
}

// Column 0 compares its text as numbers, so 9 sorts before 10, where a text comparison would put
// "10" first. Column 1 compares the stored byte counts. The file name column, and a size
// comparison with a row of another type, fall through to Qt's own comparison.
bool CFileFragItem::operator<(const QTreeWidgetItem& other) const {
  const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
  if (column == 0) return text(0).toULongLong() < other.text(0).toULongLong();
  if (column == 1) {
    if (const auto* o = dynamic_cast<const CFileFragItem*>(&other)) return m_bytes < o->m_bytes;
  }
  return QTreeWidgetItem::operator<(other);
}

DefragReportDlg::DefragReportDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("DefragReportDlg");
  setWindowTitle(QStringLiteral("DefragReportDlg"));
  auto* layout = new QVBoxLayout(this);
  m_caption = new CTaskDlgLabel(this, "m_lpCaption");
  layout->addWidget(m_caption);
  m_properties = new QTextBrowser(this);
  m_properties->setObjectName("m_lpProperties");
  m_properties->setOpenLinks(false);
  layout->addWidget(m_properties, 2);
  m_viewFrags = new CHDelimeter(this, "m_lpViewFileFrags");
  m_viewFrags->SetHasLine(false);
  m_viewFrags->SetInvertedShevron(true);
  m_viewFrags->SetExpandedCaption(tr("Hide Files Fragmentation Details"));
  m_viewFrags->SetCollapsedCaption(tr("Show Files Fragmentation Details"));
  // The details start expanded, which matches the frame's default visibility. StateChanged is
  // connected further down, so this call does not reach the frame through that connection.
  m_viewFrags->Expand(true);
  layout->addWidget(m_viewFrags);
  m_fragsFrame = new QFrame(this);
  m_fragsFrame->setObjectName("m_lpFileFragsFrame");
  auto* frame = new QVBoxLayout(m_fragsFrame);
  frame->setContentsMargins(0, 0, 0, 0);
  m_frags = new CCheckListControl(m_fragsFrame, "m_lpFileFragments");
  frame->addWidget(m_frags);
  layout->addWidget(m_fragsFrame, 1);
  m_save = NamedButton(this, "m_lpSaveReport", tr("&Save"));
  m_defragment = NamedButton(this, "m_lpDefragment", tr("&Defragment"));
  m_cancel = NamedButton(this, "m_lpCancel", tr("&Cancel"));
  QHBoxLayout* buttons = RightAligned({m_defragment, m_cancel});
  // RightAligned puts its stretch at index 0. Inserting Save before it leaves Save at the left
  // edge while Defragment and Cancel stay at the right.
  buttons->insertWidget(0, m_save);
  layout->addLayout(buttons);
  // Tab goes from Defragment to Cancel and then to Save, although Save stands first in the row.
  setTabOrder(m_defragment, m_cancel);
  setTabOrder(m_cancel, m_save);
  connect(m_defragment, &QPushButton::clicked, this, &DefragReportDlg::m_lpDefragment_clicked);
  connect(m_cancel, &QPushButton::clicked, this, &DefragReportDlg::m_lpCancel_clicked);
  connect(m_viewFrags, &CHDelimeter::StateChanged, m_fragsFrame, &QWidget::setVisible);
  connect(m_save, &QPushButton::clicked, this, &DefragReportDlg::m_lpSaveReport_clicked);
}

// Fills the dialog from one report and must run before exec(). The figures and names are copied
// into strings, the XML document and the rows, so the report may be released once this returns. A
// null report changes nothing and leaves m_document null, which SaveReport checks for.
void DefragReportDlg::SetReport(const FsReport* report) {
  if (!report) return;
  const FsReport& r = *report;
  m_caption->SetIcon(GetMsgBoxIconName(kIconApplication, QString()));
  if (r.flag1 && r.flag2) {
    m_caption->SetCaption(tr("Defragmentation results report"));
    m_caption->SetSubCaption(tr("Defragmentation has been successfully completed. Please review the report."));
  } else {
    m_caption->SetCaption(tr("Fragmentation analysis report"));
    m_caption->SetSubCaption(tr("Please review the analysis report before defragmenting the volume."));
  }
  // Defragment is offered for flag1 = 0 with flag2 set. In the other combinations it is hidden and
  // the remaining button reads Close, since there is nothing left to cancel. The two conditions
  // are exact opposites and have to change together.
  m_defragment->setVisible(r.flag1 == 0 && r.flag2 != 0);
  if (r.flag1 != 0 || r.flag2 == 0) m_cancel->setText(tr("&Close"));

  // The document is kept as a member so that SaveReport can render the same figures again with a
  // different stylesheet.
  m_document = CreateRootDocument();
  QDomDocument& doc = m_document;
  // The sizes are unsigned, so used space above the volume size would wrap to a huge number; it
  // counts as no free space instead.
  const std::uint64_t free = r.volumeSize > r.usedSpace ? r.volumeSize - r.usedSpace : 0;
  QDomElement volume = Group(doc, "VolumeInfo");
  Add(doc, volume, "VolumeSize", GetFormattedSize(r.volumeSize, true));
  Add(doc, volume, "UsedSpace", GetFormattedSize(r.usedSpace, true));
  Add(doc, volume, "FreeSpace", GetFormattedSize(free, true));
  Add(doc, volume, "FreeSpaceInBytes", QString::number(free));
  // With no free space the percentage element is left out, which also avoids dividing by zero.
  if (free) {
    // Fragmentation is the share of free space outside the largest free block. With 1000 bytes
    // free and a largest block of 750, 250 are scattered and the result is 25. A largest block at
    // or above the free space gives 0.
    const std::uint64_t scattered = free > r.largestFree ? free - r.largestFree : 0;
    // The product is taken in 128 bits because scattered * 100 can pass the 64-bit range on very
    // large values. The division rounds down, so 2 of 3 gives 66.
    const auto percent = static_cast<std::uint64_t>((static_cast<unsigned __int128>(scattered) * 100) / free);
    Add(doc, volume, "FreeSpaceFragmentation", QString::number(percent));
  }
  Add(doc, volume, "BiggestFreeBlock", GetFormattedSize(r.largestFree, true));
  Add(doc, volume, "BadSpace", GetFormattedSize(r.badSpace, true));
  Add(doc, volume, "BadSpaceInBytes", QString::number(r.badSpace));
  Add(doc, volume, "FragFreeSpace", QString::number(r.fragmentedFree));
  Add(doc, volume, "Label", Label(r.label, 33));
  // A drive letter C becomes "(C:)".
  Add(doc, volume, "Drive", QStringLiteral("(%1:)").arg(QLatin1Char(r.drive)));
  Add(doc, volume, "ClusterSize", GetFormattedSize(r.clusterSize, false));
  Add(doc, volume, "BadSpaceFragments", QString::number(r.badFragments));
  QDomElement files = Group(doc, "FilesInfo");
  Add(doc, files, "FilesTotal", QString::number(r.files));
  Add(doc, files, "FilesFragmented", QString::number(r.fragmentedFiles));
  Add(doc, files, "FoldersTotal", QString::number(r.folders));
  Add(doc, files, "FoldersFragmented", QString::number(r.fragmentedFolders));
  QDomElement mft = Group(doc, "MFTInfo");
  Add(doc, mft, "MFTSize", GetFormattedSize(r.mftSize, false));
  Add(doc, mft, "UsedMFTRecords", QString::number(r.mftRecords));
  Add(doc, mft, "MFTFragments", QString::number(r.mftFragments));
  QDomElement general = Group(doc, "GeneralInfo");
  Add(doc, general, "IsAnalysis", r.flag1 ? QStringLiteral("true") : QStringLiteral("false"));
  if (r.flag1) {
    // Past a day the hours keep counting.
    const unsigned s = r.duration;
    // The duration is in seconds: 3725 gives 01:02:05, and 90061 gives 25:01:01.
    Add(doc, general, "Duration",
        QStringLiteral("%1:%2:%3").arg(s / 3600, 2, 10, QLatin1Char('0')).arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0')));
  }

  QString html;
  // The stylesheet turns the XML into HTML, which comes back through the last argument and is
  // shown on the next line.
  LoadAndParseHTMLTemplate(m_properties->document(), QStringLiteral("defrag_report.xsl"), nullptr, &m_document, true,
                           &html);
  m_properties->setHtml(html);

  m_frags->AddColumn(CCheckListControl::kNoProperty, tr("Fragments"), Qt::AlignRight);
  m_frags->AddColumn(CCheckListControl::kNoProperty, tr("Size"), Qt::AlignRight);
  m_frags->AddColumn(CCheckListControl::kNoProperty, tr("File Name"), Qt::AlignLeft);
  m_frags->header()->setStretchLastSection(true);
  m_frags->setSortingEnabled(true);
  // Without a fragment list both the expander and the frame are hidden, so no empty table or
  // useless toggle remains.
  const bool any = r.fragmentList != nullptr;
  m_viewFrags->setVisible(any);
  m_fragsFrame->setVisible(any);
  QTreeWidgetItem* after = nullptr;
  int rows = 0;
  // The row count bounds the walk as well as the null link, so a list whose links form a cycle
  // still ends.
  for (const FsReportFragment* f = r.fragmentList; f && rows < kMaxFragmentRows; f = f->next, ++rows) {
    // Passing the previous row as the predecessor adds the rows in list order, and the raw size
    // goes along for sorting.
    auto* item = new CFileFragItem(m_frags, after, f->size);
    item->setText(0, QString::number(f->fragments));
    item->setTextAlignment(0, Qt::AlignRight | Qt::AlignVCenter);
    item->setText(1, GetFormattedSize(f->size, false));
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    // A record without a name keeps its row, with the file name cell left empty. The name is read
    // as UTF-8 up to its terminating zero.
    if (f->hasName) item->setText(2, QString::fromUtf8(static_cast<const char*>(f->name)));
    after = item;
  }
}

// Backslashes become slashes first, so QFileInfo strips the folders of a Windows-style path too.
// For C:\site.html\report.txt just report.txt is examined, and the text stylesheet is picked.
// Names without .html, including those with no extension, also get the text stylesheet.
QString DefragReportDlg::SaveTemplateFor(const QString& path) {
  const QString name = QFileInfo(QString(path).replace('\\', '/')).fileName();
  return name.contains(QLatin1String(".html"), Qt::CaseInsensitive) ? QStringLiteral("defrag_report_html.xsl")
                                                                    : QStringLiteral("defrag_report_text.xsl");
}

bool DefragReportDlg::SaveReport(const QString& path) {
  // The document is null until SetReport has run with a report, so there is nothing to render yet.
  if (m_document.isNull()) return false;
  QString output;
  // When rendering fails, output carries the reason instead of the report. It is escaped below so
  // that markup characters in it show as plain text in the message box.
  if (!LoadAndParseHTMLTemplate(m_properties->document(), SaveTemplateFor(path), nullptr, &m_document, true,
                                &output)) {
    IssueErrorMessage(this, tr("The report could not be made: %1").arg(output.toHtmlEscaped()));
    return false;
  }
  // Saved under the name the user chose, as UTF-8, through a new file that
  // replaces the old one only when it is complete.
  QSaveFile file(path);
  const QByteArray bytes = output.toUtf8();
  // The steps run in order and stop at the first failure; a short write counts as one. Without a
  // successful commit() QSaveFile discards its temporary file, and a file already at the path
  // keeps its contents.
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    IssueErrorMessage(this, tr("The report could not be saved to %1: %2")
                                .arg(path.toHtmlEscaped(), file.errorString().toHtmlEscaped()));
    return false;
  }
  return true;
}

void DefragReportDlg::m_lpSaveReport_clicked() {
  FileDlgParams params;
  params.controlFlags = 7;
  params.rootMask = 17;
  params.dialogFlags = kFileDlgSave;
  params.caption = tr("Save Report Dialog");
  params.fileName = GetAppSubDirectory(4);
  params.filters = QStringList{tr("Text Files") + QStringLiteral(" (*.txt)"),
                               tr("HTML Files") + QStringLiteral(" (*.html)"),
                               tr("All files") + QStringLiteral(" (*.* *)")};
  params.filterIndex = 0;
  // A zero result means no file was chosen, so nothing is written and the report stays open.
  if (GetFileName(this, &params) == 0) return;
  // The format follows the chosen file name, not the selected filter. The return value can be
  // dropped because SaveReport shows its own message when rendering or writing fails.
  SaveReport(params.result);
}

// accept() ends exec() with 1, so the result is true for Defragment and false for Cancel or
// Escape. The caption is set last and replaces the placeholder title from the constructor.
bool ShowDefragReportDlg(QWidget* parent, const QString& caption, const FsReport* report) {
  DefragReportDlg d(parent);
  d.SetReport(report);
  d.setWindowTitle(caption);
  return d.exec() == 1;
}
