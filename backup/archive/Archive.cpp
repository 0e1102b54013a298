/*
 * Manages backup archives as engine objects and keeps lists of them. A CArchive collects a
 * reference record, a password and parameters first; Open or Create then binds a copy of the
 * reference to the archive library, and block reads and writes go through the resulting library
 * object until the last counted Close. A reference must therefore be set before either call. The
 * members of a set are found through the references in the header and kept as children of the
 * archive. CArchiveList looks archives up by name and location, and empties the slot of a deleted
 * one instead of erasing it.
 */
#include "backup/archive/Archive.h"
#include "common/Packed.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "bio/TimeUtil.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/Settings.h"
#include "engine/core/Step.h"
#include "engine/model/PartitionBase.h"

namespace backup {

namespace {

constexpr std::uint32_t kDefaultBlockSectors = 4096;
constexpr std::size_t kBackupPasswordOffset = 32;
constexpr std::size_t kBackupFlagsOffset = 16;

// Byte 31 of the settings counts steps of 2048 sectors, and 0 selects the default. A value of 3
// gives 6144 sectors, or 3 MB; the default of 4096 sectors is 2 MB. The largest value, 255, gives
// 267386880 bytes, which still fits in 32 bits.
std::uint32_t BlockSectors() {
  LayoutSettings settings;
  CopyCurrentSettings(&settings);
  std::uint8_t bytes[sizeof settings];
  std::memcpy(bytes, &settings, sizeof settings);
  return bytes[31] ? 2048u * bytes[31] : kDefaultBlockSectors;
}

// Speed statistics: elapsed seconds (at least 1), amount and rate.
void Account(std::uint8_t* speed, bool writing, std::int64_t started, std::uint64_t amount) {
  if (!speed) return;
  const std::size_t secondsAt = writing ? kSpeedWriteSeconds : kSpeedReadSeconds;
  const std::size_t amountAt = writing ? kSpeedWriteAmount : kSpeedReadAmount;
  const std::size_t rateAt = writing ? kSpeedWriteRate : kSpeedReadRate;
  // A clock set back during the transfer counts as no time instead of a negative one.
  const std::int64_t spent = std::max<std::int64_t>(0, GetUnixTime() - started);
  // At least one second is stored, so the division below cannot be by zero. With 4 seconds and
  // 1000 sectors on record, a call of 1 second and 500 sectors leaves 5, 1500 and a rate of 300.
  const std::uint32_t seconds = std::max<std::uint32_t>(1, std::uint32_t(zbits::GetLE32(speed + secondsAt) + spent));
  const std::uint32_t total = std::uint32_t(zbits::GetLE32(speed + amountAt) + amount);
  zbits::PutLE32(speed + secondsAt, seconds);
  zbits::PutLE32(speed + amountAt, total);
  zbits::PutLE32(speed + rateAt, total / seconds);
}

// Whether two headers carry one write session (every archive of one
// backup does); a header without one matches none.
bool SameSession(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  constexpr std::size_t at = trannic::kHdrSessionLow, end = trannic::kHdrSessionHigh + 4;
  if (a.size() < end || b.size() < end) return false;
  // Testing one side for zeros is enough, since a match also needs both sides to be equal.
  const bool none = std::all_of(b.begin() + at, b.begin() + end, [](std::uint8_t x) { return x == 0; });
  return !none && std::equal(a.begin() + at, a.begin() + end, b.begin() + at);
}

}  // namespace

CArchive* ResolveArchive(ZHandle handle) {
  return CHandleTable::Instance().Get<CArchive>(handle, CVObject::HandleKind(kKindArchive));
}

CArchive::CArchive(CVObject* owner, std::int32_t kind)
    : CVObject(kind), m_owner(owner), m_blockBytes(BlockSectors() * 512) {
  SetParent(owner);
  // Bytes of 0xFF stand for "no record yet". ListChildren takes two of them at the start of a
  // record as the end of the table, and Verify does not use a sector count of 0xFFFFFFFF.
  std::memset(m_objectRecord, 0xFF, sizeof m_objectRecord);
}

CArchive::~CArchive() {
  while (m_openCount) Close();
  UnregisterInfoBuffers();
  // The backup parameters are wiped along with the password because their record carries a
  // password too. sodium_memzero is used since a plain memset just before destruction may be
  // optimised away.
  sodium_memzero(m_password, sizeof m_password);
  if (!m_backupParams.empty()) sodium_memzero(m_backupParams.data(), m_backupParams.size());
  if (!m_restoreParams.empty()) sodium_memzero(m_restoreParams.data(), m_restoreParams.size());
}

EngineError CArchive::GetInfo(ObjectInfo* info) {
  if (!info) return zerr::kBadParameter;
  std::memset(info, 0, sizeof *info);
  info->kind = kKindArchive;
  info->objectId = GetId();
  return 0;
}

// An archive that has no password accepts whatever is asked with; FindOrOpen then proves such a
// password by an open. Null counts as the empty text, so it does not match an archive that has
// one.
bool CArchive::CheckPassword(const char* text) const {
  const char* asked = text ? text : "";
  // An archive opened with a password is only handed to the same password.
  if (m_password[0]) return std::strcmp(m_password, asked) == 0;
  return true;
}

// Null or empty text removes the password. Text that is too long is refused before anything is
// wiped, so the old password stays.
bool CArchive::SetPassword(const char* text) {
  const std::size_t n = text ? std::strlen(text) : 0;
  if (n > trannic::kMaxPassword) return false;
  sodium_memzero(m_password, sizeof m_password);
  if (n) std::memcpy(m_password, text, n);
  return true;
}

// The record begins with its own length, which must cover the password field (32 + 14 = 46 bytes)
// and stay within 1 MB. An empty password field leaves a password set earlier in place.
EngineError CArchive::SetBackupParams(const std::uint8_t* record) {
  if (!record) return zerr::kBadParameter;
  const std::uint32_t length = zbits::GetLE32(record);
  if (length < kBackupPasswordOffset + 14 || length > (1u << 20)) return zerr::kBadParameter;
  // The record keeps 13 characters and a NUL: a 14th is refused, not cut.
  if (record[kBackupPasswordOffset] != 0 && record[kBackupPasswordOffset + 13] != 0) return trannic::kPasswordTooLong;
  m_backupParams.assign(record, record + length);
  char password[14] = {};
  std::memcpy(password, record + kBackupPasswordOffset, 13);
  if (password[0]) SetPassword(password);
  sodium_memzero(password, sizeof password);
  return 0;
}

// Without parameters the result is 0, so each flag test in this class then reads as "not set".
std::uint32_t CArchive::BackupFlags() const {
  return m_backupParams.size() >= kBackupFlagsOffset + 4 ? zbits::GetLE32(m_backupParams.data() + kBackupFlagsOffset) : 0;
}

std::uint32_t CArchive::BackupWord(std::size_t at) const {
  return m_backupParams.size() >= at + 4 ? zbits::GetLE32(m_backupParams.data() + at) : 0;
}

// The first two bytes hold the length, low byte first. The copy lies in a zeroed buffer of full
// size, not one of the record's length. A record without a file name is refused, and the previous
// reference is gone by then.
EngineError CArchive::SetReference(const std::uint8_t* reference) {
  if (!reference) return zerr::kBadParameter;
  const std::size_t n = std::size_t(reference[0] | reference[1] << 8);
  if (n <= trannic::kRefLabel || n > trannic::kReferenceRoom) return zerr::kBadParameter;
  m_reference.assign(trannic::kReferenceRoom, 0);
  std::memcpy(m_reference.data(), reference, n);
  if (!imgRef_GetFileName(m_reference.data())) {
    m_reference.clear();
    return zerr::kBadParameter;
  }
  std::memcpy(m_counter, "000", kVolumeCounterSize);
  return 0;
}

// The disc flag 0x200 wins over the counting flag 0x80000, and with either of them no location is
// needed. Just the host file case with useLocation goes through TakeReference, which turns the
// reference into one on a partition.
EngineError CArchive::MakeReference(bool useLocation, const char* label, const char* fileName, std::uint8_t role) {
  std::vector<std::uint8_t> ref(trannic::kReferenceRoom, 0);
  std::uint8_t location = kLocationHostFile;
  if (BackupFlags() & 0x200) location = kLocationDisc;
  else if (BackupFlags() & 0x80000) location = kLocationCounting;
  else if (useLocation && !m_location) return zerr::kBadParameter;
  if (!trannic::MakeFileReference(ref.data(), ref.size(), role, location, label, fileName)) return zerr::kNoMemory;
  return location == kLocationHostFile && useLocation ? TakeReference(m_location, ref.data()) : SetReference(ref.data());
}

EngineError CArchive::TakeReference(CVObject* location, const std::uint8_t* reference) {
  if (location && !IsPartitionObject(location)) return zerr::kBadParameter;
  ZRETURN_IF_ERROR(SetReference(reference));
  m_location = location;
  if (!location) return 0;
  std::uint8_t* ref = m_reference.data();
  ref[trannic::kRefLocation] = kLocationObject;
  // "C:\\folder\\name" on the partition is "\\folder\\name" of its volume.
  if (char* name = imgRef_GetFileName(ref); name && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
    // For "C:\\dir\\x" the 7 bytes of "\\dir\\x" with its NUL move two places down, the two bytes
    // left over behind them are cleared, and the record's length drops by 2. The ranges overlap,
    // hence memmove.
    const std::size_t rest = std::strlen(name + 2) + 1;
    std::memmove(name, name + 2, rest);
    std::memset(name + rest, 0, 2);
    const std::size_t n = std::size_t(ref[0] | ref[1] << 8) - 2;
    ref[0] = std::uint8_t(n);
    ref[1] = std::uint8_t(n >> 8);
  }
  ObjectInfo id{};
  ZRETURN_IF_ERROR(location->GetInfo(&id));
  // The whole identity goes in first, then the first sector is written over its bytes 12 to 15. In
  // the other order the copy would wipe out the sector that ResolveLocation checks.
  std::memcpy(ref + kRefIdentity, &id, sizeof id);
  zbits::PutLE32(ref + kRefIdentity + 12, static_cast<CPartitionBase*>(location)->GetFirstSector());
  return 0;
}

CVObject* CArchive::ResolveLocation(const std::uint8_t* reference) const {
  if (!reference || reference[trannic::kRefLocation] != kLocationObject) return nullptr;
  // The partition is looked up afresh just for an archive owned by a step; with another owner, or
  // none, the location given to TakeReference is the answer.
  if (!m_owner || m_owner->GetType() != kKindStep) return m_location;
  ObjectInfo id{};
  std::memcpy(&id, reference + kRefIdentity, sizeof id);
  // The reference keeps the partition's first sector where an identity
  // keeps its key: the partition is found by number, then proven by its start.
  const std::uint32_t first = zbits::GetLE32(reference + kRefIdentity + 12);
  id.partitionKey = 0;
  CVObject* found = static_cast<CStep*>(m_owner)->GetObjectHandle(&id);
  if (!found || !IsPartitionObject(found)) return nullptr;
  // A stored start of 0 proves nothing, so the check is passed over and the number alone decides.
  if (first && static_cast<CPartitionBase*>(found)->GetFirstSector() != first) return nullptr;
  return found;
}

const char* CArchive::GetFileName() { return m_reference.empty() ? nullptr : imgRef_GetFileName(m_reference.data()); }

EngineError CArchive::MakeNextVolumeName(std::uint8_t* reference, int* ask, bool increment) {
  // The user is asked for volumes just while a backup is set up and flag 0x400 is clear. An
  // archive without backup parameters gives 0.
  if (ask) *ask = HasBackupParams() && !(BackupFlags() & 0x400) ? 1 : 0;
  LayoutSettings settings;
  CopyCurrentSettings(&settings);
  return NextVolumeName(reference, m_counter, settings.shortNames83 != 0, increment);
}

// Opens are counted: the first one goes to the library, later ones just add to the count, and each
// needs its own Close. A container made by ListChildren has no file, so for it the count is all
// there is. A failed open adds nothing.
EngineError CArchive::Open() {
  if (m_openCount || m_virtual) {
    ++m_openCount;
    return 0;
  }
  if (m_reference.empty()) return zerr::kBadParameter;
  std::memcpy(m_counter, "000", kVolumeCounterSize);
  // A member of a split set may begin in a later volume of it ("name.002"
  // of a disc set): its next volumes count on from there.
  if (m_parentArchive) {
    const char* name = GetFileName();
    const char* dot = name ? std::strrchr(name, '.') : nullptr;
    // The extension has to be exactly three hex digits. "name.002" starts the counter at "002" and
    // ".0AF" at "0af", while an extension with another character in it leaves "000".
    if (dot && std::strlen(dot + 1) == kVolumeCounterSize - 1 &&
        std::all_of(dot + 1, dot + kVolumeCounterSize, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      for (std::size_t i = 0; i + 1 < kVolumeCounterSize; ++i)
        m_counter[i] = char(std::tolower(static_cast<unsigned char>(dot[1 + i])));
  }
  // The library works on a copy, so m_reference keeps naming the volume it was given whatever
  // happens to the bound record.
  std::vector<std::uint8_t> ref = m_reference;
  trannic::CRecordBinding binding(ref.data(), ArchiveVolumeCallback, GetHandle(), m_password);
  std::uint8_t* header = nullptr;
  const EngineError e = naOpenArch(&binding.Record(), &header, &m_library, 0);
  if (e == 0) {
    const std::uint32_t length = zbits::GetLE32(header + trannic::kHdrLength);
    m_header.assign(header, header + length);
    if (header[trannic::kHdrFlags] & trannic::kHdrFlagBase) m_base = m_library->GetBaseArchive();
  }
  // m_header holds its own copy by now, so the library's buffer is given back on both outcomes.
  naFreeBuffer(header);
  SetLastError(e);
  if (e) return e;
  ++m_openCount;
  return 0;
}

// A Close without a matching Open does nothing and answers 0. At the last one the members are
// reset even when the library reports an error, so the archive counts as closed and can be opened
// again.
EngineError CArchive::Close() {
  if (m_openCount == 0) return 0;
  if (--m_openCount || m_virtual) return 0;
  const EngineError e = naCloseArch(m_library);
  m_library = nullptr;
  m_base = nullptr;
  m_header.clear();
  std::memcpy(m_counter, "000", kVolumeCounterSize);
  if (e) SetLastError(e);
  return e;
}

// Unlike Open, this adds no count to an archive that is already open, so calls to it must not each
// be paired with a Close.
EngineError CArchive::EnsureOpen() {
  if (m_openCount) return 0;
  const EngineError e = Open();
  if (e) Close();
  return e;
}

// On success the caller owns the buffer and gives it back with naFreeBuffer, as AddReference and
// ListChildren do. The cached m_header is refreshed on the way.
EngineError CArchive::ReadHeader(std::uint8_t** header) {
  if (!header) return zerr::kBadParameter;
  *header = nullptr;
  if (!m_library) return zerr::kCantOpenFile;
  const EngineError e = naReadHeader(m_library, header);
  SetLastError(e);
  if (e) return e;
  m_header.assign(*header, *header + zbits::GetLE32(*header + trannic::kHdrLength));
  return 0;
}

EngineError CArchive::AddReference(const std::uint8_t* reference) {
  std::uint8_t* header = nullptr;
  ZRETURN_IF_ERROR(ReadHeader(&header));
  EngineError e = 0;
  if (naInsertRef(header, reference, 0)) e = UpdateHeader(header);
  naFreeBuffer(header);
  return e;
}

EngineError CArchive::UpdateHeader(const std::uint8_t* header) {
  if (!m_library) return zerr::kCantOpenFile;
  const EngineError e = naUpdtArchHdr(m_library, header);
  SetLastError(e);
  return e;
}

EngineError CArchive::ReadNextBlock(std::uint8_t* block, void* value, void* buffer, std::uint8_t* speed,
                                    std::uint32_t* count) {
  if (!m_library) return zerr::kBadParameter;
  const std::int64_t started = GetUnixTime();
  std::uint32_t n = 0;
  const EngineError e = naArchRW(0, m_library, block, value, buffer, &n);
  // The count is passed on before the error is looked at, because Verify needs it to tell how long
  // a damaged stretch is.
  if (count) *count = n;
  if (e) return e;
  const std::uint32_t multiplier = trannic::BlockMultiplier(block);
  Account(speed, false, started, std::uint64_t(n) * multiplier);
  return 0;
}

EngineError CArchive::WriteNextBlock(std::uint8_t* block, void* value, void* buffer, std::uint8_t* speed,
                                     std::uint32_t* count) {
  if (!m_library) return zerr::kBadParameter;
  const std::int64_t started = GetUnixTime();
  std::uint32_t n = 0;
  const EngineError e = naArchRW(1, m_library, block, value, buffer, &n);
  if (count) *count = n;
  if (e) return e;
  const std::uint32_t multiplier = trannic::BlockMultiplier(block);
  const std::uint64_t bytes = std::uint64_t(n) * multiplier * 512;
  // Stops at zero instead of wrapping: with 1000000 bytes left, a block of 2048 sectors (1048576
  // bytes) leaves 0.
  m_bytesLeft = bytes > m_bytesLeft ? 0 : m_bytesLeft - bytes;
  Account(speed, true, started, std::uint64_t(n) * multiplier);
  return 0;
}

EngineError CArchive::Create(const std::uint8_t* params, std::uint32_t volumeSectors, std::uint8_t level,
                             const std::uint8_t* header, trannic::CHDArchive* base) {
  // A library object already in place means that the archive is open; creating over it would lose
  // that object.
  if (!header || m_library || m_reference.empty()) return zerr::kBadParameter;
  if (params) ZRETURN_IF_ERROR(SetBackupParams(params));
  // The changes below go into a copy, so the caller's header stays as it was. The length check
  // then makes sure that the flag byte to be set lies inside it.
  std::vector<std::uint8_t> hdr(header, header + zbits::GetLE32(header + trannic::kHdrLength));
  if (hdr.size() <= trannic::kHdrFlags2 || hdr.size() > trannic::kMaxHeaderLength) return zerr::kBadParameter;
  if (!(BackupFlags() & 0x100000)) hdr[trannic::kHdrFlags2] |= 0x01;
  zbits::PutLE32(hdr.data() + trannic::kHdrStamp, 0x90091FC2u);
  std::memcpy(m_counter, "000", kVolumeCounterSize);
  std::vector<std::uint8_t> ref = m_reference;
  trannic::CRecordBinding binding(ref.data(), ArchiveVolumeCallback, GetHandle(), m_password);
  binding.Record().volumeSectors = volumeSectors;
  binding.Record().level = level;
  m_openCount = 1;  // the callback may look at the archive meanwhile
  const EngineError e = naCrtArch(&binding.Record(), hdr.data(), 0, base, &m_library);
  // Drops the provisional count before the result is known, so a failed creation leaves the
  // archive closed. Success sets it to 1, which the caller ends with Close.
  m_openCount = 0;
  SetLastError(e);
  if (e) {
    m_library = nullptr;
    return e;
  }
  m_header = hdr;
  m_base = base;
  m_openCount = 1;
  return 0;
}

EngineError CArchive::DeleteFiles() {
  const EngineError e = Open();
  if (e) return e;  // never deleted without opening, so never without its password
  const EngineError d = m_library->DeleteVolumeFiles();
  // The maps go just after the volume files are deleted; if that fails, they stay with the
  // archive.
  if (d == 0) DeleteMaps();
  Close();
  return d;
}

void CArchive::SetObjectRecord(const std::uint8_t* record) {
  if (record) std::memcpy(m_objectRecord, record, sizeof m_objectRecord);
}

// Tries up to four ways in turn: beside this archive with a matching write session, where the
// reference says, beside this archive without the session check, and then the user's answers, at
// most 16 of them. The archive handed back is closed; opening it served to prove it.
EngineError CArchive::OpenChildVolume(const std::uint8_t* reference, std::unique_ptr<CArchive>* out, bool ask) {
  std::vector<std::uint8_t> copy(trannic::kReferenceRoom, 0);
  const std::size_t n = std::size_t(reference[0] | reference[1] << 8);
  if (n <= trannic::kRefLabel || n > trannic::kReferenceRoom) return zerr::kBadParameter;
  std::memcpy(copy.data(), reference, n);
  // ofThisSet: the member must carry this archive's write session.
  auto attempt = [&](const std::vector<std::uint8_t>& ref, bool ofThisSet, std::unique_ptr<CArchive>* child) {
    auto a = std::make_unique<CArchive>(m_owner);
    EngineError e = a->SetReference(ref.data());
    // Members are tried with the password of this archive, as a child has no other source for one
    // here.
    if (e == 0 && m_password[0]) a->SetPassword(m_password);
    if (e == 0) e = a->Open();
    if (e == 0 && ofThisSet && !SameSession(a->m_header, m_header)) e = trannic::kNotAnArchive;
    const EngineError closed = a->Close();
    if (e == 0) e = closed;
    if (e == 0) *child = std::move(a);
    return e;
  };
  // Where this archive lies, under the member's own name.
  std::vector<std::uint8_t> beside;
  const char* childName = imgRef_GetFileName(copy.data());
  const char* parentName = GetFileName();
  if (childName && parentName) {
    beside.assign(trannic::kReferenceRoom, 0);
    // The role byte comes from the member, while location, label and folder come from this
    // archive.
    if (trannic::MakeFileReference(beside.data(), beside.size(), copy[2], m_reference[trannic::kRefLocation],
                                   reinterpret_cast<const char*>(m_reference.data() + trannic::kRefLabel),
                                   BesideArchive(parentName, childName).c_str()))
      std::memcpy(beside.data() + 4, m_reference.data() + 4, trannic::kRefLabel - 4);
    else
      beside.clear();
  }
  // A set copied or moved elsewhere finds its own members beside it first,
  // never the ones its references still name where it was written; a file
  // there of another write session is no member of it. Discs are looked
  // for where their references say.
  const auto inFolders = [](std::uint8_t kind) { return kind == kLocationHostFile || kind == kLocationObject; };
  // When both references are identical there is just one place to look, and the attempt with the
  // written reference covers it.
  const bool elsewhere = !beside.empty() && std::memcmp(beside.data(), copy.data(), n) != 0;
  if (elsewhere && inFolders(copy[trannic::kRefLocation]) && inFolders(m_reference[trannic::kRefLocation]) &&
      attempt(beside, true, out) == 0)
    return 0;
  EngineError e = attempt(copy, false, out);
  if (e == 0) return 0;
  if (copy[trannic::kRefLocation] == kLocationUnsearchable) {
    // The answer to this question is not used: once asked, the search ends as aborted.
    if (ask) CallCritAns(268, 0);
    return ask ? zerr::kAborted : e;
  }
  if (elsewhere) {
    // The reference itself is replaced, so a question to the user below names the place beside
    // this archive.
    copy = beside;
    e = attempt(copy, false, out);
  }
  // Still missing or no archive: the user names it, or gives up.
  for (int tries = 0; ask && (e == trannic::kVolumeMissing || e == trannic::kNotAnArchive) && tries < 16; ++tries) {
    std::uint8_t record[kVolumeRequestSize];
    MakeVolumeRequest(copy.data(), record);
    ZRecordBuffer buffer{record, std::uint32_t(sizeof record)};
    // The question carries a handle to the record and not its address. The answer comes back in
    // the same record, so it is applied after the call and before the next attempt.
    const ZHandle h = RegisterBuffer(&buffer);
    const int answer = CallCritAns(kQuestionOpenVolume, int(h));
    UnregisterBuffer(h);
    if (answer == 0) return zerr::kAborted;
    ZRETURN_IF_ERROR(ApplyVolumeAnswer(copy.data(), record));
    e = attempt(copy, false, out);
  }
  return e;
}

EngineError CArchive::ListChildren(CArchive*** array, std::uint32_t* count, bool ask) {
  // The list is built once and kept. After a failure the partial list is dropped and the mark
  // stays unset, so the next call starts over.
  if (!m_childrenListed) {
    ZRETURN_IF_ERROR(Open());
    EngineError e = GetArchiveInfo(nullptr);
    std::uint8_t* header = nullptr;
    if (e == 0) e = ReadHeader(&header);
    const std::int32_t kind = m_contentKind;
    if (e == 0 && kind != 1 && kind != 4 && kind != 5 && !(header[trannic::kHdrFlags] & 0x40)) {
      const std::uint32_t length = zbits::GetLE32(header + trannic::kHdrLength);
      // Takes the smaller of the stated length and what the header really holds, which keeps the
      // record loop inside the buffer.
      const std::uint32_t area = std::min<std::uint32_t>(zbits::GetLE32(header + trannic::kHdrHandleLength),
                                                         length - std::uint32_t(trannic::kHdrHandleArea));
      const std::uint8_t headerKind = header[trannic::kHdrKind];
      std::uint8_t* ref = naGetFirstRef(header);
      if ((headerKind == 3 || headerKind == 11) && zbits::GetLE32(header + trannic::kHdrVersion) > 0x20000) {
        if (ref && ref[trannic::kRefLocation] == kLocationDisc) ask = false;
        CArchive* container = nullptr;
        // The first record starts at 373 and each takes 457 bytes, so the second starts at 830. A
        // record that would not fit whole is not read.
        for (std::uint32_t at = 373; e == 0 && at + 457 <= area; at += 457) {
          const std::uint8_t* record = header + trannic::kHdrHandleArea + at;
          if (record[0] == 0xFF && record[1] == 0xFF) break;
          // A container has no volume of its own, so it becomes a virtual archive and uses up no
          // reference. Each other record takes the next one, which keeps the two lists in step.
          if (record[3] & 0x01) {
            auto box = std::make_unique<CArchive>(m_owner);
            box->m_virtual = true;
            box->m_parentArchive = this;
            box->m_contentKind = 2;
            box->m_childrenListed = true;
            box->SetObjectRecord(record);
            // The pointer stays valid after the move below, since moving a unique_ptr does not
            // move the archive it owns.
            container = box.get();
            m_children.push_back(std::move(box));
            continue;
          }
          if (!ref) {
            e = trannic::kDamaged;  // a partition without its volume
            break;
          }
          std::unique_ptr<CArchive> child;
          e = OpenChildVolume(ref, &child, ask);
          ref = naGetNextRef(header, ref);
          if (e) break;
          child->m_contentKind = 1;
          child->SetObjectRecord(record);
          // A record with bit 0x04 goes directly under this archive, as does one that comes before
          // the first container. The others go under the container seen last.
          const bool primary = (record[2] & 0x04) != 0;
          CArchive* holder = primary || !container ? this : container;
          child->m_parentArchive = holder == this ? this : container;
          holder->m_children.push_back(std::move(child));
        }
      } else {
        for (; ref; ref = naGetNextRef(header, ref)) {
          std::unique_ptr<CArchive> child;
          if (OpenChildVolume(ref, &child, true) != 0) continue;  // a missing one is left out
          child->m_parentArchive = this;
          m_children.push_back(std::move(child));
        }
      }
    }
    naFreeBuffer(header);
    Close();
    if (e) {
      m_children.clear();
      return e;
    }
    m_childrenListed = true;
  }
  if (count) *count = std::uint32_t(m_children.size());
  // The caller gets a new array to release with delete[], but the archives in it still belong to
  // this object. With no children one slot is allocated all the same.
  if (array) {
    *array = new (std::nothrow) CArchive*[m_children.size() ? m_children.size() : 1];
    if (!*array) return zerr::kNoMemory;
    for (std::size_t i = 0; i < m_children.size(); ++i) (*array)[i] = m_children[i].get();
  }
  return 0;
}

// Success leaves the child open and counted, so the caller owes it a Close. When the child had to
// be searched for again, the old object is destroyed and the pointer passed in is dead; go on with
// *out.
EngineError CArchive::ReopenChild(CArchive* child, CArchive** out, bool ask) {
  if (!child || !out || !child->GetReference()) return zerr::kBadParameter;
  *out = nullptr;
  if (child->Open() == 0) {
    *out = child;
    return 0;
  }
  std::unique_ptr<CArchive> found;
  ZRETURN_IF_ERROR(OpenChildVolume(child->GetReference(), &found, ask));
  CArchive* holder = child->m_parentArchive ? child->m_parentArchive : this;
  for (auto& slot : holder->m_children) {
    if (slot.get() != child) continue;
    // These are taken from the old child before the slot is overwritten, because that assignment
    // deletes it.
    found->m_contentKind = child->m_contentKind;
    found->m_parentArchive = child->m_parentArchive;
    found->SetObjectRecord(child->m_objectRecord);
    slot = std::move(found);
    ZRETURN_IF_ERROR(slot->Open());
    *out = slot.get();
    return 0;
  }
  return zerr::kBadParameter;  // not a child of this archive
}

// On a partition both references must resolve to the same object; for host files the names decide.
// Other kinds of location never lie beside each other here. The last test rebuilds the path the
// member would have in this archive's folder and wants it unchanged.
bool CArchive::MemberLiesBeside(CArchive* member) {
  const std::uint8_t* mine = GetReference();
  const std::uint8_t* theirs = member ? member->GetReference() : nullptr;
  if (!mine || !theirs || mine[trannic::kRefLocation] != theirs[trannic::kRefLocation]) return false;
  if (mine[trannic::kRefLocation] == kLocationObject) {
    CVObject* here = ResolveLocation(mine);
    if (!here || here != member->ResolveLocation(theirs)) return false;
  } else if (mine[trannic::kRefLocation] != kLocationHostFile) {
    return false;
  }
  const char* name = member->GetFileName();
  return name && GetFileName() && BesideArchive(GetFileName(), name) == name;
}

bool CArchive::IsSectorBySector() const {
  // While parameters for a backup are set they decide alone; the header's flag counts for an
  // archive without them.
  if (HasBackupParams()) return BackupFlags() & 0x40;
  return HeaderFlags() & 0x04;
}

bool CArchive::IsCompressed() const {
  if (HeaderFlags() & 0x01) return true;
  return m_backupParams.size() >= 28 && m_backupParams[24] != 0;
}

bool IsArchiveObject(const CVObject* object) {
  // The type is not enough: the handle must also lead back to this very object.
  return object && object->GetType() == kKindArchive && ResolveArchive(object->GetHandle()) == object;
}

std::uint8_t* GetArchiveRef(CVObject* object) {
  if (!IsArchiveObject(object)) return nullptr;
  auto* a = static_cast<CArchive*>(object);
  // A container made by ListChildren has no reference, so its parent's is used; its file name is
  // then the parent's as well.
  if (a->GetReference()) return a->GetReference();
  return a->GetParentArchive() ? a->GetParentArchive()->GetReference() : nullptr;
}

const char* GetArchiveFileName(CVObject* object) {
  std::uint8_t* ref = GetArchiveRef(object);
  return ref ? imgRef_GetFileName(ref) : nullptr;
}

// Counting may open volumes and put questions to the user, because it builds the list if there is
// none yet.
EngineError CArchive::GetChildCount(std::uint32_t* count) { return ListChildren(nullptr, count, true); }

EngineError CArchive::CheckFits(std::int32_t targetKind) {
  // A negative kind means that it has not been determined yet.
  if (m_contentKind < 0) ZRETURN_IF_ERROR(GetArchiveInfo(nullptr));
  const std::int32_t k = m_contentKind;
  switch (targetKind) {
    case kKindPartition:
    case kKindExtended:
    case kKindDynamicVolume: return (k == 1 || k == 2) ? 0 : kArchiveDoesNotFit;
    case kKindHardDisk:
    case kKindHardDisk9: return (k >= 3 && k <= 5) ? 0 : kArchiveDoesNotFit;
    case 4:
    case 5: return k == 0 ? 0 : kArchiveDoesNotFit;
    default: return kArchiveDoesNotFit;
  }
}

EngineError CArchive::SetRestoreParams(const std::uint8_t* record) {
  if (!record) return zerr::kBadParameter;
  const std::uint32_t length = zbits::GetLE32(record);
  if (length < 4 || length > (1u << 20)) return zerr::kBadParameter;
  m_restoreParams.assign(record, record + length);
  return 0;
}

EngineError CArchive::Verify() {
  ZRETURN_IF_ERROR(Open());
  EngineError e = 0;
  // A header too short for the field gives 0, which is then refused together with a stored block
  // size of 0.
  const std::uint32_t blockSectors = m_header.size() >= trannic::kHdrBlockSize + 4 ? zbits::GetLE32(m_header.data() + trannic::kHdrBlockSize) : 0;
  if (blockSectors == 0) e = trannic::kNotAnArchive;
  if (e == 0) e = GetArchiveInfo(nullptr);
  if (e == 0 && (m_contentKind < 1 || m_contentKind > 3)) e = trannic::kNotAnArchive;
  // An increment is only sound with its base: the base is read whole too.
  if (e == 0 && (m_header[trannic::kHdrFlags] & trannic::kHdrFlagBase)) e = m_base ? m_base->RebuildMap() : zerr::kCantOpenFile;
  std::vector<std::uint8_t> buffer;
  if (e == 0) {
    buffer.resize(std::size_t(blockSectors) * 512);
    LogMessage(0, kMessageCheckIntegrity, GetFileName() ? GetFileName() : "");
  }
  // The share done is measured against the sectors the archived object uses.
  std::uint64_t total = HasObjectRecord() ? zbits::GetLE32(m_objectRecord + kRecordUsedSectors) : 0;
  // Keeps the division below from being by zero when no usable count is known. The percentage is
  // capped, so it then shows 100 from the first sectors on.
  if (total == 0 || total == 0xFFFFFFFFu) total = 1;
  std::uint64_t done = 0;
  // Every damaged stretch is reported to the user, who may have the check
  // go on past it; the archive is damaged all the same.
  std::uint32_t damaged = 0;
  // Must be on before the first read, or the loop could not go on past a damaged block. It is
  // turned off again below, since the library object can stay open for others who hold a count.
  if (e == 0) e = naArchStepOverDamage(m_library, true);
  while (e == 0) {
    std::uint8_t block[trannic::kBlockRecordSize] = {};
    std::uint32_t count = 0;
    e = ReadNextBlock(block, nullptr, buffer.data(), nullptr, &count);
    if (e == trannic::kDamagedBlock) {
      ++damaged;
      const std::uint32_t first = zbits::GetLE32(block + trannic::kBlockFirst);
      // The range ends before its second number: a block at sector 4096 with a count of 8 is
      // reported as 4096 to 4104.
      const int answer = AskDamagedRange(first, first + count);
      // A break asked meanwhile ends the check as aborted (and is cleared).
      e = PollVerifyCancel();
      if (e == 0 && answer == kStopAtDamage) e = trannic::kDamaged;
      continue;
    }
    if (e) break;
    done += std::uint64_t(count) * trannic::BlockMultiplier(block);
    if (CProgressSink* sink = CurrentProgressSink())
      sink->SetOperationPercent(float(std::min<std::uint64_t>(done * 100 / total, 100)));
    e = PollVerifyCancel();
  }
  // Reaching the end is the normal way out of the loop and becomes 0, unless a damaged stretch was
  // met. Going on past damage does not make the archive pass.
  if (e == trannic::kEndOfArchive) e = damaged ? trannic::kDamaged : 0;
  if (m_library) (void)naArchStepOverDamage(m_library, false);
  Close();
  return e;
}

EngineError CArchive::PollVerifyCancel() {
  // A break of the step ends the check at once.
  if (engine::IsBreak()) {
    // The break is used up here, so it does not end a later operation too.
    engine::SetBreak(0);
    return zerr::kAborted;
  }
  // The user's cancel request is confirmed first.
  return ConfirmCancelRequest(0) ? zerr::kAborted : 0;
}

double CArchive::GetVolumeBlockRatio() const {
  CNAFile* file = GetCurrentVolumeFile();
  const std::uint64_t size = file ? file->GetFileSize() : 0;
  // Without a volume file the ratio is 1. A file of 4 MB with blocks of 2 MB gives 2.
  if (size == 0 || m_blockBytes == 0) return 1.0;
  return double(size) / double(m_blockBytes);
}

// ---- the list ------------------------------------------------------------------

CArchiveList::CArchiveList(CVObject* owner, std::int32_t kind) : CVObject(kind), m_owner(owner) {}
CArchiveList::~CArchiveList() = default;

EngineError CArchiveList::Add(CArchive* archive) {
  // New archives go to the front, so walks and searches meet the latest one first.
  m_items.insert(m_items.begin(), archive);
  return 0;
}

EngineError CArchiveList::AddUnique(CArchive* archive) { return Contains(archive) ? 0 : Add(archive); }

bool CArchiveList::Contains(const CArchive* archive) const {
  return archive && std::find(m_items.begin(), m_items.end(), archive) != m_items.end();
}

CArchive* CArchiveList::GetFirst() const {
  // Slots emptied by RemoveArchive or ReleaseArchives stay in the list as null, which is why each
  // walk has to skip them.
  for (CArchive* a : m_items)
    if (a) return a;
  return nullptr;
}

CArchive* CArchiveList::GetNext(const CArchive* archive) const {
  auto it = std::find(m_items.begin(), m_items.end(), archive);
  if (it == m_items.end()) return nullptr;
  for (++it; it != m_items.end(); ++it)
    if (*it) return *it;
  return nullptr;
}

CArchive* CArchiveList::FindByFileName(const char* name) const {
  if (!name) return nullptr;
  for (CArchive* a : m_items) {
    if (!a) continue;
    const char* have = a->GetFileName();
    if (have && std::strcmp(have, name) == 0) return a;
  }
  return nullptr;
}

bool SameArchiveLocation(CArchive* listed, CArchive* wanted) {
  // Two archives without a location count as being in the same place, while one with and one
  // without do not.
  if (listed->GetLocation() == wanted->GetLocation()) return true;
  if (!listed->GetLocation() || !wanted->GetLocation()) return false;
  const std::uint8_t* a = listed->GetReference();
  const std::uint8_t* b = wanted->GetReference();
  // Compares bytes 0 to 15 of the identity, which include the partition's first sector, and bytes
  // 28 to 31. Those in between may differ.
  return a && b && std::memcmp(a + kRefIdentity, b + kRefIdentity, 16) == 0 &&
         std::memcmp(a + kRefIdentity + 28, b + kRefIdentity + 28, 4) == 0;
}

// Returns a listed archive if name and location match, otherwise lists a new one. Null means
// failure, with the reason in the last error. A pipe or VHD name is never opened here, and an
// unsearchable location skips the search.
CArchive* CArchiveList::FindOrOpen(CVObject* location, const std::uint8_t* reference, const char* password, bool open,
                                   bool closeAfter, CVObject* owner) {
  if (!reference) {
    SetLastError(zerr::kBadParameter);
    return nullptr;
  }
  const bool searchable = reference[trannic::kRefLocation] != kLocationUnsearchable;
  const bool special = imgRef_IsFileNamePipe(reference) || imgRef_IsFileNameVhd(reference);
  // The archive the reference names, bound to its location, before the
  // search: its file name is the one of the volume (no drive prefix).
  auto archive = std::make_unique<CArchive>(owner ? owner : m_owner);
  EngineError e = archive->TakeReference(location, reference);
  if (e) {
    SetLastError(e);
    return nullptr;
  }
  const char* name = archive->GetFileName();
  if (searchable && name) {
    for (CArchive*& a : m_items) {
      if (!a || !a->GetFileName() || std::strcmp(a->GetFileName(), name) != 0 || !SameArchiveLocation(a, archive.get()))
        continue;
      if (!a->CheckPassword(password)) {
        SetLastError(kArchiveWrongPassword);
        return nullptr;
      }
      // An archive listed without a password takes the one asked with, once
      // an open has proven it (an open archive without one has none).
      if (!a->GetPassword() && password && *password && a->GetOpenCount() == 0 && !special) {
        if (!a->SetPassword(password)) {
          SetLastError(trannic::kPasswordTooLong);
          return nullptr;
        }
        e = a->Open();
        if (e == 0 && !open) e = a->Close();
        if (e) {
          // An open that fails takes the unproven password away again, so the archive stays listed
          // as it was before the call.
          a->SetPassword("");
          SetLastError(e);
          return nullptr;
        }
        return a;
      }
      if (open && !special) {
        e = a->EnsureOpen();
        if (e) {
          SetLastError(e);
          delete a;
          // The loop variable refers to the slot itself, so this empties the list's entry and
          // leaves no pointer to the deleted archive.
          a = nullptr;
          return nullptr;
        }
      }
      return a;
    }
  }
  if (password && *password && !archive->SetPassword(password)) e = trannic::kPasswordTooLong;
  if (e == 0 && open && !special) {
    e = archive->Open();
    // With closeAfter the open just proves that file and password are right; the archive is listed
    // closed.
    if (e == 0 && closeAfter) e = archive->Close();
  }
  if (e) {
    SetLastError(e);
    return nullptr;
  }
  Add(archive.get());
  // Until here an early return deletes the new archive; from now on the list's pointer is the one
  // that keeps it.
  return archive.release();
}

EngineError CArchiveList::RemoveArchive(CArchive* archive) {
  for (CArchive*& a : m_items) {
    if (a != archive) continue;
    delete a;
    a = nullptr;
    return 0;
  }
  return zerr::kBadParameter;
}

// Swaps neighbours until a pass changes nothing: starts of 2048 and 63 trade places, equal ones
// keep their order. Both keys are read anew for each comparison, and an error stops the sort with
// the swaps made so far.
EngineError CArchiveList::SortByStart() {
  std::vector<std::uint8_t> info(2069);
  auto key = [&](CArchive* a, std::uint32_t* out) -> EngineError {
    ZRETURN_IF_ERROR(a->GetArchiveInfo(info.data()));
    // A container's start is its record's; a partition's its information's.
    *out = zbits::GetLE32(info.data() + (a->GetContentKind() == 2 ? 44 : 861));
    return 0;
  };
  for (bool swapped = true; swapped;) {
    swapped = false;
    for (std::size_t i = 0; i + 1 < m_items.size(); ++i) {
      if (!m_items[i] || !m_items[i + 1]) continue;
      std::uint32_t a = 0, b = 0;
      ZRETURN_IF_ERROR(key(m_items[i], &a));
      ZRETURN_IF_ERROR(key(m_items[i + 1], &b));
      if (b < a) {
        std::swap(m_items[i], m_items[i + 1]);
        swapped = true;
      }
    }
  }
  return 0;
}

// Deletes the archives but keeps the slots as null. The list's destructor has no code that does
// this.
void CArchiveList::ReleaseArchives() {
  for (CArchive*& a : m_items) {
    delete a;
    a = nullptr;
  }
}

}  // namespace backup
