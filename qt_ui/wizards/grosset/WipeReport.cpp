// The wipe report: the XML document of what was done, its three views
// through style sheets, saving and printing, and the sector viewer.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLabel>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QSpinBox>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextStream>

#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/XMLSettings.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"
#include "qt_ui/lib/holvane/commctls/SpinBox64.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"
#include "qt_ui/lib/holvane/support/HtmlTemplates.h"
#include "qt_ui/wizards/grosset/WipeWizard.h"

namespace {

const CClassFactoryRegistrar g_hexView("CHexView", [](QWidget* parent, const char* name) -> QWidget* {
  auto* view = new CHexView(parent);
  if (name) view->setObjectName(QString::fromLatin1(name));
  return view;
});

QDomElement Leaf(QDomDocument& d, QDomNode parent, const QString& name, const QVariant& value) {
  QDomElement e;
  (void)CreateElementWithText(d, parent, name, value, &e);
  return e;
}

QDomElement Node(QDomDocument& d, QDomNode parent, const QString& name) {
  QDomElement e = d.createElement(name);
  parent.appendChild(e);
  return e;
}

}  // namespace

// ---- the document -------------------------------------------------------------------------

void CWipeWizard::BuildReport() {
  QDomDocument d;
  CMVCRepository* r = Repository();
  // The document makes its contents on its first element: only then may it
  // be handed on as a parent.
  QDomElement root = d.createElement("wipereport");
  d.appendChild(root);
  QDomElement hdd = Node(d, root, "hddinfo");
  Leaf(d, hdd, "name", m_diskName);
  Leaf(d, hdd, "serial", m_diskSerial);
  Leaf(d, hdd, "capasity", m_diskCapacity);
  QDomElement operation = Node(d, root, "operation");
  QDomElement object = Leaf(d, operation, "object", m_targetName);
  if (!object.isNull()) object.setAttribute("onlyFreeSpace", m_request.wipeUsedSpace ? "0" : "1");
  const QLocale locale;
  Leaf(d, operation, "starttime", locale.toString(m_start, QLocale::ShortFormat));
  Leaf(d, operation, "finishtime", locale.toString(m_finish, QLocale::ShortFormat));
  QDomElement algorithm = Node(d, root, "algorithm");
  Leaf(d, algorithm, "name", m_methodName);
  Leaf(d, algorithm, "description", m_methodDescription);
  Leaf(d, algorithm, "writepass", QString::number(m_erasePasses));
  Leaf(d, algorithm, "verifypass", QString::number(m_verifyPasses));
  Leaf(d, algorithm, "verifyPercent", QString::number(m_request.verifyPercent));

  QDomElement badblocks = Node(d, root, "badblocks");
  m_badBlockCount = 0;
  m_badBlocks.clear();
  if (r) (void)r->ExecuteCommand(mvc::kGetBadBlocks, RootId(), &m_badBlockQuery, mvc::kSynchronous);
  Leaf(d, badblocks, "count", QString::number(m_badBlockCount));
  if (!m_badBlocks.isEmpty()) {
    QDomElement list = Node(d, badblocks, "list");
    for (const QVariant& b : m_badBlocks) Leaf(d, list, "badblock", b.toString());
  }

  QDomElement sectors = Node(d, root, "sectors");
  QVariant v;
  const quint64 first = r && r->GetValue(mvc::kPropFirstSector, m_targetId, &v) == 0 ? v.toULongLong() : 0;
  const quint64 last = r && r->GetValue(mvc::kPropLastSector, m_targetId, &v) == 0 ? v.toULongLong() : 0;
  // 64-bit, and without overflowing the sum: objects past 2^32 sectors.
  const quint64 middle = first + (last - std::min(first, last)) / 2;
  for (const quint64 sector : {first, middle, last}) {
    CReadWriteArgs read(sector, 1);
    read.SetRepository(r);
    if (!r || r->ExecuteCommand(mvc::kReadSectors, m_diskId, &read, mvc::kSynchronous) != 0) continue;
    QDomElement s = Node(d, sectors, "sector");
    s.setAttribute("address", QStringLiteral("%1").arg(sector, 8, 16, QLatin1Char('0')).toUpper());
    for (const char byte : m_sectorBytes)
      Leaf(d, s, "byte", QStringLiteral("%1").arg(static_cast<unsigned char>(byte), 2, 16, QLatin1Char('0')).toUpper());
  }
  d.insertBefore(d.createProcessingInstruction("xml", "version=\"1.0\" encoding=\"UTF-8\""), d.firstChild());
  m_report = d;
}

QString CWipeWizard::TransformReport(const QString& sheet) {
  QTextDocument factory;
  QString out;
  (void)LoadAndParseHTMLTemplate(&factory, sheet, nullptr, &m_report, true, &out);
  return out;
}

void CWipeWizard::ShowReport() {
  if (auto* view = Find<QTextBrowser>("ReportViewer")) view->setHtml(TransformReport("wipehtmlreport.xsl"));
}

void CWipeWizard::SaveReport() {
  const QString className = QString::fromLatin1(metaObject()->className());
  QString folder = QDir::homePath();
  auto* app = qobject_cast<CVandrelApp*>(qApp);
  if (app) folder = app->GetAppSettings().GetFirstChildBlock(className).GetText("ReportDir", QDir::homePath());
  if (!QDir(folder).exists()) folder = QDir::homePath();
  const QString name = QDateTime::currentDateTime().toString(tr("'wipe_'yyMMdd_hhmm'.log'"));
  FileDlgParams params;
  params.rootMask = 1;
  params.dialogFlags = kFileDlgSave;
  params.caption = tr("Wipe Wizard");
  params.filters << tr("Log Files (*.log)");
  params.settingsKey = className;
  params.fileName = QDir(folder).absoluteFilePath(name);
  if (GetFileName(this, &params) != 1) return;
  const QString path = params.result;
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
    IssueErrorMessage(this, tr("Could not create file: %1").arg(QCoreApplication::translate("QFile", file.errorString().toUtf8().constData())));
    return;
  }
  const QString text = TransformReport("wipetextreport.xsl");
  QTextStream stream(&file);
  stream.setEncoding(QStringConverter::Utf8);
  stream << text;
  stream.flush();
  file.close();
  if (file.error() != QFileDevice::NoError) {
    IssueErrorMessage(this, tr("Could not create file: %1").arg(file.errorString()));
    return;
  }
  if (app) {
    CXMLSettingsBlock block = app->GetAppSettings().GetFirstBlockForPath(className);
    block.PutText("ReportDir", QFileInfo(path).absolutePath());
  }
}

void CWipeWizard::PrintReport() { m_printer.PrintHTML(this, TransformReport("wipeprintreport.xsl")); }

bool CHTMLPrinter::PrintHTML(QWidget* parent, const QString& html) {
  QPrinter printer;
  QPrintDialog dialog(&printer, parent);
  if (dialog.exec() != QDialog::Accepted) return false;
  QTextDocument document;
  document.setHtml(html);
  document.print(&printer);
  return true;
}

// ---- the sector viewer ----------------------------------------------------------------------

void CWipeWizard::SetUpSectorViewer() {
  if (!m_sectors) {
    m_sectors = new CHDDSectors(Repository(), m_targetId);
    m_sectors->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  }
  if (auto* hex = Find<CHexView>("hexViewer")) {
    hex->init(m_sectors, 512, 16);
    hex->updateData();
    connect(m_sectors, &QIODevice::readyRead, hex, &CHexView::updateData, Qt::UniqueConnection);
    connect(m_sectors, &CHDDSectors::error, this, &CWipeWizard::onError, Qt::UniqueConnection);
  }
  if (auto* spin = Find<CSpinBox64>("sbCurrentSector")) {
    const CRange range = m_badBlockQuery.ranges.value(0);
    // 64 bits: every sector of an object past 2^31 sectors can be shown.
    const quint64 count = range.last - std::min(range.first, range.last) + 1;
    const bool blocked = spin->blockSignals(true);
    spin->setRange(1, static_cast<qint64>(std::min<quint64>(count, 0x7FFFFFFFFFFFFFFFull)));
    spin->setValue(1);
    spin->blockSignals(blocked);
    spin->setPrefix("0");
    const QSize hint = spin->sizeHint();
    if (hint.isValid()) spin->setMinimumWidth(hint.width());
    spin->setPrefix(QString());
    ShowSector64(1);
  }
}

void CWipeWizard::UpdateSectorViewer(quint64 n) {
  auto* spin = Find<CSpinBox64>("sbCurrentSector");
  if (!spin) return;
  const quint64 min = spin->minValue64(), max = spin->maxValue64();
  if (auto* b = Find<QPushButton>("btnFirstSector")) b->setEnabled(min < n);
  if (auto* b = Find<QPushButton>("btnPrevSector")) b->setEnabled(min < n);
  if (auto* b = Find<QPushButton>("btnNextSector")) b->setEnabled(n < max);
  if (auto* b = Find<QPushButton>("btnLastSector")) b->setEnabled(n < max);
  if (auto* l = Find<QLabel>("txtCurrentSector"))
    l->setText(tr("Sector <b>%1</b> of <b>%2</b>").arg(n - min + 1).arg(max - min + 1));
}

void CWipeWizard::ShowSector(int n) {
  if (n >= 1) ShowSector64(static_cast<quint64>(n));
}

void CWipeWizard::ShowSector64(quint64 n) {
  UpdateSectorViewer(n);
  if (m_sectors && n >= 1) m_sectors->seek(static_cast<qint64>((n - 1) * 512));
}

void CWipeWizard::ShowFirstSector() {
  if (auto* spin = Find<CSpinBox64>("sbCurrentSector")) spin->setValue(spin->minValue64());
}

void CWipeWizard::ShowLastSector() {
  if (auto* spin = Find<CSpinBox64>("sbCurrentSector")) spin->setValue(spin->maxValue64());
}

void CWipeWizard::onError(RESCODE code) { IssueError(this, static_cast<unsigned>(code), nullptr, nullptr); }

// ---- the sector device -------------------------------------------------------------------------

CHDDSectors::CHDDSectors(CMVCRepository* repository, const QVariant& objectId, QObject* parent)
    : QIODevice(parent), m_repository(repository), m_object(objectId) {}

bool CHDDSectors::open(OpenMode mode) {
  if (!m_repository || (mode & WriteOnly)) return false;
  QVariant type, v;
  if (m_repository->GetValue(mvc::kPropType, m_object, &type) != 0) return false;
  if (type.toUInt() & 0xF) {
    m_disk = m_object;
  } else {
    if (m_repository->GetValue(mvc::kPropDiskOf, m_object, &v) != 0) return false;
    m_disk = v;
  }
  if (m_repository->GetValue(mvc::kPropFirstSector, m_object, &v) != 0) return false;
  m_first = v.toULongLong();
  if (m_repository->GetValue(mvc::kPropSectors, m_object, &v) != 0) return false;
  m_count = v.toULongLong();
  return QIODevice::open(mode);
}

bool CHDDSectors::event(QEvent* e) {
  if (static_cast<int>(e->type()) != mvc::kEventComplete) return QIODevice::event(e);
  auto* c = static_cast<CCommandComplete*>(e);
  if (c->GetCommandID() == mvc::kReadSectors) {
    m_gotAnswer = true;
    m_data.clear();
    const QList<QVariant>& results = c->GetCommandResults();
    if (c->GetResult() == 0 && !results.isEmpty()) m_data = results[0].toByteArray();
  }
  return true;
}

bool CHDDSectors::Load(quint64 index) {
  if (index == m_loaded) return true;
  if (!m_repository || index >= m_count) return false;
  CReadWriteArgs read(m_first + index, 1);
  read.SetRepository(m_repository.data());
  // The answer comes to this device, not to the wizard.
  m_repository->SetEventHandler(this);
  m_gotAnswer = false;
  const unsigned long e = m_repository->ExecuteCommand(mvc::kReadSectors, m_disk, &read, mvc::kSynchronous);
  m_repository->RestoreEventHandler();
  if (e != 0 || !m_gotAnswer || m_data.size() < 512) {
    m_loaded = ~quint64{0};
    m_data.clear();
    emit error(e ? e : mvc::kBadArgument);
    return false;
  }
  m_loaded = index;
  return true;
}

bool CHDDSectors::seek(qint64 pos) {
  if (pos < 0 || !QIODevice::seek(pos)) return false;
  const bool ok = Load(static_cast<quint64>(pos) / 512);
  if (ok) emit readyRead();
  return ok;
}

qint64 CHDDSectors::readData(char* data, qint64 maxSize) {
  const quint64 at = static_cast<quint64>(pos());
  if (at >= m_count * 512) return -1;
  if (!Load(at / 512)) return -1;
  const qint64 offset = static_cast<qint64>(at % 512);
  const qint64 n = std::min<qint64>(maxSize, 512 - offset);
  std::memcpy(data, m_data.constData() + offset, static_cast<std::size_t>(n));
  return n;
}

// ---- the hex view ------------------------------------------------------------------------------

CHexView::CHexView(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  setLineWrapMode(NoWrap);
  setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
}

void CHexView::init(QIODevice* device, int pageBytes, int rowBytes) {
  m_device = device;
  m_page = std::max(pageBytes, 1);
  m_row = std::max(rowBytes, 1);
}

void CHexView::updateData() {
  if (!m_device) return;
  const qint64 start = m_device->pos() - m_device->pos() % m_page;
  const QByteArray data = m_device->peek(m_page);
  QStringList lines;
  for (int i = 0; i < data.size(); i += m_row) {
    QString hex, text;
    for (int j = i; j < i + m_row && j < data.size(); ++j) {
      const auto b = static_cast<unsigned char>(data[j]);
      hex += QStringLiteral("%1 ").arg(b, 2, 16, QLatin1Char('0')).toUpper();
      text += b >= 0x20 && b < 0x7F ? QChar(b) : QChar('.');
    }
    lines << QStringLiteral("%1  %2 %3").arg(start + i, 8, 16, QLatin1Char('0')).toUpper().arg(hex, text);
  }
  setPlainText(lines.join('\n'));
}
