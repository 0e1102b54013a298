// The library archive: volumes, records, writing on several threads,
// ordered and random reading, the index and the map data.
#include "platform/trannic/Archive.h"

#include <sched.h>
#include <sodium.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace trannic {

namespace {

// Each volume file begins with this header. Stream offsets leave it out, so it is added whenever
// an offset becomes a place in a file.
constexpr std::uint64_t kVolumeHeaderSize = sizeof(VolumeHeader);
// 8 sectors of 512 bytes.
constexpr std::uint64_t kMinCapacity = 4096;
// A file object that can hold less than this (a part of a disc) bounds the
// volume written into it; larger maxima are no limit.
constexpr std::uint64_t kFileRoomLimit = std::uint64_t{1} << 40;
constexpr std::uint32_t kSlack = 1u << 16;  // room for compression overhead in a stored length
constexpr std::uint32_t kKdfOps = 2;        // Argon2id, interactive strength
// 65536 KiB, which is 64 MiB.
constexpr std::uint32_t kKdfMemKiB = 64u << 10;
// How many names are tried for one following volume before reading gives up.
constexpr int kVolumeAttempts = 32;
// Compression levels 1-9 onto zstd's scale.
constexpr int kZstdLevels[10] = {0, 1, 2, 3, 4, 6, 9, 12, 16, 19};

// Low byte first whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

// Copies the structure's bytes as they lie in memory, so its layout is the stored format; T must
// be a plain structure without pointers.
template <typename T>
void Append(std::vector<std::uint8_t>* out, const T& record) {
  const std::size_t at = out->size();
  out->resize(at + sizeof(T));
  std::memcpy(out->data() + at, &record, sizeof(T));
}

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Volume names come out of the index and are joined to the archive's folder. A name with a slash
// or one of the dot names would lead out of that folder, and a zero byte would cut the path short.
bool SafeVolumeName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

struct CctxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

}  // namespace

// Counts the processors this process may run on, which can be fewer than the machine has. The mask
// grows from 1024 to 65536 processors until the kernel accepts its size; failing that, the
// standard library's count is used.
unsigned UsableCpus() {
  for (int cpus = 1024; cpus <= 1 << 16; cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int got = sched_getaffinity(0, size, set);
    const int n = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return n > 0 ? unsigned(n) : 1u;
    if (errno != EINVAL) break;  // EINVAL: the kernel's mask is larger than ours
  }
  return std::thread::hardware_concurrency();
}

// The standard library may answer 0 for unknown; the clamp makes that one thread and also keeps
// large machines at 16.
unsigned PoolThreads() { return std::clamp(UsableCpus(), 1u, 16u); }

// The longest payload a record of each kind may claim. ReadRecord compares against it before
// allocating, and an unknown kind gets 0, so its payload is refused unless empty.
std::uint64_t MaxStored(std::uint8_t kind) {
  switch (kind) {
    case kRecordHeader: return std::uint64_t(kMaxHeaderLength) + kReferenceRoom + 64;
    case kRecordData: return std::uint64_t(kMaxRecordRaw) + kBlockRecordSize + kSlack;
    case kRecordIndex: return std::uint64_t(kMaxIndexRaw) + kSlack;
    default: return 0;
  }
}

// The threads use the open volume and the key, so they are stopped before the volume is closed.
// The password is wiped at the very end.
CHDArchive::Impl::~Impl() {
  StopReaders();
  StopThreads();
  CloseCurrent();
  sodium_memzero(password, sizeof password);
}

// Keeps the text for LastProblem and hands the code back, so a failure can be recorded and
// returned in one statement. It has a lock of its own because both the writing thread and the
// caller come here.
EngineError CHDArchive::Impl::Problem(EngineError e, const std::string& text) {
  std::lock_guard<std::mutex> lock(problemMu);
  problem = text;
  return e;
}

// ---- set up ------------------------------------------------------------------

EngineError CHDArchive::Impl::TakeRecord(const NaOpenRecord* record) {
  if (!record) return zerr::kBadParameter;
  // The password field must contain its terminating zero; without one, its length could not be
  // told from the bytes that follow the field.
  const void* nul = std::memchr(record->password, 0, sizeof record->password);
  if (!nul) return Problem(kPasswordTooLong, "the password is longer than 13 characters");
  passwordLength = std::size_t(static_cast<const char*>(nul) - record->password);
  std::memcpy(password, record->password, passwordLength);
  password[passwordLength] = 0;

  auto& table = CHandleTable::Instance();
  auto* ref = table.Get<std::uint8_t>(record->reference, kReferenceKind);
  if (!ref) return Problem(zerr::kBadParameter, "no reference");
  // The length stands in the first two bytes, low byte first: 0x10 0x01 is 16 + 256 = 272.
  const std::size_t n = std::size_t(ref[0] | ref[1] << 8);
  // Tested before the copy, which would otherwise run past the archive's own reference buffer.
  if (n <= kRefLabel || n > kReferenceRoom) return Problem(zerr::kBadParameter, "reference length out of range");
  std::fill(reference.begin(), reference.end(), 0);
  std::memcpy(reference.data(), ref, n);
  const char* name = imgRef_GetFileName(reference.data());
  if (!name || !*name) return Problem(zerr::kBadParameter, "reference without a file name");
  // Kept apart from the reference, whose file name is overwritten with each volume. The folder of
  // all volumes is taken from this path.
  firstVolumePath = name;
  if (record->callback) {
    // The callback is optional. When a handle is given it must resolve to a function, otherwise
    // the call fails instead of falling back to the built-in answers.
    auto* object = table.Get<NaCallbackObject>(record->callback, kCallbackKind);
    if (!object || !object->function) return Problem(zerr::kBadParameter, "unknown callback handle");
    callback = object->function;
  }
  context = record->context;
  return 0;
}

// Sets up writing in a fixed order: the settings and header copy, then the ids and the key, then
// the first volume with the header record, and the threads last. The volume header needs the key
// and the flags, and the threads need an open volume.
EngineError CHDArchive::Impl::Create(const NaOpenRecord* record, const std::uint8_t* hdr, CHDArchive* baseArchive) {
  ZRETURN_IF_ERROR(TakeRecord(record));
  if (!hdr) return zerr::kBadParameter;
  const std::uint32_t sectors = record->volumeSectors;
  // 0 and 0xFFFFFFFF both mean no limit, kept as capacity 0. Otherwise 2048 sectors, for example,
  // give 1048576 bytes, volume header included.
  capacity = (sectors == 0 || sectors == 0xFFFFFFFFu) ? 0 : std::uint64_t(sectors) * 512;
  if (capacity && capacity < kMinCapacity) return Problem(zerr::kBadParameter, "volume size below 8 sectors");
  if (record->level > 9) return Problem(zerr::kBadParameter, "compression level above 9");
  zstdLevel = kZstdLevels[record->level];
  // The header states its own length, so the caller's buffer must really hold that many bytes.
  const std::uint32_t length = Load32(hdr + kHdrLength);
  if (length < kHdrHandleArea || length > kMaxHeaderLength) return Problem(kHeaderTooLarge, "header length out of range");
  header.assign(hdr, hdr + length);

  // A session id that is already set is used again; otherwise a random one is made and set for the
  // archives that follow.
  if (const std::uint32_t* s = naGetSessionGuid()) {
    session[0] = s[0];
    session[1] = s[1];
  } else {
    RandomBytes(session, sizeof session);
    naSetSessionGuid(session);
  }
  // From here on the archive's copy is stamped; the caller's header is not changed.
  Store32(header.data() + kHdrSessionLow, session[0]);
  Store32(header.data() + kHdrSessionHigh, session[1]);
  // The compressed and password bits are cleared first, so that they tell what this archive does
  // and not what the caller's header happened to say.
  header[kHdrFlags] &= std::uint8_t(~(kHdrFlagCompressed | kHdrFlagPassword));
  if (record->level) header[kHdrFlags] |= kHdrFlagCompressed;
  if (passwordLength) header[kHdrFlags] |= kHdrFlagPassword;
  if (baseArchive) header[kHdrFlags] |= kHdrFlagBase;

  // This id ties the volumes, the index and a saved map together; each of them carries it and is
  // compared against it on reading.
  RandomBytes(archiveId, sizeof archiveId);
  if (passwordLength) {
    flags |= kVolumeEncrypted;
    kdfOps = kKdfOps;
    kdfMemKiB = kKdfMemKiB;
    // A fresh salt gives each archive its own key even when the password is the same. Salt and
    // strength go into the volume headers so that Open can derive the key again.
    RandomBytes(salt, sizeof salt);
    if (!key.Derive(password, passwordLength, salt, kdfOps, kdfMemKiB)) return Problem(zerr::kNoMemory, "key derivation failed");
  }
  if (baseArchive) {
    base = baseArchive;
    std::memcpy(baseId, baseArchive->impl()->archiveId, 16);
    const std::uint8_t* r = baseArchive->GetReference();
    // Both the id and the reference of the base go into the header record: the reference to find
    // the base later, the id to prove it is the right one.
    baseReference.assign(r, r + (r[0] | r[1] << 8));
  }

  writing = true;
  ZRETURN_IF_ERROR(OpenVolume(1, true));
  // The header record: stored, so an update rewrites it in place.
  const std::vector<std::uint8_t> payload = HeaderPayload(header.data(), std::uint32_t(header.size()));
  std::vector<std::uint8_t> rec;
  BuildRecord(kRecordHeader, kCodecStored, 0, payload.data(), payload.size(), payload.size(), &rec);
  // The threads do not run yet, so this call may open a following volume itself if the record does
  // not fit into the first.
  ZRETURN_IF_ERROR(WriteStream(rec.data(), rec.size()));
  // Data records start at this stream offset, and UpdateHeader must produce a record of exactly
  // this length.
  headerRecordLength = rec.size();

  // Enough records in flight that no thread waits behind a slow one.
  const unsigned n = PoolThreads();
  // With 8 threads up to 18 records are on their way.
  maxInFlight = 2 * n + 2;
  for (unsigned i = 0; i < n; ++i) workers.emplace_back([this] { Worker(); });
  // Writing has a thread of its own, so that a volume's slow writes hold up
  // neither the caller nor the compression.
  writer = std::thread([this] { Writer(); });
  return 0;
}

// Reads the first volume's header, proves the password, then takes the header record apart. On
// success the archive stands at its first data record.
EngineError CHDArchive::Impl::Open(const NaOpenRecord* record) {
  ZRETURN_IF_ERROR(TakeRecord(record));
  ZRETURN_IF_ERROR(OpenVolume(1, false));
  if (flags & kVolumeEncrypted) {
    // The password is proven before any record is opened.
    if (!passwordLength) return Problem(kWrongPassword, "the archive has a password");
    if (!key.Derive(password, passwordLength, salt, kdfOps, kdfMemKiB)) return Problem(zerr::kNoMemory, "key derivation failed");
    // OpenVolume does not keep the header's key check, so the volume header is read once more.
    VolumeHeader v;
    if (current->ReadFileEx(&v, sizeof v, 0) != int(sizeof v)) return Problem(kDamaged, "first volume unreadable");
    std::uint8_t check[32];
    key.Check(check, archiveId);
    // libsodium's comparison takes the same time wherever the bytes differ. A wrong password is
    // thus told apart from damage, which could not be done by a record that fails to open.
    if (crypto_verify_32(check, v.keyCheck) != 0) return Problem(kWrongPassword, "wrong password");
  }
  RecordHeader head;
  std::vector<std::uint8_t> payload;
  ZRETURN_IF_ERROR(ReadRecord(0, &head, &payload));
  if (head.kind != kRecordHeader || head.ordinal != 0 || head.codec != kCodecStored)
    return Problem(kDamaged, "the first record is not the header");
  const std::size_t n = payload.size();
  if (n < 4) return Problem(kDamaged, "header record too short");
  const std::uint32_t length = Load32(payload.data());
  // Beside the header the payload has 24 fixed bytes: 4 for the header length, 4 for the length of
  // the base reference and 16 for the base id. A header of 600 bytes needs a payload of at least
  // 624.
  if (length < kHdrHandleArea || length > kMaxHeaderLength || std::uint64_t(length) + 24 > n)
    return Problem(kDamaged, "header length out of range");
  // The length is stored twice, before the header and inside it; both must agree.
  if (Load32(payload.data() + 4 + kHdrLength) != length) return Problem(kDamaged, "header length disagrees");
  header.assign(payload.begin() + 4, payload.begin() + 4 + length);
  const std::uint8_t* rest = payload.data() + 4 + length;
  const std::uint32_t baseLength = Load32(rest);
  // The parts must fill the payload exactly. A base length of 0 means the archive extends no
  // other.
  if (std::uint64_t(baseLength) + 24 + length != n || (baseLength && (baseLength <= kRefLabel || baseLength > kReferenceRoom)))
    return Problem(kDamaged, "base reference out of range");
  std::memcpy(baseId, rest + 4, 16);
  baseReference.assign(rest + 20, rest + 20 + baseLength);
  headerRecordLength = sizeof(RecordHeader) + n;
  // Ordered reading begins right behind the header record, whose ordinal was 0.
  position = headerRecordLength;
  nextOrdinal = 1;
  return 0;
}

// Finishes an archive that is still being written, unless an earlier failure already spoiled it.
// The threads are stopped and the volume is closed in either case, and the first error is
// returned.
EngineError CHDArchive::Impl::Close() {
  EngineError e = failure;
  if (writing && !finished && e == 0) e = FinishArchive();
  StopReaders();
  StopThreads();
  CloseCurrent();
  return e;
}

// ---- volumes -----------------------------------------------------------------

std::string CHDArchive::Impl::FileName() const {
  // The cast is needed only because the function takes a pointer to changeable bytes. A reference
  // without a name gives an empty string.
  const char* name = imgRef_GetFileName(const_cast<std::uint8_t*>(reference.data()));
  return name ? name : "";
}

// Replaces the path in the reference and keeps the label before it. With a label of 4 characters
// and a path of 10 the new length is kRefLabel + 4 + 1 + 10 + 1. A path that does not fit leaves
// the reference unchanged.
void CHDArchive::Impl::SetFileName(const std::string& path) {
  const char* label = reinterpret_cast<const char*>(reference.data() + kRefLabel);
  // The search is bounded, so a label without a terminating zero cannot lead it out of the buffer.
  const std::size_t labelLength = strnlen(label, kReferenceRoom - kRefLabel - 1);
  const std::size_t n = kRefLabel + labelLength + 1 + path.size() + 1;
  if (n > kReferenceRoom) return;
  std::uint8_t* name = reference.data() + kRefLabel + labelLength + 1;
  // The rest of the buffer is cleared, so a shorter path has its terminating zero and no end of a
  // longer one behind it.
  std::memset(name, 0, reference.size() - std::size_t(name - reference.data()));
  std::memcpy(name, path.data(), path.size());
  reference[0] = std::uint8_t(n);
  reference[1] = std::uint8_t(n >> 8);
}

// The slash is kept so that a volume name can be appended directly: "/a/b" gives "/a/", and a bare
// name gives an empty folder.
std::string CHDArchive::Impl::Folder() const {
  const auto slash = firstVolumePath.find_last_of('/');
  return slash == std::string::npos ? std::string() : firstVolumePath.substr(0, slash + 1);
}

// Passes an event to the caller's function, or answers it here when there is none. Files are then
// created by the library, a request for another volume name is refused, and other events are
// accepted.
EngineError CHDArchive::Impl::Callback(std::uint8_t event, void* data) {
  if (callback) return callback(event, data, context);
  if (event == kEventCreateFile) {
    CNAFile* file = CreateArcFile();
    if (!file) return zerr::kNoMemory;
    Store32(reference.data() + kRefFileSlot, CHandleTable::Instance().Add(file, kFileKind));
    return 0;
  }
  // Without a callback nobody can name a following volume.
  if (event == kEventNextVolume || event == kEventVolumeNotFound) return kVolumeMissing;
  return 0;
}

// The file object travels as a handle in a slot of the reference: the callback puts it there, and
// this method takes it out and turns it into a pointer. Whoever calls this must delete the object.
EngineError CHDArchive::Impl::NewFileObject(CNAFile** out) {
  // Cleared first, so that a callback that sets nothing is noticed and an old handle is not taken
  // for the new file.
  Store32(reference.data() + kRefFileSlot, 0);
  ZRETURN_IF_ERROR(Callback(kEventCreateFile, reference.data()));
  const ZHandle h = Load32(reference.data() + kRefFileSlot);
  CNAFile* file = CHandleTable::Instance().Get<CNAFile>(h, kFileKind);
  if (!file) return zerr::kNoMemory;
  // The library owns the file object from here on.
  CHandleTable::Instance().Remove(h);
  Store32(reference.data() + kRefFileSlot, 0);
  *out = file;
  return 0;
}

// The result of closing is dropped here, which does for reading and giving up. Where written data
// must be confirmed, OpenVolume and FinishArchive close the file themselves and look at the
// answer.
void CHDArchive::Impl::CloseCurrent() {
  if (!current) return;
  current->CloseFile();
  delete current;
  current = nullptr;
  currentNumber = 0;
}

void CHDArchive::Impl::FillVolumeHeader(VolumeHeader* v, std::uint32_t number) const {
  // The zeros also define reserved fields, which the check at the end covers.
  std::memset(v, 0, sizeof *v);
  std::memcpy(v->magic, kVolumeMagic, 8);
  v->version = kFormatVersion;
  v->volumeNumber = number;
  std::memcpy(v->archiveId, archiveId, 16);
  v->sessionLow = session[0];
  v->sessionHigh = session[1];
  // The size used for this very volume, which may be smaller than the archive's setting when the
  // file has less room.
  v->capacity = currentCapacity;
  v->flags = flags;
  v->kdfOps = kdfOps;
  v->kdfMemKiB = kdfMemKiB;
  std::memcpy(v->salt, salt, 16);
  if (flags & kVolumeEncrypted) key.Check(v->keyCheck, archiveId);
  // Computed last, over all fields in front of it; a field set after this would make the header
  // fail its check.
  Hash128(v->check, v, offsetof(VolumeHeader, check));
}

// Tells a foreign file (kNotAnArchive) from a broken one (kDamaged): OpenVolume asks for another
// name in the first case, if the volume is not number 1, and gives up in the second.
EngineError CHDArchive::Impl::CheckVolumeHeader(const VolumeHeader& v, std::uint32_t number) {
  std::uint8_t check[16];
  Hash128(check, &v, offsetof(VolumeHeader, check));
  // The mark is compared before the check, so a file of some other kind is reported as no archive
  // and not as a damaged one.
  if (std::memcmp(v.magic, kVolumeMagic, 8) != 0) return kNotAnArchive;
  if (!Equal16(check, v.check)) return kDamaged;
  if (v.version != kFormatVersion || v.volumeNumber != number || (v.flags & ~kVolumeEncrypted) != 0) return kDamaged;
  if (v.capacity != 0 && v.capacity < kMinCapacity) return kDamaged;
  if (v.flags & kVolumeEncrypted) {
    // These numbers decide how much time and memory the key derivation takes, so they are held to
    // a range before Open uses them.
    if (v.kdfOps < kMinKdfOps || v.kdfOps > kMaxKdfOps || v.kdfMemKiB < kMinKdfMemKiB || v.kdfMemKiB > kMaxKdfMemKiB)
      return kDamaged;
  }
  // The first volume seen on opening defines the archive: its id, flags and key settings are taken
  // over. Later volumes, and the first when it is opened again, must match them.
  if (number == 1 && !writing && volumes.empty()) {
    std::memcpy(archiveId, v.archiveId, 16);
    session[0] = v.sessionLow;
    session[1] = v.sessionHigh;
    flags = v.flags;
    kdfOps = v.kdfOps;
    kdfMemKiB = v.kdfMemKiB;
    std::memcpy(salt, v.salt, 16);
    capacity = v.capacity;
    return 0;
  }
  if (std::memcmp(archiveId, v.archiveId, 16) != 0 || v.flags != flags || v.kdfOps != kdfOps ||
      v.kdfMemKiB != kdfMemKiB || std::memcmp(salt, v.salt, 16) != 0)
    return kNotAnArchive;  // a volume of another archive
  return 0;
}

// Makes the given volume the current one, creating it for writing or finding it for reading. In
// reading, a volume that is missing or belongs to another archive leads to a question to the
// caller and a new try, up to kVolumeAttempts times.
EngineError CHDArchive::Impl::OpenVolume(std::uint32_t number, bool forWrite) {
  if (number == 0 || number > kMaxVolumes) return Problem(kTooManyVolumes, "too many volumes");
  // A volume written to its end is on disk before the next one begins.
  if (forWrite && current) {
    current->Flush();  // files that cannot flush answer -1, which changes nothing
    const int closed = current->CloseFile();
    delete current;
    current = nullptr;
    // A failed close can mean that data already accepted did not reach the disk, so it ends the
    // writing. A cancel keeps its own code.
    if (closed != 0)
      return Problem(closed == int(zerr::kAborted) ? zerr::kAborted : zerr::kWriteFile,
                     "closing volume " + volumes.back().name + " failed");
  }
  // Ordered reading leaving a volume has read all of it.
  if (walking) ZRETURN_IF_ERROR(ReportVolumeRead());
  CloseCurrent();
  // The name comes from the caller's path for the first volume, from the list when the volume is
  // known, and otherwise from the callback, which puts the next name into the reference.
  if (number == 1) {
    SetFileName(firstVolumePath);
  } else if (volumes.size() >= number && !volumes[number - 1].name.empty()) {
    SetFileName(Folder() + volumes[number - 1].name);
  } else {
    ZRETURN_IF_ERROR(Callback(kEventNextVolume, reference.data()));
  }
  for (int attempt = 0;; ++attempt) {
    // Read again in each round, because the callback may have changed the name after the last
    // failure.
    const std::string path = FileName();
    ZRETURN_IF_ERROR(Callback(kEventProcessingFile, reference.data()));
    CNAFile* file = nullptr;
    ZRETURN_IF_ERROR(NewFileObject(&file));
    const std::uint32_t access = forWrite ? CNAFile::kAccessRead | CNAFile::kAccessWrite : CNAFile::kAccessRead;
    EngineError why = 0;
    const int opened = file->OpenCreateFile(path.c_str(), forWrite ? CNAFile::kCreate : CNAFile::kOpenExisting, access, 0);
    if (opened != 0) {
      delete file;
      // A volume the user cancelled (a disc being written) is a cancel.
      if (forWrite) return Problem(opened == int(zerr::kAborted) ? zerr::kAborted : zerr::kWriteFile, "cannot create volume " + path);
      why = kVolumeMissing;
    } else if (forWrite) {
      currentCapacity = capacity;
      const std::uint64_t room = file->GetMaxFileSize();
      // The smaller of the two limits counts. With no volume size set and a file that holds
      // 700000000 bytes, the capacity becomes 700000000.
      if (room < kFileRoomLimit && (currentCapacity == 0 || room < currentCapacity)) currentCapacity = room;
      if (currentCapacity && currentCapacity < kMinCapacity) {
        delete file;
        return Problem(zerr::kWriteFile, "volume " + path + " has no room for its header");
      }
      VolumeHeader v;
      // Filled after currentCapacity is settled, since the header records it and reading uses it
      // to recognise the last volume.
      FillVolumeHeader(&v, number);
      if (file->WriteFile(&v, sizeof v) != 0) {
        delete file;
        return Problem(zerr::kWriteFile, "cannot write volume " + path);
      }
      current = file;
      currentNumber = number;
      // The volume header counts against the capacity, so the payload room is the capacity less
      // this header.
      currentUsed = sizeof v;
      // The volume begins where the stream stands now; WriteStream lets its length grow.
      volumes.push_back({position, 0, BaseName(path)});
      return 0;
    } else {
      VolumeHeader v;
      const std::uint64_t size = file->GetFileSize();
      if (size < kVolumeHeaderSize || file->ReadFileEx(&v, sizeof v, 0) != int(sizeof v)) {
        delete file;
        // A volume cut before its header ends: its writer stopped there.
        return Problem(kIncomplete, "volume " + path + " ends inside its header");
      }
      why = CheckVolumeHeader(v, number);
      if (why == kDamaged) {
        delete file;
        return Problem(kDamaged, "the header of volume " + path + " is damaged");
      }
      // With a stated capacity the file cannot be longer than that; extra bytes would shift the
      // start of the volumes after it.
      if (why == 0 && v.capacity != 0 && size > v.capacity) why = kDamaged;
      if (why == kDamaged) {
        delete file;
        return Problem(kDamaged, "volume " + path + " is longer than its size");
      }
      if (why == 0) {
        if (volumes.size() < number) volumes.resize(number);
        VolumeInfo& info = volumes[number - 1];
        // A volume starts where the one before it ends. With payloads of 1000 and 500 bytes, the
        // third starts at 1500.
        const std::uint64_t start = number == 1 ? 0 : volumes[number - 2].payloadStart + volumes[number - 2].payloadLength;
        // An empty name marks a volume seen for the first time, which gets its start here. One
        // listed by an index keeps its start, and the test below compares it.
        if (info.name.empty()) info.payloadStart = start;
        info.name = BaseName(path);
        const std::uint64_t length = size - kVolumeHeaderSize;
        if (number > 1 && info.payloadStart != start) why = kDamaged;
        // Every volume but the last is full; the index knows the data in each.
        if (info.payloadLength > length) why = kDamaged;
        if (why == kDamaged) {
          delete file;
          return Problem(kDamaged, "volume " + path + " is shorter than the index says");
        }
        // The file's length replaces the listed one. It can be greater where the index, the end
        // record or padding follows the data.
        info.payloadLength = length;
        // Writing moves on only when a volume is full, so one below its capacity must be the last.
        // A volume without a limit has no successor either.
        if (v.capacity == 0 || size < v.capacity) lastVolumeKnown = true;
        if (number == 1 && v.capacity == 0) lastVolumeKnown = true;
        current = file;
        currentNumber = number;
        return 0;
      }
      delete file;
    }
    // Not there, or a volume of another archive: the caller may name another.
    if (attempt + 1 >= kVolumeAttempts || number == 1)
      return Problem(why == kNotAnArchive ? kNotAnArchive : kVolumeMissing,
                     (why == kNotAnArchive ? "not a volume of this archive: " : "volume missing: ") + path);
    // The callback may put another name into the reference and answer 0 to try again; any other
    // answer ends the search and is returned.
    const EngineError e = Callback(kEventVolumeNotFound, reference.data());
    if (e != 0) return Problem(e, "volume missing: " + path);
  }
}

// ---- the stream --------------------------------------------------------------

EngineError CHDArchive::Impl::WriteStream(const std::uint8_t* data, std::size_t length, bool fromWriter) {
  // Cuts the data wherever a volume is full. With 300 bytes of room, 1000 bytes become 300 in this
  // volume and 700 in the next, so a record may lie across two or more volumes.
  while (length) {
    if (!current) return Problem(zerr::kWriteFile, "no volume open");
    if (currentCapacity && currentUsed >= currentCapacity) {
      // The writing thread does not open volumes itself. It asks and waits, and the thread inside
      // Submit or Drain opens the next one through ServeVolume, so the caller's callback runs on
      // the caller's thread.
      if (fromWriter) {
        std::unique_lock<std::mutex> lock(mu);
        volumeWanted = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !volumeWanted || stopping; });
        // Still wanted after the wait means that StopThreads ended it and that no new volume was
        // opened.
        if (volumeWanted) return zerr::kAborted;  // stopped while waiting
        if (failure) return failure;
        continue;
      }
      ZRETURN_IF_ERROR(OpenVolume(currentNumber + 1, true));
      continue;
    }
    // One call takes at most 1 GiB, which keeps the length within the 32-bit argument.
    std::uint64_t n = std::min<std::uint64_t>(length, 1u << 30);
    if (currentCapacity) n = std::min(n, currentCapacity - currentUsed);
    if (const int w = current->WriteFile(data, std::uint32_t(n)); w != 0)
      return Problem(w == int(zerr::kAborted) ? zerr::kAborted : zerr::kWriteFile, "write failed: " + FileName());
    // These three move together after a successful write: the fill of the file, the stream offset
    // of the next record, and the length in the volume list.
    currentUsed += n;
    position += n;
    volumes.back().payloadLength += n;
    data += n;
    length -= std::size_t(n);
  }
  return 0;
}

// Finds the volume holding a stream offset and makes it current. Known volumes are searched first;
// then the last known one is looked at, and after it the next is opened, until the offset is
// covered or the archive proves to end.
EngineError CHDArchive::Impl::LocateVolume(std::uint64_t offset, std::uint32_t* number) {
  for (;;) {
    for (std::size_t i = 0; i < volumes.size(); ++i) {
      const VolumeInfo& v = volumes[i];
      // Written as a difference so that a start and length near the upper limit cannot wrap. A
      // volume without payload never matches.
      if (offset >= v.payloadStart && offset - v.payloadStart < v.payloadLength) {
        if (currentNumber != i + 1) ZRETURN_IF_ERROR(OpenVolume(std::uint32_t(i + 1), false));
        *number = std::uint32_t(i + 1);
        return 0;
      }
    }
    // Past every volume seen so far: the next one, unless the last was seen.
    const std::uint32_t known = std::uint32_t(volumes.size());
    // A listed volume may be longer than the list says, and only opening it shows its real length
    // and whether it is the last. It is therefore opened before a further volume is asked for.
    if (known && currentNumber != known && !lastVolumeKnown) ZRETURN_IF_ERROR(OpenVolume(known, false));
    if (lastVolumeKnown || (known && volumes.back().name.empty()))
      return Problem(kIncomplete, "the archive ends before its end record: its writer stopped");
    ZRETURN_IF_ERROR(OpenVolume(known + 1, false));
  }
}

// Reads a range of the stream as if the volumes were one file; a range that crosses a border is
// read in pieces.
EngineError CHDArchive::Impl::ReadStream(std::uint64_t offset, std::uint8_t* out, std::size_t length) {
  while (length) {
    std::uint32_t number = 0;
    ZRETURN_IF_ERROR(LocateVolume(offset, &number));
    // Taken after LocateVolume, which may enlarge the list and so move its elements.
    const VolumeInfo& v = volumes[number - 1];
    const std::uint64_t inVolume = offset - v.payloadStart;
    const std::uint64_t n = std::min<std::uint64_t>({length, v.payloadLength - inVolume, 1u << 30});
    // Fewer bytes than asked for count as damage, because the volume's length was measured when it
    // was opened.
    if (current->ReadFileEx(out, std::uint32_t(n), kVolumeHeaderSize + inVolume) != int(n))
      return Problem(kDamaged, "read failed: " + v.name);
    offset += n;
    out += n;
    length -= std::size_t(n);
  }
  return 0;
}

// Accepts bytes behind the end record only if they are all zero. The end is a stream offset and
// must lie in the given volume, which must be the open one.
EngineError CHDArchive::Impl::CheckZeroPadding(const VolumeInfo& volume, std::uint64_t end) {
  if (end < volume.payloadStart || end > volume.payloadStart + volume.payloadLength || !current)
    return Problem(kDamaged, "bytes after the end record");
  // A part of a disc pads hundreds of megabytes: compared a megabyte at a time.
  std::vector<std::uint8_t> chunk(1u << 20), zeros(1u << 20, 0);
  // From here on the place is counted from the start of the volume's payload.
  std::uint64_t at = end - volume.payloadStart;
  while (at < volume.payloadLength) {
    const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(chunk.size(), volume.payloadLength - at));
    if (current->ReadFileEx(chunk.data(), n, kVolumeHeaderSize + at) != int(n))
      return Problem(kDamaged, "read failed: " + volume.name);
    if (std::memcmp(chunk.data(), zeros.data(), n) != 0) return Problem(kDamaged, "bytes after the end record");
    at += n;
  }
  return 0;
}

// ---- records -----------------------------------------------------------------

void CHDArchive::Impl::FinishRecord(std::uint8_t* record, std::uint8_t kind, std::uint8_t codec, std::uint64_t ordinal,
                                    std::size_t storedLength, std::size_t rawLength) const {
  // Writes the header in front of a payload already in place. Starting from zeros keeps reserved
  // bytes defined, since the check covers the front part of the header too.
  RecordHeader h{};
  h.magic = kRecordMagic;
  h.kind = kind;
  h.codec = codec;
  h.flags = (flags & kVolumeEncrypted) ? kRecordSealed : 0;
  h.storedLength = std::uint32_t(storedLength);
  h.rawLength = std::uint32_t(rawLength);
  h.ordinal = ordinal;
  std::uint8_t* payload = record + sizeof h;
  if (h.flags & kRecordSealed) {
    // Each sealing takes a new random nonce, also when UpdateHeader writes the header record again
    // with the same ordinal. The payload is sealed in place, and the covered part of the header is
    // bound to it.
    RandomBytes(h.nonce, sizeof h.nonce);
    key.Seal(payload, storedLength, reinterpret_cast<const std::uint8_t*>(&h), kRecordCovered, h.nonce, h.check);
  } else {
    Hash128(h.check, &h, kRecordCovered, payload, storedLength);
  }
  // Copied last, when the nonce and the check have been filled in.
  std::memcpy(record, &h, sizeof h);
}

// Makes a whole record from a separate payload, for the header and the index. Data records go
// through Compress, which builds them in their final place and saves this copy.
void CHDArchive::Impl::BuildRecord(std::uint8_t kind, std::uint8_t codec, std::uint64_t ordinal,
                                   const std::uint8_t* payload, std::size_t storedLength, std::size_t rawLength,
                                   std::vector<std::uint8_t>* out) const {
  out->resize(sizeof(RecordHeader) + storedLength);
  if (storedLength) std::memcpy(out->data() + sizeof(RecordHeader), payload, storedLength);
  FinishRecord(out->data(), kind, codec, ordinal, storedLength, rawLength);
}

// Proves a record and, if it is sealed, also decrypts its payload in place. The payload can be
// parsed afterwards, but it is no longer what the volume stores, so the call cannot be repeated on
// it.
EngineError CHDArchive::Impl::CheckRecord(RecordHeader* head, std::uint8_t* payload) {
  const bool ok = (head->flags & kRecordSealed)
                      ? key.Open(payload, head->storedLength, reinterpret_cast<const std::uint8_t*>(head),
                                 kRecordCovered, head->nonce, head->check)
                      : [&] {
                          std::uint8_t check[16];
                          Hash128(check, head, kRecordCovered, payload, head->storedLength);
                          return Equal16(check, head->check);
                        }();
  return ok ? 0 : kDamaged;
}

// Reads one record at a stream offset, tests its header field by field, then its check. On success
// the payload is plain but may still be compressed.
EngineError CHDArchive::Impl::ReadRecord(std::uint64_t offset, RecordHeader* head, std::vector<std::uint8_t>* payload) {
  // Set only when the header was plausible and the check alone failed. ReadNext relies on this to
  // decide whether the start of the next record can still be worked out.
  recordCheckFailed = false;
  std::uint8_t raw[sizeof(RecordHeader)];
  ZRETURN_IF_ERROR(ReadStream(offset, raw, sizeof raw));
  std::memcpy(head, raw, sizeof raw);
  const std::string where = "record at " + std::to_string(offset);
  if (head->magic != kRecordMagic) return Problem(kDamaged, where + " has no record mark");
  const bool sealed = flags & kVolumeEncrypted;
  // Sealing must agree with the volume header, so a record cannot pass as unsealed in an archive
  // with a password.
  if (head->flags != (sealed ? kRecordSealed : 0) || head->reserved != 0 || head->codec > kCodecZstd)
    return Problem(kDamaged, where + " has unknown flags");
  // The length is bounded before the buffer is sized by it, because the check has not been made
  // yet and the number may be damaged.
  if (head->storedLength > MaxStored(head->kind)) return Problem(kDamaged, where + " is too long");
  if (head->kind == kRecordData && head->rawLength > kMaxRecordRaw) return Problem(kDamaged, where + " is too long");
  if (head->kind == kRecordIndex && head->rawLength > kMaxIndexRaw) return Problem(kDamaged, where + " is too long");
  payload->resize(head->storedLength);
  ZRETURN_IF_ERROR(ReadStream(offset + sizeof raw, payload->data(), payload->size()));
  if (CheckRecord(head, payload->data()) != 0) {
    recordCheckFailed = true;
    return Problem(kDamaged, where + " fails its check");
  }
  return 0;
}

EngineError CHDArchive::Impl::Decompress(const RecordHeader& head, const std::uint8_t* data, std::size_t length,
                                         std::vector<std::uint8_t>* out) const {
  // The caller has to bound rawLength beforehand; ReadRecord does so for data and index records,
  // and ReadMap for the index in a map.
  out->resize(head.rawLength);
  return DecompressInto(head, data, length, out->data());
}

// The output must hold rawLength bytes. Both ways demand exactly that length, so a record that
// unpacks to fewer bytes is damage and not a short block.
EngineError CHDArchive::Impl::DecompressInto(const RecordHeader& head, const std::uint8_t* data, std::size_t length,
                                             std::uint8_t* out) const {
  if (head.codec == kCodecStored) {
    if (length != head.rawLength) return kDamaged;
    if (length) std::memcpy(out, data, length);
    return 0;
  }
  const std::size_t n = ZSTD_decompress(out, head.rawLength, data, length);
  if (ZSTD_isError(n) || n != head.rawLength) return kDamaged;
  return 0;
}

// The largest block, as the archive's header states it, never above kMaxRecordRaw. A block size of
// 0, or a header too short to have one, means kMaxRecordRaw.
std::uint64_t CHDArchive::Impl::MaxBlockBytes() const {
  const std::uint32_t sectors = header.size() >= kHdrBlockSize + 4 ? Load32(header.data() + kHdrBlockSize) : 0;
  return sectors == 0 ? kMaxRecordRaw : std::min<std::uint64_t>(std::uint64_t(sectors) * 512, kMaxRecordRaw);
}

// ---- writing -----------------------------------------------------------------

EngineError CHDArchive::Impl::Submit(const std::uint8_t* blockRecord, const void* data, std::uint64_t length) {
  // Jobs already written are used again together with their buffers, so a long archive does not
  // allocate for each block.
  std::unique_ptr<WriteJob> job;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!spareJobs.empty()) {
      job = std::move(spareJobs.back());
      spareJobs.pop_back();
    }
  }
  if (!job) job = std::make_unique<WriteJob>();
  const std::uint32_t multiplier = BlockMultiplier(blockRecord);
  job->firstSector = Load32(blockRecord + kBlockFirst);
  job->sectors = Load32(blockRecord + kBlockCount) * multiplier;
  // Ordinals follow the order of the calls, and the job joins the queue in the same order. Blocks
  // must therefore be submitted by one thread at a time.
  job->ordinal = nextOrdinal++;
  bool full;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The job about to be added is counted: with a limit of 18, the queue is full once 17 jobs
    // wait.
    full = jobs.size() + 1 >= maxInFlight;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (full) {
    // The caller would wait for the queue anyway: it compresses this record
    // itself, straight from its buffer.
    Compress(job.get(), blockRecord, bytes, std::size_t(length));
    // Marked as finished work: the writing thread can take it as soon as it reaches the front.
    job->taken = job->done = true;
  } else {
    job->rawLength = kBlockRecordSize + std::size_t(length);
    // The data is copied here because a worker compresses it after the caller has its buffer back.
    job->raw.Reserve(job->rawLength);
    std::memcpy(job->raw.data(), blockRecord, kBlockRecordSize);
    if (length) std::memcpy(job->raw.data() + kBlockRecordSize, bytes, std::size_t(length));
    job->taken = job->done = false;
  }
  std::unique_lock<std::mutex> lock(mu);
  jobs.push_back(std::move(job));
  cv.notify_all();
  // Back to the caller once fewer than maxInFlight records wait.
  for (;;) {
    // This has to be inside the loop. The writing thread may be waiting for a new volume, and the
    // queue would never get shorter if the caller only waited for room.
    ServeVolume(lock);
    // With no failure this returns 0. Otherwise it is the first failure of the writing, which may
    // belong to an earlier block.
    if (failure || stopping || jobs.size() < maxInFlight) return failure;
    cv.wait(lock, [&] { return volumeWanted || failure || stopping || jobs.size() < maxInFlight; });
  }
}

// Builds the data record in its final layout: the record header, the block record, then the data.
// Only the data is compressed, so the sectors of a block can be learned without unpacking it.
void CHDArchive::Impl::Compress(WriteJob* job, const std::uint8_t* blockRecord, const std::uint8_t* data,
                                std::size_t dataLength) {
  // One context for each thread, made at its first block and used again; zstd contexts must not be
  // shared by threads working at once. If it cannot be made, blocks are stored uncompressed.
  thread_local std::unique_ptr<ZSTD_CCtx, CctxDeleter> cctx(ZSTD_createCCtx());
  const std::size_t head = sizeof(RecordHeader) + kBlockRecordSize;
  const std::size_t room = head + std::max(ZSTD_compressBound(dataLength), dataLength);
  job->record.Reserve(room);
  std::uint8_t* out = job->record.data();
  std::memcpy(out + sizeof(RecordHeader), blockRecord, kBlockRecordSize);
  std::uint8_t codec = kCodecStored;
  std::size_t stored = dataLength;
  if (zstdLevel > 0 && dataLength > 0 && cctx) {
    const std::size_t n = ZSTD_compressCCtx(cctx.get(), out + head, room - head, data, dataLength, zstdLevel);
    // The compressed form is kept only when it is smaller. If 65536 bytes grow to 65540, the block
    // is stored as it is.
    if (!ZSTD_isError(n) && n < dataLength) {
      codec = kCodecZstd;
      stored = n;
    }
  }
  if (codec == kCodecStored && dataLength) std::memcpy(out + head, data, dataLength);
  // The stored length includes the block record and the raw length does not. A stored block of
  // 65536 bytes has rawLength 65536 and storedLength kBlockRecordSize + 65536.
  FinishRecord(out, kRecordData, codec, job->ordinal, kBlockRecordSize + stored, dataLength);
  job->recordLength = head + stored;
}

// Compresses one job after another, with the lock released during the work. The job stays in the
// queue meanwhile, and the writing thread removes it only after done is set.
void CHDArchive::Impl::Worker() {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    WriteJob* job = TakeNextJob(lock, cv, stopping, jobs);
    if (!job) return;
    lock.unlock();
    Compress(job, job->raw.data(), job->raw.data() + kBlockRecordSize, job->rawLength - kBlockRecordSize);
    lock.lock();
    job->done = true;
    cv.notify_all();
  }
}

// Writes the jobs strictly from the front of the queue. Workers may finish in any order, but a job
// done early waits for those before it, which keeps offsets and ordinals in step.
void CHDArchive::Impl::Writer() {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    cv.wait(lock, [&] { return stopping || (!jobs.empty() && jobs.front()->done); });
    if (stopping) return;
    WriteJob* job = jobs.front().get();
    EngineError r = failure;
    if (r == 0) {
      // The lock is released for the slow write. The front job cannot vanish, because only this
      // thread removes it.
      lock.unlock();
      IndexEntry e{};
      // Taken before WriteStream moves the position on, so it is where the record begins.
      e.offset = position;
      e.firstSector = job->firstSector;
      e.sectorCount = job->sectors;
      // Counts the payload only: the whole record less its header.
      e.storedLength = std::uint32_t(job->recordLength - sizeof(RecordHeader));
      std::memcpy(&e.rawLength, job->record.data() + offsetof(RecordHeader, rawLength), 4);
      r = WriteStream(job->record.data(), job->recordLength, true);
      // Entered only when the record was written in full, so the index lists no record cut short.
      if (r == 0) entries.push_back(e);
      lock.lock();
      // The rest is dropped as it comes; the caller hears of the first failure.
      if (r != 0 && failure == 0) failure = r;
    }
    // The job leaves the queue even after a failure. Otherwise Submit would wait for room, and
    // Drain for an empty queue, that never comes.
    spareJobs.push_back(std::move(jobs.front()));
    jobs.pop_front();
    cv.notify_all();
  }
}

// Opens the next volume on behalf of the writing thread. It is called with the lock held and
// returns with it held, but releases it in between, since opening may run the callback and take
// long.
void CHDArchive::Impl::ServeVolume(std::unique_lock<std::mutex>& lock) {
  if (!volumeWanted) return;
  // The writing thread waits meanwhile: the volume state is ours.
  lock.unlock();
  const EngineError e = OpenVolume(currentNumber + 1, true);
  lock.lock();
  // The failure is stored before the request is cleared, because the writing thread looks at
  // failure as soon as it sees the request gone.
  if (e != 0 && failure == 0) failure = e;
  volumeWanted = false;
  cv.notify_all();
}

// Waits until all submitted blocks are written and returns the first failure. A job leaves the
// queue only after its write, so an empty queue means that no write is under way.
EngineError CHDArchive::Impl::Drain() {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    ServeVolume(lock);
    if (jobs.empty() || stopping) return failure;
    cv.wait(lock, [&] { return volumeWanted || jobs.empty(); });
  }
}

// Ends the workers and the writing thread without waiting for the queue, so whoever needs the
// queued blocks calls Drain first. It may be called again: the list of workers is then empty and
// the writer no longer joinable.
void CHDArchive::Impl::StopThreads() {
  {
    std::lock_guard<std::mutex> lock(mu);
    // Set under the lock, so that no thread can test the flag and then fall asleep without hearing
    // the notice.
    stopping = true;
  }
  cv.notify_all();
  for (auto& t : workers) t.join();
  workers.clear();
  if (writer.joinable()) writer.join();
}

// Lays out the index as ParseIndex reads it: the head, each volume followed directly by its name,
// then the entries in record order. The volume lengths are those before the index itself is
// written.
std::vector<std::uint8_t> CHDArchive::Impl::IndexPayload() const {
  std::vector<std::uint8_t> out;
  IndexHead head{};
  head.magic = kIndexMagic;
  head.volumeCount = std::uint32_t(volumes.size());
  head.entryCount = entries.size();
  head.dataEnd = dataEnd;
  std::memcpy(head.archiveId, archiveId, 16);
  Append(&out, head);
  for (const VolumeInfo& v : volumes) {
    IndexVolume iv{};
    iv.payloadStart = v.payloadStart;
    iv.payloadLength = v.payloadLength;
    iv.nameLength = std::uint16_t(v.name.size());
    Append(&out, iv);
    out.insert(out.end(), v.name.begin(), v.name.end());
  }
  for (const IndexEntry& e : entries) Append(&out, e);
  return out;
}

// Ends the writing: all blocks first, then the index record, then the end record. After the
// threads are stopped this thread alone writes, so it opens further volumes itself where they are
// needed.
EngineError CHDArchive::Impl::FinishArchive() {
  EngineError e = Drain();
  StopThreads();
  if (e) return e;
  // The data ends where the index record begins; this offset goes into the index, the end record
  // and a saved map.
  dataEnd = position;
  const std::vector<std::uint8_t> raw = IndexPayload();
  if (raw.size() > kMaxIndexRaw) return Problem(kHeaderTooLarge, "index too large");
  std::vector<std::uint8_t> packed(ZSTD_compressBound(raw.size()));
  std::size_t n = ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 3);
  std::uint8_t codec = kCodecZstd;
  // As for data, the packed form is used only if it is smaller than the plain one.
  if (ZSTD_isError(n) || n >= raw.size()) {
    packed = raw;
    n = raw.size();
    codec = kCodecStored;
  }
  std::vector<std::uint8_t> rec;
  // The index takes the ordinal after the last data record, which is what reading expects.
  BuildRecord(kRecordIndex, codec, nextOrdinal, packed.data(), n, raw.size(), &rec);
  // Also stored in failure, so that later calls report it too and Close does not try to finish
  // again.
  ZRETURN_IF_ERROR(failure = WriteStream(rec.data(), rec.size()));
  // The end record has the place, the length and the check of the index record, so the index can
  // be found from the end of the archive and matched with it.
  Trailer t{};
  std::memcpy(t.magic, kTrailerMagic, 8);
  t.indexOffset = dataEnd;
  t.indexLength = std::uint32_t(rec.size());
  std::memcpy(t.indexCheck, rec.data() + offsetof(RecordHeader, check), 16);
  Hash128(t.check, &t, offsetof(Trailer, check));
  ZRETURN_IF_ERROR(failure = WriteStream(reinterpret_cast<const std::uint8_t*>(&t), sizeof t));
  current->Flush();  // files that cannot flush answer -1, which changes nothing
  // Closed by hand, not through CloseCurrent, because the answer counts here: the last data may
  // reach the disk only now.
  const int closed = current->CloseFile();
  delete current;
  current = nullptr;
  currentNumber = 0;
  if (closed != 0)
    return failure = Problem(closed == int(zerr::kAborted) ? zerr::kAborted : zerr::kWriteFile,
                             "closing the last volume failed");
  // Kept as stored, for WriteMap.
  indexRecord = std::move(rec);
  finished = true;
  indexKnown = true;
  lastVolumeKnown = true;
  BuildSectorOrder();
  return 0;
}

// The layout that Open takes apart. With a header of 600 bytes, the header starts at 4, the length
// of the base reference at 604, the base id at 608 and the base reference at 624.
std::vector<std::uint8_t> CHDArchive::Impl::HeaderPayload(const std::uint8_t* hdr, std::uint32_t length) const {
  std::vector<std::uint8_t> payload(4 + std::size_t(length) + 4 + 16 + baseReference.size());
  std::uint8_t* p = payload.data();
  Store32(p, length);
  std::memcpy(p + 4, hdr, length);
  Store32(p + 4 + length, std::uint32_t(baseReference.size()));
  std::memcpy(p + 8 + length, baseId, 16);
  if (!baseReference.empty()) std::memcpy(p + 24 + length, baseReference.data(), baseReference.size());
  return payload;
}

// Writes a new header record over the old one at the start of the first volume, during writing or
// afterwards. The archive's own copy changes only once the write has succeeded.
EngineError CHDArchive::Impl::UpdateHeader(const std::uint8_t* hdr) {
  const std::uint32_t length = Load32(hdr + kHdrLength);
  if (header.empty()) return zerr::kBadParameter;
  // The first data record follows directly, so a longer header would overwrite it and a shorter
  // one would leave a gap.
  if (length != header.size()) return Problem(kHeaderTooLarge, "a header update keeps the header's length");
  // What is queued goes first, so the volumes are left alone while the first is rewritten.
  if (writing && !finished) ZRETURN_IF_ERROR(Drain());
  const std::vector<std::uint8_t> payload = HeaderPayload(hdr, length);
  std::vector<std::uint8_t> rec;
  BuildRecord(kRecordHeader, kCodecStored, 0, payload.data(), payload.size(), payload.size(), &rec);
  if (rec.size() != headerRecordLength) return Problem(kHeaderTooLarge, "header record changed its length");
  // While the first volume is still being written its open file is used; it is not opened a second
  // time.
  if (currentNumber == 1 && writing) {
    if (current->WriteFileEx(rec.data(), std::uint32_t(rec.size()), kVolumeHeaderSize) != 0)
      return Problem(zerr::kWriteFile, "header update failed");
  } else {
    // The first volume is opened again beside whatever is open now.
    const std::string now = FileName();
    // The callback that supplies the file object sees the reference, so this names the first
    // volume for that moment. The name of the current volume is put back at once, also on failure.
    SetFileName(firstVolumePath);
    CNAFile* file = nullptr;
    EngineError e = NewFileObject(&file);
    SetFileName(now);
    if (e) return e;
    VolumeHeader v;
    // The conditions run in order, and the write comes last: the file must open, have a whole
    // volume header and carry this archive's id before anything in it is overwritten.
    if (file->OpenCreateFile(firstVolumePath.c_str(), CNAFile::kOpenExisting,
                             CNAFile::kAccessRead | CNAFile::kAccessWrite, 0) != 0 ||
        file->ReadFileEx(&v, sizeof v, 0) != int(sizeof v) || std::memcmp(v.archiveId, archiveId, 16) != 0 ||
        file->WriteFileEx(rec.data(), std::uint32_t(rec.size()), kVolumeHeaderSize) != 0)
      e = Problem(zerr::kWriteFile, "header update failed: " + firstVolumePath);
    file->CloseFile();
    delete file;
    if (e) return e;
  }
  header.assign(hdr, hdr + length);
  return 0;
}

// ---- reading -----------------------------------------------------------------

void CHDArchive::Impl::BuildSectorOrder() {
  // Sorts positions and not the entries, which must stay in record order because an entry's place
  // gives its record's ordinal.
  bySector.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) bySector[i] = i;
  // A stable sort keeps records with the same first sector in the order written, so the search in
  // ForEachPiece finds the one written last.
  std::stable_sort(bySector.begin(), bySector.end(),
                   [&](std::size_t a, std::size_t b) { return entries[a].firstSector < entries[b].firstSector; });
  // The number of the cached record refers to the entry list, which has just changed.
  cachedEntry = -1;
}

// Parses an unpacked index and tests it against this archive. Results go only into the two lists
// given, which may be partly filled on failure, so callers take them over only after success.
EngineError CHDArchive::Impl::ParseIndex(const std::vector<std::uint8_t>& raw, std::uint64_t expectedEnd,
                                         std::vector<IndexEntry>* out, std::vector<VolumeInfo>* outVolumes) {
  IndexHead head;
  if (!LoadRecord(head, raw.data(), raw.size())) return Problem(kDamaged, "index too short");
  if (head.magic != kIndexMagic || std::memcmp(head.archiveId, archiveId, 16) != 0)
    return Problem(kDamaged, "index of another archive");
  // The counts are bounded before the loops use them, and the data must end exactly where the
  // index record was found.
  if (head.volumeCount == 0 || head.volumeCount > kMaxVolumes || head.entryCount > kMaxEntries ||
      head.dataEnd != expectedEnd || head.dataEnd < headerRecordLength)
    return Problem(kDamaged, "index numbers out of range");
  std::size_t at = sizeof head;
  outVolumes->clear();
  std::uint64_t start = 0;
  for (std::uint32_t i = 0; i < head.volumeCount; ++i) {
    IndexVolume v;
    if (!LoadRecord(v, raw.data(), raw.size(), at)) return Problem(kDamaged, "index volume list cut short");
    at += sizeof v;
    // The name must lie within what is left of the index. The difference cannot wrap, since the
    // record just read ended inside it.
    if (v.nameLength > kMaxVolumeName || v.nameLength > raw.size() - at) return Problem(kDamaged, "volume name out of range");
    VolumeInfo info{v.payloadStart, v.payloadLength,
                    std::string(reinterpret_cast<const char*>(raw.data() + at), v.nameLength)};
    at += v.nameLength;
    // Volumes must follow each other from offset 0: after lengths of 1000 and 500, the next start
    // has to be 1500.
    if (!SafeVolumeName(info.name) || info.payloadStart != start || info.payloadLength > (std::uint64_t(1) << 62))
      return Problem(kDamaged, "index volume list damaged");
    start += info.payloadLength;
    outVolumes->push_back(std::move(info));
  }
  // The volumes together must reach at least to the end of the data, or some record would lie in
  // no volume.
  if (start < head.dataEnd) return Problem(kDamaged, "index volumes do not hold the data");
  // The rest must be whole entries, exactly as many as stated. Dividing the size, instead of
  // multiplying the count, avoids an overflow.
  if ((raw.size() - at) / sizeof(IndexEntry) != head.entryCount || (raw.size() - at) % sizeof(IndexEntry) != 0)
    return Problem(kDamaged, "index entry count disagrees");
  out->clear();
  // The first data record follows the header record, so the expected offset starts there.
  std::uint64_t next = headerRecordLength;
  for (std::uint64_t i = 0; i < head.entryCount; ++i, at += sizeof(IndexEntry)) {
    IndexEntry e;
    std::memcpy(&e, raw.data() + at, sizeof e);
    // Records follow each other without gaps up to the index.
    if (e.offset != next || e.storedLength > MaxStored(kRecordData) || e.rawLength > kMaxRecordRaw ||
        e.storedLength < kBlockRecordSize || e.reserved != 0)
      return Problem(kDamaged, "index entry out of range");
    next = e.offset + sizeof(RecordHeader) + e.storedLength;
    if (next > head.dataEnd) return Problem(kDamaged, "index entry past the data");
    out->push_back(e);
  }
  if (next != head.dataEnd) return Problem(kDamaged, "index does not end at the data's end");
  return 0;
}

// Gives the next block in order, or kEndOfArchive once the end record has been proven. Without a
// buffer, records are checked but not unpacked; without a block record as well, one call runs on
// to the end, which is how ScanAll learns the index.
EngineError CHDArchive::Impl::ReadNext(std::uint8_t* blockRecord, void* buffer, std::uint32_t* count) {
  if (readDone) return kEndOfArchive;
  walking = true;
  // Clears the flag on every way out. OpenVolume reports a volume as read only while it is set, so
  // volume changes made by random reading are not reported.
  struct Walking {
    bool& flag;
    ~Walking() { flag = false; }
  } scope{walking};
  // Data records are checked and decompressed on reading threads while the
  // caller stores the ones before them; a walk that steps over damage
  // reads each in place.
  if (blockRecord && !stepOverDamage) {
    // The answer kNotAhead leaves the record to be read in place below; any other answer is the
    // result of this call.
    if (const EngineError e = NextAhead(blockRecord, buffer, count); e != kNotAhead) return e;
  } else if (!ahead.empty()) {
    // Stepping over damage from here on: the records read ahead are read
    // again in place.
    position = ahead.front()->at;
    // The place and the ordinal are taken from the oldest waiting record before DropAhead is
    // called, so the walk goes back to the first record the caller has not had yet.
    nextOrdinal = ahead.front()->head.ordinal;
    DropAhead();
    aheadBlocked = true;
  }
  for (;;) {
    // The first bytes show whether the end record or another record comes next, before either is
    // taken apart.
    std::uint8_t peek[64];
    ZRETURN_IF_ERROR(ReadStream(position, peek, sizeof peek));
    if (std::memcmp(peek, kTrailerMagic, 8) == 0) {
      Trailer t;
      std::memcpy(&t, peek, sizeof t);
      std::uint8_t check[16];
      Hash128(check, &t, offsetof(Trailer, check));
      if (!Equal16(check, t.check)) return Problem(kDamaged, "the end record fails its check");
      // The end record must name the very index that the walk passed, by place, length and check.
      if (!walkIndexSeen || t.indexOffset != walkDataEnd || t.indexLength != walkIndexRecord.size() ||
          !Equal16(t.indexCheck, walkIndexRecord.data() + offsetof(RecordHeader, check)))
        return Problem(kDamaged, "the end record does not match the index");
      // Nothing may follow the end record but the zeros that pad a volume
      // to the fixed size of its file (a part of a disc).
      VolumeInfo& last = volumes[currentNumber - 1];
      const std::uint64_t end = position + sizeof t;
      if (last.payloadStart + last.payloadLength != end) {
        ZRETURN_IF_ERROR(CheckZeroPadding(last, end));
        // The padding is cut from the known length, so the volume now ends with the end record.
        last.payloadLength = end - last.payloadStart;
      }
      readDone = true;
      ZRETURN_IF_ERROR(ReportVolumeRead());
      if (!indexKnown) {
        // The walk has collected what an index holds, so random reading can start without another
        // pass. An index already known is left alone.
        entries = walked;
        dataEnd = walkDataEnd;
        indexRecord = walkIndexRecord;
        indexKnown = true;
        BuildSectorOrder();
      }
      return kEndOfArchive;
    }
    if (walkIndexSeen) return Problem(kDamaged, "a record follows the index");
    RecordHeader head;
    std::vector<std::uint8_t>& payload = walkPayload;
    const std::uint64_t at = position;
    if (const EngineError re = ReadRecord(at, &head, &payload)) {
      // Only a data record with the expected ordinal and a failed check can be stepped over. With
      // other damage the length in the header is not dependable enough to find the next record.
      if (re != kDamaged || !stepOverDamage || !recordCheckFailed || head.kind != kRecordData ||
          head.ordinal != nextOrdinal)
        return re;
      return StepOverDamagedRecord(at, head, payload, blockRecord, count);
    }
    if (head.ordinal != nextOrdinal) return Problem(kDamaged, "records out of order at " + std::to_string(at));
    // Moves on by the whole record: one at 1000 with a header of H bytes and 500 stored bytes is
    // followed by one at 1000 + H + 500.
    position = at + sizeof head + head.storedLength;
    ++nextOrdinal;
    ZRETURN_IF_ERROR(ReportVolumeShare());
    if (head.kind == kRecordIndex) {
      std::vector<std::uint8_t> raw;
      if (Decompress(head, payload.data(), payload.size(), &raw) != 0) return Problem(kDamaged, "index unreadable");
      std::vector<IndexEntry> listed;
      std::vector<VolumeInfo> listedVolumes;
      ZRETURN_IF_ERROR(ParseIndex(raw, at, &listed, &listedVolumes));
      // Entries read from damaged records are taken as the index lists them.
      for (std::size_t i : damagedWalked)
        if (i < listed.size() && listed[i].offset == walked[i].offset) walked[i] = listed[i];
      // The index must agree byte for byte with the records met on the way, so a record that is
      // missing or replaced shows up here.
      if (listed.size() != walked.size() ||
          (!listed.empty() && std::memcmp(listed.data(), walked.data(), listed.size() * sizeof(IndexEntry)) != 0))
        return Problem(kDamaged, "the index does not list the records read");
      walkIndexSeen = true;
      walkDataEnd = at;
      walkIndexRecord.assign(sizeof head + payload.size(), 0);
      // Keep the record as stored (sealed again is not possible): read it back raw.
      ZRETURN_IF_ERROR(ReadStream(at, walkIndexRecord.data(), walkIndexRecord.size()));
      // The next round accepts only the end record.
      continue;
    }
    if (head.kind != kRecordData || payload.size() < kBlockRecordSize) return Problem(kDamaged, "unknown record at " + std::to_string(at));
    const std::uint8_t* block = payload.data();
    const std::uint32_t multiplier = BlockMultiplier(block);
    const std::uint64_t sectors = std::uint64_t(Load32(block + kBlockCount)) * multiplier;
    // The length is proven before unpacking, because the caller's buffer is expected to hold one
    // block of at most MaxBlockBytes.
    if (sectors * 512 != head.rawLength || head.rawLength > MaxBlockBytes())
      return Problem(kDamaged, "record at " + std::to_string(at) + " disagrees with its length");
    IndexEntry e{};
    e.offset = at;
    e.firstSector = Load32(block + kBlockFirst);
    e.sectorCount = std::uint32_t(sectors);
    e.storedLength = head.storedLength;
    e.rawLength = head.rawLength;
    // Every record passed is remembered, also in a mere check, for the comparison with the index.
    walked.push_back(e);
    if (!buffer) {
      if (!blockRecord) continue;  // a scan only walks
      // A check of the stored record: its data stays compressed.
      std::memcpy(blockRecord, block, kBlockRecordSize);
      if (count) *count = Load32(block + kBlockCount);
      return 0;
    }
    // Straight into the caller's buffer, which holds a block (checked above).
    if (DecompressInto(head, payload.data() + kBlockRecordSize, payload.size() - kBlockRecordSize,
                       static_cast<std::uint8_t*>(buffer)) != 0)
      return Problem(kDamaged, "record at " + std::to_string(at) + " does not decompress");
    std::memcpy(blockRecord, block, kBlockRecordSize);
    if (count) *count = Load32(block + kBlockCount);
    return 0;
  }
}

// Moves the walk past a record whose check failed and returns kDamagedBlock with the sectors that
// are lost. If the last record began at sector 1000 with 128 sectors and the damaged one has
// rawLength 65536, the estimate is sector 1128 and 65536 / 512 = 128 sectors. The caller's data
// buffer is not filled.
EngineError CHDArchive::Impl::StepOverDamagedRecord(std::uint64_t at, const RecordHeader& head,
                                                    const std::vector<std::uint8_t>& payload,
                                                    std::uint8_t* blockRecord, std::uint32_t* count) {
  // Its sectors: from the map when one is known; else from its own block
  // record when that is readable and agrees with the record's length; else
  // the record's length after the last sound record.
  IndexEntry e{};
  e.offset = at;
  e.storedLength = head.storedLength;
  e.rawLength = head.rawLength;
  e.sectorCount = head.rawLength / 512;
  e.firstSector = walked.empty() ? 0 : walked.back().firstSector + walked.back().sectorCount;
  bool known = false;
  if (indexKnown) {
    // The entries lie in order of their offsets, so a binary search finds the record's own entry.
    const auto it = std::lower_bound(entries.begin(), entries.end(), at,
                                     [](const IndexEntry& x, std::uint64_t o) { return x.offset < o; });
    if (it != entries.end() && it->offset == at) {
      e = *it;
      known = true;
    }
  }
  // A sealed payload that failed its check was not decrypted, so its block record cannot be read.
  if (!known && !(head.flags & kRecordSealed) && payload.size() >= kBlockRecordSize) {
    const std::uint64_t sectors = std::uint64_t(Load32(payload.data() + kBlockCount)) * BlockMultiplier(payload.data());
    if (sectors * 512 == head.rawLength) {
      e.firstSector = Load32(payload.data() + kBlockFirst);
      e.sectorCount = std::uint32_t(sectors);
    }
  }
  position = at + sizeof head + head.storedLength;
  ++nextOrdinal;
  walked.push_back(e);
  // The entry may be an estimate. Its place is noted so that the index can replace it before the
  // two lists are compared.
  damagedWalked.push_back(walked.size() - 1);
  ZRETURN_IF_ERROR(ReportVolumeShare());
  if (blockRecord) {
    // The block record is made anew with nothing but the sector range, so no damaged field reaches
    // the caller.
    std::memset(blockRecord, 0, kBlockRecordSize);
    std::memcpy(blockRecord + kBlockFirst, &e.firstSector, 4);
    std::memcpy(blockRecord + kBlockCount, &e.sectorCount, 4);
  }
  if (count) *count = e.sectorCount;
  return kDamagedBlock;
}

// Tells the callback how much of the current volume has been read, in whole percent and only when
// the number or the volume changes. An answer other than 0 ends the walk.
EngineError CHDArchive::Impl::ReportVolumeShare() {
  if (currentNumber == 0 || currentNumber > volumes.size()) return 0;
  const VolumeInfo& v = volumes[currentNumber - 1];
  if (v.payloadLength == 0) return 0;
  // At 250 bytes into a payload of 1000 this gives 25. A position before the volume counts as 0,
  // and one behind it is held to 100.
  const std::uint64_t in = position > v.payloadStart ? position - v.payloadStart : 0;
  const std::uint64_t percent = std::min<std::uint64_t>(in * 100 / v.payloadLength, 100);
  if (currentNumber == shareVolume && percent == sharePercent) return 0;
  shareVolume = currentNumber;
  sharePercent = percent;
  // The number itself travels in the pointer argument; it is not an address to read from.
  return Callback(kEventVolumePercent, reinterpret_cast<void*>(std::uintptr_t(percent)));
}

// Brings the volume just left to 100 percent. Nothing is sent if no share of it was reported or
// 100 was reached already, so 100 comes once for each pass.
EngineError CHDArchive::Impl::ReportVolumeRead() {
  if (currentNumber == 0 || shareVolume != currentNumber || sharePercent >= 100) return 0;
  sharePercent = 100;
  return Callback(kEventVolumePercent, reinterpret_cast<void*>(std::uintptr_t(100)));
}

// Puts ordered reading back to the first data record. All that the walk has gathered is cleared
// together, since old entries would make the comparison with the index fail; the known index
// itself is not touched.
void CHDArchive::Impl::RestartWalk() {
  DropAhead();
  position = headerRecordLength;
  nextOrdinal = 1;
  walked.clear();
  walkIndexSeen = false;
  walkIndexRecord.clear();
  walkDataEnd = 0;
  damagedWalked.clear();
  readDone = false;
  shareVolume = 0;
}

// Adds up the sectors of all records. Without a known index it tries to read the one at the end of
// a single open volume, and answers kInvalidOpcode whenever that is not possible. The archive's
// own index is not set by this.
EngineError CHDArchive::Impl::StoredSectors(std::uint64_t* sectors) {
  *sectors = 0;
  std::vector<IndexEntry> listed;
  if (indexKnown) {
    listed = entries;
  } else {
    // Only an archive whose first volume is its last has its index at the
    // end of the volume open now, and only before ordered reading begins
    // (its readers own the volume then).
    if (writing || walking || !ahead.empty() || position != headerRecordLength || !lastVolumeKnown ||
        volumes.size() != 1 || currentNumber != 1 || !current)
      return zerr::kInvalidOpcode;
    const VolumeInfo& v = volumes[0];
    if (v.payloadLength < headerRecordLength + sizeof(Trailer)) return zerr::kInvalidOpcode;
    Trailer t;
    // The end record fills the last bytes of the volume, so it starts its own size before the end.
    const std::uint64_t at = v.payloadStart + v.payloadLength - sizeof t;
    if (current->ReadFileEx(&t, sizeof t, kVolumeHeaderSize + (at - v.payloadStart)) != int(sizeof t))
      return zerr::kInvalidOpcode;
    std::uint8_t check[16];
    Hash128(check, &t, offsetof(Trailer, check));
    // A volume padded to a disc's part size ends in zeros, not in its end record.
    if (std::memcmp(t.magic, kTrailerMagic, 8) != 0 || !Equal16(check, t.check) || t.indexOffset >= at)
      return zerr::kInvalidOpcode;
    RecordHeader head;
    std::vector<std::uint8_t> payload, raw;
    std::vector<VolumeInfo> listedVolumes;
    // The index found this way passes the same tests as in the walk. A failure is not reported as
    // damage here, because ordered reading may still give a more exact answer.
    if (ReadRecord(t.indexOffset, &head, &payload) != 0 || head.kind != kRecordIndex ||
        sizeof head + payload.size() != t.indexLength || !Equal16(t.indexCheck, head.check) ||
        Decompress(head, payload.data(), payload.size(), &raw) != 0 ||
        ParseIndex(raw, t.indexOffset, &listed, &listedVolumes) != 0)
      return zerr::kInvalidOpcode;
  }
  // Counts what the records hold, so a sector stored in two records counts twice.
  for (const IndexEntry& e : listed) *sectors += e.sectorCount;
  return 0;
}

// Walks the whole archive to learn its index and then returns to the start, which ends any ordered
// reading under way.
EngineError CHDArchive::Impl::ScanAll() {
  RestartWalk();
  const bool hadIndex = indexKnown;
  // Forgotten for the walk, because ReadNext takes over the entries it collected only when no
  // index is known.
  indexKnown = false;
  EngineError e;
  while ((e = ReadNext(nullptr, nullptr, nullptr)) == 0) {
  }
  if (e != kEndOfArchive) {
    // The old entries are replaced only at the end of a complete walk, so after a failure they are
    // still there and the flag makes them valid again.
    indexKnown = hadIndex;
    return e;
  }
  RestartWalk();
  return 0;
}

// Reads and unpacks the record of one entry into a cache of one record, so that reading it piece
// by piece unpacks it only once.
EngineError CHDArchive::Impl::LoadEntry(std::size_t i) {
  if (cachedEntry == std::int64_t(i)) return 0;
  // Marked empty before the work begins, so a failure halfway does not leave old or partial data
  // under a valid number.
  cachedEntry = -1;
  const IndexEntry& e = entries[i];
  RecordHeader head;
  std::vector<std::uint8_t> payload;
  ZRETURN_IF_ERROR(ReadRecord(e.offset, &head, &payload));
  // Entry 0 belongs to the record with ordinal 1, as the header record has ordinal 0. The lengths
  // must agree with the index as well.
  if (head.kind != kRecordData || head.ordinal != i + 1 || head.storedLength != e.storedLength ||
      head.rawLength != e.rawLength)
    return Problem(kDamaged, "record at " + std::to_string(e.offset) + " is not the one the index names");
  const std::uint8_t* block = payload.data();
  const std::uint32_t multiplier = BlockMultiplier(block);
  if (Load32(block + kBlockFirst) != e.firstSector ||
      std::uint64_t(Load32(block + kBlockCount)) * multiplier != e.sectorCount ||
      std::uint64_t(e.sectorCount) * 512 != e.rawLength)
    return Problem(kDamaged, "record at " + std::to_string(e.offset) + " disagrees with the index");
  if (Decompress(head, payload.data() + kBlockRecordSize, payload.size() - kBlockRecordSize, &cachedData) != 0)
    return Problem(kDamaged, "record at " + std::to_string(e.offset) + " does not decompress");
  cachedEntry = std::int64_t(i);
  return 0;
}

// Splits a sector range into runs that lie either in one record or in a gap, and calls piece with
// the run and the entry's number, or -1 for a gap. If one record holds sectors 100 to 199, a
// request for 30 sectors from 90 gives 10 in a gap from 90 and 20 in the record from 100.
template <typename F>
EngineError CHDArchive::Impl::ForEachPiece(std::uint64_t first, std::uint32_t count, F piece) const {
  while (count) {
    // The last record starting at or before the sector.
    auto it = std::upper_bound(bySector.begin(), bySector.end(), first,
                               [&](std::uint64_t s, std::size_t i) { return s < entries[i].firstSector; });
    std::int64_t entry = -1;
    std::uint64_t run = count;
    if (it != bySector.begin()) {
      const IndexEntry& e = entries[*(it - 1)];
      if (first < e.firstSector + e.sectorCount) {
        entry = std::int64_t(*(it - 1));
        run = std::min<std::uint64_t>(count, e.firstSector + e.sectorCount - first);
      }
    }
    // A gap reaches to the start of the next record; behind the last record it takes all that is
    // left.
    if (entry < 0 && it != bySector.end()) run = std::min<std::uint64_t>(count, entries[*it].firstSector - first);
    ZRETURN_IF_ERROR(piece(first, std::uint32_t(run), entry));
    first += run;
    count -= std::uint32_t(run);
  }
  return 0;
}

// Fills the buffer run by run from this archive's records, the base archive or zeros. The base
// does the same with its own base, so a chain of archives is followed downwards.
EngineError CHDArchive::Impl::ReadSectors(std::uint64_t first, std::uint32_t count, std::uint8_t* out) {
  if (!indexKnown) return Problem(zerr::kBadParameter, "no map loaded");
  return ForEachPiece(first, count, [&](std::uint64_t at, std::uint32_t run, std::int64_t i) -> EngineError {
    // With a request from sector 90, a run that starts at 100 goes to byte 10 * 512 = 5120.
    std::uint8_t* to = out + (at - first) * 512;
    if (i >= 0) {
      ZRETURN_IF_ERROR(LoadEntry(std::size_t(i)));
      // The run may begin in the middle of the record, so the source is moved on by the sectors
      // before it.
      std::memcpy(to, cachedData.data() + (at - entries[std::size_t(i)].firstSector) * 512, std::size_t(run) * 512);
    } else if (CHDArchive* b = self->GetBaseArchive()) {
      // Sectors the archive does not hold: the base archive's, else zero.
      ZRETURN_IF_ERROR(b->impl()->ReadSectors(at, run, to));
    } else {
      std::memset(to, 0, std::size_t(run) * 512);
    }
    return 0;
  });
}

// Follows the same path as ReadSectors but reads no records: it only marks, one byte per sector,
// whether this archive or one of its bases holds the sector.
EngineError CHDArchive::Impl::HeldSectors(std::uint64_t first, std::uint32_t count, std::uint8_t* held) {
  if (!indexKnown) return Problem(zerr::kBadParameter, "no map loaded");
  return ForEachPiece(first, count, [&](std::uint64_t at, std::uint32_t run, std::int64_t i) -> EngineError {
    std::uint8_t* to = held + (at - first);
    if (i >= 0) {
      std::memset(to, 1, run);
    } else if (CHDArchive* b = self->GetBaseArchive()) {
      ZRETURN_IF_ERROR(b->impl()->HeldSectors(at, run, to));
    } else {
      std::memset(to, 0, run);
    }
    return 0;
  });
}

}  // namespace trannic
