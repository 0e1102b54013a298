#include "winboot/BootMan.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"
#include "winboot/HostFiles.h"
#include "winboot/KvtFiles.h"
#include "winboot/WinVolume.h"

namespace {

using Sector = std::array<std::uint8_t, 512>;
using Track = std::vector<Sector>;

BootManSettings g_settings;

constexpr char kUndoMagic[8] = {'Z', 'B', 'M', 'U', 'N', 'D', 'O', '1'};
constexpr std::size_t kUndoBytes = 16 + 2 * std::size_t{bootman::kUndoSectors} * 512;
// An MBR code file is one sector of code with what precedes it; anything
// larger than the code area is no code file of ours.
constexpr std::uint32_t kMaxCodeFile = bootman::kCodeBytes;

std::uint32_t Now() { return g_settings.clock ? g_settings.clock() : static_cast<std::uint32_t>(std::time(nullptr)); }

// A creation time more than 2 seconds after the first reading, so that two
// headers made one after the other carry different identities.
std::uint32_t NextCreationTime() {
  const std::uint32_t t0 = Now();
  while (Now() <= t0 + 2) {
    if (!g_settings.clock) ::usleep(100000);
  }
  return Now();
}

std::string HexDigest(const std::string& data) {
  if (sodium_init() < 0) return {};
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char hex[2 * sizeof digest + 1];
  for (std::size_t i = 0; i < sizeof digest; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

// A code file of the folder, read whole; at most limit bytes.
EngineError ReadCodeFile(CPartitionBase* partition, const std::string& folder, const char* name,
                         std::uint32_t limit, std::string* data) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  if (!partition) return ReadHostFile(path, limit, data);
  std::unique_ptr<IWinVolume> volume = OpenWinVolume(partition);
  VolumeFileInfo info;
  if (!volume || !volume->Find(path, &info) || info.directory) return zerr::kCantOpenFile;
  std::vector<std::uint8_t> bytes;
  if (volume->ReadAll(path, limit, &bytes) != zerr::kSuccess) return zerr::kReadFile;
  data->assign(bytes.begin(), bytes.end());
  return zerr::kSuccess;
}

bool Trusted(const std::string& data) {
  const std::string digest = HexDigest(data);
  for (const std::string& trusted : g_settings.trustedDigests)
    if (trusted == digest) return true;
  return false;
}

EngineError ReadTrack(CHardDisk* disk, Track* track) {
  std::vector<std::uint8_t> raw(std::size_t{bootman::kUndoSectors} * 512);
  ZRETURN_IF_ERROR(disk->ReadSectors(0, bootman::kUndoSectors, raw.data()));
  track->assign(bootman::kUndoSectors, Sector{});
  for (std::uint32_t s = 0; s < bootman::kUndoSectors; ++s) std::memcpy((*track)[s].data(), &raw[s * 512u], 512);
  return zerr::kSuccess;
}

EngineError WriteRun(CHardDisk* disk, const Track& track, std::uint32_t first, std::uint32_t count) {
  std::vector<std::uint8_t> raw(std::size_t{count} * 512);
  for (std::uint32_t s = 0; s < count; ++s) std::memcpy(&raw[s * 512u], track[first + s].data(), 512);
  return disk->WriteSectors(first, count, raw.data());
}

std::string UndoPath(std::uint32_t signature) {
  if (g_settings.undoFolder.empty()) return {};
  char name[32];
  std::snprintf(name, sizeof name, "/bootman-%08x.undo", signature);
  return g_settings.undoFolder + name;
}

// The record of an installation: the sectors as they were first, and as the
// installation wrote them.
struct UndoRecord {
  Track original, written;
};

bool LoadUndo(std::uint32_t signature, UndoRecord* undo) {
  const std::string path = UndoPath(signature);
  std::string data;
  if (path.empty() || ReadHostFile(path, kUndoBytes, &data) != zerr::kSuccess || data.size() != kUndoBytes ||
      std::memcmp(data.data(), kUndoMagic, 8) != 0 || zbits::GetLE32(data.data() + 8) != signature)
    return false;
  undo->original.assign(bootman::kUndoSectors, Sector{});
  undo->written.assign(bootman::kUndoSectors, Sector{});
  for (std::uint32_t s = 0; s < bootman::kUndoSectors; ++s) {
    std::memcpy(undo->original[s].data(), data.data() + 16 + s * 512u, 512);
    std::memcpy(undo->written[s].data(), data.data() + 16 + (bootman::kUndoSectors + s) * 512u, 512);
  }
  return true;
}

EngineError SaveUndo(std::uint32_t signature, const UndoRecord& undo) {
  const std::string path = UndoPath(signature);
  if (path.empty()) return zerr::kSuccess;
  std::string data(kUndoBytes, '\0');
  std::memcpy(data.data(), kUndoMagic, 8);
  zbits::PutLE32(data.data() + 8, signature);
  for (std::uint32_t s = 0; s < bootman::kUndoSectors; ++s) {
    std::memcpy(data.data() + 16 + s * 512u, undo.original[s].data(), 512);
    std::memcpy(data.data() + 16 + (bootman::kUndoSectors + s) * 512u, undo.written[s].data(), 512);
  }
  return ReplaceHostFile(path, data.data(), data.size());
}

void PutHeader(Sector* first, Sector* second, const BootManHeader& h) {
  std::memcpy(first->data(), &h, 512);
  std::memcpy(second->data(), reinterpret_cast<const std::uint8_t*>(&h) + 512, 512);
}

BootManHeader FreshHeader() {
  BootManHeader h{};
  h.magic = bootman::kHeaderMagic;
  h.created = NextCreationTime();
  h.startMode = 0xFFFF;
  h.savedStartMode = 0xFFFE;
  return h;
}

BootManMenu FreshMenu() {
  BootManMenu m{};
  m.magic = bootman::kMenuMagic;
  return m;
}

void PatchParams(std::uint8_t* codeArea, const BootManParams& params) {
  if (BootManParams* p = BootManFindParams(codeArea)) {
    p->timeout = params.timeout.Get();
    p->hotKey = params.hotKey.Get();
    p->flags = params.flags;
    if (params.prompt[0])
      std::memcpy(p->prompt, params.prompt, sizeof p->prompt);
    else
      std::memset(p->prompt, 0, sizeof p->prompt);
  }
}

BootManHeader ReadHeaderOf(const Track& t) {
  BootManHeader h;
  std::memcpy(&h, t[bootman::kHeaderSector].data(), 512);
  std::memcpy(reinterpret_cast<std::uint8_t*>(&h) + 512, t[bootman::kHeaderSector + 1].data(), 512);
  return h;
}

// The first partition in disk order that is active and not extended; 63
// when there is none.
std::uint32_t ActiveStart(CHardDisk* disk) {
  for (CPartitionBase* p = disk->GetFirstPartition(); p; p = disk->GetNextPartition(p))
    if (!p->IsExtended() && !p->IsFreeSpace() && p->IsActive()) return p->GetFirstSector();
  return 63;
}

// The partition the boot manager starts: earlier installations' leftovers
// go from every partition, the marker file goes on this one, and a logical
// partition's boot sector learns where it starts (its loader needs it).
EngineError MarkOwnPartition(CHardDisk* disk, CPartitionBase* own) {
  KvtCleanAllPartitions(disk->GetPc(), false);
  std::unique_ptr<IWinVolume> volume = OpenWritableWinVolume(own);
  if (!volume || volume->WriteNewFile("/VdrJBoot", "", 0) != zerr::kSuccess) return zerr::kWriteFile;
  volume.reset();
  if (!own->IsPrimary()) {
    Sector boot;
    if (own->ReadSectors(0, 1, boot.data()) == zerr::kSuccess) {
      zbits::PutLE32(boot.data() + 28, own->GetFirstSector());
      (void)own->WriteSectors(0, 1, boot.data());
    }
  }
  return zerr::kSuccess;
}

}  // namespace

void SetBootManSettings(const BootManSettings& settings) { g_settings = settings; }
const BootManSettings& GetBootManSettings() { return g_settings; }

std::uint32_t MbrChecksum(const std::uint8_t* sector) {
  std::uint8_t copy[512];
  std::memcpy(copy, sector, 512);
  std::memset(copy + 424, 0, 8);
  std::memset(copy + 446, 0, 64);
  std::uint32_t sum = 0;
  for (int i = 0; i < 128; ++i) {
    sum += zbits::GetLE32(copy + 4 * i);
    sum = (sum << 1) | (sum >> 31);
  }
  return sum;
}

bool HasBootManMbr(const std::uint8_t* sector) {
  return zbits::GetLE32(sector + bootman::kMarker) == bootman::kMbrMarker &&
         zbits::GetLE32(sector + bootman::kSelfChecksum) == MbrChecksum(sector);
}

BootManParams* BootManFindParams(std::uint8_t* codeArea) {
  constexpr std::size_t kLast = bootman::kCodeBytes - 8 - sizeof(BootManParams);
  for (std::size_t at = 0; at <= kLast; ++at)
    if (std::memcmp(codeArea + at, bootman::kParamsMarker, 8) == 0)
      return reinterpret_cast<BootManParams*>(codeArea + at + 8);
  return nullptr;
}

EngineError BootManCheckCode(const BootManCode& code) {
  if (code.mbr.size() > kMaxCodeFile || code.main.size() > bootman::kCodeBytes) return zerr::kReadFile;
  // Only code the program installed with itself is ever written to a disk.
  if (!Trusted(code.mbr)) {
    NoteRefusalReason(bootman::kUnknownMbrCode);
    return bootman::kUnknownCode;
  }
  if (!Trusted(code.main)) {
    NoteRefusalReason(bootman::kUnknownMainCode);
    return bootman::kUnknownCode;
  }
  return code.mbr.size() < 512 ? zerr::kReadFile : zerr::kSuccess;
}

EngineError BootManReadCode(CPartitionBase* partition, const std::string& folder, BootManCode* code) {
  ZRETURN_IF_ERROR(ReadCodeFile(partition, folder, "mbr.com", kMaxCodeFile, &code->mbr));
  ZRETURN_IF_ERROR(ReadCodeFile(partition, folder, "boot.com", bootman::kCodeBytes, &code->main));
  return BootManCheckCode(*code);
}

EngineError BootManCheckDisk(CHardDisk* disk) {
  if (!disk) return zerr::kBadParameter;
  Sector s0;
  ZRETURN_IF_ERROR(disk->ReadSectors(0, 1, s0.data()));
  // Sectors 1-33 of a GPT disk hold its header and entries.
  if (disk->IsGpt()) return bootman::kInvalidPartitionData;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t* e = s0.data() + bootman::kTable + 16 * i;
    if (e[4] == 0xEE) return bootman::kInvalidPartitionData;
    if (e[4] != 0 && zbits::GetLE32(e + 8) < bootman::kTrackSectors) return bootman::kInvalidPartitionData;
  }
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p; p = disk->GetNextPartition(p, true, false))
    if (!p->IsFreeSpace() && p->GetFirstSector() < bootman::kTrackSectors) return bootman::kInvalidPartitionData;
  return zerr::kSuccess;
}

EngineError BootManCreateRecords(CHardDisk* disk) {
  if (!disk) return zerr::kBadParameter;
  const BootManMenu menu = FreshMenu();
  ZRETURN_IF_ERROR(disk->WriteSectors(bootman::kMenuSector, 2, &menu));
  const BootManHeader header = FreshHeader();
  return disk->WriteSectors(bootman::kHeaderSector, 2, &header);
}

EngineError BootManRestoreMbr(CHardDisk* disk) {
  if (!disk) return zerr::kBadParameter;
  Sector s0, s1;
  ZRETURN_IF_ERROR(disk->ReadSectors(1, 1, s1.data()));
  ZRETURN_IF_ERROR(disk->ReadSectors(0, 1, s0.data()));
  if (zbits::GetLE32(s0.data() + bootman::kSavedChecksum) != MbrChecksum(s1.data())) return bootman::kMissing;
  std::memcpy(s0.data(), s1.data(), bootman::kTable);
  return disk->WriteSectors(0, 1, s0.data());
}

EngineError InstallBootMan(CHardDisk* disk, const BootManInstallParams& request, CPartitionBase* filePartition,
                           CPartitionBase* ownPartition) {
  if (!disk) return zerr::kBadParameter;
  // The boot manager started from a partition of its own leaves a marker
  // file there: a volume that can take one.
  if (ownPartition && !ownPartition->HasMountEntry() &&
      (!ownPartition->IsFormatted() || ownPartition->IsFreeSpace() || ownPartition->IsExtended() ||
       !(ownPartition->IsFat() || ownPartition->IsNtfs() || ownPartition->IsExt2Or3())))
    return bootman::kInvalidPartitionData;
  ZRETURN_IF_ERROR(BootManCheckDisk(disk));
  BootManCode files;
  const std::string folder(request.folder, strnlen(request.folder, sizeof request.folder));
  ZRETURN_IF_ERROR(BootManReadCode(filePartition, folder, &files));
  const std::string& mbrCode = files.mbr;
  const std::string& mainCode = files.main;
  if (!IsRealMode()) return zerr::kSuccess;
  // The marker file must be possible before anything is written.
  if (ownPartition && !OpenWritableWinVolume(ownPartition)) return zerr::kWriteFile;

  Track now;
  ZRETURN_IF_ERROR(ReadTrack(disk, &now));
  Track next = now;
  const std::uint32_t signature = zbits::GetLE32(now[0].data() + bootman::kSignature);
  // On a disk that already carries the boot manager, sector 1 still holds
  // the MBR from before the first installation: it stays.
  const bool reinstall = HasBootManMbr(now[0].data());
  if (!reinstall) next[bootman::kSavedMbrSector] = now[0];

  Sector& s0 = next[0];
  std::memcpy(s0.data(), mbrCode.data() + mbrCode.size() - 512, 512);
  std::memcpy(s0.data() + bootman::kSignature, now[0].data() + bootman::kSignature, 4);
  zbits::PutLE32(s0.data() + bootman::kMarker, bootman::kMbrMarker);
  zbits::PutLE16(s0.data() + 434, 0);
  zbits::PutLE16(s0.data() + bootman::kOptionWord,
                 zbits::GetLE16(s0.data() + bootman::kOptionWord) | request.optionBits.Get());
  zbits::PutLE32(s0.data() + bootman::kSavedChecksum, MbrChecksum(next[bootman::kSavedMbrSector].data()));
  std::memcpy(s0.data() + bootman::kTable, now[0].data() + bootman::kTable, 64);
  zbits::PutLE32(s0.data() + bootman::kSelfChecksum, MbrChecksum(s0.data()));

  std::vector<std::uint8_t> code(bootman::kCodeBytes, 0);
  std::memcpy(code.data(), mainCode.data(), mainCode.size());
  if (request.useParams) PatchParams(code.data(), request.params);
  for (std::uint32_t s = 0; s < bootman::kCodeSectors; ++s)
    std::memcpy(next[bootman::kCodeSector + s].data(), &code[s * 512u], 512);

  BootManHeader header = FreshHeader();
  header.startMode = ownPartition ? 2 : request.useParams ? 0 : 0xFFFF;
  if (request.recordStart) {
    header.startDisk = header.created.Get() & 0x7FFFFFF;
    header.startSector = request.startSectorOne ? 1 : ActiveStart(disk);
  }
  PutHeader(&next[bootman::kHeaderSector], &next[bootman::kHeaderSector + 1], header);
  const BootManMenu menu = FreshMenu();
  std::memcpy(next[bootman::kMenuSector].data(), &menu, 512);
  std::memcpy(next[bootman::kMenuSector + 1].data(), reinterpret_cast<const std::uint8_t*>(&menu) + 512, 512);

  // The record of what was there is made durable before the first write.
  UndoRecord undo;
  if (!(reinstall && LoadUndo(signature, &undo))) undo.original = now;
  undo.written = next;
  ZRETURN_IF_ERROR(SaveUndo(signature, undo));

  if (!reinstall) ZRETURN_IF_ERROR(WriteRun(disk, next, bootman::kSavedMbrSector, 1));
  ZRETURN_IF_ERROR(WriteRun(disk, next, 0, 1));
  ZRETURN_IF_ERROR(WriteRun(disk, next, bootman::kCodeSector, bootman::kCodeSectors));
  ZRETURN_IF_ERROR(WriteRun(disk, next, bootman::kMenuSector, 2));
  ZRETURN_IF_ERROR(WriteRun(disk, next, bootman::kHeaderSector, 2));
  return ownPartition ? MarkOwnPartition(disk, ownPartition) : zerr::kSuccess;
}

EngineError BootManSetStart(CHardDisk* disk, bool forGood) {
  if (!disk) return zerr::kBadParameter;
  ZRETURN_IF_ERROR(BootManCheckDisk(disk));
  if (!IsRealMode()) return zerr::kSuccess;
  Track t;
  ZRETURN_IF_ERROR(ReadTrack(disk, &t));
  BootManHeader header = ReadHeaderOf(t);
  if (header.magic != bootman::kHeaderMagic) return bootman::kMissing;
  if (forGood) {
    header.startMode = 2;
    header.savedStartMode = 0xFFFE;
    header.startDisk = header.created.Get() & 0x7FFFFFF;
    header.startSector = ActiveStart(disk);
  } else {
    header.savedStartMode = header.startMode.Get();
    header.startMode = 1;
  }
  PutHeader(&t[bootman::kHeaderSector], &t[bootman::kHeaderSector + 1], header);
  // The installation's record learns the new header, so that removal still
  // knows these sectors for its own.
  const std::uint32_t signature = zbits::GetLE32(t[0].data() + bootman::kSignature);
  UndoRecord undo;
  if (LoadUndo(signature, &undo)) {
    undo.written[bootman::kHeaderSector] = t[bootman::kHeaderSector];
    undo.written[bootman::kHeaderSector + 1] = t[bootman::kHeaderSector + 1];
    ZRETURN_IF_ERROR(SaveUndo(signature, undo));
  }
  return WriteRun(disk, t, bootman::kHeaderSector, 2);
}

EngineError UninstallBootMan(CHardDisk* disk) {
  if (!disk) return zerr::kBadParameter;
  if (disk->IsGpt()) return bootman::kInvalidPartitionData;
  if (!IsRealMode()) return zerr::kSuccess;
  Track now;
  ZRETURN_IF_ERROR(ReadTrack(disk, &now));
  const Sector& s0 = now[0];
  if (zbits::GetLE32(s0.data() + bootman::kSavedChecksum) != MbrChecksum(now[bootman::kSavedMbrSector].data()))
    return bootman::kMissing;
  const std::uint32_t signature = zbits::GetLE32(s0.data() + bootman::kSignature);
  Track restored = now;
  // The saved code under the table the disk has now.
  std::memcpy(restored[0].data(), now[bootman::kSavedMbrSector].data(), bootman::kTable);
  UndoRecord undo;
  if (LoadUndo(signature, &undo)) {
    // Only what the installation changed, and only where nothing has
    // written since: a later layout change or restart record stays.
    for (std::uint32_t s = 1; s < bootman::kUndoSectors; ++s)
      if (undo.written[s] != undo.original[s] && now[s] == undo.written[s])
        ZRETURN_IF_ERROR(WriteRun(disk, undo.original, s, 1));
    if (now[0] == undo.written[0]) restored[0] = undo.original[0];
  }
  ZRETURN_IF_ERROR(WriteRun(disk, restored, 0, 1));
  if (!UndoPath(signature).empty()) ::unlink(UndoPath(signature).c_str());
  return zerr::kSuccess;
}

EngineError BootManRestoreTrack(CHardDisk* disk, const std::uint8_t* saved) {
  if (!disk || !saved) return zerr::kBadParameter;
  if (disk->IsGpt()) return bootman::kInvalidPartitionData;
  if (!IsRealMode()) return zerr::kSuccess;
  Track now;
  ZRETURN_IF_ERROR(ReadTrack(disk, &now));
  // Only a track the boot manager holds is ours to give back; anything
  // else (another loader, a restart program) was written after it.
  if (!HasBootManMbr(now[0].data())) return zerr::kSuccess;
  Track restored(bootman::kUndoSectors);
  for (std::uint32_t s = 0; s < bootman::kUndoSectors; ++s) std::memcpy(restored[s].data(), saved + s * 512u, 512);
  // The layout may have changed since the save: the table stays the disk's.
  std::memcpy(restored[0].data() + bootman::kTable, now[0].data() + bootman::kTable, 64);
  const std::uint32_t signature = zbits::GetLE32(now[0].data() + bootman::kSignature);
  // Sector 0 last: until then the boot manager's MBR still guards the
  // track, so a removal cut short is found and finished by the next one.
  bool rest = false;
  for (std::uint32_t s = 1; s < bootman::kUndoSectors; ++s) rest = rest || restored[s] != now[s];
  if (rest) ZRETURN_IF_ERROR(WriteRun(disk, restored, 1, bootman::kUndoSectors - 1));
  if (restored[0] != now[0]) ZRETURN_IF_ERROR(WriteRun(disk, restored, 0, 1));
  // This folder's record of the installation no longer describes the disk.
  if (!UndoPath(signature).empty()) ::unlink(UndoPath(signature).c_str());
  return zerr::kSuccess;
}

EngineError BootManReadOptions(CHardDisk* disk, BootManOptionsData* data) {
  if (!disk || !data) return zerr::kBadParameter;
  Track t;
  ZRETURN_IF_ERROR(ReadTrack(disk, &t));
  const Sector& s0 = t[0];
  if (zbits::GetLE32(s0.data() + bootman::kSelfChecksum) != MbrChecksum(s0.data())) return bootman::kMissing;
  const BootManHeader header = ReadHeaderOf(t);
  if (header.magic != bootman::kHeaderMagic) return bootman::kMissing;
  data->startMode = header.startMode.Get();
  const std::uint16_t word = zbits::GetLE16(s0.data() + bootman::kOptionWord);
  auto bit = [word](std::uint16_t b) { return (word & b) ? 1u : 2u; };
  data->bit0002 = bit(0x0002);
  data->bit0010 = bit(0x0010);
  data->bit0004 = bit(0x0004);
  data->bit0020 = bit(0x0020);
  data->bit0001 = bit(0x0001);
  data->bit0040 = bit(0x0040);
  data->bit0400 = bit(0x0400);
  std::memcpy(data->optionBytes, s0.data() + bootman::kOptionBytes, 8);
  std::vector<std::uint8_t> code(bootman::kCodeBytes);
  for (std::uint32_t s = 0; s < bootman::kCodeSectors; ++s)
    std::memcpy(&code[s * 512u], t[bootman::kCodeSector + s].data(), 512);
  if (const BootManParams* p = BootManFindParams(code.data())) {
    data->params.timeout = p->timeout.Get();
    data->params.hotKey = p->hotKey.Get();
    data->params.flags = p->flags;
    if (p->prompt[0])
      std::memcpy(data->params.prompt, p->prompt, sizeof p->prompt);
    else
      std::memset(data->params.prompt, 0, sizeof data->params.prompt);
  }
  return zerr::kSuccess;
}

EngineError BootManWriteOptions(CHardDisk* disk, const BootManOptionsData* data) {
  if (!disk || !data) return zerr::kBadParameter;
  if (disk->IsGpt()) return bootman::kInvalidPartitionData;
  if (!IsRealMode()) return zerr::kSuccess;
  Track t;
  ZRETURN_IF_ERROR(ReadTrack(disk, &t));
  Sector& s0 = t[0];
  if (zbits::GetLE32(s0.data() + bootman::kSelfChecksum) != MbrChecksum(s0.data())) return bootman::kMissing;
  BootManHeader header = ReadHeaderOf(t);
  if (header.magic != bootman::kHeaderMagic) return bootman::kMissing;
  header.startMode = static_cast<std::uint16_t>(data->startMode.Get() & 0xFFFF);
  PutHeader(&t[bootman::kHeaderSector], &t[bootman::kHeaderSector + 1], header);
  ZRETURN_IF_ERROR(WriteRun(disk, t, bootman::kHeaderSector, 2));

  std::uint16_t word = zbits::GetLE16(s0.data() + bootman::kOptionWord);
  const struct {
    std::uint32_t value;
    std::uint16_t bit;
  } pairs[] = {{data->bit0002, 0x0002}, {data->bit0010, 0x0010}, {data->bit0004, 0x0004}, {data->bit0020, 0x0020},
               {data->bit0001, 0x0001}, {data->bit0040, 0x0040}, {data->bit0400, 0x0400}};
  for (const auto& p : pairs) {
    if (p.value == 1) word |= p.bit;
    if (p.value == 2) word &= static_cast<std::uint16_t>(~p.bit);
  }
  zbits::PutLE16(s0.data() + bootman::kOptionWord, word);
  std::memcpy(s0.data() + bootman::kOptionBytes, data->optionBytes, 8);
  zbits::PutLE32(s0.data() + bootman::kSelfChecksum, MbrChecksum(s0.data()));
  EngineError result = WriteRun(disk, t, 0, 1);
  if (result != zerr::kSuccess) return result;

  std::vector<std::uint8_t> code(bootman::kCodeBytes);
  for (std::uint32_t s = 0; s < bootman::kCodeSectors; ++s)
    std::memcpy(&code[s * 512u], t[bootman::kCodeSector + s].data(), 512);
  if (BootManFindParams(code.data())) {
    PatchParams(code.data(), data->params);
    result = disk->WriteSectors(bootman::kCodeSector, bootman::kCodeSectors, code.data());
  }
  return result;
}

// ---- menus and links -----------------------------------------------------------------------

namespace {

// The partitions in the disk's four primary slots (null for an empty one).
EngineError PrimarySlots(CHardDisk* disk, CPartitionBase* out[4]) {
  PrimarySlotsRecord keys{};
  ZRETURN_IF_ERROR(disk->GetPrimarySlots(&keys));
  for (int s = 0; s < 4; ++s) {
    out[s] = nullptr;
    if (!keys.keys[s]) continue;
    for (CPartitionBase* p = disk->GetFirstPartition(); p; p = disk->GetNextPartition(p))
      if (p->GetId() == keys.keys[s]) out[s] = p;
  }
  return zerr::kSuccess;
}

template <typename Visit>
void ForEachLogical(CHardDisk* disk, Visit visit) {
  CExtendedPartition* ext = disk->GetExtendedPartition();
  if (!ext) return;
  std::uint32_t k = 0;
  for (CVObject* o = ext->GetFirstChild(); o; o = ext->GetNextChild(o), ++k) visit(static_cast<CPartitionBase*>(o), k);
}

std::uint32_t Identity(const BootManHeader& h) { return h.created.Get() & 0x7FFFFFF; }

EngineError ReadRecord(CHardDisk* disk, std::uint32_t sector, void* out) {
  return disk->ReadSectors(sector, 2, out);
}

}  // namespace

EngineError BootManSlotIndex(CPartitionBase* partition, std::uint8_t* slot) {
  *slot = 0xFF;
  CHardDisk* disk = partition ? partition->GetDisk() : nullptr;
  if (!disk) return zerr::kBadParameter;
  CPartitionBase* slots[4];
  ZRETURN_IF_ERROR(PrimarySlots(disk, slots));
  for (std::uint8_t s = 0; s < 4; ++s)
    if (slots[s] == partition) {
      *slot = s;
      return zerr::kSuccess;
    }
  ForEachLogical(disk, [&](CPartitionBase* p, std::uint32_t k) {
    if (p == partition && *slot == 0xFF) *slot = static_cast<std::uint8_t>(0x80 + k);
  });
  return zerr::kSuccess;
}

EngineError BootManLayoutFingerprint(CHardDisk* disk, std::uint32_t* fingerprint) {
  if (!disk) return zerr::kBadParameter;
  CPartitionBase* slots[4];
  ZRETURN_IF_ERROR(PrimarySlots(disk, slots));
  std::uint32_t sum = 0;
  auto add = [&sum](std::uint32_t v) {
    sum += v;
    sum = (sum >> 1) | (sum << 31);
  };
  for (CPartitionBase* p : slots) {
    if (!p || p->IsFreeSpace()) continue;
    add(p->GetFirstSector());
    if (p->IsExtended())
      ForEachLogical(disk, [&](CPartitionBase* q, std::uint32_t) {
        if (!q->IsFreeSpace()) add(q->GetFirstSector());
      });
  }
  *fingerprint = sum;
  return zerr::kSuccess;
}

EngineError BootManReadDiskConfig(CHardDisk* disk, BootManConfigDisk* block) {
  if (!disk || !block) return zerr::kBadParameter;
  CPc* pc = disk->GetPc();
  if (!pc) return 0x1100F;  // "Bad computer specified"
  BootManMenu menu;
  BootManHeader own;
  ZRETURN_IF_ERROR(ReadRecord(disk, bootman::kMenuSector, &menu));
  if (menu.magic != bootman::kMenuMagic) return bootman::kMissing;
  ZRETURN_IF_ERROR(ReadRecord(disk, bootman::kHeaderSector, &own));
  if (own.magic != bootman::kHeaderMagic) return bootman::kMissing;
  // A count past what the sector holds is bounded by it.
  const std::uint32_t count = std::min<std::uint32_t>(menu.entryCount, bootman::kMenuEntries);
  block->entryCount = count;
  for (std::uint32_t i = 0; i < count; ++i) {
    const BootManMenuEntry& m = menu.entries[i];
    BootManConfigEntry& e = block->entries[i];
    CPartitionBase* p = disk->GetPartitionByStart(m.firstSector.Get());
    e.partition = p ? p->GetHandle() : 0;
    std::memcpy(e.title, m.title, sizeof e.title);
    e.kind = m.kind;
    e.option = m.option;
    e.group = m.group;
    std::memcpy(e.tag, m.tag, sizeof e.tag);
    e.sectorOffset = m.sectorOffset.Get();
    e.firstValue = m.firstValue.Get();
    e.secondValue = m.secondValue.Get();
    e.itemCount = 0;
  }
  for (CVObject* o = pc->GetFirstChild(); o; o = pc->GetNextChild(o)) {
    if (!IsDiskObject(o)) continue;
    auto* d = static_cast<CHardDisk*>(o);
    BootManHeader h;
    ZRETURN_IF_ERROR(ReadRecord(d, bootman::kHeaderSector, &h));
    if (h.magic != bootman::kHeaderMagic) continue;
    CPartitionBase* slots[4];
    ZRETURN_IF_ERROR(PrimarySlots(d, slots));
    const std::uint32_t links = std::min<std::uint32_t>(h.linkCount, bootman::kLinks);
    for (std::uint32_t j = 0; j < links; ++j) {
      const BootManLink& l = h.links[j];
      for (std::uint32_t i = 0; i < count; ++i) {
        const BootManMenuEntry& m = menu.entries[i];
        if (l.menuIdentity.Get() != (Identity(own) | (std::uint32_t{m.group} << 27)) ||
            l.keySector.Get() != m.firstSector.Get() + m.sectorOffset.Get())
          continue;
        BootManConfigEntry& e = block->entries[i];
        auto append = [&e](CPartitionBase* p, std::uint32_t setting) {
          if (e.itemCount.Get() >= bootman::kConfigItems) return;
          BootManVisibility& v = e.items[e.itemCount.Get()];
          v.partition = p->GetHandle();
          v.setting = setting;
          e.itemCount = e.itemCount.Get() + 1;
        };
        for (std::uint32_t s = 0; s < 4; ++s) {
          if (!slots[s]) continue;
          const bool keep = l.primaryBits & (0x80 >> (2 * s)), show = l.primaryBits & (0x80 >> (2 * s + 1));
          append(slots[s], keep ? 0 : show ? 2 : 1);
        }
        const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(&l);
        const std::uint32_t keepMask = zbits::GetLE32(bytes + 9), showMask = zbits::GetLE32(bytes + 12) >> 4;
        ForEachLogical(d, [&](CPartitionBase* p, std::uint32_t k) {
          const bool keep = k < 32 && (keepMask >> k) & 1, show = k < 28 && (showMask >> k) & 1;
          append(p, keep ? 0 : show ? 2 : 1);
        });
      }
    }
  }
  return zerr::kSuccess;
}

EngineError BootManReadConfigs(CPc* pc, std::uint8_t* record, std::uint32_t length) {
  if (!record) return zerr::kBadParameter;
  if (length < bootman::kConfigBytes) return zerr::kParamMemoryTooSmall;
  if (!pc) return 0x1100F;
  std::uint32_t filled = 0;
  const std::uint32_t disks = pc->GetChildCount();
  for (std::uint32_t index = 0; index < disks && filled < bootman::kConfigDisks; ++index) {
    CHardDisk* disk = pc->FindDiskByIndex(index);
    if (!disk) continue;
    auto block = std::make_unique<BootManConfigDisk>();
    std::memset(block.get(), 0, sizeof *block);
    block->disk = disk->GetHandle();
    const EngineError e = BootManReadDiskConfig(disk, block.get());
    if (e == bootman::kMissing) continue;
    ZRETURN_IF_ERROR(e);
    std::memcpy(record + 4 + std::size_t{filled} * sizeof(BootManConfigDisk), block.get(), sizeof *block);
    ++filled;
  }
  zbits::PutLE32(record, filled);
  return zerr::kSuccess;
}

EngineError BootManWriteConfigs(CPc* pc, const std::uint8_t* record, std::uint32_t length) {
  if (!record) return zerr::kBadParameter;
  if (length < bootman::kConfigBytes) return zerr::kParamMemoryTooSmall;
  if (!pc) return 0x1100F;
  const std::uint32_t blocks = zbits::GetLE32(record);
  if (blocks > bootman::kConfigDisks) return zerr::kBadParameter;
  auto blockAt = [&](std::uint32_t b) {
    return reinterpret_cast<const BootManConfigDisk*>(record + 4 + std::size_t{b} * sizeof(BootManConfigDisk));
  };
  const std::uint32_t disks = pc->GetChildCount();
  std::vector<CHardDisk*> byIndex(disks, nullptr);
  for (std::uint32_t d = 0; d < disks; ++d) byIndex[d] = pc->FindDiskByIndex(d);
  std::vector<BootManHeader> headers(disks);
  std::vector<BootManMenu> menus(disks);
  for (std::uint32_t d = 0; d < disks; ++d) {
    headers[d] = FreshHeader();
    menus[d] = FreshMenu();
  }
  // A queued request names the objects of the step it was made in: disks
  // are matched by index.
  auto indexOf = [&](CHardDisk* disk) -> int {
    return disk && disk->GetIndex() < disks ? static_cast<int>(disk->GetIndex()) : -1;
  };
  // Everything is laid out in memory and checked before the first write.
  for (std::uint32_t k = 0; k < disks; ++k) {
    for (std::uint32_t b = 0; b < blocks; ++b) {
      const BootManConfigDisk* block = blockAt(b);
      if (indexOf(ResolveDisk(block->disk.Get())) != static_cast<int>(k)) continue;
      const std::uint32_t count = block->entryCount.Get();
      if (count > bootman::kMenuEntries) return zerr::kBadParameter;
      BootManMenu& menu = menus[k];
      menu.entryCount = static_cast<std::uint8_t>(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        const BootManConfigEntry& e = block->entries[i];
        auto* p = ResolvePartition(e.partition.Get());
        if (!p) return zerr::kBadParameter;
        BootManMenuEntry& m = menu.entries[i];
        m = BootManMenuEntry{};
        m.kind = static_cast<std::uint8_t>(e.kind.Get());
        std::memcpy(m.title, e.title, sizeof m.title);
        m.option = static_cast<std::uint8_t>(e.option.Get());
        m.group = static_cast<std::uint8_t>(e.group.Get());
        ZRETURN_IF_ERROR(BootManSlotIndex(p, &m.slot));
        m.firstSector = p->GetFirstSector();
        m.sectorOffset = e.sectorOffset.Get();
        std::memcpy(m.tag, e.tag, sizeof m.tag);
        m.secondValue = e.secondValue.Get();
        m.firstValue = e.firstValue.Get();
        if (e.itemCount.Get() > bootman::kConfigItems) return zerr::kBadParameter;
        std::vector<int> linkOf(disks, -1);  // this entry's link on each disk
        for (std::uint32_t t = 0; t < e.itemCount.Get(); ++t) {
          const BootManVisibility& v = e.items[t];
          auto* q = ResolvePartition(v.partition.Get());
          if (!q) return zerr::kBadParameter;
          const int d = indexOf(q->GetDisk());
          if (d < 0) return zerr::kBadParameter;
          BootManHeader& h = headers[d];
          if (linkOf[d] < 0) {
            if (h.linkCount >= bootman::kLinks) return zerr::kBadParameter;
            linkOf[d] = h.linkCount;
            BootManLink& l = h.links[h.linkCount];
            l = BootManLink{};
            l.menuIdentity = Identity(headers[d]) | (std::uint32_t{m.group} << 27);
            l.keySector = m.firstSector.Get() + m.sectorOffset.Get();
            std::memcpy(l.title, e.title, sizeof l.title);
          }
          BootManLink& l = h.links[linkOf[d]];
          std::uint8_t slot = 0xFF;
          ZRETURN_IF_ERROR(BootManSlotIndex(q, &slot));
          auto* bytes = reinterpret_cast<std::uint8_t*>(&l);
          const std::uint32_t setting = v.setting.Get();
          if (slot >= 0x80 && slot != 0xFF) {
            const std::uint32_t k2 = slot & 0x7F;
            if (k2 >= 24) return zerr::kBadParameter;  // past the keep mask
            std::uint32_t keep = zbits::GetLE32(bytes + 9) & 0x00FFFFFF;
            std::uint32_t show = zbits::GetLE32(bytes + 12) >> 4;
            const std::uint32_t mask = 1u << k2;
            if (setting == 0) keep |= mask, show |= mask;
            if (setting == 1) keep &= ~mask, show &= ~mask;
            if (setting == 2) keep &= ~mask, show |= mask;
            bytes[9] = static_cast<std::uint8_t>(keep), bytes[10] = static_cast<std::uint8_t>(keep >> 8),
            bytes[11] = static_cast<std::uint8_t>(keep >> 16);
            zbits::PutLE32(bytes + 12, show << 4);
          } else if (slot < 4) {
            const std::uint8_t keepBit = static_cast<std::uint8_t>(0x80 >> (2 * slot));
            const std::uint8_t showBit = static_cast<std::uint8_t>(0x80 >> (2 * slot + 1));
            if (setting == 0) l.primaryBits = static_cast<std::uint8_t>((l.primaryBits | keepBit) & ~showBit);
            if (setting == 1) l.primaryBits = static_cast<std::uint8_t>(l.primaryBits & ~(keepBit | showBit));
            if (setting == 2) l.primaryBits = static_cast<std::uint8_t>((l.primaryBits | showBit) & ~keepBit);
          } else {
            return zerr::kBadParameter;  // in no slot of its disk
          }
        }
        for (std::uint32_t d = 0; d < disks; ++d)
          if (linkOf[d] >= 0) headers[d].linkCount = static_cast<std::uint8_t>(headers[d].linkCount + 1);
      }
    }
  }
  for (std::uint32_t d = 0; d < disks; ++d) {
    if (!byIndex[d]) continue;
    std::uint32_t fingerprint = 0;
    ZRETURN_IF_ERROR(BootManLayoutFingerprint(byIndex[d], &fingerprint));
    for (std::uint32_t j = 0; j < headers[d].linkCount; ++j) headers[d].links[j].fingerprint = fingerprint;
  }
  if (!IsRealMode()) return zerr::kSuccess;
  for (std::uint32_t d = 0; d < disks; ++d) {
    if (!byIndex[d]) continue;
    ZRETURN_IF_ERROR(byIndex[d]->WriteSectors(bootman::kHeaderSector, 2, &headers[d]));
    ZRETURN_IF_ERROR(byIndex[d]->WriteSectors(bootman::kMenuSector, 2, &menus[d]));
  }
  return zerr::kSuccess;
}
