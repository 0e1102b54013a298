// The repository's archive commands over our engine.
#include "qt_ui/outside/mvc/MvcArchives.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <cstring>
#include <vector>

#include "backup/partition/FileBackup.h"
#include "engine/model/PartitionInfo.h"
#include "qt_ui/lib/holvane/EngineEntry.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/outside/mvc/EngineBuffer.h"
#include "qt_ui/outside/mvc/EngineActions.h"

namespace {

// The engine's backup record: the fixed part, then the archive's path and,
// for a differential archive, its base's path.
constexpr std::size_t kBpLength = 0, kBpSource = 4, kBpTarget = 8, kBpBase = 12, kBpFlags = 16, kBpDiscFlags = 20, kBpLevel = 24,
                      kBpVolume = 28, kBpPassword = 32, kBpLabel = 48, kBpBurner = 176, kBpBurnSpeed = 180,
                      kBpIsoFolder = 448, kBpIsoFolderRoom = 256, kBpEstimateMode = 717, kBpPredicted = 718,
                      kBpBasePath = 1202, kBpExtra = 1206, kBpPath = 1210;
constexpr std::uint32_t kBackupSectorImage = 0x40, kBackupToDisc = 0x200, kBackupAutoNames = 0x400,
                        kBackupIncremental = 0x10000;
constexpr std::uint32_t kUnlimitedVolume = 0xFFFFFFFFu;
// The archive handle record and the information record.
constexpr std::size_t kAhFixed = 185, kAhHandle = 4, kAhPassword = 8, kAhLocation = 24, kAhPath = 184;
constexpr std::size_t kAiSize = 2069, kAiKind = 8, kAiVersion = 12, kAiTime = 16, kAiFlags = 24, kAiInfo = 485,
                      kAiComment = 1797;
// The transform record.
constexpr std::size_t kTfSize = 1380, kTfFlags = 4, kTfLevel = 8, kTfVolume = 12, kTfPassword = 16, kTfComment = 32,
                      kTfBurner = 160, kTfBurnSpeed = 164, kTfTarget = 172, kTfPath = 176, kTfPathRoom = 260;
// Request flags of the wizards.
constexpr unsigned kEstimateRun = 0x80000;
// A rough rate for the estimated time of a backup.
constexpr quint64 kBytesPerSecond = 20ull << 20;

void Put32(std::vector<std::uint8_t>& r, std::size_t at, std::uint32_t v) { std::memcpy(&r[at], &v, 4); }
std::uint32_t Get32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The UTF-8 bytes of a password the engine can take whole, or false: a
// password cut short would seal or open another archive than the one meant.
bool EnginePassword(const QString& text, QByteArray* out) {
  *out = text.toUtf8();
  return out->size() <= mvc::kEnginePasswordMax;
}

QTime TimeFor(quint64 bytes) { return QTime(0, 0).addSecs(static_cast<int>(std::min<quint64>(bytes / kBytesPerSecond, 86399))); }

QString TypeText(std::uint8_t typeId) {
  switch (typeId) {
    case 0x01: return QStringLiteral("FAT12");
    case 0x04: case 0x06: case 0x0E: return QStringLiteral("FAT16");
    case 0x0B: case 0x0C: return QStringLiteral("FAT32");
    case 0x07: return QStringLiteral("NTFS");
    case 0x83: return QStringLiteral("Linux");
    default: return QStringLiteral("0x%1").arg(typeId, 2, 16, QLatin1Char('0'));
  }
}

// The engine's backup record of one object, with the options of the bag:
// into a folder of this computer, into a partition's volume (target, an
// engine handle), or onto discs of a recorder.
unsigned long BackupRecord(const CBackUpArgs& args, std::uint32_t source, std::uint32_t target,
                           std::vector<std::uint8_t>* out) {
  CPropertyBag* bag = args.GetPropertyBag();
  if (!bag) return mvc::kBadArgument;
  QByteArray password;
  if (!EnginePassword(bag->ReadString("ImagePassword", QString()), &password)) return mvc::kBadArgument;
  const QByteArray path = QDir::toNativeSeparators(args.GetArchivePath()).toUtf8();
  const QByteArray base = args.GetBaseArchive().toUtf8();
  if (path.isEmpty() || path.contains('\0') || base.contains('\0')) return mvc::kBadArgument;
  std::vector<std::uint8_t>& r = *out;
  r.assign(kBpPath + path.size() + 1 + (base.isEmpty() ? 0 : base.size() + 1), 0);
  Put32(r, kBpLength, static_cast<std::uint32_t>(r.size()));
  Put32(r, kBpSource, source);
  const bool toDisc = args.optionFlags & kBackupToDisc;
  const QByteArray isoFolder = QFile::encodeName(bag->ReadString("ISOFolderName", QString()));
  if (toDisc && (isoFolder.size() >= static_cast<int>(kBpIsoFolderRoom) || isoFolder.contains('\0')))
    return mvc::kBadArgument;
  Put32(r, kBpTarget, target);
  std::uint32_t flags = 0;
  if (bag->ReadUInt("AssignNamesAutomatically", 1)) flags |= kBackupAutoNames;
  if (toDisc) {
    // The recorder and its speed; the images of an emulated recorder go to
    // the images folder.
    flags |= kBackupToDisc;
    Put32(r, kBpBurner, args.recorderNumber);
    Put32(r, kBpBurnSpeed, std::min(bag->ReadUInt("CDBRecordingSpeed", 3), 3u));
    r[kBpDiscFlags] = bag->ReadUInt("BurnEntireDisk", 0) ? 1 : 0;
    std::memcpy(&r[kBpIsoFolder], isoFolder.constData(), static_cast<std::size_t>(isoFolder.size()));
  }
  if (bag->ReadUInt("ProcessAllSectors", 0)) flags |= kBackupSectorImage;
  if (!base.isEmpty()) flags |= kBackupIncremental;
  Put32(r, kBpFlags, flags);
  r[kBpLevel] = static_cast<std::uint8_t>(std::min(bag->ReadUInt("CompressionLevel", 0), 9u));
  const quint64 split = bag->ReadString("ImageSplitSize", QString()).toULongLong();
  const bool splitting = bag->ReadUInt("EnableImageSplit", 0) && split >= 512;
  Put32(r, kBpVolume, splitting ? static_cast<std::uint32_t>(std::min<quint64>(split / 512, kUnlimitedVolume - 1))
                                : kUnlimitedVolume);
  std::memcpy(&r[kBpPassword], password.constData(), static_cast<std::size_t>(password.size()));
  const QByteArray label = args.GetBackupComment().toUtf8().left(127);
  std::memcpy(&r[kBpLabel], label.constData(), static_cast<std::size_t>(label.size()));
  r[kBpEstimateMode] = static_cast<std::uint8_t>(bag->ReadUInt("BackupPredictLevelSize", 2));
  std::memcpy(&r[kBpPath], path.constData(), static_cast<std::size_t>(path.size()));
  if (!base.isEmpty()) {
    const std::size_t at = kBpPath + path.size() + 1;
    Put32(r, kBpBasePath, static_cast<std::uint32_t>(at));
    std::memcpy(&r[at], base.constData(), static_cast<std::size_t>(base.size()));
  }
  Put32(r, kBpExtra, static_cast<std::uint32_t>(r.size()));
  return 0;
}

// The engine handle of a sub-archive's object (its item data, else its id).
std::uint32_t SourceHandle(CMVCRepository* repository, const CBackUpArgs& args, int i) {
  for (const QVariant& id : {args.GetSubBackupData(i), args.GetSubBackupObjID(i)}) {
    auto* o = dynamic_cast<CMVCRepositoryObject*>(repository->GetObjectByID(id));
    if (o && o->Handle()) return o->Handle();
  }
  return 0;
}

unsigned long HandleOf(CQRVManager* manager, const QString& path, const QString& passwordText, std::uint32_t* handle,
                       std::uint32_t location = 0);
void Release(CQRVManager* manager, std::uint32_t handle);

// The engine's check of every record of an archive, by its handle.
unsigned long CheckArchive(CQRVManager* manager, const QString& path, const QString& password,
                           std::uint32_t location = 0) {
  std::uint32_t handle = 0;
  if (const unsigned long e = HandleOf(manager, path, password, &handle, location)) return e;
  constexpr std::size_t kRestoreParams = 205, kRpArchive = 12, kRpPassword = 188;
  std::vector<std::uint8_t> r(kRestoreParams, 0);
  Put32(r, 0, kRestoreParams);
  Put32(r, kRpArchive, handle);
  const QByteArray p = password.toUtf8();
  std::memcpy(&r[kRpPassword], p.constData(), static_cast<std::size_t>(std::min<int>(p.size(), 15)));
  const unsigned long e = manager->EngineAct(kActCheckIntegrity, r.data(), kRestoreParams);
  std::memset(&r[kRpPassword], 0, 16);
  Release(manager, handle);
  return e;
}

unsigned long Backup(CMVCRepository* repository, CQRVManager* manager, const CBackUpArgs* args,
                     QList<QVariant>* results) {
  if (!args || args->count() == 0) return mvc::kBadArgument;
  const bool estimate = args->preciseEstimate || (args->optionFlags & kEstimateRun);
  quint64 bytes = 0;
  // A partition's volume (the hidden backup partition's among them) takes
  // the archive in a file of its own.
  std::uint32_t target = 0;
  if (args->destinationPartition.isValid() && !(args->optionFlags & kBackupToDisc)) {
    auto* o = dynamic_cast<CMVCRepositoryObject*>(repository->GetObjectByID(args->destinationPartition));
    if (!o || !o->Handle()) return mvc::kObjectNotFound;
    target = o->Handle();
  }
  for (int i = 0; i < args->count(); ++i) {
    const std::uint32_t source = SourceHandle(repository, *args, i);
    if (!source) return mvc::kObjectNotFound;
    std::vector<std::uint8_t> r;
    if (const unsigned long e = BackupRecord(*args, source, estimate ? 0 : target, &r)) return e;
    // The base's opened archive tells the engine where the base lies.
    if (const QVariant base = args->GetBaseArchiveObject(); base.isValid() && !estimate) {
      auto* o = dynamic_cast<CMVCRepositoryObject*>(repository->GetObjectByID(base));
      if (!o || !o->Handle()) return mvc::kObjectNotFound;
      Put32(r, kBpBase, o->Handle());
    }
    // A size estimate runs at once; the backup itself waits in the step
    // for the commit.
    const std::int32_t action = estimate ? kActPredict : kActBackup;
    // The engine predicts full archives only: a differential one is given
    // the size of a full one, which it never exceeds.
    if (estimate) {
      std::uint32_t flags;
      std::memcpy(&flags, &r[kBpFlags], 4);
      flags &= ~kBackupIncremental;
      std::memcpy(&r[kBpFlags], &flags, 4);
    }
    if (const unsigned long e = manager->EngineAct(action, r.data(), static_cast<std::uint32_t>(r.size()))) return e;
    // What the backup reads, for the processed count while it runs: the used
    // space, or every sector of an image of all sectors.
    if (!estimate) {
      QVariant bytes;
      const bool all = args->GetPropertyBag()->ReadUInt("ProcessAllSectors", 0);
      for (const QVariant& id : {args->GetSubBackupData(i), args->GetSubBackupObjID(i)})
        if (repository->GetValue(all ? mvc::kPropSizeBytes : mvc::kPropShownUsed, id, &bytes) == 0) break;
      manager->ExpectWork(bytes.toULongLong() / 512);
    }
    // "Check the archive": once the apply has written it, every record of
    // the new archive is read back.
    if (!estimate && args->GetPropertyBag()->ReadUInt("ControlImageIntegrity", 0) && !(args->optionFlags & kBackupToDisc)) {
      const QString path = QDir::toNativeSeparators(args->GetArchivePath());
      const QString password = args->GetPropertyBag()->ReadString("ImagePassword", QString());
      const QVariant where = target ? args->destinationPartition : QVariant();
      manager->AfterApply([repository, manager, path, password, where] {
        // The partition's handle as the repository holds it after the apply.
        std::uint32_t location = 0;
        if (where.isValid()) {
          auto* o = dynamic_cast<CMVCRepositoryObject*>(repository->GetObjectByID(where));
          if (!o || !o->Handle()) return mvc::kObjectNotFound;
          location = o->Handle();
        }
        return CheckArchive(manager, path, password, location);
      });
    }
    if (estimate) {
      quint64 predicted;
      std::memcpy(&predicted, &r[kBpPredicted], 8);
      bytes += predicted;
    }
    std::memset(&r[kBpPassword], 0, 14);
  }
  *results = {QVariant(args->requestTag), QVariant(qulonglong{bytes}), QVariant(TimeFor(bytes))};
  return 0;
}

// An archive by path through the engine's handle; released with Release.
// With a location (a partition's engine handle) the path is one of the
// partition's volume.
unsigned long HandleOf(CQRVManager* manager, const QString& path, const QString& passwordText, std::uint32_t* handle,
                       std::uint32_t location) {
  QByteArray password;
  if (!EnginePassword(passwordText, &password)) return mvc::kBadArgument;
  const QByteArray name = path.toUtf8();
  if (name.isEmpty() || name.contains('\0')) return mvc::kBadArgument;
  std::vector<std::uint8_t> r(std::max<std::size_t>(kAhFixed, kAhPath + name.size() + 1), 0);
  Put32(r, 0, static_cast<std::uint32_t>(r.size()));
  std::memcpy(&r[kAhPassword], password.constData(), static_cast<std::size_t>(password.size()));
  std::memcpy(&r[kAhPath], name.constData(), static_cast<std::size_t>(name.size()));
  Put32(r, kAhLocation, location);
  const unsigned long e = manager->EngineAct(kActArchiveHandle, r.data(), static_cast<std::uint32_t>(r.size()));
  std::memset(&r[kAhPassword], 0, 16);
  if (e) return e;
  *handle = Get32(&r[kAhHandle]);
  return *handle ? 0 : mvc::kObjectNotFound;
}

void Release(CQRVManager* manager, std::uint32_t handle) {
  std::vector<std::uint8_t> r(kAhFixed, 0);
  Put32(r, 0, kAhFixed);
  Put32(r, kAhHandle, handle);
  (void)manager->EngineAct(kActReleaseArchive, r.data(), kAhFixed);
}

// The engine handle of the partition an archive request names by its object
// id (0 with no id): where an archive lies or goes.
unsigned long PartitionHandle(CMVCRepository* repository, const QVariant& id, std::uint32_t* handle) {
  *handle = 0;
  if (!id.isValid()) return 0;
  auto* partition = dynamic_cast<CQRVObject*>(repository->GetObjectByID(id));
  void* engineHandle = nullptr;
  if (!partition || partition->GetEngineHandle(&engineHandle) != 0 || !engineHandle) return mvc::kObjectNotFound;
  *handle = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(engineHandle));
  return 0;
}

// An earlier file backup, by its list: the folder it fills is the archive,
// of the file backup's kind; the engine holds nothing of it.
unsigned long OpenFileBackup(CMVCRepository* repository, const QString& list, QList<QVariant>* results) {
  QFile file(list);
  // Read as the engine reads it, byte for byte: a carriage return inside
  // the first line is no line end.
  if (!file.open(QIODevice::ReadOnly)) return 0x10023;  // the file cannot be opened
  // A file of another kind is no backup this system reads: "File backup:
  // the file list is not valid". The comment opens the first line, as the
  // engine reads a base's list.
  const QString line = QString::fromUtf8(file.readLine());
  if (!line.startsWith(QLatin1String("# comment:"))) return 0x200006;
  const QString first = line.trimmed();
  const QFileInfo info(list);
  // What the backup's folder takes, its increments' among it.
  quint64 bytes = 0;
  for (QDirIterator it(info.absolutePath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
    bytes += static_cast<quint64>(it.nextFileInfo().size());
  const QString path = info.absoluteFilePath();
  const QVariant id = repository->NewId();
  CMVCRepositoryObject* a = repository->AddObject(id, QVariant(), mvc::kTypeArchive);
  a->Set(mvc::kPropName, info.dir().dirName());
  a->Set(mvc::kPropArchiveType, mvc::kArchiveFiles);
  a->Set(mvc::kPropArchiveTypeText, QStringLiteral("File backup"));
  a->Set(mvc::kPropArchiveTime, info.lastModified());
  a->Set(mvc::kPropArchiveComment, first.mid(10).trimmed());
  a->Set(mvc::kPropArchiveFlags, QBitArray(8));
  a->Set(mvc::kPropArchivePath, path);
  a->Set(mvc::kPropPath, path);
  a->Set(mvc::kPropArchiveFolder, info.absolutePath() + QLatin1Char('/'));
  a->Set(mvc::kPropBaseArchivePath, info.absolutePath() + QLatin1Char('/'));
  a->Set(mvc::kPropShownSize, qulonglong{bytes});
  a->Set(mvc::kPropArchiveFile, path);
  a->Set(mvc::kPropListed, true);
  a->Set(mvc::kPropUsableAsBase, true);
  *results = {id};
  return 0;
}

unsigned long OpenArchive(CMVCRepository* repository, CQRVManager* manager, const COpenArchiveArgs* args,
                          QList<QVariant>* results) {
  if (!args) return mvc::kBadArgument;
  if (!args->GetZYNKID().isValid() && QFileInfo(args->GetFileName()).fileName() == QLatin1String(backup::kFileBackupList))
    return OpenFileBackup(repository, args->GetFileName(), results);
  // An archive on a partition is opened by the engine in that partition.
  std::uint32_t location = 0;
  if (const unsigned long e = PartitionHandle(repository, args->GetZYNKID(), &location)) return e;
  std::uint32_t handle = 0;
  if (const unsigned long e = HandleOf(manager, args->GetFileName(), args->GetPassword(), &handle, location)) return e;
  std::vector<std::uint8_t> info(kAiSize, 0);
  Put32(info, 0, handle);
  if (const unsigned long e = manager->EngineAct(kActArchiveInfo, info.data(), kAiSize)) {
    Release(manager, handle);
    return e;
  }

  const unsigned kind = Get32(&info[kAiKind]);
  PartitionInfo p{};
  std::memcpy(&p, &info[kAiInfo], sizeof p);
  // A path of a partition's volume is its own: not one of this computer.
  const QString path = location ? QDir::cleanPath(args->GetFileName()) : QFileInfo(args->GetFileName()).absoluteFilePath();
  const QVariant id = repository->NewId();
  // The archive object keeps the engine's handle for the checks that name
  // it, until it is closed.
  CMVCRepositoryObject* a = repository->AddObject(id, QVariant(), mvc::kTypeArchive, handle);
  manager->KeepArchive(id, handle);
  a->Set(mvc::kPropName, QFileInfo(path).fileName());
  a->Set(mvc::kPropArchiveType, kind);
  a->Set(mvc::kPropArchiveTypeText, kind == 1 ? QStringLiteral("Partition image") : QStringLiteral("Disk image"));
  a->Set(mvc::kPropArchiveVersion, QStringLiteral("0x%1").arg(Get32(&info[kAiVersion]), 0, 16));
  a->Set(mvc::kPropArchiveTime, QDateTime::fromSecsSinceEpoch(Get32(&info[kAiTime])));
  a->Set(mvc::kPropArchiveComment,
         QString::fromUtf8(reinterpret_cast<const char*>(&info[kAiComment]),
                           static_cast<int>(strnlen(reinterpret_cast<const char*>(&info[kAiComment]), 260))));
  // Bit 0: encrypted; bit 7: signed.
  QBitArray flags(8);
  flags.setBit(0, info[kAiFlags] & 0x01);
  flags.setBit(7, info[kAiFlags + 1] & 0x01);
  a->Set(mvc::kPropArchiveFlags, flags);
  a->Set(mvc::kPropArchivePath, path);
  a->Set(mvc::kPropPath, path);
  a->Set(mvc::kPropArchiveFolder, QFileInfo(path).absolutePath() + QLatin1Char('/'));
  a->Set(mvc::kPropArchiveFile, path);
  a->Set(mvc::kPropListed, true);
  a->Set(mvc::kPropUsableAsBase, false);
  if (kind == 1) {
    // The partition it holds, and the partition of the disks it came from:
    // the one at the same first sector with the same size.
    const QVariant pid = repository->NewId();
    CMVCRepositoryObject* c = repository->AddObject(pid, id, mvc::kTypePartition);
    const quint64 sectors = p.sectorCount64.Get() ? p.sectorCount64.Get() : p.sectorCount.Get();
    c->Set(mvc::kPropName, QStringLiteral("Partition (%1)").arg(TypeText(p.typeId)));
    c->Set(mvc::kPropTypeText, QStringLiteral("Partition"));
    c->Set(mvc::kPropFsText, TypeText(p.typeId));
    c->Set(mvc::kPropShownSize, qulonglong{sectors * 512});
    c->Set(mvc::kPropSizeBytes, qulonglong{sectors * 512});
    c->Set(mvc::kPropShownUsed, qulonglong{quint64{p.usedSectors.Get()} * 512});
    c->Set(mvc::kPropArchiveType, 1u);
    c->Set(mvc::kPropListed, true);
    const QVariant live = manager->PartitionAt(p.firstSector.Get(), sectors);
    c->Set(mvc::kPropUsableAsBase, live.isValid());
    c->Set(mvc::kPropItemData, live);
    // The archive of one partition names the volume it came from and the
    // file system it held then.
    a->Set(mvc::kPropItemData, live);
    a->Set(mvc::kPropFsText, VolumeFsName(p.fsKind, p.stateFlags & kStateFormatted));
  }
  *results = {id};
  return 0;
}

// The engine's own prediction of a new archive made of an opened one (318,
// its size only): for an archive whose volumes this computer cannot list.
unsigned long PredictRearranged(CQRVManager* manager, const CBackUpArgs& b, std::uint32_t archive, quint64* bytes) {
  constexpr std::int32_t kActRearrange = 318;
  constexpr std::uint32_t kSizeOnly = 0x01;
  std::vector<std::uint8_t> params;
  if (const unsigned long e = BackupRecord(b, 0, 0, &params)) return e;
  std::uint8_t naming[4] = {};
  mvc::CEngineBuffer names(naming, sizeof naming);
  mvc::CEngineBuffer request(params.data(), static_cast<std::uint32_t>(params.size()));
  if (!names.Handle() || !request.Handle()) return kQuarvexNotLoaded;
  std::uint8_t r[16] = {};
  const std::uint32_t n = names.Handle(), q = request.Handle();
  std::memcpy(r, &n, 4);
  std::memcpy(r + 4, &q, 4);
  r[8] = kSizeOnly;
  std::memcpy(r + 12, &archive, 4);
  const unsigned long e = manager->EngineAct(kActRearrange, r, sizeof r);
  std::memset(&params[kBpPassword], 0, 14);
  if (e) return e;
  std::memcpy(bytes, &params[kBpPredicted], 8);
  return 0;
}

unsigned long Rearrange(CMVCRepository* repository, CQRVManager* manager, const CRearrangeArgs* args,
                        QList<QVariant>* results) {
  if (!args) return mvc::kBadArgument;
  const CBackUpArgs& b = args->Backup();
  CPropertyBag* bag = b.GetPropertyBag();
  if (!bag) return mvc::kBadArgument;
  const bool estimate = b.preciseEstimate || (b.optionFlags & kEstimateRun);
  const bool toDisc = b.optionFlags & kBackupToDisc;
  const QString source = args->Source().GetFileName();
  // An archive kept in a partition is opened by the engine in that partition.
  std::uint32_t location = 0;
  if (const unsigned long e = PartitionHandle(repository, args->Source().GetZYNKID(), &location)) return e;
  if (estimate && !location) {
    // The new archive holds the records of the old one: its size, every
    // volume of it, is the estimate.
    const QFileInfo f(source);
    quint64 bytes = 0;
    for (const QFileInfo& v : f.dir().entryInfoList({f.completeBaseName() + ".*"}, QDir::Files))
      if (v.suffix() != QLatin1String("kxw")) bytes += static_cast<quint64>(v.size());
    *results = {QVariant(b.requestTag), QVariant(qulonglong{bytes}), QVariant(TimeFor(bytes))};
    return 0;
  }
  std::uint32_t handle = 0;
  if (const unsigned long e = HandleOf(manager, source, args->Source().GetPassword(), &handle, location)) return e;
  if (estimate) {
    quint64 bytes = 0;
    const unsigned long e = PredictRearranged(manager, b, handle, &bytes);
    Release(manager, handle);
    if (e) return e;
    *results = {QVariant(b.requestTag), QVariant(qulonglong{bytes}), QVariant(TimeFor(bytes))};
    return 0;
  }
  // Where the new archive goes: a folder here, a partition's volume, or discs.
  std::uint32_t target = 0;
  if (!toDisc)
    if (const unsigned long e = PartitionHandle(repository, b.destinationPartition, &target)) {
      Release(manager, handle);
      return e;
    }
  QByteArray password;
  const QByteArray path = b.GetArchivePath().toUtf8();
  if (!EnginePassword(bag->ReadString("ImagePassword", QString()), &password) || path.isEmpty() ||
      path.size() >= static_cast<int>(kTfPathRoom) || path.contains('\0')) {
    Release(manager, handle);
    return mvc::kBadArgument;
  }
  std::vector<std::uint8_t> r(kTfSize, 0);
  Put32(r, 0, handle);
  std::uint32_t flags = bag->ReadUInt("AssignNamesAutomatically", 1) ? kBackupAutoNames : 0;
  if (toDisc) {
    flags |= kBackupToDisc;
    Put32(r, kTfBurner, b.recorderNumber);
    Put32(r, kTfBurnSpeed, std::min(bag->ReadUInt("CDBRecordingSpeed", 3), 3u));
  }
  Put32(r, kTfFlags, flags);
  Put32(r, kTfLevel, std::min(bag->ReadUInt("CompressionLevel", 0), 9u));
  const quint64 split = bag->ReadString("ImageSplitSize", QString()).toULongLong();
  Put32(r, kTfVolume, bag->ReadUInt("EnableImageSplit", 0) && split >= 512
                          ? static_cast<std::uint32_t>(std::min<quint64>(split / 512, kUnlimitedVolume - 1))
                          : 0);
  std::memcpy(&r[kTfPassword], password.constData(), static_cast<std::size_t>(password.size()));
  const QByteArray comment = b.GetBackupComment().toUtf8().left(127);
  std::memcpy(&r[kTfComment], comment.constData(), static_cast<std::size_t>(comment.size()));
  Put32(r, kTfTarget, target);
  std::memcpy(&r[kTfPath], path.constData(), static_cast<std::size_t>(path.size()));
  // The command returns when the new archive is written.
  unsigned long e = manager->ActNow(kActTransform, r.data(), kTfSize, mvc::kRearrange);
  std::memset(&r[kTfPassword], 0, 16);
  Release(manager, handle);
  if (e == 0 && bag->ReadUInt("ControlImageIntegrity", 0) && !toDisc) {
    // The partition's handle as the repository holds it after the run.
    std::uint32_t where = 0;
    e = PartitionHandle(repository, b.destinationPartition, &where);
    if (e == 0) e = CheckArchive(manager, b.GetArchivePath(), bag->ReadString("ImagePassword", QString()), where);
  }
  if (e) return e;
  // Only a file of this computer is measured; elsewhere the estimate stands.
  if (target || toDisc) {
    *results = {QVariant(b.requestTag)};
    return 0;
  }
  const quint64 bytes = static_cast<quint64>(QFileInfo(b.GetArchivePath()).size());
  *results = {QVariant(b.requestTag), QVariant(qulonglong{bytes}), QVariant(TimeFor(bytes))};
  return 0;
}

}  // namespace

CBackUpArgs::CBackUpArgs(const CBackUpArgs& o)
    : CMVCCommandArg(o),
      repository(o.repository),
      comment(o.comment),
      longComment(o.longComment),
      optionFlags(o.optionFlags),
      requestTag(o.requestTag),
      preciseEstimate(o.preciseEstimate),
      destinationPartition(o.destinationPartition),
      recorderNumber(o.recorderNumber),
      skipUnlisted(o.skipUnlisted),
      m_bag(o.m_bag),
      m_basePath(o.m_basePath),
      m_location(o.m_location),
      m_baseArchive(o.m_baseArchive),
      m_baseObject(o.m_baseObject),
      m_subs(o.m_subs) {}

bool CBackUpArgs::HasValidPath() const {
  // Onto discs the name alone places the archive.
  return !m_location.isEmpty() && (!m_basePath.isEmpty() || (optionFlags & kBackupToDisc));
}

QString CBackUpArgs::GetArchivePath() const {
  if (!HasValidPath()) return QString();
  // Onto discs: the archive's name as the images folder would hold it
  // (nothing is written there but the images of an emulated recorder).
  QString base = (optionFlags & kBackupToDisc) && m_bag ? m_bag->ReadString("ISOFolderName", QDir::tempPath()) : m_basePath;
  if (!base.endsWith('/')) base += '/';
  return base + m_location + QStringLiteral(".zqa");
}

QString CBackUpArgs::GetDefaultName(bool burner, bool dated) {
  const QDate today = QDate::currentDate();
  if (burner) return QStringLiteral("Backup_%1").arg(today.toString("yyyyMMdd"));
  return dated ? QStringLiteral("Backup_%1").arg(today.toString("yyyy-MM-dd")) : QStringLiteral("Backup");
}

CRearrangeArgs::CRearrangeArgs(const CBackUpArgs& backup, const COpenArchiveArgs& source, void* itemHandle)
    : m_backup(backup), m_source(source), m_item(itemHandle) {
  SetRepository(backup.GetRepository());
}

CRearrangeArgs::CRearrangeArgs(const CRearrangeArgs& o)
    : CMVCCommandArg(o), m_backup(o.m_backup), m_source(o.m_source), m_item(o.m_item) {}

namespace {

// An opened archive's volume files deleted at once by the engine, which
// then releases the archive: its object goes with it.
unsigned long DeleteArchive(CMVCRepository* repository, CQRVManager* manager, const CCloseArchiveArgs* args) {
  if (!args) return mvc::kBadArgument;
  auto* archive = dynamic_cast<CMVCRepositoryObject*>(repository->GetObjectByID(args->Archive()));
  if (!archive || !archive->Handle()) return mvc::kObjectNotFound;
  std::vector<std::uint8_t> r(kAhFixed, 0);
  Put32(r, 0, kAhFixed);
  Put32(r, kAhHandle, archive->Handle());
  const std::uint32_t handle = archive->Handle();
  if (const unsigned long e = manager->ActNow(kActDeleteArchive, r.data(), kAhFixed, mvc::kDeleteArchive)) return e;
  // The step that deleted the files found the archive by its path; the
  // handle this object kept is given back too (its answer no longer matters).
  Release(manager, handle);
  manager->ForgetArchive(args->Archive());
  repository->RemoveObject(args->Archive());
  return 0;
}

// An archive file handed to the engine's archive database: the engine
// opens it (so a file that is no archive, or a wrong password, is refused
// with its cause) and adds it; the handle is given back after.
unsigned long AddArchiveToDb(CMVCRepository* repository, CQRVManager* manager, const COpenArchiveArgs* args) {
  if (!args) return mvc::kBadArgument;
  std::uint32_t location = 0;
  if (const unsigned long e = PartitionHandle(repository, args->GetZYNKID(), &location)) return e;
  std::uint32_t handle = 0;
  if (const unsigned long e = HandleOf(manager, args->GetFileName(), args->GetPassword(), &handle, location)) return e;
  std::uint8_t r[4];
  std::memcpy(r, &handle, 4);
  const unsigned long e = manager->EngineAct(kActAddArchiveToDb, r, sizeof r);
  Release(manager, handle);
  return e;
}

}  // namespace

unsigned long mvc::ExecuteArchiveCommand(CMVCRepository* repository, CQRVManager* manager, unsigned command,
                                         const CMVCCommandArg* arguments, QList<QVariant>* results, bool* handled) {
  *handled = true;
  if (command != kBackup && command != kOpenArchive && command != kCloseArchive && command != kRearrange &&
      command != kDeleteArchive && command != kAddArchiveToDb) {
    *handled = false;
    return kNotSupported;
  }
  if (!manager || !manager->IsOpen()) return kObjectNotFound;
  switch (command) {
    case kBackup: return Backup(repository, manager, dynamic_cast<const CBackUpArgs*>(arguments), results);
    case kOpenArchive: return OpenArchive(repository, manager, dynamic_cast<const COpenArchiveArgs*>(arguments), results);
    case kRearrange: return Rearrange(repository, manager, dynamic_cast<const CRearrangeArgs*>(arguments), results);
    case kDeleteArchive: return DeleteArchive(repository, manager, dynamic_cast<const CCloseArchiveArgs*>(arguments));
    case kAddArchiveToDb:
      return AddArchiveToDb(repository, manager, dynamic_cast<const COpenArchiveArgs*>(arguments));
    case kCloseArchive: {
      const auto* close = dynamic_cast<const CCloseArchiveArgs*>(arguments);
      if (!close) return kBadArgument;
      manager->ForgetArchive(close->Archive());
      repository->RemoveObject(close->Archive());
      return 0;
    }
    default: return kNotSupported;
  }
}

unsigned long mvc::OpenFileBackupList(CMVCRepository* repository, const QString& list, QList<QVariant>* results) {
  return OpenFileBackup(repository, list, results);
}
