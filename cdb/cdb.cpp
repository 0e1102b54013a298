// The drive-side entry points of the library's C interface: the common
// checks (library started, core present, arguments) and the hand-over to
// the core.
#include "cdb/cdb.h"

#include <cstring>
#include <new>

#include "cdb/Ccdb_Core.h"
#include "cdb/Ccdb_DiscDataReader.h"
#include "cdb/Ccdb_ImageReaders.h"
#include "cdb/CdbHandles.h"

namespace {
Ccdb_Core* g__PCcdb_Core = nullptr;

// The core for an entry point, or null after its line.
Ccdb_Core* CoreFor(const char* entry) {
  if (!g__PCcdb_Core) CDB_FAIL("%s(): g__PCcdb_Core was NOT created\n", entry);
  return g__PCcdb_Core;
}

// Drive-control entry points need the library started and the core.
Ccdb_Core* StartedCoreFor(const char* entry) {
  if (!OsWrap_IsInitialized() || !g__PCcdb_Core) {
    CDB_FAIL("%s(): EXITing with failure, library was NOT initialized properly, status %ld ( 0x%X )\n", entry, 77L, 77);
    return nullptr;
  }
  return g__PCcdb_Core;
}

int32_t Newer(const char* entry, int32_t s) {
  if (s) {
    OsWrap_Printf("ERROR(%u): %s:%d %s() ", OsWrap_GetCurrentThreadId(), kCdbModule, __LINE__, entry);
    OsWrap_Printf("Exiting  with failure, error code %d(0x%04X).\n", s, s);
  }
  return s;
}

// Volume descriptor kinds at blocks first+16..first+20 of a track.
int32_t ProbeDescriptors(Ccdb_BaseDataReader* reader, uint32_t first, const char* entry, int32_t* iso, int32_t* joliet,
                         int32_t* udf, int32_t* boot) {
  int32_t flags[4] = {};
  uint8_t block[2048];
  for (uint32_t lba = first + 16; lba <= first + 20; ++lba) {
    if (int32_t s = reader->GetData(lba, block)) {
      CDB_FAIL("%s(): EXITing with failure, GetData failed with status = %d ( 0x%X )\n", entry, s, s);
      return s;
    }
    if (std::memcmp(block + 1, "CD001", 5) == 0) {
      if (block[0] == 1) flags[0] = 1;
      if (block[0] == 2) flags[1] = 1;
      if (block[0] == 0) flags[3] = 1;
    } else if (block[0] == 0 && (std::memcmp(block + 1, "BEA0", 4) == 0 || std::memcmp(block + 1, "NSR0", 4) == 0 ||
                                 std::memcmp(block + 1, "TEA0", 4) == 0)) {
      flags[2] = 1;
    }
  }
  if (iso) *iso = flags[0];
  if (joliet) *joliet = flags[1];
  if (udf) *udf = flags[2];
  if (boot) *boot = flags[3];
  return 0;
}
}  // namespace

// ---- handles ---------------------------------------------------------------------

uint32_t cdbi_ToHandle(void* object, uint32_t kind) {
  if (!object) return 0;
  CHandleTable& table = CHandleTable::Instance();
  if (ZHandle h = table.Find(object, kind)) return h;
  return table.Add(object, kind);
}

void* cdbi_FromHandle(uint32_t handle, uint32_t kind) {
  if (handle == 0) return nullptr;
  return CHandleTable::Instance().Lookup(handle, kind);
}

void cdbi_ForgetHandles(const void* object) { CHandleTable::Instance().RemoveObject(object); }

// ---- start and stop ----------------------------------------------------------------

int32_t cdbInit(int32_t cacheObjects, int32_t create, CDB_TEXT_SINK sink) {
  if (int32_t s = OsWrap_Init(sink)) {
    CDB_FAIL("cdbInit(): EXITing with failure, OsWrap_Init( %p ) failed, status %ld ( 0x%X )\n",
             reinterpret_cast<void*>(sink), static_cast<long>(s), s);
    return s;
  }
  if (create != 1 || g__PCcdb_Core) return 0;
  auto* core = new (std::nothrow) Ccdb_Core(cacheObjects);
  if (!core) {
    CDB_FAIL("cdbInit(): EXITing with failure, new Ccdb_Core( %ld ) failed, status %ld ( 0x%X )\n",
             static_cast<long>(cacheObjects), 12L, 12);
    OsWrap_Done();
    return 12;
  }
  if (int32_t s = core->GetInitStatus()) {
    CDB_FAIL("cdbInit(): EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n", static_cast<long>(s), s);
    delete core;
    OsWrap_Done();
    return s;
  }
  g__PCcdb_Core = core;
  return 0;
}

int32_t cdbDone() {
  delete g__PCcdb_Core;
  g__PCcdb_Core = nullptr;
  if (int32_t s = OsWrap_Done()) {
    CDB_FAIL("cdbDone(): EXITing with failure, OsWrap_Done() failed, status %ld ( 0x%X )\n", static_cast<long>(s), s);
    return s;
  }
  return 0;
}

uint32_t cdbGetVersion() { return 0x20050607u; }

// ---- drives and media ----------------------------------------------------------------

int32_t cdbGetDrives(uint8_t* list, uint8_t* count) {
  Ccdb_Core* core = CoreFor("cdbGetDrives");
  if (!core) return 77;
  if (!count) return 22;
  int32_t n = core->DriveCount();
  int32_t s = 12;
  if (*count >= n && (list || n == 0)) {
    for (int32_t i = 0; i < n; ++i) list[i] = static_cast<uint8_t>(i + 1);
    s = 0;
  }
  *count = static_cast<uint8_t>(n);
  return s;
}

int32_t cdbGetBurnerInfo(uint8_t drive, CDB_BURNER_INFO* info) {
  Ccdb_Core* core = CoreFor("cdbGetBurnerInfo");
  if (!core) return 77;
  if (!info) return 22;
  return core->GetBurnerInfo(drive, info);
}

int32_t cdbGetMediaInfo(uint8_t drive, CDB_MEDIA_INFO* info) {
  Ccdb_Core* core = CoreFor("cdbGetMediaInfo");
  if (!core) return 77;
  if (!info) return 22;
  return core->GetMediaInfo(drive, info);
}

int32_t cdbSetSpeeds(uint8_t drive, uint16_t readSpeed, uint16_t writeSpeed) {
  Ccdb_Core* core = CoreFor("cdbSetSpeeds");
  return core ? core->SetSpeeds(drive, readSpeed, writeSpeed) : 77;
}

int32_t cdbGetSpeeds(uint8_t drive, uint16_t* curRead, uint16_t* maxRead, uint16_t* curWrite, uint16_t* maxWrite) {
  Ccdb_Core* core = CoreFor("cdbGetSpeeds");
  return core ? core->GetSpeeds(drive, curRead, maxRead, curWrite, maxWrite) : 77;
}

int32_t cdbErase(uint8_t drive, int32_t flags) {
  Ccdb_Core* core = CoreFor("cdbErase");
  return core ? core->Erase(drive, flags) : 77;
}

int32_t cdbLoadDisc(uint8_t drive) {
  Ccdb_Core* core = StartedCoreFor("cdbLoadDisc");
  if (!core) return 77;
  int32_t s = core->LoadDisc(drive);
  if (s) CDB_FAIL("cdbLoadDisc(): EXITing with failure, g__PCcdb_Core->LoadDisc() failed, status %ld ( 0x%X )\n", static_cast<long>(s), s);
  return s;
}

int32_t cdbEjectDisc(uint8_t drive) {
  Ccdb_Core* core = StartedCoreFor("cdbEjectDisc");
  if (!core) return 77;
  int32_t s = core->EjectDisc(drive);
  if (s) CDB_FAIL("cdbEjectDisc(): EXITing with failure, g__PCcdb_Core->EjectDisc() failed, status %ld ( 0x%X )\n", static_cast<long>(s), s);
  return s;
}

int32_t cdbLockDisc(uint8_t drive) {
  Ccdb_Core* core = StartedCoreFor("cdbLockDisc");
  if (!core) return 77;
  int32_t s = core->LockDisc(drive, 1);
  if (s)
    CDB_FAIL("cdbLockDisc(): EXITing with failure, g__PCcdb_Core->LockDisc( %ld ) failed, status %ld ( 0x%X )\n",
             static_cast<long>(drive), static_cast<long>(s), s);
  return s;
}

int32_t cdbUnLockDisc(uint8_t drive) {
  Ccdb_Core* core = StartedCoreFor("cdbUnLockDisc");
  if (!core) return 77;
  int32_t s = core->LockDisc(drive, 0);
  if (s)
    CDB_FAIL("cdbUnLockDisc(): EXITing with failure, g__PCcdb_Core->UnLockDisc( %ld ) failed, status %ld ( 0x%X )\n",
             static_cast<long>(drive), static_cast<long>(s), s);
  return s;
}

int32_t cdbEnableErrorRecovery(uint8_t drive, int32_t enable) {
  Ccdb_Core* core = StartedCoreFor("cdbEnableErrorRecovery");
  if (!core) return 77;
  return Newer("cdbEnableErrorRecovery", core->EnableErrorRecovery(drive, enable));
}

int32_t cdbRead(uint8_t drive, void* buffer, int32_t length, int32_t lba, int32_t blocks) {
  Ccdb_Core* core = CoreFor("cdbRead");
  if (!core) return 77;
  if (length == 0) {
    CDB_FAIL("cdbRead(): Buffer size is zero ( %ld ), this is not allowed, status %ld ( 0x%X )\n", 0L, 22L, 22);
    return 22;
  }
  if (!buffer || length < 0 || blocks <= 0 || static_cast<int64_t>(blocks) * 2048 > length) return 22;
  return core->Read(drive, buffer, static_cast<uint32_t>(length), lba, static_cast<uint32_t>(blocks));
}

int32_t cdbGetFileInfo(const char* path, CDB_FILE_INFO* info) {
  Ccdb_Core* core = CoreFor("cdbGetFileInfo");
  if (!core) return 77;
  if (!path || !info) return 22;
  return core->GetFileInfo(path, info);
}

void cdbReleaseDevice(uint8_t drive) {
  if (g__PCcdb_Core) g__PCcdb_Core->ReleaseDevice(drive);
}

// ---- sessions ----------------------------------------------------------------------

int32_t cdbOpenSession(uint8_t drive, int32_t flags, uint8_t kind) {
  Ccdb_Core* core = CoreFor("cdbOpenSession");
  return core ? core->OpenSession(drive, flags, kind) : 77;
}

int32_t cdbCreateFile(const char* name, int32_t blocks) {
  Ccdb_Core* core = CoreFor("cdbCreateFile");
  return core ? core->CreateFile(name, blocks) : 77;
}

int32_t cdbCreateTracksFile(const char* name, const int32_t* sizes, uint32_t count) {
  Ccdb_Core* core = CoreFor("cdbCreateTracksFile");
  if (!core) return 77;
  return Newer("cdbCreateTracksFile", core->CreateTracksFile(name, sizes, count));
}

int32_t cdbWrite(const void* data, int32_t length) {
  Ccdb_Core* core = CoreFor("cdbWrite");
  if (!core) return 77;
  if (length == 0) {
    CDB_FAIL("cdbWrite(): Buffer size is zero ( %ld ), this is not allowed, status %ld ( 0x%X )\n", 0L, 0L, 0);
    return 0;
  }
  if (!data) return 22;
  return core->Write(data, length);
}

int32_t cdbCloseFile() {
  Ccdb_Core* core = CoreFor("cdbCloseFile");
  return core ? core->CloseFile() : 77;
}

int32_t cdbCloseTrack() {
  Ccdb_Core* core = CoreFor("cdbCloseTrack");
  return core ? core->CloseSession(0) : 77;
}

int32_t cdbCloseSession() {
  Ccdb_Core* core = CoreFor("cdbCloseSession");
  return core ? core->CloseSession(1) : 77;
}

int32_t cdbGetSessionInfo(int32_t* freeBlocks, int16_t* writeSpeed, int32_t* nextWritable) {
  Ccdb_Core* core = CoreFor("cdbGetSessionInfo");
  return core ? core->GetSessionInfo(freeBlocks, writeSpeed, nextWritable) : 77;
}

int32_t cdbGetSessionInfo(int32_t* freeBlocks, int16_t* writeSpeed) {
  Ccdb_Core* core = CoreFor("cdbGetSessionInfo");
  if (!core) return 77;
  return Newer("cdbGetSessionInfo", core->GetSessionInfo(freeBlocks, writeSpeed, nullptr));
}

int32_t cdbSetStatisticCallback(CDB_STATISTIC_CALLBACK callback, int32_t user) {
  Ccdb_Core* core = CoreFor("cdbSetStatisticCallback");
  return core ? core->SetStatisticCallback(callback, user) : 77;
}

int32_t cdbSetCriticalCallback(CDB_CRITICAL_CALLBACK callback, int32_t user) {
  Ccdb_Core* core = CoreFor("cdbSetCriticalCallback");
  return core ? core->SetCriticalCallback(callback, user) : 77;
}

int32_t cdbAbort() {
  if (g__PCcdb_Core) g__PCcdb_Core->Abort();
  return 0;
}

// ---- reading -----------------------------------------------------------------------

int32_t cdbi_GetTOCInfo(uint8_t drive, CDB_TOC_INFO* toc) {
  Ccdb_Core* core = CoreFor("cdbi_GetTOCInfo");
  if (!core) return 77;
  if (!toc) return Newer("cdbi_GetTOCInfo", 22);
  return Newer("cdbi_GetTOCInfo", core->GetTOCInfo(drive, toc));
}

int32_t cdbReadTrack(uint8_t drive, uint32_t track, const CDB_TOC_INFO* toc, uint8_t* buffer, int32_t* first,
                     int32_t* count, int32_t mode) {
  Ccdb_Core* core = CoreFor("cdbReadTrack");
  if (!core) return 77;
  if (!toc || !buffer || !first || !count) return Newer("cdbReadTrack", 22);
  return Newer("cdbReadTrack", core->ReadTrack(drive, track, toc, buffer, *first, count, mode));
}

int32_t cdbGetSupportedReadModes(uint8_t drive, uint32_t* modes) {
  Ccdb_Core* core = CoreFor("cdbGetSupportedReadModes");
  if (!core) return 77;
  if (!modes) return Newer("cdbGetSupportedReadModes", 22);
  return Newer("cdbGetSupportedReadModes", core->GetSupportedReadModes(drive, modes));
}

int32_t cdbReadDVDStructures(uint8_t drive, void* buffer, uint32_t length, uint32_t address, uint8_t layer,
                             uint8_t format, uint8_t agid) {
  Ccdb_Core* core = CoreFor("cdbReadDVDStructures");
  if (!core) return 77;
  if (!buffer) return Newer("cdbReadDVDStructures", 22);
  return Newer("cdbReadDVDStructures", core->ReadDVDStructures(drive, buffer, length, address, layer, format, agid));
}

int32_t cdbGetTrackInfo(uint8_t drive, uint32_t track, int32_t* iso, int32_t* joliet, int32_t* udf, int32_t* boot) {
  if (!OsWrap_IsInitialized()) return 77;
  auto* reader = new (std::nothrow) Ccdb_DiscDataReader(drive);
  if (!reader) {
    CDB_FAIL("cdbGetTrackInfo(): Out of memory. EXITing with failure, status %ld ( 0x%X)\n", 12L, 12);
    return 12;
  }
  int32_t s = reader->GetInitStatus();
  uint32_t tracks = 0;
  if (s) {
    CDB_FAIL("cdbGetTrackInfo(): Disc data reader was not initialized successfully. EXITing with failure, status %ld ( 0x%X)\n",
             static_cast<long>(s), s);
  } else if ((s = reader->GetTrackCount(&tracks)) != 0) {
    CDB_FAIL("cdbGetTrackInfo(): EXITing with failure, GetTrackCount failed with status = %d ( 0x%X ) \n", s, s);
  } else if (track == 0 || track > tracks) {
    s = 22;
    CDB_FAIL("cdbGetTrackInfo(): EXITing with failure, p__ULONG__TrackNumber = %d, but l__ULONG__TrackCount = %d, status = %d ( 0x%X ) \n",
             static_cast<int>(track), static_cast<int>(tracks), s, s);
  } else {
    s = ProbeDescriptors(reader, reader->GetTrackFirstLBA(track), "cdbGetTrackInfo", iso, joliet, udf, boot);
  }
  reader->Release();
  return s;
}

int32_t cdbGetImageInfo(const char* path, int32_t* iso, int32_t* joliet, int32_t* udf, int32_t* boot) {
  if (!OsWrap_IsInitialized()) return 77;
  if (!path) return 22;
  auto* reader = new (std::nothrow) Ccdb_ImageFileDataReader(path);
  if (!reader) {
    CDB_FAIL("cdbGetImageInfo(): Out of memory. EXITing with failure, status %ld ( 0x%X)\n", 12L, 12);
    return 12;
  }
  int32_t s = reader->GetInitStatus();
  if (s)
    CDB_FAIL("cdbGetImageInfo(): Disc data reader was not initialized successfully. EXITing with failure, status %ld ( 0x%X)\n",
             static_cast<long>(s), s);
  else
    s = ProbeDescriptors(reader, 0, "cdbGetImageInfo", iso, joliet, udf, boot);
  reader->Release();
  return s;
}

int32_t cdbGetVolumeIdentifier(uint8_t drive, uint32_t track, char16_t* out, uint32_t length) {
  if (!OsWrap_IsInitialized()) return 77;
  if (!out || length == 0) {
    CDB_FAIL("cdbGetVolumeIdentifier(): EXITing with failure, Invalid parameter, status %ld ( 0x%X )\n", 22L, 22);
    return 22;
  }
  auto* reader = new (std::nothrow) Ccdb_DiscDataReader(drive);
  if (!reader) {
    CDB_FAIL("cdbGetVolumeIdentifier(): Out of memory. EXITing with failure, status %ld ( 0x%X)\n", 12L, 12);
    return 12;
  }
  int32_t s = reader->GetInitStatus();
  if (s) {
    CDB_FAIL("cdbGetVolumeIdentifier(): Disc data reader was not initialized successfully. EXITing with failure, status %ld ( 0x%X)\n",
             static_cast<long>(s), s);
    reader->Release();
    return s;
  }
  if (track == 0) {
    if ((s = reader->GetTrackCount(&track)) != 0) {
      CDB_FAIL("cdbGetVolumeIdentifier(): l__PCcdb_BaseDataReader->GetTrackCount(...) failed. EXITing with failure, status %ld ( 0x%X)\n",
               static_cast<long>(s), s);
      reader->Release();
      return s;
    }
  }
  uint32_t first = reader->GetTrackFirstLBA(track);
  uint8_t block[2048];
  for (uint32_t lba = first + 16; lba < first + 21; ++lba) {
    if ((s = reader->GetData(lba, block)) != 0) {
      CDB_FAIL("cdbGetVolumeIdentifier(): EXITing with failure, GetData failed with status = %d ( 0x%X )\n", s, s);
      break;
    }
    if ((block[0] != 1 && block[0] != 2) || std::memcmp(block + 1, "CD001", 5) != 0) continue;
    char16_t id[33] = {};
    if (block[0] == 1) {
      char narrow[33] = {};
      std::memcpy(narrow, block + 40, 32);
      OsWrap_StringToWideIsoChars(id, narrow);
    } else {
      for (int i = 0; i < 16; ++i) id[i] = static_cast<char16_t>((block[40 + 2 * i] << 8) | block[41 + 2 * i]);
    }
    size_t n = OsWrap_WideLength(id);
    if (n + 1 > length) n = length - 1;
    while (n > 1 && (id[n - 1] == u' ' || id[n - 1] == u'_')) --n;
    for (size_t i = 0; i < n; ++i) out[i] = id[i];
    out[n] = 0;
    break;
  }
  reader->Release();
  return s;
}

int32_t cdbDiscCopyRaw(uint8_t source, uint8_t target, int32_t flags, CDB_COPY_PROGRESS_CALLBACK progress,
                       CDB_COPY_MESSAGE_CALLBACK message, int32_t user) {
  if (!OsWrap_IsInitialized() || !g__PCcdb_Core) return Newer("cdbDiscCopyRaw", 77);
  return Newer("cdbDiscCopyRaw", g__PCcdb_Core->DiscCopyRaw(source, target, flags, progress, message, user));
}
