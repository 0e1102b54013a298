// The browser stack.
#include "qt_ui/lib/holvane/commctls/BrowserStack.h"

#include <dlfcn.h>

#include <QFile>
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

// The web page module, loaded once from beside this library; null when it
// is not there (the page then goes to the system's browser).
using WebPageFactory = QWidget* (*)(QWidget*);
WebPageFactory WebPages() {
  static WebPageFactory factory = [] () -> WebPageFactory {
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void*>(&WebPages), &self) || !self.dli_fname) return nullptr;
    const QString folder = QFileInfo(QFile::decodeName(self.dli_fname)).absolutePath();
    void* module = dlopen(QFile::encodeName(folder + QStringLiteral("/libholvaneweb.so")).constData(), RTLD_NOW | RTLD_LOCAL);
    return module ? reinterpret_cast<WebPageFactory>(dlsym(module, "HolvaneCreateWebPage")) : nullptr;
  }();
  return factory;
}

bool IsWebAddress(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return !url.host().isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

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

int CBrowserStackCtl::AddWebPage(const QString& url) {
  WebPageFactory create = WebPages();
  QWidget* page = create ? create(this) : nullptr;
  if (!page) return -1;
  // The page's signals by name: the module is loaded, not linked.
  connect(page, SIGNAL(CommandStateChange(int, bool)), this, SLOT(OnWebCtlCommandStateChange(int, bool)));
  connect(page, SIGNAL(DownloadBegin()), this, SLOT(OnWebCtlDownloadBegin()));
  connect(page, SIGNAL(DownloadComplete()), this, SLOT(OnWebCtlDownloadComplete()));
  connect(page, SIGNAL(ExternalLink(QString)), this, SLOT(OnLinkClicked(QString)));
  addWidget(page);
  const int id = m_nextId++;
  m_widgets.insert(id, page);
  if (!url.isEmpty()) QMetaObject::invokeMethod(page, "Navigate", Q_ARG(QString, url));
  return id;
}

bool CBrowserStackCtl::IsWebPage(QWidget* w) { return w && w->metaObject()->indexOfMethod("Navigate(QString)") >= 0; }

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
    if (webBrowser && kind == kRemote && IsWebAddress(QUrl(text))) {
      // A web address is shown inside, by the web page module.
      id = AddWebPage(text);
    } else if (webBrowser && kind != kRemote) {
      // Local and supplied pages are the text browser's, also in a web
      // page's place.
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
  QWidget* shown = m_widgets.value(page.widgetId);
  if (kind == kDynamic && havePage) {
    QString content;
    emit GetContent(strURL, content);
    if (auto* b = qobject_cast<CAppTextBrowser*>(shown)) b->setText(content);
    else if (IsWebPage(shown)) QMetaObject::invokeMethod(shown, "SetContent", Q_ARG(QString, content));
  }
  OnBeforeShowPage(strURL, page);
  if (shown) setCurrentWidget(shown);
  OnAfterShowPage(strURL, page);
  // A remote address without a page of its own goes to the system's
  // browser, through the check of web and mail schemes.
  const bool inside = IsWebPage(shown);
  if (!havePage || (kind == kRemote && !inside)) OpenOutside(text, kind);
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
  else if (IsWebPage(currentWidget())) QMetaObject::invokeMethod(currentWidget(), "back");
}

void CBrowserStackCtl::GoForward() {
  if (auto* b = qobject_cast<QTextBrowser*>(currentWidget())) b->forward();
  else if (IsWebPage(currentWidget())) QMetaObject::invokeMethod(currentWidget(), "forward");
}

void CBrowserStackCtl::StopBrowser() {
  if (IsWebPage(currentWidget())) QMetaObject::invokeMethod(currentWidget(), "stop");
}

void CBrowserStackCtl::RefreshBrowser() {
  if (auto* b = qobject_cast<QTextBrowser*>(currentWidget())) b->reload();
  else if (IsWebPage(currentWidget())) QMetaObject::invokeMethod(currentWidget(), "reload");
}

void CBrowserStackCtl::OnLinkClicked(const QString& href) {
  // A text browser has followed a local link itself and handed any other
  // one to the checked opener; a web page hands over what it may not load
  // inside, for the same check.
  if (IsWebPage(qobject_cast<QWidget*>(sender()))) OpenExternalLink(QUrl(href));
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
  QWidget* widget = m_widgets.value(page ? page->widgetId : -1);
  if (IsWebPage(widget) && !page->findText.isEmpty()) {
    bool found = false;
    QMetaObject::invokeMethod(widget, "FindText", Q_RETURN_ARG(bool, found), Q_ARG(QString, page->findText),
                              Q_ARG(int, page->findFlags), Q_ARG(bool, again));
    return found;
  }
  auto* browser = qobject_cast<CAppTextBrowser*>(widget);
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
