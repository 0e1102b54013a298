// Defragmenting an NTFS volume. An analysis counts files, folders and their
// fragments and goes to the caller as a report request; on its yes the
// unnamed data stream of each fragmented user file is moved whole into one
// free run. A move never puts data at risk: the run is taken and the copy
// flushed before one record write names it, and the old clusters are freed
// only after that write is flushed. A cut leaves every file whole, at worst
// with clusters marked used that nothing owns.
#include <algorithm>
#include <cstring>

#include "ZYNK_SDK/src/api/Bitmap.h"
#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsCheck.h"
#include "ZYNK_SDK/src/ntfs2/NtfsExtents.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"

namespace ZYNK {

namespace {

const std::uint16_t kI30[] = {'$', 'I', '3', '0'};

// The caller's options record: size at 0, then the request codes of the
// report, bad-block question, move and cancel switch at 16, 20, 24, 28.
struct t_DefragCodes {
  std::uint32_t report = REQUEST_RPRT, bad = REQUEST_BADB, move = REQUEST_MOVE, cancel = 0;
};

// The report's fixed part; the fragmented-file entries follow it.
constexpr std::uint32_t kReportHeader = 160;
constexpr std::uint32_t kMaxName = 255;
constexpr std::uint32_t kCopyClusters = 64;

// A fragmented file found by the analysis.
struct t_Candidate {
  std::uint32_t record;
  std::uint32_t fragments;
  std::uint32_t clusters;
  bool movable;  // a plain stream of a user file in one record
};

// The analysis: the report record being built and the files to move.
struct t_Analysis {
  std::uint8_t* report = nullptr;
  std::uint32_t reportSize = 0, reportCap = 0;
  t_Candidate* files = nullptr;
  std::uint32_t count = 0, cap = 0;
  std::uint32_t totalFiles = 0, fragmentedFiles = 0, folders = 0, fragmentedFolders = 0, recordsInUse = 0;
};

bool Grow(CMemoryManager* m, void** data, std::uint32_t* cap, std::uint32_t need, std::uint32_t unit) {
  if (need <= *cap) return true;
  std::uint32_t n = *cap == 0 ? 16 : *cap * 2;
  while (n < need) n *= 2;
  void* fresh = m->Malloc(std::size_t(n) * unit);
  if (fresh == nullptr) return false;
  if (*data != nullptr) {
    std::memcpy(fresh, *data, std::size_t(*cap) * unit);
    m->Free(*data);
  }
  *data = fresh;
  *cap = n;
  return true;
}

// The file's long name in the caller's character set (empty when none).
std::uint32_t FileName(CStrings* strings, CNtfsFileRecord* rec, char* out, std::uint32_t size) {
  NtfsFileName fn{};
  std::uint16_t text[kMaxName + 1] = {};
  std::uint32_t length = 0;
  out[0] = 0;
  if (!rec->FindFileNameByNamespace(1, &fn, text, &length) && !rec->FindFileNameByNamespace(3, &fn, text, &length) &&
      !rec->FindFileNameByNamespace(-1, &fn, text, &length)) {
    return 0;
  }
  if (length > kMaxName) length = kMaxName;
  text[length] = 0;
  std::memset(out, 0, size);
  strings->Convert(STR_UTF16, text, 0xFFFFFFFF, out, size, nullptr);
  out[size - 1] = 0;
  return std::uint32_t(std::strlen(out));
}

// Fragments of the stream (0 when it has no clusters or cannot be read).
std::uint32_t Fragments(CNtfsAttribute* attr) {
  t_ExtentStats stats{};
  return attr->WalkExtents(nullptr, &stats) == 0 ? stats.fragments : 0;
}

std::uint32_t AddEntry(CMemoryManager* m, t_Analysis& a, std::uint32_t fragments, std::uint64_t size, const char* name,
                       std::uint32_t length) {
  const std::uint32_t bytes = (18 + length + 1 + 3) & ~3u;
  void* data = a.report;
  if (!Grow(m, &data, &a.reportCap, a.reportSize + bytes + 20, 1)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  a.report = static_cast<std::uint8_t*>(data);
  std::uint8_t* e = a.report + a.reportSize;
  std::memset(e, 0, bytes);
  zbits::PutLE32(e, bytes);
  zbits::PutLE32(e + 4, fragments);
  zbits::PutLE64(e + 8, size);
  zbits::PutLE16(e + 16, std::uint16_t(length));
  std::memcpy(e + 18, name, length);
  a.reportSize += bytes;
  return 0;
}

// One pass over the base records in use.
std::uint32_t Analyse(CNtfsFS* volume, CMemoryManager* m, CStrings* strings, IMessage* message, t_Analysis& a) {
  const std::uint32_t records = volume->GetMftRecordCount() < volume->GetRecordBitmap()->GetBitCount()
                                    ? volume->GetMftRecordCount()
                                    : volume->GetRecordBitmap()->GetBitCount();
  if (message != nullptr) message->SetTotal(records);
  for (std::uint32_t r = 0; r < records; ++r) {
    if (message != nullptr && r % 1024 == 0) message->SetPosition(r);
    if (!volume->GetRecordBitmap()->IsBitSet(r) || volume->IsRecordFree(r)) continue;
    CNtfsFileRecord* rec = nullptr;
    if (volume->GetFileRecord(r, &rec) != 0) continue;
    if (rec->InUse()) ++a.recordsInUse;
    if (!rec->InUse() || (rec->BaseReference() & 0xFFFFFFFFFFFFULL) != 0) {
      volume->ReleaseFileRecord(rec);
      continue;
    }
    const bool folder = rec->IsDirectory();
    CNtfsAttribute attr(volume);
    std::uint32_t fragments = 0;
    if (folder) {
      ++a.folders;
      if (attr.Open(rec, NTFS_AT_INDEX_ALLOCATION, kI30, 4) == 0 && Fragments(&attr) > 1) ++a.fragmentedFolders;
    } else {
      ++a.totalFiles;
      if (attr.Open(rec, NTFS_AT_DATA, nullptr, 0) == 0 && !attr.IsResident()) fragments = Fragments(&attr);
    }
    std::uint32_t rc = 0;
    if (fragments > 1) {
      ++a.fragmentedFiles;
      const std::uint16_t flags = attr.GetFlags();
      const std::uint64_t clusters = attr.GetAllocatedSize() / volume->GetClusterSize();
      const bool movable = !volume->IsProtectedRecord(r) && !rec->HasAttributeList() &&
                           (flags & (NTFS_ATTR_COMPRESSED | NTFS_ATTR_SPARSE | NTFS_ATTR_ENCRYPTED)) == 0 &&
                           clusters <= 0xFFFFFFF0ULL;
      char name[3 * kMaxName + 1];
      const std::uint32_t length = FileName(strings, rec, name, sizeof name);
      rc = AddEntry(m, a, fragments, attr.GetDataSize(), name, length);
      void* data = a.files;
      if (rc == 0 && !Grow(m, &data, &a.cap, a.count + 1, sizeof(t_Candidate))) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
      if (rc == 0) {
        a.files = static_cast<t_Candidate*>(data);
        a.files[a.count++] = t_Candidate{r, fragments, std::uint32_t(clusters), movable};
      }
    }
    volume->ReleaseFileRecord(rec);
    if (rc != 0) return rc;
  }
  return 0;
}

// The report's fixed part from the analysis and the volume's free space.
void FillHeader(CNtfsFS* volume, const t_Analysis& a, const CNtfsFS::t_CheckCounts& counts) {
  std::uint8_t* h = a.report;
  std::memset(h, 0, kReportHeader);
  const std::uint32_t cs = volume->GetClusterSize(), clusters = volume->GetClusterCount();
  CWindowBitmap* bitmap = volume->GetClusterBitmap();
  std::uint32_t freeRuns = 0, largest = 0;
  std::uint32_t from = 0, at = 0;
  // The search starts over at cluster 0 when nothing is free after its
  // start: a run found before `from` ends the walk.
  while (from < clusters && bitmap->FindFreeRun(from, 1, &at, nullptr) && at >= from) {
    const std::uint32_t n = bitmap->GetFreeRunLength(at, clusters - at);
    if (n == 0) break;
    ++freeRuns;
    if (n > largest) largest = n;
    from = at + n;
  }
  zbits::PutLE64(h, std::uint64_t(clusters) * cs);
  zbits::PutLE64(h + 8, std::uint64_t(clusters - volume->GetFreeClusters()) * cs);
  zbits::PutLE64(h + 16, std::uint64_t(largest) * cs);
  zbits::PutLE64(h + 24, std::uint64_t(counts.badClusters) * cs);
  zbits::PutLE32(h + 32, freeRuns);
  std::uint64_t freeCount = 0, total = 0;
  std::uint32_t clusterSize = 0;
  std::uint16_t label[33] = {};
  (void)volume->GetVolumeInfo(freeCount, total, clusterSize, nullptr, STR_UTF16, label, 33, nullptr, nullptr);
  for (std::uint32_t i = 0; i < 33; ++i) zbits::PutLE16(h + 36 + 2 * i, label[i]);
  zbits::PutLE32(h + 104, cs);
  zbits::PutLE32(h + 112, a.totalFiles);
  zbits::PutLE32(h + 116, a.fragmentedFiles);
  zbits::PutLE32(h + 120, a.folders);
  zbits::PutLE32(h + 124, a.fragmentedFolders);
  zbits::PutLE64(h + 128, volume->GetMftData()->GetAllocatedSize());
  zbits::PutLE32(h + 136, a.recordsInUse);
  zbits::PutLE32(h + 140, Fragments(volume->GetMftData()));
}

// A copy of the cluster bitmap lent to the caller for the moves of a run,
// named by a handle in every move record and kept current over the
// clusters each move changes, so that the caller's map can follow them.
class CLentBitmap {
 public:
  explicit CLentBitmap(CNtfsFS* volume) : m_volume(volume) {}
  ~CLentBitmap() {
    if (m_handle != kNullHandle) UnregisterRecordBuffer(m_handle);
    if (m_copy != nullptr) m_volume->GetMemoryManager()->Free(m_copy);
  }
  CLentBitmap(const CLentBitmap&) = delete;
  CLentBitmap& operator=(const CLentBitmap&) = delete;

  // After clusters [first, first + count) changed (the whole bitmap the
  // first time): the handle, or 0 when no copy can be lent.
  ZHandle Refresh(std::uint32_t first, std::uint32_t count) {
    CWindowBitmap* bitmap = m_volume->GetClusterBitmap();
    const std::uint32_t bytes = (bitmap->GetBitCount() + 7) / 8;
    if (m_copy == nullptr) {
      if (m_failed || bytes == 0) return kNullHandle;
      m_copy = static_cast<std::uint8_t*>(m_volume->GetMemoryManager()->Malloc(bytes));
      m_failed = m_copy == nullptr || bitmap->ReadBytes(m_copy, 0, bytes) != 0;
      if (!m_failed) {
        m_buffer = t_RecordBuffer{m_copy, bytes};
        m_handle = RegisterRecordBuffer(&m_buffer);
      }
      return m_handle;
    }
    const std::uint32_t lo = first / 8;
    const auto hi = std::uint32_t(std::min<std::uint64_t>(bytes, (std::uint64_t(first) + count + 7) / 8));
    // A copy that could not be brought up to date is not lent again.
    if (lo < hi && bitmap->ReadBytes(m_copy + lo, lo, hi - lo) != 0 && m_handle != kNullHandle) {
      UnregisterRecordBuffer(m_handle);
      m_handle = kNullHandle;
    }
    return m_handle;
  }

 private:
  CNtfsFS* m_volume;
  std::uint8_t* m_copy = nullptr;
  t_RecordBuffer m_buffer{};
  ZHandle m_handle = kNullHandle;
  bool m_failed = false;
};

// Tells the caller of a move: the file's first old cluster, the new run,
// and the handle of the lent bitmap.
void SendMove(IMessage* message, std::uint32_t code, std::uint32_t from, std::uint32_t to, std::uint32_t count,
              std::uint32_t flags, ZHandle bitmap) {
  if (message == nullptr || code == 0) return;
  std::uint8_t move[20];
  zbits::PutLE32(move, from);
  zbits::PutLE32(move + 4, to);
  zbits::PutLE32(move + 8, count);
  zbits::PutLE32(move + 12, flags);
  zbits::PutLE32(move + 16, bitmap);
  (void)message->SyncRequest(code, move);
}

// Moves one file's data stream into a free run of its size. `moved` is
// false when the file was left as it was for lack of a run.
std::uint32_t MoveFile(CNtfsFS* volume, IMessage* message, const t_DefragCodes& codes, const t_Candidate& c,
                       std::uint8_t* buffer, bool* moved, CLentBitmap* lent) {
  *moved = false;
  std::uint32_t at = 0;
  if (!volume->GetClusterBitmap()->FindFreeRun(0, c.clusters, &at, nullptr)) return 0;
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(volume->GetFileRecord(c.record, &rec));
  CNtfsAttribute attr(volume);
  std::uint32_t rc = attr.Open(rec, NTFS_AT_DATA, nullptr, 0);
  std::uint32_t first = kSparseLcn, remaining = 0;
  if (rc == 0 && (attr.GetRuns() == nullptr || !attr.GetRuns()->Lookup(0, &first, &remaining))) {
    rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  // The stream must still be what the analysis saw.
  if (rc == 0 && attr.GetAllocatedSize() / volume->GetClusterSize() != c.clusters) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  // The clusters the old runs span, which the move frees.
  std::uint32_t spanStart = 0xFFFFFFFF, spanEnd = 0;
  for (std::uint32_t i = 0; rc == 0 && i < attr.GetRuns()->GetCount(); ++i) {
    std::uint32_t vcn = 0, lcn = 0, length = 0;
    if (!attr.GetRuns()->GetRun(i, &vcn, &lcn, &length) || lcn == kSparseLcn) continue;
    spanStart = std::min(spanStart, lcn);
    spanEnd = std::max(spanEnd, std::uint32_t(std::min<std::uint64_t>(0xFFFFFFFF, std::uint64_t(lcn) + length)));
  }
  if (rc == 0) rc = attr.MoveToRun(at, buffer, kCopyClusters, message);
  if (rc == 0) rc = volume->Flush();
  volume->ReleaseFileRecord(rec);
  if (rc == 0) {
    *moved = true;
    ZHandle bitmap = kNullHandle;
    if (message != nullptr && codes.move != 0) {
      if (spanStart < spanEnd) (void)lent->Refresh(spanStart, spanEnd - spanStart);
      bitmap = lent->Refresh(at, c.clusters);
    }
    SendMove(message, codes.move, first, at, c.clusters, 3, bitmap);
  }
  return rc;
}

// Asks whether to go on past a file that could not be read; false stops.
bool AskPastBadBlocks(CNtfsFS* volume, CStrings* strings, IMessage* message, const t_DefragCodes& codes,
                      std::uint32_t record) {
  if (message == nullptr || codes.bad == 0) return false;
  std::uint8_t data[4 + 3 * kMaxName + 1] = {};
  CNtfsFileRecord* rec = nullptr;
  std::uint32_t length = 0;
  if (volume->GetFileRecord(record, &rec) == 0) {
    length = FileName(strings, rec, reinterpret_cast<char*>(data + 4), sizeof data - 4);
    data[3] = rec->IsDirectory() ? 1 : 0;
    volume->ReleaseFileRecord(rec);
  }
  zbits::PutLE16(data, std::uint16_t(length));
  return message->SyncRequest(codes.bad, data) != 0;
}

std::uint32_t MoveFiles(CNtfsFS* volume, CStrings* strings, IMessage* message, const t_DefragCodes& codes,
                        const t_Analysis& a, std::uint8_t* buffer, CLentBitmap* lent) {
  std::uint8_t on = 1;
  // Progress counts the clusters of the files to move; a file left where
  // it is counts as done.
  std::uint64_t done = 0;
  for (std::uint32_t i = 0; i < a.count; ++i) {
    const t_Candidate& c = a.files[i];
    if (!c.movable) continue;
    if (message != nullptr) {
      // Between files only: a move once begun is finished.
      if (message->IsCancelled(false)) return ZYNK_FAIL(ZYNK_ERR_CANCELLED);
      message->SetPosition(done);
    }
    done += c.clusters;
    if (message != nullptr && codes.cancel != 0) (void)message->SyncRequest(codes.cancel, nullptr);
    bool moved = false;
    std::uint32_t rc = MoveFile(volume, message, codes, c, buffer, &moved, lent);
    if (message != nullptr && codes.cancel != 0) (void)message->SyncRequest(codes.cancel, &on);
    if (rc == ZYNK_ERR_CANT_READ) {
      if (!AskPastBadBlocks(volume, strings, message, codes, c.record)) return ZYNK_FAIL(ZYNK_ERR_CANCELLED);
      rc = 0;
    }
    if (rc != 0) return rc;
    if (!moved && message != nullptr) message->Print(1, "File 0x%x is left fragmented: no free run of %u clusters",
                                                     c.record, c.clusters);
  }
  if (message != nullptr) message->SetPosition(done);
  return 0;
}

}  // namespace

std::uint32_t DefragNtfs(CMemoryManager* manager, CStrings* strings, CRWBlock* block, CTime* time, IMessage* message,
                         const std::uint8_t* options, std::uint8_t* report, std::uint32_t reportSize,
                         std::uint32_t* used) {
  if (used != nullptr) *used = 0;
  t_DefragCodes codes;
  if (options != nullptr) {
    if (zbits::GetLE32(options) < 32) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    codes.report = zbits::GetLE32(options + 16);
    codes.bad = zbits::GetLE32(options + 20);
    codes.move = zbits::GetLE32(options + 24);
    codes.cancel = zbits::GetLE32(options + 28);
  }
  auto* volume = new (manager) CNtfsFS(manager, strings, time);
  if (volume == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = volume->Mount(block, 0);
  // Opening the root settles whether the volume may be written.
  if (rc == 0) rc = volume->OpenRoot();
  // Nothing moves on a volume whose clusters do not add up.
  CNtfsFS::t_CheckCounts counts{};
  if (rc == 0) {
    if (message != nullptr) message->Print(0, "Analyzing volume...");
    rc = volume->CheckClusters(nullptr, &counts);
  }
  t_Analysis a;
  void* data = nullptr;
  if (rc == 0 && !Grow(manager, &data, &a.reportCap, kReportHeader + 20, 1)) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  if (rc == 0) {
    a.report = static_cast<std::uint8_t*>(data);
    a.reportSize = kReportHeader;
    rc = Analyse(volume, manager, strings, message, a);
    if (rc == 0 && message != nullptr) message->SetPosition(message->GetTotal());
  }
  bool go = rc == 0;
  if (rc == 0) {
    FillHeader(volume, a, counts);
    std::memset(a.report + a.reportSize, 0, 20);  // the entry that ends the list
    if (report != nullptr && reportSize != 0) {
      // Whole entries only, and always the end of the list.
      std::uint32_t n = kReportHeader;
      while (n < a.reportSize && n + zbits::GetLE32(a.report + n) + 20 <= reportSize) n += zbits::GetLE32(a.report + n);
      if (n + 20 <= reportSize) {
        std::memcpy(report, a.report, n);
        std::memset(report + n, 0, 20);
        if (used != nullptr) *used = n + 20;
      }
    }
    if (message != nullptr && codes.report != 0) go = message->SyncRequest(codes.report, a.report) != 0;
  }
  if (rc == 0 && go && a.count != 0) {
    if (block->IsReadOnly()) {
      go = false;  // analysis only
    } else if (volume->IsReadOnly()) {
      rc = ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);  // dirty or hibernated
    } else if (counts.errors != 0) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
  }
  if (rc == 0 && go && a.count != 0) {
    auto* buffer = static_cast<std::uint8_t*>(manager->Malloc(std::size_t(kCopyClusters) * volume->GetClusterSize()));
    if (buffer == nullptr) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    CLentBitmap lent(volume);
    if (rc == 0) {
      if (message != nullptr) {
        message->Print(0, "Defragmenting volume...");
        std::uint64_t total = 0;
        for (std::uint32_t i = 0; i < a.count; ++i) total += a.files[i].movable ? a.files[i].clusters : 0;
        message->SetTotal(total);
        message->SetPosition(0);
        // The first move request shows the whole volume, no range yet.
        SendMove(message, codes.move, 0, 0, 0, 0, codes.move != 0 ? lent.Refresh(0, 0) : kNullHandle);
      }
      rc = MoveFiles(volume, strings, message, codes, a, buffer, &lent);
      manager->Free(buffer);
    }
  }
  if (a.report != nullptr) manager->Free(a.report);
  if (a.files != nullptr) manager->Free(a.files);
  delete volume;
  return rc;
}

}  // namespace ZYNK
