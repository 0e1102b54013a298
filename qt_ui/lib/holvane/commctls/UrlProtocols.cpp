// Listing protocols by scheme.
#include "qt_ui/lib/holvane/commctls/UrlProtocols.h"

#include <QHash>
#include <QStringList>

#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/zynk/NetNProtocol.h"
#include "qt_ui/lib/holvane/zynk/NetShell.h"

namespace {

struct Registry {
  QHash<QString, UrlProtocolFactory> factories;
  int netnUses = 0;
  bool netnOurs = false;
};
Registry& R() {
  static Registry r;
  return r;
}

CUrlProtocol* MakeNetN(QObject* parent) { return new CNetNProtocol(parent); }

}  // namespace

unsigned CUrlProtocol::ListEntries(const QString& path, QList<CUrlInfo>* entries) {
  QStringList names;
  const unsigned rc = ListChildren(path, &names);
  if (entries) {
    entries->clear();
    for (const QString& n : names) entries->append(CUrlInfo{n, false, 0});
  }
  return rc;
}

unsigned CEntryUrlProtocol::ListChildren(const QString& path, QStringList* names) {
  QList<CUrlInfo> entries;
  const unsigned rc = ListEntries(path, &entries);
  if (names) {
    names->clear();
    for (const CUrlInfo& e : entries) names->append(e.name);
  }
  return rc;
}

QList<QRegularExpression> NameFilterPatterns(const QString& filter) {
  QList<QRegularExpression> out;
  const QChar separator = filter.contains(QLatin1Char(';')) ? QLatin1Char(';')
                          : filter.contains(QLatin1Char(' ')) ? QLatin1Char(' ')
                                                              : QLatin1Char(';');
  for (const QString& piece : filter.split(separator, Qt::SkipEmptyParts)) {
    const QString pattern = piece.trimmed();
    if (!pattern.isEmpty())
      out.append(QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern),
                                    QRegularExpression::CaseInsensitiveOption));
  }
  return out;
}

bool MatchesNamePatterns(const QList<QRegularExpression>& patterns, const QString& name) {
  if (patterns.isEmpty()) return true;
  for (const QRegularExpression& re : patterns)
    if (re.match(name).hasMatch()) return true;
  return false;
}

void CUrlProtocol::SetNameFilter(const QString& filter) {
  m_nameFilter = filter;
  m_patterns = NameFilterPatterns(filter);
}

void CUrlProtocol::KeepFilteredFiles(QList<CUrlInfo>* entries) const {
  if (m_patterns.isEmpty() || !entries) return;
  entries->removeIf([this](const CUrlInfo& e) { return !e.dir && !MatchesNamePatterns(m_patterns, e.name); });
}

unsigned CUrlProtocol::MakeDir(const QString&) { return holvaneerr::kNotSupported; }
unsigned CUrlProtocol::Remove(const QString&) { return holvaneerr::kNotSupported; }
unsigned CUrlProtocol::Rename(const QString&, const QString&) { return holvaneerr::kNotSupported; }

void RegisterUrlProtocol(const QString& scheme, UrlProtocolFactory factory) {
  if (factory) R().factories.insert(scheme.toLower(), factory);
}

void UnregisterUrlProtocol(const QString& scheme) { R().factories.remove(scheme.toLower()); }

bool HasUrlProtocol(const QString& scheme) { return R().factories.contains(scheme.toLower()); }

CUrlProtocol* CreateUrlProtocol(const QString& scheme, QObject* parent) {
  const UrlProtocolFactory factory = R().factories.value(scheme.toLower());
  return factory ? factory(parent) : nullptr;
}

int RegisterNetNProtocol() {
  Registry& r = R();
  ++r.netnUses;
  if (!HasUrlProtocol(QStringLiteral("netn"))) {
    RegisterUrlProtocol(QStringLiteral("netn"), &MakeNetN);
    r.netnOurs = true;
  }
  return r.netnUses;
}

int UnregisterNetNProtocol() {
  Registry& r = R();
  if (r.netnUses <= 0) return 0;
  if (--r.netnUses == 0) {
    UnregisterUrlProtocol(QStringLiteral("netn"));
    ForgetNetFolders();
    ForgetNetResources();
    r.netnOurs = false;
  }
  return r.netnUses;
}
