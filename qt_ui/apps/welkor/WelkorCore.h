#pragma once
// What the network configuration tool knows without its window: the adapter
// records, addresses as numbers, network.ini, the netsh command batches that
// turn recorded edits into changes, running them, and "-kill".
#include <QList>
#include <QString>
#include <QStringList>

namespace welkor {

struct NetAdapter {
  QString name, description;
  int index = 0;
  bool dhcp = false;
  quint32 address = 0, mask = 0;
  QList<quint32> gateways;
  QList<quint32> dnsServers;
  bool dnsAuto = false;
  quint32 primaryWins = 0, secondaryWins = 0;
  bool winsAuto = false;
  bool addressChanged = false, dnsChanged = false, winsChanged = false;
};

struct Identification {
  QString computerName, group, dnsSuffix;
};

// "a.b.c.d" with one to three digits a group, first group highest; 0 for any other text.
quint32 ParseAddress(const QString& text);
QString FormatAddress(quint32 value);
// The exact pattern a field must match to be applied.
bool IsValidAddressText(const QString& text);

// A text value below HKEY_LOCAL_MACHINE (255 bytes at most); "" when missing.
QString ReadRegistryString(const QString& key, const char* valueName);

// Reads the machine's adapters and identification; a Win32 error number
// (1222 when there is no adapter).
unsigned ReadAdapters(QList<NetAdapter>* adapters, Identification* id);

// network.ini: sections Interface1.. and HostInformation. Both answer 0;
// nothing happens for a path that cannot be used.
unsigned SaveSettings(const QString& path, const QList<NetAdapter>& adapters, const Identification& id);
unsigned LoadSettings(const QString& path, QList<NetAdapter>* adapters, Identification* id);

// Command batches: entries "netsh.exe;<parameters>".
QStringList DnsBatch(const NetAdapter& a);
QStringList WinsBatch(const NetAdapter& a);
QStringList AddressBatch(const NetAdapter& a);

// Runs a batch one entry after another, each awaited, hidden. Every entry
// runs; the batch fails with the first failing entry's error number. A
// program that cannot be started fails with the shell's instance value; one
// that ends with a non-zero exit code fails with that code, except the
// "add dns" of the server the batch has just set, which netsh answers as
// already present.
bool RunCommands(const QStringList& batch, unsigned* error);

// "-kill NAME": the first process (in id order) whose executable file name
// equals NAME, in any case, or whose id is NAME, is ended with code 0. True
// when it was ended or when nothing matched; false when ending it failed or
// the process list cannot be read.
bool KillProcess(const QString& name);

}  // namespace welkor
