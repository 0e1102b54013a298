#pragma once
// The location operator of the browsing controls: a URL whose file names
// are kept literally, whose listings run through the protocol registered
// for its scheme with the start, newChildren and finished signals delivered
// on the GUI thread, and a synchronous layer that waits for a listing while
// the GUI keeps painting (user input held back), bounded by a timeout, and
// checks children and folders.
#include <QList>
#include <QObject>
#include <QString>
#include <functional>

#include "qt_ui/lib/holvane/HolvaneExport.h"
#include "qt_ui/lib/holvane/commctls/UrlProtocols.h"

class HOLVANE_API CUrl {
 public:
  CUrl() = default;
  explicit CUrl(const QString& url) { parse(url); }
  // The text is kept as given: "#", "%" and "?" are parts of names.
  bool parse(const QString& url);
  // Replaces the last part of the path by the name, literally.
  void setFileName(const QString& name);
  QString scheme() const { return m_scheme; }
  // What follows "scheme://".
  QString location() const { return m_location; }
  QString toString() const { return m_scheme + QStringLiteral("://") + m_location; }
  bool isValid() const { return !m_scheme.isEmpty(); }
  static QString Decode(const QString& text);

 private:
  QString m_scheme;
  QString m_location;
};

class HOLVANE_API CUrlOperator : public QObject {
  Q_OBJECT
 public:
  enum State { StWaiting = 0, StInProgress = 1, StDone = 2, StFailed = 3, StStopped = 4 };
  // The longest a synchronous operation waits for its protocol.
  static constexpr int kDefaultTimeoutMs = 30000;

  explicit CUrlOperator(const QString& url = QString(), QObject* parent = nullptr);
  // A location below another: the base's URL, "/" when asked and missing,
  // then the relative text.
  CUrlOperator(const CUrlOperator& base, const QString& relative, bool checkSlash, QObject* parent = nullptr);
  // The location, and with withState the outcome of the last operation.
  void CopyFrom(const CUrlOperator& other, bool withState);

  const CUrl& Url() const { return m_url; }
  void setFileName(const QString& name) { m_url.setFileName(name); }
  bool parse(const QString& url) { return m_url.parse(url); }
  // The files a listing gives must pass it (folders always do): patterns
  // split at ";" or " ", wildcards without case. "*" at first.
  void setNameFilter(const QString& filter) { m_nameFilter = filter; }
  QString nameFilter() const { return m_nameFilter; }

  // Starts a listing; the signals follow from the event loop.
  void listChildren();
  bool SyncListChildren(int timeoutMs = kDefaultTimeoutMs);
  bool WaitForOperation(int timeoutMs = kDefaultTimeoutMs);
  bool IsWaiting() const { return m_waiting; }
  bool Succeeded() const { return m_succeeded; }
  QString GetErrorText() const { return m_error; }
  // The code of the last listing's answer: 0, or the protocol's code.
  unsigned GetErrorCode() const { return m_code; }
  const QList<CUrlInfo>& Children() const { return m_children; }

  bool CheckChildExistance(const QString& name, QString* error);
  bool CheckDirExistance(QString* error);
  bool CreateDirTree(QString* error);
  // One child of this folder is made, removed or renamed at once; 0 or the
  // protocol's code, with its text.
  unsigned MakeDir(const QString& name, QString* error);
  unsigned Remove(const QString& name, QString* error);
  unsigned Rename(const QString& name, const QString& newName, QString* error);

 signals:
  void start();
  void newChildren(const QList<CUrlInfo>& entries);
  void finished(int state, const QString& detail);

 private slots:
  void OnFinished(int state, const QString& detail);

 private:
  void RunListing(quint64 ticket);
  unsigned RunOnChild(const QString& name, const std::function<unsigned(CUrlProtocol*, const QString&)>& action,
                      QString* error);
  CUrl m_url;
  QString m_nameFilter = QStringLiteral("*");
  bool m_waiting = false;
  bool m_succeeded = false;
  QString m_error;
  QList<CUrlInfo> m_children;
  quint64 m_ticket = 0;
  unsigned m_code = 0;
};
