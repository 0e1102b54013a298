// The property bag and its engine-settings conversion.
#include "qt_ui/lib/holvane/support/PropertyBag.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <vector>

#include "qt_ui/lib/holvane/EngineEntry.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/support/CommandArgs.h"
#include "qt_ui/lib/holvane/support/ExcludeGroups.h"

namespace {

// How a property sits in LayoutSettings and what the bag holds for it.
enum class Kind {
  kByteBool,     // read int, write toBool
  kByteUInt,     // read int, write toUInt
  kByteUU,       // read uint, write toUInt
  kByteInverse,  // read 1 for a zero byte, write 1 for false
  kBit,          // read int, write toBool into the bit
  kBitUInt,      // read int, write the lowest bit of toUInt
  kBitInverse,   // read 1 for a clear bit, write 1 for false
  kReadOnly,     // read int, never written back
  kMegabytes,    // 32-bit megabytes, bytes in the bag
  kText,         // 256 bytes of UTF-8
  kSecretText,   // like kText, read only when the login bit is set
  kU32,          // read uint, write toUInt
  kU16,          // read int, write toUInt
  kTempDrive,    // bits 3-7
  kHotEnable, kHotOption, kVss,  // byte 37
  kNotify,       // a bit of the word at 7895
};

struct Row {
  const char* key;
  std::uint32_t offset;
  Kind kind;
  std::uint8_t bit = 0;
};

constexpr std::uint32_t kHotByte = 37, kNotifyWord = 7895, kTextSize = 256;
constexpr std::uint32_t kLoginBit = 0x20;

const Row kRows[] = {
    {"ProcessAllSectors", 2, Kind::kByteBool},
    {"HidePrimaryPartAfterCopy", 4, Kind::kByteInverse},
    {"SkipOSAuxiliaryFiles", 36, Kind::kBit, 0},
    {"SkipLibArchivesFiles", 38, Kind::kBit, 6},
    {"EnableHotDataProcessing", kHotByte, Kind::kHotEnable},
    {"ControlImageIntegrity", 36, Kind::kBitInverse, 1},
    {"AssignNamesAutomatically", 6070, Kind::kByteBool},
    {"CompressionLevel", 7, Kind::kByteUInt},
    {"ZLibCompressionLevel", 10724, Kind::kReadOnly},
    {"EnableImageSplit", 6071, Kind::kByteBool},
    {"ImageSplitSize", 6072, Kind::kMegabytes},
    {"VerifyDataWriting", 1, Kind::kByteBool},
    {"TryAccessNonBIOSCyls", 6, Kind::kByteBool},
    {"PerformSurfaceTest", 0, Kind::kByteUInt},
    {"Enable64KClustersFAT16", 3, Kind::kByteBool},
    {"PerformIncrementalCopy", 38, Kind::kBitUInt, 1},
    {"PerformRawHDDCopy", 38, Kind::kBitUInt, 0},
    {"HotBackupTempDrive", 36, Kind::kTempDrive},
    {"UseHotBackupOpt", kHotByte, Kind::kHotOption},
    {"AppToRunBeforeBackup", 940, Kind::kText},
    {"AppToRunOnBackupStartup", 1196, Kind::kText},
    {"AppToRunAfterBackup", 1452, Kind::kText},
    {"UseVSS", kHotByte, Kind::kVss},
    {"QRVEnableDataLossCheck", 22, Kind::kByteBool},
    {"ISOFolderName", 1965, Kind::kText},
    {"BootableISOName", 1709, Kind::kText},
    {"BootableCDType", 1708, Kind::kByteUU},
    {"BurnEntireDisk", 2229, Kind::kByteUU},
    {"CDBDataBufferSize", 6076, Kind::kMegabytes},
    {"VerifyAfterBurn", 6080, Kind::kByteBool},
    {"CDBRecordingSpeed", 6081, Kind::kU32},
    {"UICloseProgressDlgOnFinish", 40, Kind::kByteBool},
    {"UIAskLabelForDelete", 11, Kind::kByteInverse},
    {"UIAskConfirmationForConvert", 30, Kind::kByteInverse},
    {"UIDefaultWipeMethod", 6598, Kind::kU32},
    {"SMTPServerAddress", 6611, Kind::kText},
    {"EmailFromAddress", 6867, Kind::kText},
    {"EmailToAddress", 7635, Kind::kText},
    {"NeedLoginInfo", kNotifyWord, Kind::kNotify, 5},
    {"EmailSMTPLogin", 7123, Kind::kSecretText},
    {"EmailSMTPPassword", 7379, Kind::kSecretText},
    {"NeedNotify", kNotifyWord, Kind::kNotify, 0},
    {"NotifyHtmlFormat", kNotifyWord, Kind::kNotify, 2},
    {"NotifyType", kNotifyWord, Kind::kNotify, 3},
    {"NotifySnapshot", kNotifyWord, Kind::kNotify, 4},
    {"LogsToAddress", 5814, Kind::kText},
    {"LocaleConfirmOptions", 19, Kind::kByteBool},
    {"LocaleOEMCodePage", 14, Kind::kU16},
    {"LocaleLangNumber", 18, Kind::kByteUInt},
    {"LocaleTimeZoneIndex", 16, Kind::kByteUInt},
    {"LocaleUsageFlags", 17, Kind::kByteUInt},
};

std::uint32_t Get32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

void PutText(std::uint8_t* field, const QString& text) {
  const QByteArray bytes = CutUtf8(text, kTextSize - 1);
  std::memcpy(field, bytes.constData(), static_cast<std::size_t>(bytes.size()));
  field[bytes.size()] = 0;
}

// The record, loaded from the engine.
unsigned long LoadRecord(std::vector<std::uint8_t>* record) {
  try {
    record->assign(kLayoutSettingsLength, 0);
  } catch (const std::bad_alloc&) {
    return holvaneerr::kNoMemory;
  }
  return CallStubAct(4, record->data(), kLayoutSettingsLength);
}

}  // namespace

CPropertyBag::CPropertyBag() : QObject(nullptr) {}
CPropertyBag::~CPropertyBag() = default;

bool CPropertyBag::IsSecretKey(const QString& key) {
  return key == QLatin1String("EmailSMTPPassword") || key == QLatin1String("ImagePassword");
}

void CPropertyBag::Write(const QString& key, const QVariant& value) {
  auto it = m_values.find(key);
  if (it == m_values.end()) it = m_values.insert(key, QVariant());
  // Numbers compare by value whatever their types, as the bag always has
  // (int 1 over bool true is no change); an invalid value always changes.
  const QVariant stored = *it;
  if (stored.isValid() && value.isValid()) {
    if (stored == value) return;
    bool a = false, b = false;
    const double x = stored.toDouble(&a), y = value.toDouble(&b);
    const bool numeric = value.typeId() != QMetaType::QString && stored.typeId() != QMetaType::QString;
    if (numeric && a && b && x == y) return;
  }
  QVariant copy = value;
  emit ValueAboutToChange(key, copy, stored);
  m_values.insert(key, copy);
  emit ValueHasChanged(key, copy);
}

void CPropertyBag::Write(const QString& key, const char* text) {
  Write(key, QVariant(QString::fromUtf8(text ? text : "")));
}

bool CPropertyBag::Read(const QString& key, QVariant* out) const {
  if (out) *out = QVariant();
  const auto it = m_values.find(key);
  if (it == m_values.end()) return false;
  if (out) *out = *it;
  return true;
}

bool CPropertyBag::ReadBool(const QString& key, bool defaultValue) const {
  QVariant v;
  return Read(key, &v) ? v.toBool() : defaultValue;
}

QString CPropertyBag::ReadString(const QString& key, const QString& defaultValue) const {
  QVariant v;
  if (!Read(key, &v)) return defaultValue;
  const QString s = v.toString();
  return s.isNull() ? defaultValue : s;
}

unsigned CPropertyBag::ReadUInt(const QString& key, unsigned defaultValue) const {
  QVariant v;
  bool ok = false;
  const unsigned n = Read(key, &v) ? v.toUInt(&ok) : 0;
  return ok ? n : defaultValue;
}

QStringList CPropertyBag::ReadStringList(const QString& key) const {
  QVariant v;
  return Read(key, &v) ? v.toStringList() : QStringList();
}

QBitArray CPropertyBag::ReadBitArray(const QString& key) const {
  QVariant v;
  return Read(key, &v) ? v.toBitArray() : QBitArray();
}

void CPropertyBag::CopyStringToBufferA(const QString& key, char* buffer, unsigned size, const QString& prefix,
                                       const QString& suffix) const {
  if (!buffer || size == 0) return;
  const QByteArray bytes = CutUtf8(prefix + ReadString(key, QString()) + suffix, static_cast<int>(size) - 1);
  std::memcpy(buffer, bytes.constData(), static_cast<std::size_t>(bytes.size()));
  buffer[bytes.size()] = 0;
}

void CPropertyBag::Reset() { m_values.clear(); }

void CPropertyBag::SetNamedObject(const QString& name, QObject* object) {
  QObject* previous = GetNamedObject(name);
  if (previous == object) return;
  if (previous) disconnect(previous, &QObject::destroyed, this, &CPropertyBag::OnObjectDestroyed);
  if (object) {
    m_objects.insert(name, object);
    connect(object, &QObject::destroyed, this, &CPropertyBag::OnObjectDestroyed);
  } else {
    m_objects.remove(name);
  }
}

QObject* CPropertyBag::GetNamedObject(const QString& name) const { return m_objects.value(name, nullptr); }

void CPropertyBag::OnObjectDestroyed(QObject* object) {
  for (auto it = m_objects.begin(); it != m_objects.end(); ++it)
    if (it.value() == object) {
      m_objects.erase(it);
      return;
    }
}

void CPropertyBag::AppendToDocument(QDomDocument& document) const {
  QDomElement root = document.documentElement();
  if (root.isNull()) return;
  QDomElement bag = document.createElement(QStringLiteral("PropertyBag"));
  root.appendChild(bag);
  for (auto it = m_values.begin(); it != m_values.end(); ++it) {
    if (IsSecretKey(it.key())) continue;
    QDomElement e;
    if (CreateElementWithText(document, bag, QStringLiteral("Property"), it.value(), &e))
      e.setAttribute(QStringLiteral("name"), it.key());
  }
}

unsigned long CPropertyBag::ReadSettingsData() {
  std::vector<std::uint8_t> r;
  if (const unsigned long e = LoadRecord(&r)) return e;
  std::uint8_t hot = r[kHotByte];
  const std::uint32_t notify = Get32(&r[kNotifyWord]);
  for (const Row& row : kRows) {
    const QString key = QString::fromLatin1(row.key);
    const std::uint8_t* p = &r[row.offset];
    switch (row.kind) {
      case Kind::kByteBool: case Kind::kByteUInt: case Kind::kReadOnly: Write(key, QVariant(int{*p})); break;
      case Kind::kByteUU: Write(key, QVariant(unsigned{*p})); break;
      case Kind::kByteInverse: Write(key, QVariant(*p == 0 ? 1 : 0)); break;
      case Kind::kBit: case Kind::kBitUInt: Write(key, QVariant(int{(*p >> row.bit) & 1})); break;
      case Kind::kBitInverse: Write(key, QVariant(((*p >> row.bit) & 1) ? 0 : 1)); break;
      // Megabytes as bytes in 64 bits: a 4,482 MB split must not wrap.
      case Kind::kMegabytes: Write(key, QVariant(qulonglong{Get32(p)} << 20)); break;
      case Kind::kText: {
        const QByteArray text(reinterpret_cast<const char*>(p), static_cast<int>(strnlen(reinterpret_cast<const char*>(p), kTextSize)));
        Write(key, text.constData());
        break;
      }
      case Kind::kSecretText:
        if (notify & kLoginBit) {
          const QByteArray text(reinterpret_cast<const char*>(p), static_cast<int>(strnlen(reinterpret_cast<const char*>(p), kTextSize)));
          Write(key, text.constData());
        }
        break;
      case Kind::kU32: Write(key, QVariant(unsigned{Get32(p)})); break;
      case Kind::kU16: Write(key, QVariant(int{p[0] | (p[1] << 8)})); break;
      case Kind::kTempDrive: Write(key, QVariant(int{*p >> 3})); break;
      case Kind::kHotEnable:
        Write(key, QVariant(((hot & 7) > 3 || (hot & 0x20)) ? 1 : 0));
        if ((hot & 7) <= 3) hot = static_cast<std::uint8_t>((hot & ~7) | 3);
        break;
      case Kind::kHotOption: Write(key, QVariant(int{hot & 7})); break;
      case Kind::kVss: Write(key, QVariant(int{(hot >> 5) & 1})); break;
      case Kind::kNotify: Write(key, QVariant(int((notify >> row.bit) & 1))); break;
    }
  }
  if (m_repository) {
    const QVariant root = m_repository->GetQRVRootID();
    const struct {
      unsigned property;
      const char* key;
    } values[] = {{kPropCapabilities, "QRVCapabilities"},
                  {kPropBusyDriveLetters, "QRVBusyLetters"},
                  {kPropWipeAlgorithms, "QRVWipeAlgorithms"},
                  {kPropActionFeatures, "UIActCodesFeatures"}};
    for (const auto& v : values) {
      QVariant value;
      if (m_repository->GetValue(v.property, root, &value) != 0) continue;
      if (v.property == kPropWipeAlgorithms && !value.isValid()) continue;
      Write(QString::fromLatin1(v.key), value);
    }
  }
  auto* groups = new CExcludeGroups(QStringLiteral("ExcludeGroups"), this);
  groups->LoadFromProductSettings();
  SetNamedObject(QStringLiteral("ExcludeFromBackup"), groups);
  return 0;
}

unsigned long CPropertyBag::SendActCodesFeatures() {
  if (!m_repository) return 0;
  CActCodesFeaturesArgs args(this);
  args.SetRepository(m_repository);
  return m_repository->ExecuteCommand(kCmdActionFeatures, m_repository->GetQRVRootID(), &args, 4);
}

unsigned long CPropertyBag::WriteSettingsData() {
  std::vector<std::uint8_t> r;
  if (const unsigned long e = LoadRecord(&r)) return e;
  if (const unsigned long e = SendActCodesFeatures()) return e;
  QVariant v;
  std::uint32_t notify = 0;
  for (const Row& row : kRows) {
    std::uint8_t* p = &r[row.offset];
    const QString key = QString::fromLatin1(row.key);
    if (row.kind == Kind::kNotify) {
      // The word is made again from its five flags; absent is off.
      if (ReadBool(key, false)) notify |= 1u << row.bit;
      continue;
    }
    if (!Read(key, &v)) continue;
    const std::uint8_t mask = static_cast<std::uint8_t>(1u << row.bit);
    switch (row.kind) {
      case Kind::kByteBool: *p = v.toBool() ? 1 : 0; break;
      case Kind::kByteUInt: case Kind::kByteUU: *p = static_cast<std::uint8_t>(v.toUInt()); break;
      case Kind::kByteInverse: *p = v.toBool() ? 0 : 1; break;
      case Kind::kBit: *p = static_cast<std::uint8_t>(v.toBool() ? (*p | mask) : (*p & ~mask)); break;
      case Kind::kBitUInt: *p = static_cast<std::uint8_t>((v.toUInt() & 1) ? (*p | mask) : (*p & ~mask)); break;
      case Kind::kBitInverse: *p = static_cast<std::uint8_t>(v.toBool() ? (*p & ~mask) : (*p | mask)); break;
      case Kind::kReadOnly: break;
      case Kind::kMegabytes: Put32(p, static_cast<std::uint32_t>(v.toULongLong() >> 20)); break;
      case Kind::kText: case Kind::kSecretText: PutText(p, v.toString()); break;
      case Kind::kU32: Put32(p, v.toUInt()); break;
      case Kind::kU16: {
        const auto n = static_cast<std::uint16_t>(v.toUInt());
        p[0] = static_cast<std::uint8_t>(n);
        p[1] = static_cast<std::uint8_t>(n >> 8);
        break;
      }
      case Kind::kTempDrive: *p = static_cast<std::uint8_t>((*p & 7) | (v.toUInt() << 3)); break;
      case Kind::kHotEnable:
        if (v.toBool()) {
          std::uint8_t b = static_cast<std::uint8_t>(ReadBool(QStringLiteral("UseVSS"), false) ? (*p | 0x20) : (*p & ~0x20));
          QVariant option;
          if (Read(QStringLiteral("UseHotBackupOpt"), &option)) b = static_cast<std::uint8_t>((b & ~7) | (option.toUInt() & 7));
          *p = b;
        } else {
          *p = static_cast<std::uint8_t>((*p & ~0x24) | 0x03);
        }
        break;
      case Kind::kHotOption: case Kind::kVss: case Kind::kNotify: break;  // with EnableHotDataProcessing / below
    }
  }
  Put32(&r[kNotifyWord], notify);
  if (const unsigned long e = CallStubAct(40, r.data(), kLayoutSettingsLength)) return e;
  if (auto* groups = qobject_cast<CExcludeGroups*>(GetNamedObject(QStringLiteral("ExcludeFromBackup"))))
    groups->SaveToProductSettings();
  return 0;
}
