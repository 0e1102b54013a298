// The browser stack.
#include "qt_ui/lib/holvane/commctls/BrowserStack.h"

#include <QFileInfo>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>

#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/commctls/AppTextBrowser.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"

namespace {
const CClassFactoryRegistrar g_stack("CBrowserStackCtl", [](QWidget* parent, const char* name) -> QWidget* {
  return new CBrowserStackCtl(parent, name);
});

bool IsLocal(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  // One letter is a drive, not a protocol.
  return scheme.isEmpty() || scheme == QLatin1String("file") || scheme.size() == 1;
}
}  // namespace

CBrowserStackCtl::CBrowserStackCtl(QWidget* parent, const char* name) : QStackedWidget(parent) {
  if (name) setObjectName(QString::fromLatin1(name));
}

QString CBrowserStackCtl::Resolve(const QString& url, Kind* kind) {
  *kind = kNone;
  if (url.isEmpty()) return QString();
  const QUrl parsed(url);
  if (IsLocal(parsed)) {
    const QString path = GetAppSubDirectory(6) + (parsed.scheme() == QLatin1String("file") ? parsed.path() : url);
    if (!QFileInfo(path).isFile()) return QString();
    *kind = kLocalFile;
    return QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString();
  }
  if (parsed.scheme().toLower() == QLatin1String("dynamic")) {
    *kind = kDynamic;
    return QString();
  }
  *kind = kRemote;
  return url;
}

CBrowserStackCtl::Page* CBrowserStackCtl::CurrentPage() {
  QWidget* top = currentWidget();
  if (!top) return nullptr;
  for (Page& p : m_pages)
    if (m_widgets.value(p.widgetId) == top) return &p;
  return nullptr;
}

int CBrowserStackCtl::AddPage(CAppTextBrowser* browser, bool web, const QString& source) {
  browser->setObjectName(web ? QStringLiteral("WebBrowser") : QStringLiteral("TextBrowser"));
  browser->setFocusPolicy(Qt::WheelFocus);
  browser->setLineWidth(1);
  browser->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  connect(browser, &QTextBrowser::backwardAvailable, this, &CBrowserStackCtl::OnTxtBrowserBackAvailable);
  connect(browser, &QTextBrowser::forwardAvailable, this, &CBrowserStackCtl::OnTxtBrowserFwrdAvailable);
  connect(browser, &CAppTextBrowser::linkClicked, this, &CBrowserStackCtl::OnLinkClicked);
  if (!source.isEmpty()) browser->setSource(QUrl(source), QTextDocument::HtmlResource);
  addWidget(browser);
  const int id = m_nextId++;
  m_widgets.insert(id, browser);
  return id;
}

void CBrowserStackCtl::OpenOutside(const QString& text, Kind kind) {
  if (kind == kDynamic || text.isEmpty()) return;
  // Our own resolved help files may open outside; anything else only
  // through the check of web and mail schemes.
  if (kind == kLocalFile) OpenAppFile(QUrl(text).toLocalFile());
  else OpenExternalLink(QUrl(text));
}

void CBrowserStackCtl::Navigate(const QString& strURL, bool webBrowser, bool showInside) {
  if (strURL.isEmpty()) return;
  Kind kind;
  const QString text = Resolve(strURL, &kind);
  if (!showInside) {
    OpenOutside(text, kind);
    return;
  }
  bool havePage = m_pages.contains(strURL);
  if (!havePage) {
    int id = -1;
    if (webBrowser) {
      // The web page is a text browser too: it shows local and supplied
      // pages; a remote address is handed to the system's browser below.
      id = AddPage(new CAppTextBrowser(this), true, kind == kLocalFile ? text : QString());
    } else if (kind != kRemote) {
      id = AddPage(new CAppTextBrowser(this), false, kind == kLocalFile ? text : QString());
    }
    if (id >= 0) {
      Page page;
      page.widgetId = id;
      m_pages.insert(strURL, page);
      havePage = true;
    }
  }
  Page fallback;
  Page& page = havePage ? m_pages[strURL] : fallback;
  if (kind == kDynamic && havePage) {
    QString content;
    emit GetContent(strURL, content);
    if (auto* b = qobject_cast<CAppTextBrowser*>(m_widgets.value(page.widgetId))) b->setText(content);
  }
  OnBeforeShowPage(strURL, page);
  if (QWidget* w = m_widgets.value(page.widgetId)) setCurrentWidget(w);
  OnAfterShowPage(strURL, page);
  const bool webRemote = havePage && kind == kRemote;
  if (!havePage || webRemote) OpenOutside(text, kind);
}

void CBrowserStackCtl::OnBeforeShowPage(const QString& url, Page&) { emit BeforeShowPage(url); }

void CBrowserStackCtl::OnAfterShowPage(const QString& url, Page& page) {
  emit BackAvailable(page.back);
  emit ForwardAvailable(page.forward);
  emit StopAvailable(page.stop);
  emit RefreshAvailable(page.refresh);
  emit AfterShowPage(url);
}

void CBrowserStackCtl::GoBack() {
  if (auto* b = qobject_cast<QTextBrowser*>(currentWidget())) b->backward();
}

void CBrowserStackCtl::GoForward() {
  if (auto* b = qobject_cast<QTextBrowser*>(currentWidget())) b->forward();
}

void CBrowserStackCtl::StopBrowser() {}

void CBrowserStackCtl::RefreshBrowser() {
  if (auto* b = qobject_cast<QTextBrowser*>(currentWidget())) b->reload();
}

void CBrowserStackCtl::OnLinkClicked(const QString&) {
  // The browser has followed a local link itself and handed any other one
  // to the checked opener; its page stays where it was.
}

void CBrowserStackCtl::OnWebCtlCommandStateChange(int nCommand, bool on) {
  Page* page = CurrentPage();
  if (!page) return;
  if (nCommand == 1) {
    page->forward = on;
    emit ForwardAvailable(on);
  } else if (nCommand == 2) {
    page->back = on;
    emit BackAvailable(on);
  }
}

void CBrowserStackCtl::OnWebCtlDownloadBegin() {
  if (Page* page = CurrentPage()) page->stop = true, page->refresh = false;
  emit StopAvailable(true);
  emit RefreshAvailable(false);
}

void CBrowserStackCtl::OnWebCtlDownloadComplete() {
  if (Page* page = CurrentPage()) page->stop = false, page->refresh = true;
  emit StopAvailable(false);
  emit RefreshAvailable(true);
}

void CBrowserStackCtl::OnTxtBrowserBackAvailable(bool on) {
  if (Page* page = CurrentPage()) page->back = on;
  emit BackAvailable(on);
}

void CBrowserStackCtl::OnTxtBrowserFwrdAvailable(bool on) {
  if (Page* page = CurrentPage()) page->forward = on;
  emit ForwardAvailable(on);
}

bool CBrowserStackCtl::Find(Page* page, bool again) {
  auto* browser = qobject_cast<CAppTextBrowser*>(m_widgets.value(page ? page->widgetId : -1));
  // Text search belongs to web pages.
  if (!browser || browser->objectName() != QLatin1String("WebBrowser") || page->findText.isEmpty()) return false;
  QTextDocument* doc = browser->document();
  int from = 0;
  if (again && !page->bookmark.isEmpty()) {
    bool ok = false;
    const int at = page->bookmark.toInt(&ok);
    if (ok && at >= 0 && at < doc->characterCount()) from = at + 1;
    else page->bookmark.clear();
  }
  const QTextCursor hit = doc->find(page->findText, from, QTextDocument::FindFlags(page->findFlags));
  if (hit.isNull()) return false;
  browser->setTextCursor(hit);
  browser->ensureCursorVisible();
  page->bookmark = QString::number(hit.selectionStart());
  return true;
}

bool CBrowserStackCtl::FindTextFirst(const QString& text) {
  Page* page = CurrentPage();
  if (!page) return false;
  page->findText = text;
  page->bookmark.clear();
  return Find(page, false);
}

bool CBrowserStackCtl::FindTextNext() { return Find(CurrentPage(), true); }
