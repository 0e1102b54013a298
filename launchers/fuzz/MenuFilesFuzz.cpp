// The launchers' files as a medium's author leaves them: the input is read
// as a menu INI file (the [apps] keys, the Menu_0 entries and the sections
// they open, each command resolved as the menu would start it) and as the
// rich text of a licence or help file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QByteArray>
#include <QString>

#include "launchers/vcl/Vcl.h"

namespace {

const QString& MenuPath() {
  static const QString path = [] {
    char pattern[] = "/tmp/launchers-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) std::abort();
    return QString::fromUtf8(made) + QStringLiteral("/menu.ini");
  }();
  return path;
}

void ReadEntries(const vcl::TIniFile& ini, const QString& section, const QString& folder, int depth) {
  for (int n = 0; n <= 100; ++n) {
    const auto key = [n](const char* k) { return QStringLiteral("%1_%2").arg(QLatin1String(k)).arg(n); };
    const QString name = ini.ReadString(section, key("Name"));
    if (name.isEmpty()) continue;
    (void)vcl::Breaks(name);
    (void)vcl::Breaks(ini.ReadString(section, key("Hint")));
    (void)vcl::ResolveCommand(QString::fromUtf8(ini.ReadBytes(section, key("Execute"))), folder);
    (void)ini.ReadInteger(section, key("Height_Panel"), 66);
    const QString sub = ini.ReadString(section, key("SubItems"));
    if (!sub.isEmpty() && depth == 0) ReadEntries(ini, sub, folder, 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
  (void)vcl::RtfToText(bytes);
  std::FILE* f = std::fopen(MenuPath().toUtf8().constData(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  const vcl::TIniFile ini(MenuPath());
  const QString apps = QStringLiteral("apps");
  (void)ini.ReadString(apps, QStringLiteral("Caption_Text"));
  (void)ini.ReadInteger(apps, QStringLiteral("Def_Timer"), -1);
  (void)ini.ReadBool(apps, QStringLiteral("MultiInstans"), false);
  (void)vcl::ResolveCommand(QString::fromUtf8(ini.ReadBytes(apps, QStringLiteral("Def_Execute"))),
                            QStringLiteral("/opt/medium/"));
  ReadEntries(ini, QStringLiteral("Menu_0"), QStringLiteral("/opt/medium/"), 0);
  return 0;
}
