#pragma once
// A stack of HTML pages, one per address: pages of the application's HTML
// folder and pages whose content the application supplies ("dynamic:") in a
// text browser of our own, and web pages (http and https) shown inside by
// the web page module when it is installed. Any other remote address goes to
// the system's browser, and only for web and mail schemes.
#include <QMap>
#include <QStackedWidget>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class CAppTextBrowser;

class HOLVANE_API CBrowserStackCtl : public QStackedWidget {
  Q_OBJECT
 public:
  struct Page {
    QString bookmark;
    QString findText;
    int findFlags = 0;
    bool back = false, forward = false, stop = false, refresh = true;
    int widgetId = -1;
  };
  // How an address resolves.
  enum Kind { kNone = 0, kRemote = 1, kLocalFile = 2, kDynamic = 3 };

  explicit CBrowserStackCtl(QWidget* parent = nullptr, const char* name = nullptr);

  // The text an address stands for and its kind.
  static QString Resolve(const QString& url, Kind* kind);
  const QMap<QString, Page>& Pages() const { return m_pages; }
  QWidget* PageWidget(int widgetId) const { return m_widgets.value(widgetId); }
  // The record of the page on top, or null.
  Page* CurrentPage();

 public slots:
  void Navigate(const QString& strURL, bool webBrowser, bool showInside);
  void GoBack();
  void GoForward();
  void StopBrowser();
  void RefreshBrowser();
  bool FindTextFirst(const QString& text);
  bool FindTextNext();

 signals:
  void BackAvailable(bool fAvailable);
  void ForwardAvailable(bool fAvailable);
  void StopAvailable(bool fAvailable);
  void RefreshAvailable(bool fAvailable);
  void BeforeShowPage(const QString& strURL);
  void AfterShowPage(const QString& strURL);
  void GetContent(const QString& strKey, QString& content);

 protected:
  virtual void OnBeforeShowPage(const QString& url, Page& page);
  virtual void OnAfterShowPage(const QString& url, Page& page);

 private slots:
  void OnLinkClicked(const QString& strHRef);
  void OnWebCtlCommandStateChange(int nCommand, bool on);
  void OnWebCtlDownloadBegin();
  void OnWebCtlDownloadComplete();
  void OnTxtBrowserBackAvailable(bool on);
  void OnTxtBrowserFwrdAvailable(bool on);

 private:
  int AddPage(CAppTextBrowser* browser, bool web, const QString& source);
  // A page of the web page module for a web address; -1 without the module.
  int AddWebPage(const QString& url);
  static bool IsWebPage(QWidget* widget);
  bool Find(Page* page, bool again);
  void OpenOutside(const QString& text, Kind kind);

  QMap<QString, Page> m_pages;
  QMap<int, QWidget*> m_widgets;
  int m_nextId = 0;
};
