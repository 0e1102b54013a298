// Library start and stop, and error texts.
#include "qt_ui/lib/holvane/Holvane.h"

#include <clocale>
#include <cstring>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QList>
#include <QLocale>
#include <QTranslator>

#include "platform/win32/Errors.h"
#include "platform/win32/System.h"
#include "qt_ui/lib/holvane/EngineEntry.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/app/AppPalette.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"
#include "qt_ui/lib/holvane/commctls/UrlProtocols.h"
#include "qt_ui/lib/holvane/progress/ProgressBridge.h"
#include "qt_ui/lib/holvane/support/CodePages.h"
#include "vossel/vossel.h"

namespace {

struct State {
  CVandrelApp* app = nullptr;
  QList<QTranslator*> translators;
  int count = 0;
  QString language = QStringLiteral("en");
};
State& S() {
  static State s;
  return s;
}

const ErrorTextMap& ModuleNames() {
  static const ErrorTextMap m = {{0x0001, "Quarvex"},
                                 {0x0002, "Quarvex"},
                                 {0x0020, "<VendorShortName> File Backup"},
                                 {0x0100, "Object Manager"},
                                 {0x0200, "<VendorShortName> Wizard Library"},
                                 {0x0300, "<VendorShortName> Base Services Library"}};
  return m;
}

const ErrorTextMap& LibraryErrors() {
  static const ErrorTextMap m = {
      {0x01000001, "Invalid argument"},
      {0x01000002, "Object not found"},
      {0x01000003, "Bad or corrupted object"},
      {0x01000004, "Object is not loaded."},
      {0x01000005, "Object content is not loaded"},
      {0x01000006, "Property not found"},
      {0x01000007, "Bad property accessor"},
      {0x01000008, "Property not supported"},
      {0x01000009, "Command not found"},
      {0x0100000A, "Bad or corrupted command"},
      {0x0100000B, "Bad command handler"},
      {0x0100000C, "Command execution is not possible as another command is pending"},
      {0x0100000D, "Command not supported"},
      {0x01000100, "Not implemented yet."},
      {0x01000101, "Unexpected situation has occured."},
      {0x01000102, "Not enough memory."},
      {0x01000103, "Operation has been aborted"},
      {0x02000001, "Operation aborted by user"},
      {0x02000002, "Invalid argument"},
      {0x02000003, "Library initialization failed"},
      {0x02000004, "Library is not initialized"},
      {0x02000005, "Library is already initialized"},
      {0x02000006, "Quarvex library is not loaded."},
      {0x02000007, "Quarvex library is not valid"},
      {0x02000008, "Language resources not found"},
      {0x02000009, "Could not load language resources"},
      {0x0200000A, "Could not load user interface"},
      {0x0200000B, "Wrong component version"},
      {0x0200000C, "Wizard has failed to schedule the task"},
      {0x0200000D, "Application is not initialized properly. Please initialize QT subsystem"},
      {0x0200000E, "Improper type of base archive"},
      {0x03000001, "The Base Services library is not valid."},
      {0x03000002, "Could not initialize the Base Services library."},
      {0x03000003, "Invalid structure size."},
      {0x03000004, "The Base Services library could not parse URL. The URL is either unknown or is not valid."},
      {0x03000005, "The Base Services library is not initialized."},
      {0x03000006, "Could not find or load specified language resource."},
      {0x03000007, "Invalid current threading model. The call cannot be completed."},
      {0x03000008, "Could not load specified user interface."},
      {0x03000009, "ZYN protocol failed to initialize."}};
  return m;
}

QString Tr(const QByteArray& text) { return QCoreApplication::translate("QObject", text.constData()); }

// The translated text of the key when the map has it.
bool FromMap(const ErrorTextMap* map, unsigned long key, QString& text) {
  if (!map || !map->contains(key)) return false;
  text = Tr(map->value(key));
  return true;
}

}  // namespace

bool CHolvaneImpl::IsInitialized() { return S().count > 0; }
QString CHolvaneImpl::GetLanguage() { return S().language; }

extern "C" bool HolvaneIsInitialized() { return CHolvaneImpl::IsInitialized(); }

extern "C" unsigned HolvaneInit(int argc, char** argv, const char* locale, unsigned) {
  State& s = S();
  if (!argv) return holvaneerr::kInvalidArgument;
  if (s.count > 0) {
    ++s.count;
    return 0;
  }
  std::setlocale(LC_ALL, "");
  // Qt 6 converts C strings as UTF-8 throughout; nothing to switch.
  QCoreApplication* existing = QCoreApplication::instance();
  if (existing && !qobject_cast<CVandrelApp*>(existing)) {
    qWarning("Application object already exists and it is not Vandrel Application. Some services will not be available.");
  } else if (!existing) {
    // The application object keeps the count by reference for its life.
    static int keptArgc;
    keptArgc = argc;
    // Set before the application exists, for the web pages' engine.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    s.app = new CVandrelApp(keptArgc, argv, locale, nullptr);
  }
  CAppPalette::EnsureDefaults();
  QString language = s.app ? s.app->GetLocale() : QString::fromLatin1(GetLocaleName(locale));
  if (language.isEmpty()) language = QString::fromLatin1(GetLocaleName(locale));
  s.language = language;
  (void)ApplyRegionalDefaults();
  (void)LoadTranslator(language.toLatin1().constData());
  RegisterNetNProtocol();
  // The bridge lives on this, the GUI, thread whoever asks first later.
  (void)CProgressImpl::Instance();
  ++s.count;
  for (const char* base : {"holvane", "html", "inifiles", "qt"}) {
    QTranslator* t = nullptr;
    if (InstallTranslator(QString::fromLatin1(base), nullptr, &t) && t) s.translators.append(t);
  }
  return 0;
}

extern "C" int HolvaneDone(bool deleteApplication) {
  State& s = S();
  if (s.count <= 0) return 0;
  if (--s.count > 0) return s.count;
  // Waiting posters are released with their questions' refusals.
  CProgressImpl::Instance()->Stop();
  UnregisterNetNProtocol();
  for (QTranslator* t : s.translators) QCoreApplication::removeTranslator(t);
  qDeleteAll(s.translators);
  s.translators.clear();
  FreeCodePages();
  if (deleteApplication && s.app) {
    delete s.app;
    s.app = nullptr;
  }
  return 0;
}

bool GetErrorDescription(unsigned long code, const ErrorTextMap* map, QString& text) {
  if (FromMap(map, code, text) || FromMap(&LibraryErrors(), code, text)) return true;
  const char* engineText = nullptr;
  if (CallStubAct(286, &engineText, static_cast<std::uint32_t>(code)) == 0 && engineText && *engineText) {
    text = QString::fromUtf8(engineText);
    return true;
  }
  const char* message = getErrorDescription(static_cast<std::uint32_t>(code));
  if (message && *message) {
    text = QString::fromUtf8(message);
    return true;
  }
  text = QObject::tr("Description not found");
  return false;
}

bool GetErrorSource(unsigned long code, const ErrorTextMap* moduleMap, QString& text) {
  const unsigned long key = code >> 16;
  if (FromMap(moduleMap, key, text) || FromMap(&ModuleNames(), key, text)) return true;
  text = QObject::tr("<Unknown source>");
  return false;
}

bool GetSystemErrorText(unsigned long win32Error, QString& text) {
  text = QString();
  char buffer[512];
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(win32Error), 0, buffer, sizeof buffer, nullptr);
  if (n == 0) return false;
  text = QString::fromLocal8Bit(buffer, static_cast<int>(n));
  return true;
}

unsigned ApplyRegionalDefaults() {
  std::vector<std::uint8_t> record(kLayoutSettingsLength, 0);
  const std::uint32_t loaded = CallStubAct(4, record.data(), kLayoutSettingsLength);
  if (loaded != 0) return loaded;
  std::uint8_t& usage = record[17];
  if (!(usage & 0x02)) {
    const UINT oem = GetOEMCP();
    record[14] = static_cast<std::uint8_t>(oem);
    record[15] = static_cast<std::uint8_t>(oem >> 8);
    char language[128] = {};
    GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SENGLANGUAGE, language, sizeof language);
    const QByteArray app = QFile::encodeName(GetAppSubDirectory(4)).left(259);
    char folder[1024] = {};
    std::memcpy(folder, app.constData(), static_cast<std::size_t>(app.size()));
    char names[2048] = {};
    if (FindNLSFolder(folder, sizeof folder) == 0 &&
        ReadCodePageNames(folder, static_cast<unsigned short>(oem), sizeof names, names) == 0) {
      int position = 0;
      for (const char* name = names; *name && name < names + sizeof names; name += std::strlen(name) + 1, ++position)
        if (qstrnicmp(name, language, 4) == 0) {
          record[18] = static_cast<std::uint8_t>(position);
          break;
        }
    }
  }
  if (!(usage & 0x01)) {
    TIME_ZONE_INFORMATION tz{};
    if (GetTimeZoneInformation(&tz) != TIME_ZONE_ID_INVALID) {
      const auto offset = static_cast<std::int16_t>(-tz.Bias);
      record[12] = static_cast<std::uint8_t>(offset);
      record[13] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(offset) >> 8);
    }
    const std::int16_t offset = static_cast<std::int16_t>(record[12] | (record[13] << 8));
    record[16] = TimeZoneIndexFromOffset(offset);
  }
  return CallStubAct(40, record.data(), kLayoutSettingsLength);
}
