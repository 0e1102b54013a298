#pragma once
// The registry of the listing protocols that browsing uses by URL scheme,
// and the use-counted registration of the network-neighbourhood protocol
// "netn" that the library's start and stop make.
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QRegularExpression>
#include <QString>

#include "qt_ui/lib/holvane/HolvaneExport.h"

// One listed entry of a location.
struct HOLVANE_API CUrlInfo {
  QString name;
  bool dir = false;
  quint64 size = 0;
  // Invalid when the protocol does not know it.
  QDateTime modified;
  bool writable = false;
  // The protocol's own word about the entry (the network's object type and
  // rights); 0 elsewhere.
  int permissions = 0;
};

// The patterns of a name filter: split at ";" when it holds one, else at
// " ", each piece trimmed and made a wildcard that ignores case; empty
// pieces dropped.
HOLVANE_API QList<QRegularExpression> NameFilterPatterns(const QString& filter);
// A name passes when there are no patterns or one matches it whole.
HOLVANE_API bool MatchesNamePatterns(const QList<QRegularExpression>& patterns, const QString& name);

// A protocol answers the listing of one location. Paths are what follows
// "scheme://" in the location's URL text.
class HOLVANE_API CUrlProtocol : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // The engine-style result of listing a path: 0, or an error code.
  virtual unsigned ListChildren(const QString& path, QStringList* names) = 0;
  // The entries with their kinds; by default the names alone, as files.
  virtual unsigned ListEntries(const QString& path, QList<CUrlInfo>* entries);
  // Creates one folder; "not supported" unless the protocol can.
  virtual unsigned MakeDir(const QString& path);
  // Removes one entry (a folder with what it holds) and gives one entry a
  // new name in its folder; "not supported" unless the protocol can.
  virtual unsigned Remove(const QString& path);
  virtual unsigned Rename(const QString& path, const QString& newName);
  // The text that goes with the last failure, when the protocol has one of
  // its own; else the code's text is shown.
  QString Detail() const { return m_detail; }
  // The operator's name filter for the next listing: files must pass it,
  // folders always do.
  void SetNameFilter(const QString& filter);
  QString NameFilter() const { return m_nameFilter; }

 protected:
  void SetDetail(const QString& detail) { m_detail = detail; }
  // Drops the files of a listing that the name filter does not pass.
  void KeepFilteredFiles(QList<CUrlInfo>* entries) const;

 private:
  QString m_detail;
  QString m_nameFilter;
  QList<QRegularExpression> m_patterns;
};

// A protocol that lists entries: the names of a listing are theirs.
class HOLVANE_API CEntryUrlProtocol : public CUrlProtocol {
  Q_OBJECT
 public:
  using CUrlProtocol::CUrlProtocol;
  unsigned ListChildren(const QString& path, QStringList* names) override;
};

using UrlProtocolFactory = CUrlProtocol* (*)(QObject* parent);

HOLVANE_API void RegisterUrlProtocol(const QString& scheme, UrlProtocolFactory factory);
HOLVANE_API void UnregisterUrlProtocol(const QString& scheme);
HOLVANE_API bool HasUrlProtocol(const QString& scheme);
// A new protocol object for the scheme (lower case compared), or null.
HOLVANE_API CUrlProtocol* CreateUrlProtocol(const QString& scheme, QObject* parent);

// Each call counts one use; the first registers "netn" unless one is there.
HOLVANE_API int RegisterNetNProtocol();
// At 0 uses the "netn" entry goes; returns the uses left.
HOLVANE_API int UnregisterNetNProtocol();
