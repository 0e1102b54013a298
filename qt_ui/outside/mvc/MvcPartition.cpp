// The partition side of the engine manager: the properties the planning
// wizards read of disks, partitions and free areas, and their commands as
// our engine's own requests.
#include <QBitArray>
#include <QStringList>
#include <algorithm>
#include <cstring>

#include "engine/core/CreateActionRecords.h"
#include "engine/core/DiskActionRecords.h"
#include "engine/model/DiskRecords.h"
#include "engine/model/PartitionInfo.h"
#include "engine/model/PartitionRecord.h"
#include "qt_ui/lib/holvane/EngineEntry.h"
#include "qt_ui/outside/mvc/MvcRepository.h"
#include "qt_ui/outside/mvc/PartitionArgs.h"
#include "qt_ui/outside/mvc/EngineActions.h"
#include "winboot/KvtFiles.h"

namespace {

constexpr std::uint8_t kVorlaneType = 0xBC;
constexpr unsigned long kSectorBeyond32Bits = 0x10001;
// A volume's kind as the partition table has it (text).
constexpr unsigned kPropKindText = 261;

// The engine's recovery-environment request (its install, 780, and its
// removal, 778): the target partition by handle, the boot menu's timeout in
// timer ticks, hot key and prompt. The image and the install folder are the
// engine's own defaults (its configured recovery image, a folder of the
// target).

struct RecoveryBootStart {
  std::uint16_t seconds = 0, key = 0;
  QString message;
};

KvtInstallParams RecoveryRecord(std::uint32_t target, const RecoveryBootStart* start) {
  KvtInstallParams r;
  std::memset(&r, 0, sizeof r);
  r.scenario = kvt::kScenarioBoot;
  r.environment = kvt::kAll;
  r.mode = 1;
  r.targetOnPartition = 1;
  r.targetHandle = target;
  if (start) {
    r.useParams = 1;
    // The menu counts the PC timer's ticks, 18.2 a second.
    r.params.timeout = static_cast<std::uint16_t>(std::min<std::uint32_t>(start->seconds * 182u / 10u, 0xFFFF));
    r.params.hotKey = start->key;
    // The flag byte says the hot key is given.
    r.params.flags = start->key != 0 ? 1 : 0;
    const QByteArray prompt = start->message.toLatin1().left(static_cast<int>(sizeof r.params.prompt) - 1);
    std::memcpy(r.params.prompt, prompt.constData(), static_cast<std::size_t>(prompt.size()));
  }
  return r;
}

QBitArray Bits(int size, std::initializer_list<int> set) {
  QBitArray b(size);
  for (int i : set) b.setBit(i);
  return b;
}

QString FsName(std::uint8_t kind, bool free, bool extended, bool formatted) {
  if (free) return QStringLiteral("Unallocated");
  if (extended) return QStringLiteral("Extended");
  // Kind 0 is FAT16 only on a volume the engine found formatted.
  if (!formatted) return QStringLiteral("Unknown");
  switch (kind) {
    case kFsFat16: return QStringLiteral("FAT16");
    case kFsFat12: return QStringLiteral("FAT12");
    case kFsFat32: return QStringLiteral("FAT32");
    case kFsNtfs: return QStringLiteral("NTFS");
    case kFsExt2: return QStringLiteral("Ext2");
    case kFsExt3: return QStringLiteral("Ext3");
    case kFsBackupVorlane: return QStringLiteral("Backup Vorlane");
    default: return QStringLiteral("Unknown");
  }
}

// The engine's file-system kind of a wizard's kind; 0xFF for none.
std::uint8_t EngineFsKind(unsigned kind) {
  switch (kind) {
    case mvc::kFsNtfs: return kFsNtfs;
    case mvc::kFsFat16: return kFsFat16;
    case mvc::kFsFat32: return kFsFat32;
    case mvc::kFsHiddenBackup: return kFsBackupVorlane;
    default: return 0xFF;
  }
}

unsigned Type(CMVCRepository* r, const QVariant& id) {
  QVariant v;
  return r->GetValue(mvc::kPropType, id, &v) == 0 ? v.toUInt() : 0;
}
QList<QVariant> Children(CMVCRepository* r, const QVariant& id) {
  QVariant v;
  return r->GetValue(mvc::kPropChildren, id, &v) == 0 ? v.value<QList<QVariant>>() : QList<QVariant>();
}
QVariant Parent(CMVCRepository* r, const QVariant& root, const QVariant& id) {
  QList<QVariant> queue{root};
  while (!queue.isEmpty()) {
    const QVariant at = queue.takeFirst();
    const QList<QVariant> c = Children(r, at);
    if (c.contains(id)) return at;
    queue += c;
  }
  return {};
}
// Every object below the disk in on-disk order, the extended partition
// before its logical partitions.
QList<QVariant> Flatten(CMVCRepository* r, const QVariant& disk) {
  QList<QVariant> out;
  for (const QVariant& c : Children(r, disk)) {
    out.append(c);
    out += Children(r, c);
  }
  return out;
}

}  // namespace

QString VolumeFsName(std::uint8_t fsKind, bool formatted) { return FsName(fsKind, false, false, formatted); }

QVariant CQRVManager::StableId(const QString& key) {
  auto it = m_stableIds.find(key);
  if (it != m_stableIds.end()) return *it;
  const QVariant id = m_repository->NewId();
  m_stableIds.insert(key, id);
  return id;
}

CMVCRepositoryObject* CQRVManager::Object(const QVariant& id) const {
  return dynamic_cast<CMVCRepositoryObject*>(m_repository->GetObjectByID(id));
}

unsigned long CQRVManager::StepAct(std::int32_t action, void* record, std::uint32_t length) const {
  const StubActProc proc = GetStubActProc();
  return proc ? proc(CurrentStepHandle(), action, record, length) : kQuarvexNotLoaded;
}

void CQRVManager::Describe(CMVCRepositoryObject* o, const PartitionInfo& p, const QVariant& diskId,
                           unsigned diskNumber, bool logical) {
  const bool free = p.typeId == 0;
  const bool extended = p.stateFlags & kStateExtended;
  const bool vorlane = !free && !extended && (p.typeId == kVorlaneType || p.shownTypeId == kVorlaneType);
  if (vorlane) o->Set(mvc::kPropType, mvc::kTypeVorlane);
  else if (logical && !free) o->Set(mvc::kPropType, mvc::kTypeLogical);
  const std::uint64_t size = p.sectorCount64.Get() ? p.sectorCount64.Get() : p.sectorCount.Get();
  const std::uint64_t minimum = free || extended ? 0 : std::min<std::uint64_t>(size, std::max(1u, p.minSectors.Get()));
  o->Set(mvc::kPropClass, free ? mvc::kClassUnallocated : extended ? mvc::kClassExtended : mvc::kClassVolume);
  o->Set(mvc::kPropDiskLevel, !logical);
  o->Set(mvc::kPropSize, QVariant::fromValue<qulonglong>(size));
  o->Set(mvc::kPropFirstSector, QVariant::fromValue<qulonglong>(p.firstSector.Get()));
  o->Set(mvc::kPropLastSector, QVariant::fromValue<qulonglong>(p.lastSector.Get()));
  o->Set(mvc::kPropMinimumSize, QVariant::fromValue<qulonglong>(minimum));
  o->Set(mvc::kPropDiskOfPartition, diskId);
  o->Set(mvc::kPropDiskNumber, diskNumber);
  o->Set(mvc::kPropBytesPerSector, 512u);
  // Named as partition addresses name a volume: its disk's number and its own.
  o->Set(mvc::kPropDisplayName, o->Id().isValid() ? QStringLiteral("%1-%2").arg(diskNumber).arg(p.partitionNumber.Get())
                                                  : QString());
  o->Set(mvc::kPropDisplayFs, FsName(p.fsKind, free, extended, p.stateFlags & kStateFormatted));
  if (!free && !extended) o->Set(kPropKindText, logical ? QStringLiteral("Logical") : QStringLiteral("Primary"));
  // A volume whose file system the engine can shrink or grow gives and
  // takes space; free areas and such volumes make a new partition's place.
  const bool resizable = !free && !extended && p.fsKind != 0xFF && minimum < size;
  QBitArray caps = Bits(mvc::kCapBits, {});
  if (resizable) caps.setBit(mvc::kCapGiveSpace);
  if (free || resizable) caps.setBit(mvc::kCapInsertionNeighbour);
  if (!free && !extended) {
    caps.setBit(mvc::kCapLabel);
    caps.setBit(mvc::kCapClusterSize);
  }
  o->Set(mvc::kPropCaps, caps);
  if (vorlane) {
    o->Set(mvc::kPropVorlaneMinimum,
           QVariant::fromValue<qulonglong>(std::max<std::uint64_t>(minimum, mvc::kVorlaneMinimumBytes / 512)));
  }
  // The free room of the volume's file system, in bytes: where an archive
  // can go, and (when not 0) a sign that the volume can give space.
  const bool formatted = !free && !extended && (p.stateFlags & kStateFormatted);
  const std::uint64_t used = std::min<std::uint64_t>(p.usedSectors.Get(), size);
  o->Set(mvc::kPropNeighbourSpare, QVariant::fromValue<qulonglong>(formatted ? (size - used) * 512 : 0));
  // What a new partition may be made as: plain NTFS or FAT, the hidden
  // backup partition, or left unformatted.
  o->Set(mvc::kPropFsKinds, QVariant::fromValue(QList<QVariant>{mvc::kFsNtfs, mvc::kFsFat32, mvc::kFsFat16}));
  // Cluster sizes 1-128 sectors; the engine picks boot and root areas.
  o->Set(mvc::kPropFormatOptions,
         QVariant::fromValue(QList<QVariant>{8u, 1u, 128u, 0u, 0u, 0u, 0u, 0u, 0u, 2u, QBitArray(8)}));
}

unsigned long CQRVManager::DescribeDisk(CMVCRepositoryObject* disk, std::uint32_t handle, unsigned number) {
  DiskInfo info{};
  std::memset(&info, 0, sizeof info);
  info.handle = handle;
  if (const unsigned long e = StepAct(kActDiskInfo, &info, sizeof info)) return e;
  const std::uint64_t sectors = std::max(info.fullTotal.Get(), info.chsTotal.Get());
  const bool gpt = info.flags2 & kDiskGpt, dynamic = info.flags1 & kDiskDynamic, empty = info.flags1 & kDiskEmpty;
  const std::uint32_t primaries = gpt ? 0 : zbits::GetLE32(info.guidOrCounts);
  const bool hasExtended = info.flags2 & kDiskHasExtended;
  bool hasFree = false;
  for (const QVariant& c : Flatten(m_repository, disk->Id())) hasFree = hasFree || Type(m_repository, c) == mvc::kTypeFreeSpace;
  QBitArray state = Bits(mvc::kStateBits, {});
  if (dynamic) state.setBit(mvc::kStateDynamic);
  if (empty) state.setBit(mvc::kStateEmpty);
  if (gpt) state.setBit(mvc::kStateGpt);
  if (!dynamic && !gpt && primaries < 4) state.setBit(mvc::kStateRoomPrimary);
  if (!dynamic && !gpt && hasExtended) state.setBit(mvc::kStateRoomLogical);
  disk->Set(mvc::kPropDiskState, state);
  QBitArray caps = Bits(mvc::kCapBits, {});
  if (!dynamic) caps.setBit(mvc::kCapCopyDisk);
  disk->Set(mvc::kPropCaps, caps);
  disk->Set(mvc::kPropDiskNumber, number);
  disk->Set(mvc::kPropBytesPerSector, 512u);
  disk->Set(mvc::kPropSourceSectors, QVariant::fromValue<qulonglong>(sectors));
  disk->Set(mvc::kPropTargetSectors, QVariant::fromValue<qulonglong>(sectors));
  disk->Set(mvc::kPropSize, QVariant::fromValue<qulonglong>(sectors));
  disk->Set(mvc::kPropFirstSector, QVariant::fromValue<qulonglong>(0));
  disk->Set(mvc::kPropLastSector, QVariant::fromValue<qulonglong>(sectors ? sectors - 1 : 0));
  disk->Set(mvc::kPropUsedPrimarySlots, gpt ? 0u : primaries);
  disk->Set(mvc::kPropDiskOfPartition, disk->Id());
  (void)hasFree;
  return 0;
}

bool CQRVManager::PartitionCommand(unsigned command, const QVariant& id, const CMVCCommandArg* arg,
                                   unsigned long* result, QList<QVariant>* results) {
  const auto done = [result](unsigned long r) {
    *result = r;
    return true;
  };
  const auto rebuilt = [this, result](unsigned long r) {
    if (r == 0) r = BuildObjects();
    *result = r;
    return true;
  };
  switch (command) {
    case mvc::kRefreshDisk:
    case mvc::kBeforeCreate:
    case mvc::kAnnounceResize:
      // The objects follow every command already; these only name one.
      return done(m_open && Object(id) ? 0 : mvc::kObjectNotFound);
    case mvc::kMoveResize: {
      auto* a = dynamic_cast<const CMoveResizeArgs*>(arg);
      CMVCRepositoryObject* o = Object(id);
      if (!m_open || !o || !o->Handle()) return done(mvc::kObjectNotFound);
      if (!a) return done(mvc::kBadArgument);
      // The record goes as it stands; only the partition's handle is put in.
      std::array<std::uint8_t, kMovePartitionInfoSize> record = a->Info().bytes;
      const std::uint32_t h = o->Handle();
      std::memcpy(record.data() + 20, &h, 4);
      return rebuilt(StepAct(kActMove, record.data(), kMovePartitionInfoSize));
    }
    case mvc::kCreatePartition: {
      auto* a = dynamic_cast<const CCreatePartitionArgs*>(arg);
      CMVCRepositoryObject* space = a ? Object(a->spaceId) : nullptr;
      if (!m_open || !Object(id)) return done(mvc::kObjectNotFound);
      if (!a) return done(mvc::kBadArgument);
      if (!space || !space->Handle()) return done(mvc::kObjectNotFound);
      if (a->firstSector > 0xFFFFFFFFu || a->size > 0xFFFFFFFFu || a->firstSector + a->size - 1 > 0xFFFFFFFFu)
        return done(kSectorBeyond32Bits);
      CreatePartitionParams rec{};
      std::memset(&rec, 0, sizeof rec);
      rec.start = static_cast<std::uint32_t>(a->firstSector);
      rec.count = static_cast<std::uint32_t>(a->size);
      rec.freeSpace = space->Handle();
      rec.flags = static_cast<std::uint8_t>((a->logical ? kCreateMustBeLogical : kCreateMustBePrimary) |
                                            (a->hiddenBackup ? kCreateBackupPartition : 0));
      const unsigned long e = StepAct(kActCreate, &rec, sizeof rec);
      const std::uint32_t created = rec.newPartition.Get();
      if (e != 0) return done(e);
      // The recovery environment starts from the new hidden backup
      // partition at boot: installed in it in the same step.
      if (a->hiddenBackup && a->bootRecovery) {
        const RecoveryBootStart start{a->bootTimeout, a->bootKey, a->bootMessage};
        KvtInstallParams kvt = RecoveryRecord(created, &start);
        if (const unsigned long k = StepAct(kActKvtInstall, &kvt, sizeof kvt)) return done(k);
      }
      const unsigned long r = BuildObjects();
      if (r == 0 && created) {
        for (const QVariant& c : Flatten(m_repository, id))
          if (CMVCRepositoryObject* o = Object(c); o && o->Handle() == created) results->append(c);
      }
      return done(r);
    }
    case mvc::kFormatOptions: {
      auto* a = dynamic_cast<const CFmtOptPartArgs*>(arg);
      if (!m_open || !Object(id)) return done(mvc::kObjectNotFound);
      if (!a) return done(mvc::kBadArgument);
      return done(EngineFsKind(a->fsKind) == 0xFF ? mvc::kNotSupported : 0);
    }
    case mvc::kFormatPartition: {
      auto* a = dynamic_cast<const CFormatPartitionArgs*>(arg);
      CMVCRepositoryObject* o = Object(id);
      if (!m_open || !o || !o->Handle()) return done(mvc::kObjectNotFound);
      if (!a) return done(mvc::kBadArgument);
      const std::uint8_t kind = EngineFsKind(a->fsKind);
      if (kind == 0xFF) return done(mvc::kNotSupported);
      FormatPartitionParams rec{};
      std::memset(&rec, 0, sizeof rec);
      rec.partition = o->Handle();
      rec.fsKind = kind;
      const CPropertyBag* bag = a->options.data();
      rec.clusterValue = bag ? bag->ReadUInt("PartitionClusterSize", 0) : 0;
      rec.surfaceTest = static_cast<std::uint8_t>(bag && bag->ReadUInt("PerformSurfaceTest", 0) ? 1 : 0);
      if (bag) {
        const QByteArray label = bag->ReadString("PartitionVolumeLabel", QString()).toUtf8().left(11);
        std::memcpy(rec.label, label.constData(), static_cast<std::size_t>(label.size()));
      }
      return rebuilt(StepAct(kActFormat, &rec, sizeof rec));
    }
    case mvc::kDeleteVorlane: {
      CMVCRepositoryObject* o = Object(id);
      if (!m_open || !o || Type(m_repository, id) != mvc::kTypeVorlane) return done(mvc::kObjectNotFound);
      LE32 unused{};
      return rebuilt(StepAct(kActDeleteVorlane, &unused, sizeof unused));
    }
    case mvc::kNeighbour: {
      auto* a = dynamic_cast<const CNeighbourPartArgs*>(arg);
      if (!m_open || !Object(id)) return done(mvc::kObjectNotFound);
      if (!a) return done(mvc::kBadArgument);
      const bool isDisk = Type(m_repository, id) & 0xF;
      QVariant disk = isDisk ? id : Object(id)->Id();
      if (!isDisk) {
        QVariant v;
        (void)m_repository->GetValue(mvc::kPropDiskOfPartition, id, &v);
        disk = v;
      }
      const QList<QVariant> all = Flatten(m_repository, disk);
      QVariant found;
      switch (a->relation) {
        case mvc::kFirstOfDisk:
          if (!all.isEmpty()) found = all.first();
          break;
        case mvc::kNextInTree: {
          const int at = all.indexOf(id);
          if (at >= 0 && at + 1 < all.size()) found = all[at + 1];
          break;
        }
        case mvc::kLastFreeOfDisk:
          for (const QVariant& c : all)
            if (Type(m_repository, c) == mvc::kTypeFreeSpace) found = c;
          break;
        case mvc::kPartitionAfter:
        case mvc::kPartitionBefore: {
          // The volume beside it on its own level, past free areas.
          const QVariant parent = Parent(m_repository, disk, id);
          QList<QVariant> siblings = Children(m_repository, parent.isValid() ? parent : disk);
          if (a->relation == mvc::kPartitionBefore) std::reverse(siblings.begin(), siblings.end());
          for (int i = static_cast<int>(siblings.indexOf(id)) + 1; i > 0 && i < siblings.size(); ++i) {
            const unsigned t = Type(m_repository, siblings[i]);
            if (t == mvc::kTypeFreeSpace) continue;
            if (t != mvc::kTypeExtended) found = siblings[i];
            break;
          }
          break;
        }
        default: return done(mvc::kNotSupported);
      }
      if (found.isValid()) results->append(found);
      return done(0);
    }
    case mvc::kCopyDisk: {
      auto* a = dynamic_cast<const CCopyHDDArgs*>(arg);
      if (!m_open || !Object(id)) return done(mvc::kObjectNotFound);
      if (!a) return done(mvc::kBadArgument);
      CMVCRepositoryObject* source = Object(a->source);
      CMVCRepositoryObject* target = Object(a->target);
      if (!source || !target || !source->Handle() || !target->Handle()) return done(mvc::kObjectNotFound);
      DiskRecord rec{};
      std::memset(&rec, 0, sizeof rec);
      const CPropertyBag* bag = a->options.data();
      const auto on = [bag](const char* key) { return bag && bag->ReadUInt(key, 0) != 0; };
      // An incremental copy goes sector by sector and writes only what the
      // target does not already hold as the source has it.
      if (on("PerformIncrementalCopy")) rec.options[2] |= 0x40 | 0x20;
      if (on("CopyAndResizeProportionally")) rec.options[0] |= 0x80;
      if (on("PerformSurfaceTest")) rec.options[0] |= 0x08;
      if (on("VerifyDataWriting")) rec.options[0] |= 0x10;
      if (on("CopyAndRemoveFreeBlocks")) rec.options[1] |= 0x02;
      if (on("ProcessAllSectors")) rec.options[1] |= 0x80;
      if (on("PerformRawHDDCopy")) rec.options[2] |= 0x40;
      // 0 takes the whole target; a size the engine's field cannot hold
      // also means the whole target, never a cut one.
      rec.sectorCount = a->targetSectors <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(a->targetSectors) : 0u;
      rec.targetDisk = target->Handle();
      rec.sourceDisk = source->Handle();
      return rebuilt(StepAct(kActDiskCopy, &rec, sizeof rec));
    }
    case mvc::kInstallRecovery:
    case mvc::kRemoveRecovery: {
      // The recovery environment's boot start from the hidden backup
      // partition, and its removal: queued in the current step.
      CMVCRepositoryObject* o = Object(id);
      if (!m_open || !o || !o->Handle() || Type(m_repository, id) != mvc::kTypeVorlane) return done(mvc::kObjectNotFound);
      KvtInstallParams kvt;
      if (command == mvc::kInstallRecovery) {
        auto* a = dynamic_cast<const CInstallKVT*>(arg);
        if (!a) return done(mvc::kBadArgument);
        const RecoveryBootStart start{a->timeout, a->key, a->message};
        kvt = RecoveryRecord(o->Handle(), &start);
      } else {
        kvt = RecoveryRecord(o->Handle(), nullptr);
      }
      return rebuilt(StepAct(command == mvc::kInstallRecovery ? kActKvtInstall : kActKvtRestore, &kvt, sizeof kvt));
    }
    case mvc::kMountPartition:
      // Drive letters belong to Windows; a volume here is reached by its
      // path through the driver instead.
      return done(mvc::kNotSupported);
    default: return false;
  }
}
