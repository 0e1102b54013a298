// Write sessions: opening, announcing the data, queuing it into the cache,
// closing, and the writer thread that drains the cache to the drive.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cdb/Ccdb_Core.h"

namespace {
// The packet the session head (the ISO 9660 descriptors) is written in.
constexpr int32_t kSessionPacketBlocks = 21;
constexpr int32_t kCopyBackBlocks = 20;
}  // namespace

int32_t Ccdb_Core::OpenSession(uint8_t drive, int32_t flags, uint8_t kind) {
  if (m_status) return m_status;
  uint32_t f = static_cast<uint32_t>(flags);
  if (m_sessionOpen) {
    CDB_FAIL("Ccdb_Core::OpenSession(): EXITing with failure, session is opened already, status %ld ( 0x%X )\n", 77L, 77);
    return 77;
  }
  if (drive == 0 || drive > m_driveCount) {
    CDB_FAIL("Ccdb_Core::OpenSession(): EXITing with failure, drive %ld is out of range %ld, status %ld ( 0x%X )\n",
             static_cast<long>(drive), static_cast<long>(m_driveCount), 15L, 15);
    return 15;
  }
  if (kind == 0 && (f & (cdbmode::kIso | cdbmode::kRaw | cdbmode::kRawSub | cdbmode::kMulti))) {
    CDB_FAIL_AT(kCdbCoreModule, "Only TAO or SAO (no sub, no raw, no multisession, no ISO9660) currently supported for burning audio data.\n");
    return 22;
  }
  if ((f & cdbmode::kRaw) && (f & cdbmode::kIso)) {
    CDB_FAIL("Ccdb_Core::OpenSession(): EXITing with failure, ISO9660 is not supported with RAW mode ( 0x%08X ), status %ld ( 0x%X )\n",
             f, 22L, 22);
    return 22;
  }
  if ((f & cdbmode::kSao) && !(f & (cdbmode::kRaw | cdbmode::kRawSub)) && kind == 2) {
    CDB_FAIL("Ccdb_Core::OpenSession(): EXITing with failure, MODE2 is not supported with SAO mode ( 0x%08X ), status %ld ( 0x%X )\n",
             f, 22L, 22);
    return 22;
  }
  int32_t s = OsWrap_ResetEvent(m_readySession);
  if (!s) s = OsWrap_ResetEvent(m_newSession);
  if (s) {
    CDB_FAIL("Ccdb_Core::OpenSession(): EXITing with failure, OsWrap_ResetEvent( %p ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(m_readySession), static_cast<long>(s), s);
    return s;
  }
  if ((s = OsWrap_CreateSemaphore(&m_dirtySem)) != 0) {
    CDB_FAIL("Ccdb_Core::OpenSession(): EXITing with failure, OsWrap_CreateSemaphore( %p ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(&m_dirtySem), static_cast<long>(s), s);
    return s;
  }
  m_currentDrive = drive - 1;
  m_dataKind = kind;
  Ccdb_Device* d = m_drives[m_currentDrive];
  if ((s = d->OpenSession(f, kind)) != 0) {
    CDB_FAIL("Ccdb_Core::OpenSession(): EXITing with failure, OpenSession( 0x%08X ) failed, status %ld ( 0x%X )\n", f,
             static_cast<long>(s), s);
    OsWrap_DestroySemaphore(m_dirtySem);
    m_dirtySem = nullptr;
    return s;
  }
  if ((s = AllocateCacheMemory()) != 0) {
    CDB_FAIL("Ccdb_Core::OpenSession(): EXITing with failure, AllocateCacheMemory() failed, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
    OsWrap_DestroySemaphore(m_dirtySem);
    m_dirtySem = nullptr;
    return s;
  }
  InvalidateCache();
  int32_t nwa = 0;
  uint32_t valid = 0;
  d->GetNextWritableAddress(&nwa, &valid);
  m_nextWritable = m_driveNextWritable = nwa;
  if (d->WriteModeFlags() & cdbmode::kSao) m_nextWritable += 150;
  if (f & cdbmode::kIso) {
    CDB_FAIL("Ccdb_Core::OpenSession(): Updating Next Writable Address with ISO9660 file system overhead\n");
    m_nextWritable += kSessionPacketBlocks;
  }
  m_sessionOpen = 1;
  m_writerExit = 0;
  m_abort = 0;
  m_padding = 0;
  m_blocksWritten = 0;
  m_keepOpen = 1;
  if ((s = OsWrap_CreateThread(CacheThread, this)) != 0) {
    CDB_FAIL("Ccdb_Core::OpenSession(): EXITing with failure, OsWrap_CreateThread( %p, %p ) failed, status %ld ( 0x%X )\n",
             reinterpret_cast<void*>(CacheThread), static_cast<void*>(this), static_cast<long>(s), s);
    OsWrap_DestroySemaphore(m_dirtySem);
    m_dirtySem = nullptr;
    m_sessionOpen = 0;
    m_keepOpen = 0;
    return s;
  }
  return 0;
}

int32_t Ccdb_Core::CreateFile(const char* name, int32_t size) {
  if (m_status) return m_status;
  if (!m_sessionOpen) {
    CDB_FAIL("Ccdb_Core::CreateFile(): EXITing with failure, session is NOT opened yet, status %ld ( 0x%X )\n", 77L, 77);
    return 77;
  }
  std::memset(m_fileName, 0, sizeof m_fileName);
  if (name) std::strncpy(m_fileName, name, 13);
  for (char* p = m_fileName; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  Ccdb_Device* d = m_drives[m_currentDrive];
  uint32_t flags = d->WriteModeFlags();
  // The packet's one file record holds the file's length in 32 bits: a file
  // of 4 GiB or more would be described with a wrong length.
  if ((flags & cdbmode::kIso) && static_cast<int64_t>(size) * 2048 > 0xFFFFFFFFll) {
    CDB_FAIL("Ccdb_Core::CreateFile(): EXITing with failure, file of %ld blocks is too large for one ISO9660 file record, status %ld ( 0x%X )\n",
             static_cast<long>(size), 27L, 27);
    return 27;
  }
  if (size < 0) {
    CDB_FAIL("Ccdb_Core::CreateFile(): EXITing with failure, negative file size ( %ld ), status %ld ( 0x%X )\n",
             static_cast<long>(size), 22L, 22);
    return cdbstatus::kInvalid;
  }
  const bool iso = (flags & cdbmode::kIso) != 0;
  const int64_t dataSize = static_cast<int64_t>(size) + (iso ? kSessionPacketBlocks : 0);
  int64_t padding = 0;
  if (d->StoredMediaType() > 0 && !cdbmedia::IsCd(d->StoredMediaType()) && dataSize <= 524287 &&
      (flags & cdbmode::kPad) && !(flags & cdbmode::kMulti))
    padding = 524288 - dataSize;
  // A session that cannot fit is refused before its first block goes out: on
  // write-once media every block written to a session that then runs out of
  // room is lost.
  if (dataSize + padding > static_cast<int64_t>(d->FreeBlocks())) {
    CDB_FAIL("Ccdb_Core::CreateFile(): EXITing with failure, file of %ld blocks and padding of %ld blocks exceed the medium's %lu free blocks, status %ld ( 0x%X )\n",
             static_cast<long>(dataSize), static_cast<long>(padding), static_cast<unsigned long>(d->FreeBlocks()),
             static_cast<long>(cdbstatus::kTooBig), cdbstatus::kTooBig);
    return cdbstatus::kTooBig;
  }
  m_dataSize = static_cast<int32_t>(dataSize);
  m_blocksQueued = 0;
  if (iso) {
    CDB_FAIL("Ccdb_Core::CreateFile(): Updating file size with ISO9660 file system overhead\n");
    m_blocksQueued += kSessionPacketBlocks;
  }
  m_padding = static_cast<int32_t>(padding);
  return 0;
}

int32_t Ccdb_Core::CreateTracksFile(const char* name, const int32_t* sizes, uint32_t count) {
  if (!name || !sizes || count == 0) {
    CDB_FAIL_AT(kCdbCoreModule, "Null pointer given p__PCHAR__TracksFileName=%p, p__PLONG__TrackSizesInLBs=%p, p__ULONG__NumberOfTracks = %d.\n",
                static_cast<const void*>(name), static_cast<const void*>(sizes), static_cast<int>(count));
    return 22;
  }
  int64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (sizes[i] < 0) {
      CDB_FAIL_AT(kCdbCoreModule, "Track %lu has a negative size ( %ld ), aborting.\n", static_cast<unsigned long>(i),
                  static_cast<long>(sizes[i]));
      return cdbstatus::kInvalid;
    }
    total += sizes[i] + (i ? 150 : 0);
  }
  // The sum is announced as one 32-bit size; a larger one cannot fit any medium.
  if (total > INT32_MAX) {
    CDB_FAIL_AT(kCdbCoreModule, "Tracks of %lld blocks in all exceed one session, aborting.\n", static_cast<long long>(total));
    return cdbstatus::kTooBig;
  }
  auto* list = static_cast<int32_t*>(OsWrap_AllocateMemory(count * sizeof(int32_t)));
  if (!list) {
    CDB_FAIL_AT(kCdbCoreModule, "Could not allocate %d bytes, aborting.\n", static_cast<int>(count * sizeof(int32_t)));
    return 12;
  }
  std::memcpy(list, sizes, count * sizeof(int32_t));
  OsWrap_FreeMemory(m_tracks);
  m_tracks = list;
  m_trackCount = static_cast<int32_t>(count);
  m_trackIndex = 0;
  int32_t s = CreateFile(name, static_cast<int32_t>(total));
  if (s) CDB_FAIL_AT(kCdbCoreModule, "Ccdb_Core::CreateFile failed, aborting.\n");
  return s;
}

int32_t Ccdb_Core::SessionBlockSize() const {
  uint32_t flags = m_drives[m_currentDrive]->WriteModeFlags();
  if (m_dataKind == 0) return 2352;
  if ((flags & cdbmode::kSao) && (flags & cdbmode::kRawSub)) return 2448;
  if ((flags & cdbmode::kSao) && (flags & cdbmode::kRaw)) return 2352;
  return 2048;
}

int32_t Ccdb_Core::QueueBlocks(const void* data, int32_t length, int32_t blockSize) {
  int32_t s = 0;
  Ccdb_CacheObject* o = GetCleanCacheObject(4, m_newSession, &s, &m_writerExit);
  if (!o) {
    CDB_FAIL("Ccdb_Core::Write(): EXITing with failure, GetCleanCacheObject( %ld, %p, %p ) failed, status %ld ( 0x%X )\n",
             4L, static_cast<void*>(m_newSession), static_cast<void*>(&s), static_cast<long>(s), s);
    CDB_FAIL("Cache object is null, breaking execution with failure, error code %d(0x%04X).\n", s, s);
    return s ? s : 12;
  }
  if (data && length) std::memcpy(o->m_data, data, static_cast<size_t>(length));
  o->m_byteCount = length;
  o->m_blockCount = length / blockSize;
  uint32_t flags = m_drives[m_currentDrive]->WriteModeFlags();
  if ((flags & cdbmode::kSao) && (flags & (cdbmode::kRaw | cdbmode::kRawSub)))
    OsWrap_ScrambleSectors(o->m_data, static_cast<uint32_t>(o->m_blockCount), static_cast<size_t>(blockSize));
  m_blocksQueued += o->m_blockCount;
  o->m_lba = m_nextWritable;
  m_nextWritable += o->m_blockCount;
  MarkCleanCacheObjectAsDirty(o);
  if ((s = OsWrap_SignalSemaphore(m_dirtySem)) != 0) {
    CDB_FAIL("Ccdb_Core::Write(): EXITing with failure, OsWrap_SignalSemaphore( %p ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(m_dirtySem), static_cast<long>(s), s);
    CDB_FAIL("OsWrap_SignalSemaphore failed, breaking execution with failure, error code %d(0x%04X).\n", s, s);
  }
  return s;
}

int32_t Ccdb_Core::Write(const void* data, int32_t length) {
  if (m_status) {
    CDB_FAIL("Ccdb_Core::Write(): EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n",
             static_cast<long>(m_status), m_status);
    CDB_FAIL("Init status is bad, breaking execution with failure, error code %d(0x%04X).\n", m_status, m_status);
    return m_status;
  }
  Ccdb_ScopedLock lock(m_mutex);
  int32_t s = 0;
  int32_t blockSize = 0;
  if (!m_sessionOpen) {
    s = 77;
    CDB_FAIL("Ccdb_Core::Write(): EXITing with failure, session is NOT opened yet, status %ld ( 0x%X )\n", 77L, 77);
    CDB_FAIL("Session is not open, breaking execution with failure, error code %d(0x%04X).\n", s, s);
  } else if (m_writerExit != 0) {
    s = 103;
    CDB_FAIL("Cache thread died already, breaking execution with failure, error code %d(0x%04X).\n", s, s);
  } else if (length > Ccdb_CacheObject::kDataSize) {
    s = 14;
    CDB_FAIL("Ccdb_Core::Write(): EXITing with failure, buffer size ( %ld ) exceeds upper limit ( %ld ), status %ld ( 0x%X )\n",
             static_cast<long>(length), 61440L, 14L, 14);
    CDB_FAIL("To large buffer given, breaking execution with failure, error code %d(0x%04X).\n", s, s);
  } else if (length != 0 && m_blocksQueued >= m_dataSize + m_padding) {
    s = 77;
    CDB_FAIL("Ccdb_Core::Write(): EXITing with failure, LBs written ( %ld ) exceeds file size in LBs ( %ld ), padding ( %ld ), status %ld ( 0x%X )\n",
             static_cast<long>(m_blocksQueued), static_cast<long>(m_dataSize), static_cast<long>(m_padding), 77L, 77);
    CDB_FAIL("End-of-file has reached, breaking execution with failure, error code %d(0x%04X).\n", s, s);
  } else if (length < 0 || length % (blockSize = SessionBlockSize()) != 0) {
    // A piece that is not whole blocks would lose its tail on the medium.
    s = 22;
    CDB_FAIL("Ccdb_Core::Write(): EXITing with failure, buffer size ( %ld ) is not a multiple of the block size ( %ld ), status %ld ( 0x%X )\n",
             static_cast<long>(length), static_cast<long>(blockSize), 22L, 22);
  }
  if (s == 0) {
    uint32_t flags = m_drives[m_currentDrive]->WriteModeFlags();
    const auto* p = static_cast<const uint8_t*>(data);
    bool tracks = m_dataKind == 0 && (flags & cdbmode::kSao) && length != 0 && m_trackCount > 0;
    // A track's pause follows the block that completes it, as the cue sheet
    // places it.
    auto pauseAtBoundary = [&]() -> int32_t {
      if (!tracks || m_nextWritable != m_boundary || m_trackIndex + 1 >= m_trackCount) return 0;
      CDB_FAIL("Track boundary was exactly hit at %ld.\n", static_cast<long>(m_boundary));
      ++m_trackIndex;
      m_boundary += m_tracks[m_trackIndex] + 150;
      if (m_boundary == m_dataSize) ++m_boundary;
      std::memset(m_work, 0, sizeof m_work);
      int32_t r = 0;
      for (int i = 0; i < 15 && r == 0; ++i) r = QueueBlocks(m_work, 10 * blockSize, blockSize);
      return r;
    };
    if (tracks) {
      if (!m_boundarySet) {
        m_boundary = m_nextWritable + m_tracks[0];
        m_boundarySet = 1;
      }
      if (m_nextWritable + length / blockSize > m_boundary && m_trackIndex + 1 < m_trackCount) {
        CDB_FAIL("Track boundary wasn't hit correctly. Boundary = %ld, Current = %ld, Data size = %ld.\n",
                 static_cast<long>(m_boundary), static_cast<long>(m_nextWritable), static_cast<long>(length / blockSize));
        int32_t head = (m_boundary - m_nextWritable) * blockSize;
        s = QueueBlocks(p, head, blockSize);
        p += head;
        length -= head;
        if (s == 0) s = pauseAtBoundary();
      }
    }
    if (s == 0 && (length > 0 || !tracks)) s = QueueBlocks(p, length, blockSize);
    if (s == 0) s = pauseAtBoundary();
  }
  if (s) CDB_FAIL("Exiting  with failure, error code %d(0x%04X).\n", s, s);
  return s;
}

int32_t Ccdb_Core::CloseFile() {
  if (m_status) return m_status;
  if (!m_sessionOpen) {
    CDB_FAIL("Ccdb_Core::CloseFile(): EXITing with failure, session is NOT opened yet, status %ld ( 0x%X )\n", 77L, 77);
    return 77;
  }
  return 0;
}

int32_t Ccdb_Core::CloseSession(int32_t final) {
  if (m_status) return m_status;
  if (!m_sessionOpen) {
    CDB_FAIL("Ccdb_Core::CloseSession(): EXITing with failure, session is NOT opened yet, status %ld ( 0x%X )\n", 77L, 77);
    return 77;
  }
  if (m_padding > 0) {
    std::memset(m_work, 0, sizeof m_work);
    int32_t left = m_padding;
    while (left > 0) {
      if (m_abort) {
        CDB_FAIL("Do not sending padding LBs as operation has aborted.\n");
        break;
      }
      if (m_statistic && m_statistic(-1, m_statisticUser) != 0) {
        CDB_FAIL("Aborting padding LBs writing by user request.\n");
        break;
      }
      int32_t n = left < 16 ? left : 16;
      if (int32_t s = Write(m_work, n * 2048)) {
        CDB_FAIL("Write of padding LB failed, breaking execution with failure, error code %d(0x%04X).\n", s, s);
        CDB_FAIL("Write of padding LBs failed, breaking execution with failure, error code %d(0x%04X).\n", s, s);
        break;
      }
      left -= n;
    }
  }
  if (final) m_keepOpen = 0;
  // The end mark is queued only while the writer runs; a writer that has
  // ended already set the ready event, and the session is ended the same
  // way below, so that its failure is reported and a new session can open.
  if (m_writerExit == 0) {
    if (int32_t s = Write(nullptr, 0)) {
      CDB_FAIL("Ccdb_Core::CloseSession(): EXITing with failure, Write( %p, %ld ) failed, status %ld ( 0x%X )\n", nullptr,
               0L, static_cast<long>(s), s);
      if (m_writerExit == 0) return s;
    }
  }
  int32_t s = OsWrap_SetEvent(m_newSession);
  if (s) {
    CDB_FAIL("Ccdb_Core::CloseSession(): EXITing with failure, OsWrap_SetEvent( %p ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(m_newSession), static_cast<long>(s), s);
    return s;
  }
  CDB_FAIL("Ccdb_Core::CloseSession(): Blocked on ready session event...\n");
  if ((s = OsWrap_WaitEvent(m_readySession)) != 0) {
    CDB_FAIL("Ccdb_Core::CloseSession(): EXITing with failure, OsWrap_WaitEvent( %p ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(m_readySession), static_cast<long>(s), s);
    return s;
  }
  InvalidateCache();
  s = OsWrap_DestroySemaphore(m_dirtySem);
  m_dirtySem = nullptr;
  m_sessionOpen = 0;
  if (s) {
    CDB_FAIL("Ccdb_Core::CloseSession(): EXITing with failure, OsWrap_DestroySemaphore( %p ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(m_dirtySem), static_cast<long>(s), s);
    return s;
  }
  OsWrap_FreeMemory(m_tracks);
  m_tracks = nullptr;
  m_trackCount = m_trackIndex = m_boundary = m_boundarySet = 0;
  if (int32_t w = m_writerExit) {
    CDB_FAIL("Ccdb_Core::CloseSession(): EXITing with failure, cache thread exit code is bad, status %ld ( 0x%X )\n",
             static_cast<long>(w), w);
    CDB_FAIL("Ccdb_Core::CloseSession(): the medium holds %ld of the session's %ld blocks and its session was not closed\n",
             static_cast<long>(m_blocksWritten.load()), static_cast<long>(m_dataSize + m_padding));
    return w;
  }
  return 0;
}

int32_t Ccdb_Core::GetSessionInfo(int32_t* freeBlocks, int16_t* writeSpeed, int32_t* nextWritable) {
  if (m_status) return m_status;
  if (!m_sessionOpen) {
    CDB_FAIL("Ccdb_Core::GetSessionInfo(): EXITing with failure, session is NOT opened yet, status %ld ( 0x%X )\n", 77L, 77);
    return 77;
  }
  Ccdb_Device* d = m_drives[m_currentDrive];
  if (freeBlocks) *freeBlocks = static_cast<int32_t>(d->FreeBlocks());
  if (writeSpeed) *writeSpeed = static_cast<int16_t>(d->CurrentWriteSpeed());
  if (nextWritable) *nextWritable = m_nextWritable;
  return 0;
}

int32_t Ccdb_Core::SetStatisticCallback(CDB_STATISTIC_CALLBACK cb, int32_t user) {
  if (m_status) return m_status;
  if (!m_sessionOpen) {
    CDB_FAIL("Ccdb_Core::SetStatisticCallback(): EXITing with failure, session is NOT opened yet, status %ld ( 0x%X )\n", 77L, 77);
    return 77;
  }
  m_statistic = cb;
  m_statisticUser = user;
  return 0;
}

int32_t Ccdb_Core::SetCriticalCallback(CDB_CRITICAL_CALLBACK cb, int32_t user) {
  if (m_status) return m_status;
  if (!m_sessionOpen) {
    CDB_FAIL("Ccdb_Core::SetCriticalCallback(): EXITing with failure, session is NOT opened yet, status %ld ( 0x%X )\n", 77L, 77);
    return 77;
  }
  m_critical = cb;
  m_criticalUser = user;
  return 0;
}

void Ccdb_Core::FormatISO9660FileSystemPacket() {
  uint8_t* b = m_packet;
  std::memset(b, 0, sizeof m_packet);
  auto both32 = [](uint8_t* p, uint32_t v) {
    zbits::PutLE32(p, v);
    zbits::PutBE32(p + 4, v);
  };
  auto both16 = [](uint8_t* p, uint16_t v) {
    zbits::PutLE16(p, v);
    zbits::PutBE16(p + 2, v);
  };
  auto record = [&](uint8_t* r, uint32_t extent, uint32_t length, uint8_t flags, const char* id, uint8_t idLength) {
    r[0] = static_cast<uint8_t>(33 + idLength + ((idLength & 1) ? 0 : 1));
    both32(r + 2, extent);
    both32(r + 10, length);
    r[25] = flags;
    both16(r + 28, 1);
    r[32] = idLength;
    std::memcpy(r + 33, id, idLength);
  };
  uint32_t n = static_cast<uint32_t>(m_dataSize);
  uint8_t* pvd = b + 16 * 2048;
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  both32(pvd + 80, n);
  both16(pvd + 120, 1);
  both16(pvd + 124, 1);
  both16(pvd + 128, 2048);
  both32(pvd + 132, 10);
  zbits::PutLE32(pvd + 140, 19);
  zbits::PutBE32(pvd + 148, 20);
  static const char kRootId[1] = {0};
  static const char kParentId[1] = {1};
  record(pvd + 156, 18, 2048, 2, kRootId, 1);
  char guid[129] = {};
  OsWrap_MakeUniqueName(guid, sizeof guid, m_fileName, n);
  std::memcpy(pvd + 190, guid, std::strlen(guid));
  pvd[881] = 1;
  CDB_FAIL("Ccdb_Core::FormatISO9660FileSystemPacket(): Generated GUID <%s>\n", guid);
  uint8_t* term = b + 17 * 2048;
  term[0] = 255;
  std::memcpy(term + 1, "CD001", 5);
  term[6] = 1;
  uint8_t* dir = b + 18 * 2048;
  record(dir, 18, 2048, 2, kRootId, 1);
  record(dir + 34, 18, 2048, 2, kParentId, 1);
  uint8_t l = static_cast<uint8_t>(std::strlen(m_fileName));
  // CreateFile keeps the file below 4 GiB, so its length fits the record.
  record(dir + 68, 21, (n > 21 ? n - 21 : 0) * 2048u, 0, m_fileName, l);
  dir[68] = static_cast<uint8_t>(33 + l + ((l & 1) ? 0 : 1));
  uint8_t* lpath = b + 19 * 2048;
  lpath[0] = 1;
  zbits::PutLE32(lpath + 2, 18);
  zbits::PutLE16(lpath + 6, 1);
  uint8_t* mpath = b + 20 * 2048;
  mpath[0] = 1;
  zbits::PutBE32(mpath + 2, 18);
  zbits::PutBE16(mpath + 6, 1);
}

void Ccdb_Core::Critical(int32_t status) {
  if (m_critical) m_critical(status, m_criticalUser);
}

void CacheThread(void* core) { static_cast<Ccdb_Core*>(core)->RunCacheThread(); }

void Ccdb_Core::RunCacheThread() {
  Ccdb_Device* d = m_drives[m_currentDrive];
  int32_t s = 0;
  uint32_t flags = 0;
  bool failedInLoop = false;
  static uint8_t copyBack[kCopyBackBlocks * 2048];
  int32_t copied = 0;
  bool doCopyBack = false;
  CDB_FAIL_AT(kCdbCoreModule, "Blocked on new session event...\n");
  if ((s = OsWrap_WaitEvent(m_newSession)) != 0) {
    CDB_FAIL_AT(kCdbCoreModule, "OsWrap_WaitEvent( %p ) failed, status %ld ( 0x%X )\n", static_cast<void*>(m_newSession), static_cast<long>(s), s);
    Critical(s);
    goto end;
  }
  if (m_abort) {
    s = 103;
    CDB_FAIL_AT(kCdbCoreModule, "Allowed to die ( %ld ), status %ld ( 0x%X )\n", 1L, static_cast<long>(s), s);
    Critical(s);
    goto end;
  }
  flags = d->WriteModeFlags();
  if (m_dataKind == 0 && (flags & cdbmode::kSao)) {
    if (m_trackCount == 0) {
      s = 103;
      CDB_FAIL_AT(kCdbCoreModule, "Number of tracks is 0, aborting.\n");
      Critical(s);
      goto end;
    }
    s = d->ContinueWithOpenedSession(m_tracks, static_cast<uint32_t>(m_trackCount));
  } else {
    int32_t one = m_dataSize + m_padding;
    s = d->ContinueWithOpenedSession(&one, 1);
    if (s == 0 && !cdbmedia::IsCd(d->StoredMediaType()) && (flags & cdbmode::kPacket)) d->SetPacketMode(1);
  }
  if (s) {
    CDB_FAIL_AT(kCdbCoreModule, "*** Ccdb_Device::CacheThread(): ContinueWithOpenedSession( %ld ) failed, status %ld ( 0x%X )\n",
                static_cast<long>(m_dataSize + m_padding), static_cast<long>(s), s);
    Critical(s);
    goto end;
  }
  {
    int32_t position = -150;
    bool raw = flags & (cdbmode::kRaw | cdbmode::kRawSub);
    if ((flags & cdbmode::kSao) && raw) {
      position = d->LeadInAddress();
      int32_t size = -150 - position;
      CDB_FAIL_AT(kCdbCoreModule, "SAO RAW or SAO RAW SUB detected, writing lead-in, SAOLBA ( %ld ), Lead-in size in LBs %ld\n",
                  static_cast<long>(position), static_cast<long>(size));
      std::memset(m_work, 0, sizeof m_work);
      for (int32_t i = 0; i < size / 16 && s == 0; ++i, position += 16) {
        if ((s = d->Write10(m_work, 16 * 96, position, 16)) != 0) {
          CDB_FAIL_AT(kCdbCoreModule, "Lead-in main, [ int ] Write10( %p, %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n",
                      static_cast<void*>(m_work), 1536L, static_cast<long>(position), 16L, static_cast<long>(s), s);
          Critical(s);
        }
      }
      if (s == 0 && position < -150) {
        int32_t rest = -150 - position;
        CDB_FAIL_AT(kCdbCoreModule, "SAO RAW or SAO RAW SUB detected, writing lead-in, SAOLBA ( %ld ), Padding packet size in LBs %ld\n",
                    static_cast<long>(position), static_cast<long>(rest));
        if ((s = d->Write10(m_work, static_cast<uint32_t>(rest * 96), position, static_cast<uint32_t>(rest))) != 0) {
          CDB_FAIL_AT(kCdbCoreModule, "Lead-in padding, [ int ] Write10( %p, %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n",
                      static_cast<void*>(m_work), static_cast<long>(rest * 96), static_cast<long>(position),
                      static_cast<long>(rest), static_cast<long>(s), s);
          Critical(s);
        }
        position = -150;
      }
      if (s) {
        CDB_FAIL_AT(kCdbCoreModule, "Lead-in, [ ext ] Write10( %p, ???, ???, ??? ) failed, status %ld ( 0x%X )\n",
                    static_cast<void*>(m_work), static_cast<long>(s), s);
        goto end;
      }
    }
    if (flags & cdbmode::kSao) {
      if (!raw) position = m_driveNextWritable;
      int32_t bs = 2048;
      if (flags & cdbmode::kRaw) {
        CDB_FAIL_AT(kCdbCoreModule, "SAO RAW detected, LB size in UCHARs %ld -> %ld\n", 2048L, 2352L);
        bs = 2352;
      }
      if (flags & cdbmode::kRawSub) {
        CDB_FAIL_AT(kCdbCoreModule, "SAO RAW SUB detected, LB size in UCHARs %ld -> %ld\n", static_cast<long>(bs), 2448L);
        bs = 2448;
      }
      if (m_dataKind == 0) bs = 2352;
      CDB_FAIL_AT(kCdbCoreModule, "SAO detected, writing pregap, SAOLBA ( %ld )\n", static_cast<long>(position));
      for (int i = 0; i < 15 && s == 0; ++i, position += 10) {
        std::memset(m_work, 0, static_cast<size_t>(10 * bs));
        if (raw) {
          FormatRawSectorHeaders(m_work, 10, static_cast<uint32_t>(bs), position, m_dataKind);
          OsWrap_ScrambleSectors(m_work, 10, static_cast<size_t>(bs));
        }
        if ((s = d->Write10(m_work, static_cast<uint32_t>(10 * bs), position, 10)) != 0) {
          CDB_FAIL_AT(kCdbCoreModule, "Pregap, [ int ] Write10( %p, %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n",
                      static_cast<void*>(m_work), static_cast<long>(10 * bs), static_cast<long>(position), 10L,
                      static_cast<long>(s), s);
          Critical(s);
          CDB_FAIL_AT(kCdbCoreModule, "Pregap, [ ext ] Write10( %p, %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n",
                      static_cast<void*>(m_work), static_cast<long>(10 * bs), static_cast<long>(position), 10L,
                      static_cast<long>(s), s);
          goto end;
        }
      }
    }
  }
  if (flags & cdbmode::kIso) {
    CDB_FAIL_AT(kCdbCoreModule, "ISO9660 detected, writing file system packet\n");
    FormatISO9660FileSystemPacket();
    // The packet stands just in front of the data, at the start of the
    // session's data area (LBA 0 on a blank medium).
    int32_t at = m_driveNextWritable + ((flags & cdbmode::kSao) ? 150 : 0);
    if ((s = d->Write10(m_packet, sizeof m_packet, at, kSessionPacketBlocks)) != 0) {
      CDB_FAIL_AT(kCdbCoreModule, "File system packet, Write10( %p, %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n",
                  static_cast<void*>(m_packet), 43008L, static_cast<long>(at), 21L, static_cast<long>(s), s);
      Critical(s);
      goto end;
    }
  }
  doCopyBack = m_driveNextWritable != 0 &&
               (d->StoredMediaType() == cdbmedia::kDvdPlusRw || d->StoredMediaType() == cdbmedia::kDvdRam);
  {
    int32_t lastPercent = 0;
    for (;;) {
      if ((s = OsWrap_WaitSemaphore(m_dirtySem)) != 0) {
        CDB_FAIL_AT(kCdbCoreModule, "OsWrap_WaitSemaphore( %p ) failed, status %ld ( 0x%X )\n", static_cast<void*>(m_dirtySem), static_cast<long>(s), s);
        Critical(s);
        failedInLoop = true;
        break;
      }
      if (m_abort) {
        s = 103;
        CDB_FAIL_AT(kCdbCoreModule, "Allowed to die ( %ld ), status %ld ( 0x%X )\n", 1L, static_cast<long>(s), s);
        Critical(s);
        failedInLoop = true;
        break;
      }
      Ccdb_CacheObject* o = GetDirtyCacheObject();
      if (!o) {
        s = 12;
        CDB_FAIL_AT(kCdbCoreModule, "GetDirtyCacheObject() failed, status %ld ( 0x%X )\n", static_cast<long>(s), s);
        Critical(s);
        failedInLoop = true;
        break;
      }
      if (o->m_blockCount == 0) {
        CDB_FAIL_AT(kCdbCoreModule, "Tail packet received ( %ld )\n", static_cast<long>(o->m_index));
        MarkDirtyCacheObjectAsClean(o);
        CDB_FAIL_AT(kCdbCoreModule, "Tail packet received ( %ld ), synchronizing\n", static_cast<long>(o->m_index));
        break;
      }
      if ((s = d->Write(o->m_data, static_cast<uint32_t>(o->m_byteCount), o->m_lba, static_cast<uint32_t>(o->m_blockCount))) != 0) {
        CDB_FAIL_AT(kCdbCoreModule, "Track, Write( %p, %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n", static_cast<void*>(o->m_data),
                    static_cast<long>(o->m_byteCount), static_cast<long>(o->m_lba), static_cast<long>(o->m_blockCount),
                    static_cast<long>(s), s);
        Critical(s);
        CDB_FAIL_AT(kCdbCoreModule, "Error, breaking execution with failure, error code %d(0x%04X).\n", s, s);
        MarkDirtyCacheObjectAsClean(o);
        failedInLoop = true;
        break;
      }
      if (doCopyBack && copied < kCopyBackBlocks) {
        int32_t n = o->m_blockCount < kCopyBackBlocks - copied ? o->m_blockCount : kCopyBackBlocks - copied;
        std::memcpy(copyBack + copied * 2048, o->m_data, static_cast<size_t>(n) * 2048);
        copied += n;
      }
      m_blocksWritten += o->m_blockCount;
      MarkDirtyCacheObjectAsClean(o);
      if (m_statistic) {
        int32_t total = m_dataSize + m_padding;
        int32_t percent = m_dataSize < 1 ? 0 : static_cast<int32_t>(static_cast<int64_t>(m_blocksWritten) * 100 / total);
        if (percent > lastPercent) {
          lastPercent = percent;
          m_statistic(percent, m_statisticUser);
        }
      }
    }
  }
  if (failedInLoop) {
    d->FlushCache();
    CDB_FAIL_AT(kCdbCoreModule, "Main writing loop exited, breaking execution with failure, error code %d(0x%04X).\n", s, s);
    goto end;
  }
  if (doCopyBack && copied > 0) {
    d->FlushCache();
    if ((s = d->Write10(copyBack, static_cast<uint32_t>(copied) * 2048, 0, static_cast<uint32_t>(copied))) != 0) {
      CDB_FAIL_AT(kCdbCoreModule, "Ccdb_Device::Write failed, breaking execution with failure, error code %d(0x%04X).\n", s, s);
      Critical(s);
      goto end;
    }
  }
  if ((s = d->FlushCache()) != 0) {
    CDB_FAIL_AT(kCdbCoreModule, "FlushCache() for device %ld failed, status %ld ( 0x%X )\n", static_cast<long>(m_currentDrive),
                static_cast<long>(s), s);
    Critical(s);
    goto end;
  }
  if (m_keepOpen == 0) {
    if ((s = d->CloseSession()) != 0) {
      CDB_FAIL_AT(kCdbCoreModule, "CloseSession() for device %ld failed, status %ld ( 0x%X )\n", static_cast<long>(m_currentDrive),
                  static_cast<long>(s), s);
      Critical(s);
      goto end;
    }
    if (flags & cdbmode::kEject) {
      CDB_FAIL_AT(kCdbCoreModule, "Ejecting the disc...\n");
      if ((s = d->Eject()) != 0) {
        CDB_FAIL_AT(kCdbCoreModule, "Eject() for device %ld failed, status %ld ( 0x%X )\n", static_cast<long>(m_currentDrive),
                    static_cast<long>(s), s);
        Critical(s);
        goto end;
      }
    } else {
      CDB_FAIL_AT(kCdbCoreModule, "Ejecting the disc skipped by user\n");
    }
  }
end:
  // The objects go back to the clean list on the closing caller's thread,
  // once this thread has ended: a producer may still hold one now.
  m_writerExit = s;
  CDB_FAIL_AT(kCdbCoreModule, "EXITing with %s, exit code %ld ( 0x%X )\n", s ? "failure" : "success", static_cast<long>(s), s);
  // Last: once the closing caller wakes, the core may go away.
  if (int32_t e = OsWrap_SetEvent(m_readySession)) CDB_FAIL_AT(kCdbCoreModule, "OsWrap_SetEvent( %p ) failed, status %ld ( 0x%X )\n", static_cast<void*>(m_readySession), static_cast<long>(e), e);
}
