// Raw copy of a CD from one drive to another, session by session in SAO with
// a cue sheet made from the source's table of contents; a writer thread of
// its own drains the cache to the target.
#include <cstring>

#include "cdb/Ccdb_ContentReader.h"
#include "cdb/Ccdb_Core.h"

namespace {
const char* const kCopyRawModule = "cdb/Ccdb_CoreDiscCopyRaw";
constexpr int32_t kChunk = 10;

void ConvertTocToCueSheet(const CDB_TOC_INFO* toc, uint8_t* sheet, uint32_t* length, uint8_t session, int32_t* lba,
                          bool raw) {
  uint32_t n = 0;
  auto entry = [&](uint8_t ctl, uint8_t tno, uint8_t index, uint8_t form, int32_t at) {
    uint8_t* e = sheet + 8 * n++;
    e[0] = ctl;
    e[1] = tno;
    e[2] = index;
    e[3] = form;
    e[4] = 0;
    LBAToMSF(at, e + 5);
  };
  uint8_t number = 0, lastCtl = 0x41;
  int32_t q = *lba;
  for (uint32_t i = 0; i < toc->trackCount && n < 200; ++i) {
    const CDB_TOC_TRACK& t = toc->tracks[i];
    if (t.sessionNumber != session) continue;
    uint8_t ctl = t.audioTrack ? 0x01 : 0x41;
    uint8_t form = raw ? 0x40 : (t.audioTrack ? 0x00 : (t.dataMode == 2 ? 0x20 : 0x10));
    if (number == 0) entry(ctl, 0, 0, 0x01, q);
    ++number;
    if (q < t.firstLBA) {
      entry(ctl, number, 0, form, q);
      q = t.firstLBA;
    }
    entry(ctl, number, 1, form, q);
    q = t.realLastLBA + 1;
    lastCtl = ctl;
  }
  entry(lastCtl, 0xAA, 1, 0x01, q);
  *length = 8 * n;
  *lba = q;
}
}  // namespace

void DiscRawCopyWriteThread(void* core) { static_cast<Ccdb_Core*>(core)->RunRawCopyWriter(); }

int32_t Ccdb_Core::CopyPercent() const {
  return (m_pass * 100 + (m_readPercent + m_writePercent) / 2 - 100) / (m_passes ? m_passes : 1);
}

int32_t Ccdb_Core::ReportCopyProgress() {
  if (m_copyProgress && m_copyProgress(m_copyUser, CopyPercent()) != 0) return 103;
  return 0;
}

int32_t Ccdb_Core::DiscCopyRaw(uint8_t source, uint8_t target, int32_t flags, CDB_COPY_PROGRESS_CALLBACK progress,
                               CDB_COPY_MESSAGE_CALLBACK message, int32_t user) {
  m_copyProgress = progress;
  m_copyMessage = message;
  m_copyUser = user;
  m_copyFlags = flags;
  m_writerExit = 0;
  m_readPercent = m_writePercent = 0;
  m_passes = m_pass = 1;
  OsWrap_ResetEvent(m_readySession);
  auto say = [&](const char* text) {
    if (m_copyMessage) m_copyMessage(m_copyUser, text);
  };
  say("Checking drives");
  int32_t s = 0;
  if (source == target) {
    CDB_FAIL_AT(kCopyRawModule, "Source and destination device are the same device.\n");
    return 22;
  }
  if (m_status) {
    CDB_FAIL_AT(kCopyRawModule, "Object was NOT initialized properly, status %ld ( 0x%0X )\n", static_cast<long>(m_status), m_status);
    return m_status;
  }
  if (m_sessionOpen) {
    CDB_FAIL_AT(kCopyRawModule, "Session is opened already, status %ld ( 0x%0X )\n", 77L, 77);
    return 77;
  }
  m_copySource = m_copyTarget = nullptr;
  if ((s = PrepareDriveForRawCopy(source, &m_copySource)) != 0) {
    CDB_FAIL_AT(kCopyRawModule, "Source device initialization failed.\n");
    return s;
  }
  if ((s = PrepareDriveForRawCopy(target, &m_copyTarget)) != 0) {
    CDB_FAIL_AT(kCopyRawModule, "Destination device initialization failed.\n");
    return s;
  }
  say("Reading and verifying TOC for source disc");
  Ccdb_ScopedBuffer tocBuffer(sizeof(CDB_TOC_INFO));
  auto* toc = reinterpret_cast<CDB_TOC_INFO*>(tocBuffer.Get());
  if ((s = ReportCopyProgress()) != 0 || !toc) {
    if (!toc) s = 12;
    CDB_FAIL_AT(kCopyRawModule, "Error, breaking execution with failure, error code %d(0x%04X).\n", s, s);
    return s;
  }
  if ((s = ReadTOCForCD(source, toc, 3)) != 0) {
    CDB_FAIL_AT(kCopyRawModule, "Error, breaking execution with failure, error code %d(0x%04X).\n", s, s);
    return s;
  }
  say("Starting disc copy process");
  if ((s = AllocateCacheMemory()) != 0) return s;
  int32_t lba = -150;
  m_passes = toc->sessionCount ? toc->sessionCount : 1;
  m_sessionOpen = 1;  // no write session may start meanwhile
  for (uint8_t session = 1; session <= toc->sessionCount && s == 0; ++session) {
    m_pass = session;
    if ((s = SessionCopyRaw(toc, session, &lba)) != 0)
      CDB_FAIL_AT(kCopyRawModule, "Error, breaking execution with failure, error code %d(0x%04X).\n", s, s);
  }
  m_sessionOpen = 0;
  if (s == 0 && (flags & 0x100)) {
    say("Ejecting the disc");
    s = m_copyTarget->Eject();
  }
  if (s) CDB_FAIL_AT(kCopyRawModule, "Exiting  with failure, error code %d(0x%04X).\n", s, s);
  return s;
}

int32_t Ccdb_Core::PrepareDriveForRawCopy(uint8_t drive, Ccdb_Device** out) {
  int32_t s = 0;
  Ccdb_Device* d = Drive(drive);
  if (!d) {
    s = 15;
    CDB_FAIL_AT(kCopyRawModule, "EXITing with failure, drive %ld is out of range %ld, status %ld ( 0x%0X )\n", static_cast<long>(drive),
                static_cast<long>(m_driveCount), static_cast<long>(s), s);
  } else if ((s = d->TestUnitReady()) != 0) {
    CDB_FAIL_AT(kCopyRawModule, "EXITing with failure, TestUnitReady() failed, status %ld ( 0x%0X )\n", static_cast<long>(s), s);
  } else {
    Ccdb_ScopedBuffer b(4096);
    if (!b.Get()) {
      s = 12;
      CDB_FAIL_AT(kCopyRawModule, "EXITing with failure, OsWrap_AllocateMemory failed, status %ld ( 0x%0X )\n", static_cast<long>(s), s);
    } else if (d->ReadDvdStructure(b.Get(), 4, 0, 0, 0, 0) == 0) {
      s = 15;
      CDB_FAIL_AT(kCopyRawModule, "Inserted disc is DVD disc, only CD discs should be copied in RAW mode.\n");
    } else {
      *out = d;
    }
  }
  if (s) CDB_FAIL_AT(kCopyRawModule, "Exiting  with failure, error code %d(0x%04X).\n", s, s);
  return s;
}

int32_t Ccdb_Core::SessionCopyRaw(const CDB_TOC_INFO* toc, uint8_t session, int32_t* lba) {
  m_abort = 0;
  OsWrap_SetEvent(m_readySession);
  OsWrap_ResetEvent(m_newSession);
  InvalidateCache();
  int32_t s = OsWrap_CreateSemaphore(&m_dirtySem);
  if (s) return s;
  bool writerStarted = false;
  uint32_t mode = session < toc->sessionCount ? 0x005 : 0x001;
  if ((s = m_copyTarget->OpenSession(mode, 0)) == 0) {
    uint32_t valid = 0;
    m_copyTarget->GetNextWritableAddress(&m_targetStart, &valid);
    *lba = m_targetStart;
    if (m_copyFlags & 0x080) {
      if (m_copyMessage) m_copyMessage(m_copyUser, "Sending OPC");
      m_copyTarget->SendOPC(nullptr, 0, 1);
    }
    m_copyEnd = *lba;
    uint8_t sheet[1624] = {};
    uint32_t length = 0;
    ConvertTocToCueSheet(toc, sheet, &length, session, &m_copyEnd, isRawCopyMode());
    Ccdb_Device::DumpCueSheet(sheet, length);
    s = m_copyTarget->SendCueSheet(sheet, length);
  }
  if (s == 0) {
    OsWrap_ResetEvent(m_readySession);
    if ((s = OsWrap_CreateThread(DiscRawCopyWriteThread, this)) == 0) writerStarted = true;
    m_blocksWritten = 0;
  }
  for (uint32_t i = 0; s == 0 && i < toc->trackCount; ++i)
    if (toc->tracks[i].sessionNumber == session) s = TrackCopyRaw(&toc->tracks[i], lba);
  if (s == 0 && *lba != m_copyEnd) s = 5;
  if (s) {
    CDB_FAIL_AT(kCopyRawModule, "Error, breaking execution with failure, error code %d(0x%04X).\n", s, s);
    m_abort = 1;
  } else {
    s = BackgroundWrite(nullptr, 0, *lba, 0);
  }
  if (writerStarted) {
    OsWrap_SignalSemaphore(m_dirtySem);
    OsWrap_SetEvent(m_newSession);
    OsWrap_WaitEvent(m_readySession);
  }
  if (int32_t f = m_copyTarget->FlushCache())
    if (s == 0) s = f;
  if (s == 0 && m_writerExit != 0) s = m_writerExit;
  OsWrap_DestroySemaphore(m_dirtySem);
  m_dirtySem = nullptr;
  if (s) CDB_FAIL_AT(kCopyRawModule, "Exiting  with failure, error code %d(0x%04X).\n", s, s);
  return s;
}

int32_t Ccdb_Core::TrackCopyRaw(const CDB_TOC_TRACK* t, int32_t* lba) {
  m_dataKind = t->audioTrack ? 0 : t->dataMode;
  bool raw = isRawCopyMode();
  int32_t blockSize = raw ? 2448 : t->blockSize;
  if (blockSize <= 0) blockSize = 2352;
  uint8_t buffer[kChunk * 2448] = {};
  int32_t s = 0;
  auto progress = [&]() -> int32_t {
    int32_t span = m_copyEnd - m_targetStart;
    m_readPercent = span > 0 ? static_cast<int32_t>(static_cast<int64_t>(*lba - m_targetStart) * 100 / span) : 0;
    return ReportCopyProgress();
  };
  while (s == 0 && *lba < t->firstLBA) {
    int32_t n = t->firstLBA - *lba < kChunk ? t->firstLBA - *lba : kChunk;
    std::memset(buffer, 0, sizeof buffer);
    if ((s = BackgroundWrite(buffer, n * blockSize, *lba, n)) != 0) {
      CDB_FAIL_AT(kCopyRawModule, "Pre-gap writing failed, status %d(0x%0X).\n", s, s);
      break;
    }
    *lba += n;
    s = progress();
  }
  int32_t end = t->realLastLBA + 1;
  while (s == 0 && *lba < end) {
    int32_t n = end - *lba < kChunk ? end - *lba : kChunk;
    if (raw)
      s = m_copySource->ReadCD(0, *lba, static_cast<uint32_t>(n), 0, 1, 1, 3, 1, 1, buffer, static_cast<uint32_t>(n * blockSize));
    else
      s = m_copySource->ReadCD(0, *lba, static_cast<uint32_t>(n), 0, 0, 1, 0, 0, 0, buffer, static_cast<uint32_t>(n * blockSize));
    if (s == 0) s = BackgroundWrite(buffer, n * blockSize, *lba, n);
    if (s) {
      CDB_FAIL_AT(kCopyRawModule, "Error, breaking execution with failure, error code %d(0x%04X).\n", s, s);
      break;
    }
    *lba += n;
    s = progress();
  }
  if (s) CDB_FAIL_AT(kCopyRawModule, "Exiting  with failure, error code %d(0x%04X).\n", s, s);
  return s;
}

int32_t Ccdb_Core::BackgroundWrite(const void* data, int32_t bytes, int32_t lba, int32_t blocks) {
  int32_t s = m_writerExit;
  if (s) {
    CDB_FAIL_AT(kCopyRawModule, "Error, breaking execution with failure, error code %d(0x%04X).\n", s, s);
    return s;
  }
  Ccdb_CacheObject* o = GetCleanCacheObject(4, m_newSession, &s, &m_writerExit);
  if (!o) {
    s = s ? s : 12;
  } else {
    if (data && bytes) std::memcpy(o->m_data, data, static_cast<size_t>(bytes));
    o->m_byteCount = bytes;
    o->m_blockCount = blocks;
    o->m_lba = lba;
    if (isRawCopyMode() && m_dataKind != 0 && blocks > 0) {
      uint32_t stride = static_cast<uint32_t>(bytes / blocks);
      for (int32_t i = 0; i < blocks; ++i) FormatRawSectorHeader(o->m_data + i * stride, lba + i, m_dataKind);
      OsWrap_ScrambleSectors(o->m_data, static_cast<uint32_t>(blocks), stride);
    }
    MarkCleanCacheObjectAsDirty(o);
    if ((s = OsWrap_SignalSemaphore(m_dirtySem)) != 0)
      CDB_FAIL_AT(kCopyRawModule, "Error, breaking execution with failure, error code %d(0x%04X).\n", s, s);
  }
  if (s) CDB_FAIL_AT(kCopyRawModule, "Exiting  with failure, error code %d(0x%04X).\n", s, s);
  return s;
}

void Ccdb_Core::RunRawCopyWriter() {
  int32_t s = 0;
  OsWrap_WaitEvent(m_newSession);
  if (m_abort) s = 103;
  while (s == 0) {
    if ((s = OsWrap_WaitSemaphore(m_dirtySem)) != 0) break;
    if (m_abort) {
      s = 103;
      break;
    }
    Ccdb_CacheObject* o = GetDirtyCacheObject();
    if (!o) {
      s = 12;
      break;
    }
    if (o->m_byteCount == 0) {
      MarkDirtyCacheObjectAsClean(o);
      break;
    }
    s = m_copyTarget->Write10(o->m_data, static_cast<uint32_t>(o->m_byteCount), o->m_lba, static_cast<uint32_t>(o->m_blockCount));
    m_blocksWritten += o->m_blockCount;
    MarkDirtyCacheObjectAsClean(o);
    if (s) break;
    int32_t span = m_copyEnd - m_targetStart;
    m_writePercent = span > 0 ? static_cast<int32_t>(static_cast<int64_t>(m_blocksWritten) * 100 / span) : 0;
    s = ReportCopyProgress();
  }
  if (s) {
    CDB_FAIL_AT(kCopyRawModule, "Error, breaking execution with failure, error code %d(0x%04X).\n", s, s);
    CDB_FAIL_AT(kCopyRawModule, "Thread exit with failure, error code %d(0x%04X).\n", s, s);
  }
  m_writerExit = s;
  OsWrap_SetEvent(m_readySession);
}
