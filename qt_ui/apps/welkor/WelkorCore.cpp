// Adapters, network.ini, netsh batches and "-kill".
#include "qt_ui/apps/welkor/WelkorCore.h"

#include <QRegularExpression>

#include "platform/win32/Commands.h"
#include "platform/win32/Drives.h"
#include "platform/win32/Network.h"
#include "platform/win32/Process.h"
#include "platform/win32/Profile.h"
#include "platform/win32/Registry.h"

namespace welkor {

namespace {
const char* kOctet = "(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)";

std::string Local8(const QString& s) { return s.toLocal8Bit().toStdString(); }

QString Read(const QString& path, const QString& section, const char* key) {
  return QString::fromLocal8Bit(profile::ReadString(Local8(path), Local8(section), key, ""));
}

bool Write(const QString& path, const QString& section, const char* key, const QString& value) {
  return WritePrivateProfileStringA(Local8(section).c_str(), key, Local8(value).c_str(), Local8(path).c_str());
}

QString Entry(const QString& parameters) { return QStringLiteral("netsh.exe;") + parameters; }
}  // namespace

QString ReadRegistryString(const QString& keyPath, const char* valueName) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.toLocal8Bit().constData(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return QString();
  char buffer[255] = {};
  DWORD size = sizeof buffer - 1, type = 0;
  const LONG r = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) return QString();
  buffer[size < sizeof buffer ? size : sizeof buffer - 1] = 0;
  return QString::fromLocal8Bit(buffer);
}

quint32 ParseAddress(const QString& text) {
  static const QRegularExpression rx(
      QStringLiteral("^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})$"));
  const auto m = rx.match(text);
  if (!m.hasMatch()) return 0;
  quint32 v = 0;
  for (int i = 1; i <= 4; ++i) v = (v << 8) | (m.captured(i).toUInt() & 0xFF);
  return v;
}

QString FormatAddress(quint32 v) {
  return QStringLiteral("%1.%2.%3.%4").arg(v >> 24).arg((v >> 16) & 0xFF).arg((v >> 8) & 0xFF).arg(v & 0xFF);
}

bool IsValidAddressText(const QString& text) {
  static const QRegularExpression rx(QStringLiteral("^%1\\.%1\\.%1\\.%1$").arg(QLatin1String(kOctet)));
  return rx.match(text).hasMatch();
}

unsigned ReadAdapters(QList<NetAdapter>* adapters, Identification* id) {
  std::vector<NetAdapterInfo> infos;
  const DWORD e = GetNetAdapters(&infos);
  if (e) return e;
  adapters->clear();
  for (const NetAdapterInfo& i : infos) {
    NetAdapter a;
    a.name = QString::fromStdString(i.name);
    a.description = QString::fromStdString(i.description);
    a.index = static_cast<int>(i.index);
    a.dhcp = i.dhcp;
    a.address = ParseAddress(QString::fromStdString(i.address));
    a.mask = ParseAddress(QString::fromStdString(i.mask));
    for (const std::string& g : i.gateways) a.gateways << ParseAddress(QString::fromStdString(g));
    if (!i.dns.empty()) a.dnsServers << ParseAddress(QString::fromStdString(i.dns));
    a.primaryWins = ParseAddress(QString::fromStdString(i.primaryWins));
    a.secondaryWins = ParseAddress(QString::fromStdString(i.secondaryWins));
    a.dnsAuto = a.dhcp && ReadRegistryString(QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\") + a.name,
                                             "NameServer").isEmpty();
    a.winsAuto = a.dhcp && ReadRegistryString(QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces\\Tcpip_") + a.name,
                                              "NameServerList").isEmpty();
    adapters->append(a);
  }
  if (adapters->isEmpty()) return ERROR_NO_DATA_ADAPTERS;
  NetHostInfo host;
  GetNetHostInfo(&host);
  id->computerName = QString::fromStdString(host.computerName);
  id->group = QString::fromStdString(host.group);
  const QString registryName =
      ReadRegistryString(QStringLiteral("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName"), "ComputerName");
  if (!registryName.isEmpty()) id->computerName = registryName;
  id->dnsSuffix = ReadRegistryString(QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"), "NV Domain");
  return 0;
}

unsigned SaveSettings(const QString& path, const QList<NetAdapter>& adapters, const Identification& id) {
  if (path.isEmpty()) return 0;
  for (int i = 0; i < adapters.size(); ++i) {
    const NetAdapter& a = adapters[i];
    const QString s = QStringLiteral("Interface%1").arg(i + 1);
    Write(path, s, "protocol", a.dhcp ? QStringLiteral("dhcp") : FormatAddress(a.address));
    Write(path, s, "mask", FormatAddress(a.mask));
    Write(path, s, "DNS",
          a.dnsAuto ? QStringLiteral("dhcp") : FormatAddress(a.dnsServers.isEmpty() ? 0 : a.dnsServers.first()));
    Write(path, s, "Wins", a.winsAuto ? QStringLiteral("dhcp") : FormatAddress(a.primaryWins));
    Write(path, s, "Gateway", FormatAddress(a.gateways.isEmpty() ? 0 : a.gateways.first()));
  }
  Write(path, QStringLiteral("HostInformation"), "ComputerName", id.computerName);
  Write(path, QStringLiteral("HostInformation"), "Workgroup", id.group);
  Write(path, QStringLiteral("HostInformation"), "PrimaryDNS", id.dnsSuffix);
  return 0;
}

unsigned LoadSettings(const QString& path, QList<NetAdapter>* adapters, Identification* id) {
  if (path.isEmpty()) return 0;
  const auto dhcp = [](const QString& v) { return v.contains(QLatin1String("dhcp"), Qt::CaseInsensitive); };
  for (int i = 0; i < adapters->size(); ++i) {
    NetAdapter& a = (*adapters)[i];
    const QString s = QStringLiteral("Interface%1").arg(i + 1);
    if (profile::SectionKeys(Local8(path), Local8(s)).empty()) continue;
    if (const QString v = Read(path, s, "protocol"); !v.isEmpty()) {
      a.dhcp = dhcp(v);
      a.address = a.dhcp ? 0 : ParseAddress(v);
      a.addressChanged = true;
    }
    if (const QString v = Read(path, s, "mask"); !v.isEmpty()) {
      a.mask = ParseAddress(v);
      a.addressChanged = true;
    }
    if (const QString v = Read(path, s, "DNS"); !v.isEmpty()) {
      a.dnsAuto = dhcp(v);
      const quint32 first = a.dnsAuto ? 0 : ParseAddress(v);
      if (a.dnsServers.isEmpty())
        a.dnsServers << first;
      else
        a.dnsServers.first() = first;
      a.dnsChanged = true;
    }
    if (const QString v = Read(path, s, "Wins"); !v.isEmpty()) {
      a.winsAuto = dhcp(v);
      a.primaryWins = a.winsAuto ? 0 : ParseAddress(v);
      a.winsChanged = true;
    }
    if (const QString v = Read(path, s, "Gateway"); !v.isEmpty()) {
      if (a.gateways.isEmpty())
        a.gateways << ParseAddress(v);
      else
        a.gateways.first() = ParseAddress(v);
      a.addressChanged = true;
    }
  }
  const QString host = QStringLiteral("HostInformation");
  if (!profile::SectionKeys(Local8(path), Local8(host)).empty()) {
    if (const QString v = Read(path, host, "ComputerName"); !v.isEmpty()) id->computerName = v;
    if (const QString v = Read(path, host, "Workgroup"); !v.isEmpty()) id->group = v;
    if (const QString v = Read(path, host, "PrimaryDNS"); !v.isEmpty()) id->dnsSuffix = v;
  }
  return 0;
}

QStringList DnsBatch(const NetAdapter& a) {
  QStringList b;
  const QString index = QString::number(a.index);
  if (a.dnsAuto) {
    for (quint32 d : a.dnsServers)
      b << Entry(QStringLiteral("interface ip %1 %2 addr=%3").arg("delete dns", index, FormatAddress(d)));
    b << Entry(QStringLiteral("interface ip set %1 %2 source=%3").arg("dns", index, "dhcp"));
  } else {
    const quint32 first = a.dnsServers.isEmpty() ? 0 : a.dnsServers.first();
    b << Entry(QStringLiteral("interface ip set %1 %2 source=%3 addr=%4 ddns=enabled %5")
                   .arg("dns", index, "static", first ? FormatAddress(first) : QStringLiteral("none"),
                        first ? QStringLiteral("register=primary") : QString()));
    for (quint32 d : a.dnsServers)
      b << Entry(QStringLiteral("interface ip %1 %2 addr=%3").arg("add dns", index, FormatAddress(d)));
  }
  return b;
}

QStringList WinsBatch(const NetAdapter& a) {
  QStringList b;
  const QString index = QString::number(a.index);
  if (a.winsAuto) {
    for (quint32 w : {a.primaryWins, a.secondaryWins})
      if (w) b << Entry(QStringLiteral("interface ip %1 %2 addr=%3").arg("delete wins", index, FormatAddress(w)));
    b << Entry(QStringLiteral("interface ip set %1 %2 source=%3").arg("wins", index, "dhcp"));
  } else {
    b << Entry(QStringLiteral("interface ip set %1 %2 source=%3 addr=%4")
                   .arg("wins", index, "static",
                        a.primaryWins ? FormatAddress(a.primaryWins) : QStringLiteral("none")));
    if (a.secondaryWins)
      b << Entry(QStringLiteral("interface ip %1 %2 addr=%3").arg("add wins", index, FormatAddress(a.secondaryWins)));
  }
  return b;
}

QStringList AddressBatch(const NetAdapter& a) {
  QStringList b;
  const QString index = QString::number(a.index);
  if (a.dhcp) {
    if (a.address)
      b << Entry(QStringLiteral("interface ip %1 %2 addr=%3").arg("delete address", index, FormatAddress(a.address)));
    b << Entry(QStringLiteral("interface ip set %1 %2 source=%3").arg("address", index, "dhcp"));
  } else {
    b << Entry(QStringLiteral("interface ip set %1 %2 source=%3 %4 %5")
                   .arg("address", index, "static", FormatAddress(a.address), FormatAddress(a.mask)));
    for (quint32 g : a.gateways)
      b << Entry(QStringLiteral("interface ip %1 %2 gateway=%3 gwmetric=0 ").arg("add address", index, FormatAddress(g)));
  }
  return b;
}

bool RunCommands(const QStringList& batch, unsigned* error) {
  bool ok = true;
  QString justSetDns;
  for (const QString& entry : batch) {
    const QStringList parts = entry.split(QLatin1Char(';'));
    if (parts.size() != 2) qWarning("RunCommands: \"%s\" is not program;parameters", qPrintable(entry));
    const QByteArray file = parts.value(0).toLocal8Bit(), params = parts.value(1).toLocal8Bit();
    SHELLEXECUTEINFO_ info;
    info.cbSize = 60;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_UNICODE;
    info.lpFile = file.constData();
    info.lpParameters = params.constData();
    info.nShow = 0;
    ShellExecuteExA(&info);
    unsigned e = 0;
    if (info.hInstApp <= 32) {
      e = static_cast<unsigned>(info.hInstApp);
    } else if (info.hProcess) {
      WaitForSingleObject(info.hProcess, INFINITE);
      DWORD code = 0;
      if (!GetExitCodeProcess(info.hProcess, &code))
        e = GetLastError();
      else if (code != 0 && !(parts.value(1) == justSetDns))
        e = code;
      CloseHandle(info.hProcess);
    }
    // The server a static DNS set names is added again right after it.
    static const QRegularExpression setDns(
        QStringLiteral("^interface ip set dns (\\d+) source=static addr=([0-9.]+) "));
    const auto m = setDns.match(parts.value(1));
    justSetDns = m.hasMatch() ? QStringLiteral("interface ip add dns %1 addr=%2").arg(m.captured(1), m.captured(2))
                              : QString();
    if (e && ok) {
      ok = false;
      *error = e;
    }
  }
  return ok;
}

bool KillProcess(const QString& name) {
  std::vector<ProcessEntry> list;
  if (!ListProcesses(&list) || list.empty()) return false;
  const QString wanted = name.toUpper();
  for (const ProcessEntry& p : list) {
    const bool match =
        QString::fromLocal8Bit(p.exeFile).toUpper() == wanted || QString::number(p.pid) == name;
    if (match) return TerminateProcessById(p.pid, 0) != FALSE;
  }
  return true;
}

}  // namespace welkor
