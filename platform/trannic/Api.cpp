// The library's calls and the archive's operations over its inside.
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/trannic/Archive.h"

using trannic::CHDArchive;

namespace trannic {

// The inside keeps a pointer back to its owner, because ReadSectors and HeldSectors ask the owner
// for the base archive when a sector is not held here.
CHDArchive::CHDArchive() : m_impl(new Impl) { m_impl->self = this; }
// Deleting stops the threads and closes the open volume, but does not finish an archive being
// written. Without a Close first there is no index and no end record on disk.
CHDArchive::~CHDArchive() { delete m_impl; }

// Finds the archive this one extends. A base passed to Create is returned as it is; otherwise the
// stored reference is opened on the first call, and baseTried limits that to one attempt, so a
// failure is not repeated for each sector range that asks.
CHDArchive* CHDArchive::GetBaseArchive() {
  Impl& a = *m_impl;
  if (a.base || a.baseTried || a.baseReference.empty()) return a.base;
  a.baseTried = true;
  // The base opens through the same callback, with the same password.
  std::vector<std::uint8_t> ref(kReferenceRoom, 0);
  // The copy fits because Open refuses a stored base reference longer than kReferenceRoom.
  std::memcpy(ref.data(), a.baseReference.data(), a.baseReference.size());
  CRecordBinding binding(ref.data(), a.callback, a.context, a.password);
  auto base = std::make_unique<CHDArchive>();
  if (base->OpenArchive(&binding.Record()) != 0) return nullptr;
  // The file name alone proves nothing: the id kept in this archive's header record must be that
  // of the archive just opened. Otherwise the unique_ptr closes it again on return.
  if (std::memcmp(base->m_impl->archiveId, a.baseId, 16) != 0) {
    a.problem = "the base archive found is not the one this archive extends";
    return nullptr;
  }
  a.ownedBase = std::move(base);
  a.base = a.ownedBase.get();
  return a.base;
}

// Learns the index by walking the records from the first to the last, and leaves ordered reading
// at its start.
EngineError CHDArchive::RebuildMap() {
  if (m_impl->writing) return zerr::kBadParameter;
  return m_impl->ScanAll();
}

// Loads an index saved by WriteMap, so random reading needs no walk through the volumes.
// Everything is parsed into local variables first; the archive's own lists are replaced only after
// the last check, so a refused map leaves them as they were.
EngineError CHDArchive::ReadMap(CNAFile* file) {
  Impl& a = *m_impl;
  if (!file || a.writing) return zerr::kBadParameter;
  MapHead head;
  if (file->ReadFile(&head, sizeof head) != int(sizeof head)) return a.Problem(kDamaged, "map too short");
  if (head.magic != kMapMagic || head.version != kFormatVersion) return a.Problem(kNotAnArchive, "not a map");
  if (std::memcmp(head.archiveId, a.archiveId, 16) != 0) return a.Problem(kNotAnArchive, "map of another archive");
  // The length sizes the buffer below, so it is bounded before anything is allocated. The upper
  // bound is the largest stored index with its record header.
  if (head.indexLength < sizeof(RecordHeader) || head.indexLength > (kMaxIndexRaw + (1u << 16) + sizeof(RecordHeader)) ||
      head.reserved != 0)
    return a.Problem(kDamaged, "map numbers out of range");
  std::vector<std::uint8_t> record(head.indexLength);
  if (file->ReadFile(record.data(), head.indexLength) != int(head.indexLength)) return a.Problem(kDamaged, "map cut short");
  std::uint8_t check[16];
  // The check covers the map head up to the check field and then the whole record, so a change in
  // either is noticed.
  Hash128(check, &head, offsetof(MapHead, check), record.data(), record.size());
  if (!Equal16(check, head.check)) return a.Problem(kDamaged, "map fails its check");
  RecordHeader rh;
  std::memcpy(&rh, record.data(), sizeof rh);
  // CheckRecord opens a sealed payload in place, so it works on a copy. The record itself stays as
  // stored, for indexRecord and a later WriteMap.
  std::vector<std::uint8_t> payload(record.begin() + sizeof rh, record.end());
  if (rh.magic != kRecordMagic || rh.kind != kRecordIndex || rh.storedLength != payload.size() ||
      rh.flags != ((a.flags & kVolumeEncrypted) ? kRecordSealed : 0) || rh.codec > kCodecZstd ||
      rh.rawLength > kMaxIndexRaw)
    return a.Problem(kDamaged, "map index record damaged");
  if (a.CheckRecord(&rh, payload.data()) != 0) return a.Problem(kDamaged, "map index fails its check");
  std::vector<std::uint8_t> raw;
  if (a.Decompress(rh, payload.data(), payload.size(), &raw) != 0) return a.Problem(kDamaged, "map index unreadable");
  std::vector<IndexEntry> listed;
  std::vector<VolumeInfo> listedVolumes;
  ZRETURN_IF_ERROR(a.ParseIndex(raw, head.indexOffset, &listed, &listedVolumes));
  // The header record has ordinal 0 and the data records count from 1, so with 3 entries the index
  // record must carry ordinal 4.
  if (rh.ordinal != listed.size() + 1) return a.Problem(kDamaged, "map index out of order");
  // The first volume is open: it must agree with the map.
  if (!a.volumes.empty() && a.volumes[0].payloadLength < listedVolumes[0].payloadLength &&
      listedVolumes.size() > 1)
    return a.Problem(kDamaged, "map disagrees with the first volume");
  // The volume list is made before the index and the end record are written, so it can give the
  // volume holding them too short a length. For the open first volume the length measured from the
  // file is kept when it is greater.
  const std::uint64_t firstLength = a.volumes.empty() ? 0 : a.volumes[0].payloadLength;
  a.volumes = std::move(listedVolumes);
  if (firstLength > a.volumes[0].payloadLength) a.volumes[0].payloadLength = firstLength;
  // The index and the end record may have run on into volumes the list does not name, so
  // LocateVolume must be free to look further.
  a.lastVolumeKnown = false;
  a.entries = std::move(listed);
  a.dataEnd = head.indexOffset;
  a.indexRecord = std::move(record);
  a.indexKnown = true;
  // The sector order holds positions in the old entry list and the cache belongs to it too; both
  // are renewed once the entries are replaced.
  a.BuildSectorOrder();
  return 0;
}

// Writes the map head followed by the index record exactly as the archive stores it, so the index
// of an archive with a password stays sealed in the map. Called during writing, it finishes the
// archive, after which no block can be added.
EngineError CHDArchive::WriteMap(CNAFile* file) {
  Impl& a = *m_impl;
  if (!file) return zerr::kBadParameter;
  if (a.writing && !a.finished) ZRETURN_IF_ERROR(a.FinishArchive());
  // An archive opened for reading gets its index from a map, from RebuildMap or from ordered
  // reading to the end; before that there is nothing to write.
  if (!a.indexKnown || a.indexRecord.empty()) return a.Problem(zerr::kBadParameter, "no index yet");
  // Starting from zeros also sets the reserved field, which ReadMap requires to be 0.
  MapHead head{};
  head.magic = kMapMagic;
  head.version = kFormatVersion;
  std::memcpy(head.archiveId, a.archiveId, 16);
  head.indexOffset = a.dataEnd;
  head.indexLength = std::uint32_t(a.indexRecord.size());
  Hash128(head.check, &head, offsetof(MapHead, check), a.indexRecord.data(), a.indexRecord.size());
  if (file->WriteFile(&head, sizeof head) != 0 ||
      file->WriteFile(a.indexRecord.data(), std::uint32_t(a.indexRecord.size())) != 0)
    return zerr::kWriteFile;
  return 0;
}

// Points into the archive's own buffer, whose file name changes as volumes are opened or created.
std::uint8_t* CHDArchive::GetReference() { return m_impl->reference.data(); }
std::uint8_t* CHDArchive::GetRawHeader() { return m_impl->header.empty() ? nullptr : m_impl->header.data(); }
EngineError CHDArchive::DiscWriterError() { return 0; }

// Deletes the volumes in order and drops those deleted from the list. An archive still being
// written is given up first, and its index is never written.
EngineError CHDArchive::DeleteVolumeFiles() {
  Impl& a = *m_impl;
  if (a.writing) {
    // A partial archive that is still being written: stop and drop it.
    a.StopThreads();
    // Marked finished, Close does not try to write an index and naArchRW refuses further blocks;
    // Close then returns kAborted from failure.
    a.finished = true;
    a.failure = zerr::kAborted;
  } else if (!a.indexKnown) {
    // Learn every volume's name; an incomplete archive still lists those it has.
    (void)a.ScanAll();
  }
  a.CloseCurrent();
  // The first file that cannot be deleted ends the deletion; the archive
  // keeps the volumes that are still there, all of them when it was the
  // first, so that a refused delete leaves an archive that reads as before.
  std::size_t deleted = 0;
  EngineError result = 0;
  for (const VolumeInfo& v : a.volumes) {
    // A volume known only by its place has no file to delete. It still counts, so that the number
    // deleted matches the front part of the list erased below.
    if (v.name.empty()) {
      ++deleted;
      continue;
    }
    const std::string path = a.Folder() + v.name;
    // The path goes into the reference before the file object is asked for, since the callback is
    // handed that reference.
    a.SetFileName(path);
    CNAFile* file = nullptr;
    if (a.NewFileObject(&file) != 0) {
      result = zerr::kNoMemory;
      break;
    }
    const int rc = file->DeleteFile(path.c_str());
    delete file;
    if (rc != 0) {
      // The driver's own answer names why (a volume it only reads, say).
      const auto code = static_cast<std::uint32_t>(rc);
      // Codes whose top byte is 0xA0 pass through unchanged; others become kWriteFile. An answer
      // of -1 is 0xFFFFFFFF, has the top byte 0xFF and so becomes kWriteFile.
      result = a.Problem((code >> 24) == 0xA0 ? code : zerr::kWriteFile, "cannot delete " + path);
      break;
    }
    ++deleted;
  }
  // Nothing was deleted, so the index stays valid and only the file name in the reference has to
  // go back to the first volume.
  if (deleted == 0 && result != 0) {
    if (!a.volumes.empty()) a.SetFileName(a.firstVolumePath);
    return result;
  }
  // With its front volumes gone the index no longer describes something readable, so it is
  // forgotten together with them.
  a.volumes.erase(a.volumes.begin(), a.volumes.begin() + std::ptrdiff_t(deleted));
  a.indexKnown = false;
  return result;
}

// A header already held means this object was created or opened before; it cannot be used for a
// second archive.
EngineError CHDArchive::CreateArchive(const NaOpenRecord* record, const std::uint8_t* header, CHDArchive* base,
                                      CHDArchive*) {
  if (!m_impl->header.empty()) return zerr::kBadParameter;
  return m_impl->Create(record, header, base);
}

EngineError CHDArchive::OpenArchive(const NaOpenRecord* record) {
  if (!m_impl->header.empty()) return zerr::kBadParameter;
  return m_impl->Open(record);
}

// The file stays owned by the archive and is replaced at the next volume change. The result is
// null when no volume is open, as after the archive was finished.
CNAFile* CHDArchive::GetCurrentFile() const {
  // The writing thread leaves the volume alone once what is queued is written.
  if (m_impl->writing && !m_impl->finished) (void)m_impl->Drain();
  return m_impl->current;
}
std::string CHDArchive::LastProblem() const {
  // The writing thread may set a problem while the caller reads it.
  std::lock_guard<std::mutex> lock(m_impl->problemMu);
  // The text is copied while the lock is held, so the caller's string does not change when another
  // problem is set.
  return m_impl->problem;
}

}  // namespace trannic

namespace {

// Allocated with malloc because the caller gives it back through naFreeBuffer, which calls free.
// Null means there was no memory.
std::uint8_t* CopyHeader(const std::vector<std::uint8_t>& header) {
  auto* out = static_cast<std::uint8_t*>(std::malloc(header.size()));
  if (out) std::memcpy(out, header.data(), header.size());
  return out;
}

// A random read's range: at most 2 GiB, not past the last sector number.
bool RandomRangeFits(std::uint64_t first, std::uint32_t count) {
  // 1 << 22 sectors of 512 bytes are 2 GiB. Subtracting the count from the largest number, instead
  // of adding it to first, keeps the test itself from wrapping.
  return count <= (1u << 22) && first <= ~std::uint64_t(0) - count;
}

}  // namespace

// On success the caller owns the archive, to be ended with naCloseArch, and the header copy if it
// asked for one. On failure the archive is deleted here and both results are null.
EngineError naOpenArch(const trannic::NaOpenRecord* record, std::uint8_t** header, CHDArchive** archive,
                       std::uint32_t) {
  if (!record || !archive) return zerr::kBadParameter;
  *archive = nullptr;
  if (header) *header = nullptr;
  auto* a = new (std::nothrow) CHDArchive();
  if (!a) return zerr::kNoMemory;
  EngineError e = a->OpenArchive(record);
  // The header is copied before the archive is handed out, so a failed copy can still turn the
  // whole call into a failure.
  if (e == 0 && header && !(*header = CopyHeader(a->impl()->header))) e = zerr::kNoMemory;
  if (e != 0) {
    delete a;
    return e;
  }
  *archive = a;
  return 0;
}

// Starts an archive for writing. The base is only borrowed: the new archive keeps the pointer
// without owning it, so the base must stay open as long as the new archive may use it.
EngineError naCrtArch(const trannic::NaOpenRecord* record, const std::uint8_t* header, std::uint32_t, CHDArchive* base,
                      CHDArchive** archive) {
  if (!record || !header || !archive) return zerr::kBadParameter;
  *archive = nullptr;
  auto* a = new (std::nothrow) CHDArchive();
  if (!a) return zerr::kNoMemory;
  const EngineError e = a->CreateArchive(record, header, base, nullptr);
  if (e != 0) {
    delete a;
    return e;
  }
  *archive = a;
  return 0;
}

// For an archive being written this is where the index and the end record are written, so the
// result matters: the archive is deleted whether or not closing succeeded.
EngineError naCloseArch(CHDArchive* archive) {
  if (!archive) return zerr::kBadParameter;
  const EngineError e = archive->impl()->Close();
  delete archive;
  return e;
}

// Gives a separate copy that the caller frees with naFreeBuffer; naGetRawHeader gives the
// archive's own bytes, which must not be freed.
EngineError naReadHeader(CHDArchive* archive, std::uint8_t** header) {
  if (!archive || !header) return zerr::kBadParameter;
  *header = CopyHeader(archive->impl()->header);
  return *header ? 0 : zerr::kNoMemory;
}

EngineError naUpdtArchHdr(CHDArchive* archive, const std::uint8_t* header) {
  if (!archive || !header) return zerr::kBadParameter;
  return archive->impl()->UpdateHeader(header);
}

std::uint8_t* naGetRawHeader(CHDArchive* archive) { return archive ? archive->GetRawHeader() : nullptr; }
void naFreeBuffer(void* buffer) { std::free(buffer); }

// Reads (0) or writes (1) the next block in order. The direction must match how the archive was
// opened; reading also passes on ReadNext's answers for the end and for a damaged block.
EngineError naArchRW(int rw, CHDArchive* archive, std::uint8_t* blockRecord, void*, void* buffer, std::uint32_t* count) {
  if (!archive || !blockRecord || (rw != 0 && rw != 1)) return zerr::kBadParameter;
  trannic::CHDArchive::Impl& a = *archive->impl();
  if (rw == 0) {
    if (a.writing) return zerr::kBadParameter;
    return a.ReadNext(blockRecord, buffer, count);
  }
  if (!a.writing || a.finished) return trannic::kReadOnlyArchive;
  if (a.failure) return a.failure;
  const std::uint32_t multiplier = trannic::BlockMultiplier(blockRecord);
  std::uint32_t sectors;
  std::memcpy(&sectors, blockRecord + trannic::kBlockCount, 4);
  // Computed in 64 bits before it is compared. A count of 128 with multiplier 1 gives 65536 bytes.
  const std::uint64_t length = std::uint64_t(sectors) * multiplier * 512;
  if (length > a.MaxBlockBytes()) return a.Problem(zerr::kBadParameter, "block larger than the archive's block size");
  if (length && !buffer) return zerr::kBadParameter;
  // Submit has copied or compressed the data when it returns, so the caller may reuse its buffer.
  // The write itself may still be waiting, and its failure is then reported by a later call.
  const EngineError e = a.Submit(blockRecord, buffer, length);
  // The count is the one in the block record, before the multiplier.
  if (e == 0 && count) *count = sectors;
  return e;
}

EngineError naArchStepOverDamage(CHDArchive* archive, bool on) {
  if (!archive) return zerr::kBadParameter;
  archive->impl()->stepOverDamage = on;
  return 0;
}

// Answers kInvalidOpcode when the sum cannot be had without walking the archive; it never starts
// such a walk itself.
EngineError naArchStoredSectors(CHDArchive* archive, std::uint64_t* sectors) {
  if (!archive || !sectors) return zerr::kBadParameter;
  return archive->impl()->StoredSectors(sectors);
}

// Prepares random reading. Without an index the whole archive is walked once, which can take long;
// with one, this returns at once.
EngineError naArchAbsRWInit(CHDArchive* archive) {
  if (!archive || archive->impl()->writing) return zerr::kBadParameter;
  return archive->impl()->indexKnown ? 0 : archive->RebuildMap();
}

EngineError naArchAbsRW2(int rw, CHDArchive* archive, std::uint64_t first, std::uint32_t count, void* buffer,
                         std::uint32_t* done) {
  if (done) *done = 0;
  if (!archive || !buffer || (rw != 0 && rw != 1)) return zerr::kBadParameter;
  // Archives are written in order only.
  if (rw == 1) return trannic::kReadOnlyArchive;
  if (archive->impl()->writing || !RandomRangeFits(first, count)) return zerr::kBadParameter;
  // Sectors this archive does not hold come from the base archive or read as zeros, so a success
  // does not mean that each of them is stored here.
  const EngineError e = archive->impl()->ReadSectors(first, count, static_cast<std::uint8_t*>(buffer));
  if (e == 0 && done) *done = count;
  return e;
}

// Fills one byte per sector, 1 for held and 0 for not held, so held must have room for count
// bytes.
EngineError naArchAbsHeld(CHDArchive* archive, std::uint64_t first, std::uint32_t count, std::uint8_t* held) {
  if (!archive || !held || archive->impl()->writing || !RandomRangeFits(first, count)) return zerr::kBadParameter;
  return archive->impl()->HeldSectors(first, count, held);
}

// The calls for old archives answer kInvalidOpcode and clear their results, so a caller that
// overlooks the answer finds a zero or a null.
EngineError naOldArchInitRW(CHDArchive*) { return zerr::kInvalidOpcode; }
EngineError naOldArchAbsRW2(int, CHDArchive*, std::uint64_t, std::uint32_t, void*, std::uint32_t* done) {
  if (done) *done = 0;
  return zerr::kInvalidOpcode;
}
EngineError naOldArchGetDisksCount(CHDArchive*, std::uint32_t* count) {
  if (count) *count = 0;
  return zerr::kInvalidOpcode;
}
EngineError naOldArchGetDiskInfo(CHDArchive*, std::uint32_t, void** info) {
  if (info) *info = nullptr;
  return zerr::kInvalidOpcode;
}
