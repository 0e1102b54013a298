// The library's text browser.
#include "qt_ui/lib/holvane/commctls/AppTextBrowser.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QFileInfo>
#include <QTextDocument>
#include <QUrl>

#include "platform/win32/Process.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/commctls/Painting.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"

namespace {

const CClassFactoryRegistrar g_registerAppTextBrowser("CAppTextBrowser", [](QWidget* parent, const char* name) -> QWidget* {
  return new CAppTextBrowser(parent, name);
});

bool ShellOpen(const QString& url) {
  const HINSTANCE r = ShellExecuteA(nullptr, nullptr, url.toLocal8Bit().constData(), nullptr, nullptr, 5);
  return reinterpret_cast<intptr_t>(r) > 32;
}

ExternalLinkOpener g_opener = &ShellOpen;

}  // namespace

void SetExternalLinkOpener(ExternalLinkOpener opener) { g_opener = opener ? opener : &ShellOpen; }

bool IsSafeExternalLink(const QUrl& url) {
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("mailto")) return !url.path().isEmpty();
  return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

bool OpenExternalLink(const QUrl& url) {
  if (!IsSafeExternalLink(url)) return false;
  return g_opener(url.toString(QUrl::FullyEncoded));
}

bool OpenAppFile(const QString& path) {
  const QFileInfo file(path);
  const QString folder = QFileInfo(GetAppSubDirectory(QVariant())).canonicalFilePath();
  const QString canonical = file.canonicalFilePath();
  if (!file.isFile() || folder.isEmpty() || !canonical.startsWith(folder + '/')) return false;
  return g_opener(QUrl::fromLocalFile(canonical).toString(QUrl::FullyEncoded));
}

CAppTextBrowser::CAppTextBrowser(QWidget* parent, const char* name) : QTextBrowser(parent) {
  if (name) setObjectName(QString::fromLatin1(name));
  // Links are ours to follow: local ones inside, others through the check.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  connect(this, &QTextBrowser::anchorClicked, this, &CAppTextBrowser::OnAnchorClicked);
  connect(this, &QTextEdit::textChanged, this, [this] {
    m_hintWidth = 0;
    m_hintSize = QSize(-1, -1);
    updateGeometry();
  });
  SetDrawMode(eDrawModeGradient);
}

void CAppTextBrowser::OnAnchorClicked(const QUrl& url) {
  emit linkClicked(url.toString());
  const QString scheme = url.scheme().toLower();
  const bool local = url.isRelative() || scheme == QLatin1String("file") || scheme == QLatin1String("qrc");
  if (local) {
    if (m_followLocal && (!url.isRelative() || !url.path().isEmpty())) setSource(url);
    return;
  }
  (void)OpenExternalLink(url);
}

void CAppTextBrowser::SetDrawMode(DRAW_MODE mode) {
  if (mode == m_drawMode) return;
  m_drawMode = mode;
  QPalette p = palette();
  if (mode == eDrawModeGradient) {
    RenewGradient();
    if (!m_gradient.isNull()) p.setBrush(QPalette::Base, QBrush(m_gradient));
  } else {
    const QPalette source = (mode == eDrawModePaletteBkgnd && parentWidget()) ? parentWidget()->palette() : palette();
    p.setBrush(QPalette::Base, mode == eDrawModePaletteBase ? source.color(QPalette::Base) : source.color(QPalette::Window));
  }
  viewport()->setPalette(p);
  viewport()->update();
}

void CAppTextBrowser::RenewGradient() {
  const int needed = qMax(int(document()->size().height()), viewport()->height());
  if (!m_gradient.isNull() && m_gradient.height() >= needed) return;
  MakeGradientBackground(qMax(needed, 1), &m_gradient);
}

void CAppTextBrowser::resizeEvent(QResizeEvent* event) {
  QTextBrowser::resizeEvent(event);
  if (m_drawMode != eDrawModeGradient) return;
  RenewGradient();
  QPalette p = viewport()->palette();
  p.setBrush(QPalette::Base, QBrush(m_gradient));
  viewport()->setPalette(p);
}

void CAppTextBrowser::SetCalcExactHeight(bool on) {
  m_calcExactHeight = on;
  updateGeometry();
}

void CAppTextBrowser::SetPreferredWidth(int width) {
  m_preferredWidth = width;
  m_hintWidth = 0;
  updateGeometry();
}

QSize CAppTextBrowser::ExactSize(int width) const {
  QTextDocument doc;
  doc.setDefaultFont(font());
  doc.setHtml(toHtml());
  doc.setTextWidth(width);
  return {int(doc.idealWidth()) + 10, int(doc.size().height())};
}

QSize CAppTextBrowser::sizeHint() const {
  if (!m_calcExactHeight) return QTextBrowser::sizeHint();
  const int w = m_preferredWidth == -1 ? width() : m_preferredWidth;
  if (w != m_hintWidth || !m_hintSize.isValid()) {
    m_hintWidth = w;
    m_hintSize = ExactSize(w);
  }
  return m_hintSize;
}

QSize CAppTextBrowser::minimumSizeHint() const {
  return m_calcExactHeight ? QSize(-1, -1) : QTextBrowser::minimumSizeHint();
}

int CAppTextBrowser::heightForWidth(int width) const { return ExactSize(width).height(); }

void CAppTextBrowser::setText(const QString& text) {
  QTextBrowser::setText(text);
  QAccessibleValueChangeEvent e(this, text);
  QAccessible::updateAccessibility(&e);
}
