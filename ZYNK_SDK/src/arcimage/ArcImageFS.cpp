/*
 * Shows the host's archive objects as a volume of folders and files. Mount reads one sector and
 * takes from it the handles of the root folder and the path index. From there a directory turns a
 * name into a host path, asks the index for the item, and wraps the item's folder or stream in an
 * object of its own. File data is a run of zlib-packed chunks, one of which is held unpacked at a
 * time. Host objects are reference counted, and each directory or file holds its own reference
 * until it is destroyed.
 */
#include "ZYNK_SDK/src/arcimage/ArcImageFS.h"

#include <zlib.h>

#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "platform/mirlo/mirlo.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kTypeBit = 0x2000;
constexpr std::uint32_t kPathRoom = 1024;

// A name of either string type as bytes of the host's code page (UTF-8
// here), at most 256 of them.
bool NameBytes(STRType type, const void* name, std::uint32_t length, char* out, std::uint32_t* n) {
  // The buffer behind out needs 257 bytes: up to 256 for the name and one for the terminator,
  // which *n does not count.
  if (name == nullptr || length == 0) return false;
  if (type == STR_CHAR) {
    if (length > 256) return false;
    std::memcpy(out, name, length);
    *n = length;
  } else if (type == STR_UTF16) {
    const int k = Utf16ToUtf8(out, 256, static_cast<const std::uint16_t*>(name), length);
    if (k <= 0) return false;
    *n = std::uint32_t(k);
  } else {
    return false;
  }
  out[*n] = 0;
  return true;
}

// Clears the caller's pointer as well, so a second call does nothing and a member that is null can
// be passed.
void Release(IArcObject*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

std::uint32_t Query(IArcObject* object, t_ArcItemInfo* info) {
  // Cleared before each query, so a field the host leaves alone reads as 0 or null; request is set
  // afterwards or it would be wiped.
  std::memset(info, 0, sizeof *info);
  info->request = kArcInfoRequest;
  return object->QueryInfo(info);
}

// An item's name as this volume shows it: a folder's final "/" dropped. The
// host reads names from an archive: one that a path could not use as a
// single name (empty, "." or "..", a separator or NUL inside, not UTF-8) is
// never shown.
bool ItemName(const t_ArcItemInfo& info, const char** name, std::uint32_t* length) {
  if (info.name == nullptr) return false;
  std::size_t n = strnlen(info.name, 512);
  if (n == 512) return false;
  // The result points into info's own text, so it lives no longer than that and is not terminated
  // at its length: for docs/ the caller gets docs with length 4 and the slash still behind it. A
  // lone / leaves length 0 and is refused.
  if (n > 0 && info.name[n - 1] == '/') --n;
  // With no output buffer Utf8ToUtf16 serves as a check only; a negative result means the bytes do
  // not convert.
  if (n == 0 || n > 255 || !IsUsablePathName(info.name, n) || std::memchr(info.name, '/', n) != nullptr ||
      Utf8ToUtf16(nullptr, 0, info.name, n) < 0) {
    return false;
  }
  *name = info.name;
  *length = std::uint32_t(n);
  return true;
}

std::uint32_t FillInfo(const t_ArcItemInfo& item, t_FileInfo* info) {
  const char* name = nullptr;
  std::uint32_t n = 0;
  // Refused before info is touched, so the caller's record stays as it was. GetNextEntry takes
  // this code as the sign to go on to the next item.
  if (!ItemName(item, &name, &n)) return ZYNK_ERR_NOT_FOUND;
  std::memset(info, 0, sizeof *info);
  info->creationTime = item.creationTime;
  info->lastAccessTime = item.lastAccessTime;
  info->lastWriteTime = item.lastWriteTime;
  info->size = item.size;
  const std::uint32_t f = item.flags;
  std::uint32_t a = 0;
  if (f & kArcItemSystem) a |= FILE_ATTR_SYSTEM;
  if (f & kArcItemHidden) a |= FILE_ATTR_HIDDEN;
  if (f & kArcItemReadOnly) a |= FILE_ATTR_READONLY;
  if (f & kArcItemFolder) a |= FILE_ATTR_DIRECTORY;
  if (f & kArcItemArchive) a |= FILE_ATTR_ARCHIVE;
  info->attributes = a;
  info->fsFlags = f;
  info->linkCount = 1;
  info->strType = STR_CHAR;
  info->hasShortName = 1;
  info->nameLength = std::uint16_t(n);
  std::memcpy(info->name, name, n);
  info->name[n] = 0;
  return 0;
}
}  // namespace

// ---- the volume -----------------------------------------------------------------------

CArcImageFS::~CArcImageFS() {
  (void)CloseRoot();
  // The root is closed before these go, since the directories below it reach back to this volume
  // for the index.
  Release(m_pPathIndex);
  Release(m_pRootFolder);
}

std::uint32_t CArcImageFS::Mount(CRWBlock* block, std::uint32_t) {
  if (block == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_RWBLOCK);
  block->SetBlockSize(512);
  // The size is read back because the device may not have taken it; the buffer below holds 512
  // bytes, and a larger block would overrun it.
  if (block->GetBlockSize() != 512 || block->GetNumberOfBlocks() == 0) return ZYNK_ERR_BAD_RWBLOCK;
  std::uint8_t sector[512];
  ZYNK_RETURN_IF_ERROR(block->ReadBlocks(0, sector, 1));
  if (std::memcmp(sector, kArcImageSignature, sizeof kArcImageSignature) != 0) return ZYNK_ERR_BAD_RWBLOCK;
  // The sector names the host's objects by handle: a stale or forged value
  // finds nothing and is taken for none.
  CHandleTable& table = CHandleTable::Instance();
  // Two little-endian 32-bit handles, at offsets 16 and 20. Mount succeeds even if they find
  // nothing: without the folder OpenRoot fails, and without the index Lookup finds no name.
  m_pRootFolder = table.Get<IArcObject>(zbits::GetLE32(sector + 16), kArcRootFolderKind);
  m_pPathIndex = table.Get<IArcObject>(zbits::GetLE32(sector + 20), kArcPathIndexKind);
  // References of the volume's own keep both objects alive until the destructor, whoever else lets
  // go of them.
  if (m_pRootFolder != nullptr) m_pRootFolder->AddRef();
  if (m_pPathIndex != nullptr) m_pPathIndex->AddRef();
  m_pBlock = block;
  return 0;
}

std::uint32_t CArcImageFS::OpenRoot() {
  (void)CloseRoot();
  if (m_pRootFolder == nullptr) return ZYNK_FAIL(ZYNK_ERR_CANT_OPEN_ROOT);
  auto* root = new (m_pMemoryManager) CArcImageDir(this, m_pRootFolder);
  if (root == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  // The null parent marks the root: ChildPath sees it and puts no folder path before a child's
  // name.
  const std::uint32_t rc = root->Init(nullptr, STR_CHAR, "", OBJECT_DIR, 0, STR_CHAR, nullptr, 0);
  if (rc != 0) {
    delete root;
    return rc;
  }
  m_pRoot = root;
  return 0;
}

// With no root open the answer is ZYNK_ERR_BAD_HANDLE, which the destructor ignores. If children
// remain after CloseChildren the root is kept, because they still refer to it as their parent.
std::uint32_t CArcImageFS::CloseRoot() {
  if (m_pRoot == nullptr) return ZYNK_ERR_BAD_HANDLE;
  auto* root = static_cast<CDir*>(m_pRoot);
  root->CloseChildren();
  if (root->HasOpenChildren()) return ZYNK_FAIL(ZYNK_ERR_CANT_CLOSE_SEARCHES);
  delete root;
  m_pRoot = nullptr;
  return 0;
}

std::uint32_t CArcImageFS::GetVolumeInfo(std::uint64_t& freeClusters, std::uint64_t& totalClusters,
                                         std::uint32_t& clusterSize, unsigned char* serial, STRType labelType,
                                         void* label, std::uint32_t labelSize, VolumeState* state,
                                         std::uint32_t* bytesPerSector) {
  if (m_pBlock == nullptr) return ZYNK_FAIL(ZYNK_ERR_NOT_INITIALIZED);
  freeClusters = 0;
  totalClusters = m_pBlock->GetNumberOfBlocks();
  clusterSize = 1;
  if (serial != nullptr) std::memset(serial, 0, 8);
  if (state != nullptr) *state = VOLUME_STATE_CLEAN;
  if (bytesPerSector != nullptr) *bytesPerSector = 1;
  if (label != nullptr && labelSize != 0) {
    static constexpr char kLabel[] = "FB";
    if (labelType == STR_UTF16) {
      auto* units = static_cast<std::uint8_t*>(label);
      // labelSize counts bytes, and one unit is kept for the terminator: 4 bytes make two units,
      // so only F fits; 6 bytes hold both letters.
      const std::uint32_t room = labelSize / 2;
      std::uint32_t n = 0;
      for (; n + 1 < room && n < 2; ++n) zbits::PutLE16(units + 2 * n, std::uint8_t(kLabel[n]));
      if (room != 0) zbits::PutLE16(units + 2 * n, 0);
    } else {
      // labelSize is not 0 here, so the subtraction cannot wrap. A size of 1 gives an empty label,
      // 2 gives F, and 3 or more give both letters.
      std::uint32_t n = labelSize - 1 < 2 ? labelSize - 1 : 2;
      std::memcpy(label, kLabel, n);
      static_cast<char*>(label)[n] = 0;
    }
  }
  return 0;
}

std::uint32_t CArcImageFS::FsIoControl(std::uint32_t code, const void*, std::uint32_t, void* out,
                                       std::uint32_t outSize, std::uint32_t* returned) {
  // Set before any check, so a refused request reports no output. Code 1 is the only one answered,
  // with four little-endian bytes.
  if (returned != nullptr) *returned = 0;
  if (code != 1) return ZYNK_ERR_NOT_IMPLEMENTED;
  if (out == nullptr || outSize < 4) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  zbits::PutLE32(out, kTypeBit);
  if (returned != nullptr) *returned = 4;
  return 0;
}

// ---- folders ----------------------------------------------------------------------------

CArcImageDir::CArcImageDir(CArcImageFS* volume, IArcObject* folder)
    : CDir(volume->GetMemoryManager(), volume->GetStrings()), m_pVolume(volume), m_pFolder(folder) {
  // A reference of its own lets OpenDir release the one it got from the host right after the new,
  // whether or not that gave an object.
  m_pFolder->AddRef();
}

CArcImageDir::~CArcImageDir() {
  CloseChildren();
  Release(m_pFolder);
}

std::uint32_t CArcImageDir::CompareName(STRType type, const void* name, std::uint32_t length) {
  return CompareExactName(this, type, name, length);
}

std::uint32_t CArcImageDir::Flush(bool release) {
  // After a call with release set the object is gone, and the caller must not use its pointer
  // again.
  if (release) delete this;
  return 0;
}

// The root's children go by their names; any other folder's by the name
// its folder object reports (the host's path of it) followed by theirs.
std::uint32_t CArcImageDir::ChildPath(STRType type, const void* name, std::uint32_t length, char* out,
                                      std::uint32_t room) {
  if (name == nullptr || length == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  char bytes[257];
  std::uint32_t n = 0;
  // Tested on the converted bytes: a name with a slash inside would let the index lead to an item
  // of another folder.
  if (!NameBytes(type, name, length, bytes, &n) || std::memchr(bytes, '/', n) != nullptr ||
      !IsUsablePathName(bytes, n)) {
    return ZYNK_ERR_NOT_FOUND;
  }
  std::uint32_t at = 0;
  if (GetParent() != nullptr) {
    t_ArcItemInfo info;
    if (Query(m_pFolder, &info) != 0 || info.name == nullptr) return ZYNK_FAIL(ZYNK_ERR_UNKNOWN_FS);
    // strnlen stops at room, so a result equal to it means no terminator was found in reach.
    // Nothing is put between the two parts, so the folder's path has to bring its own slash: docs/
    // and a.txt give docs/a.txt.
    at = std::uint32_t(strnlen(info.name, room));
    if (at == room) return ZYNK_FAIL(ZYNK_ERR_NAME_LENGTH);
    std::memcpy(out, info.name, at);
  }
  if (at + n + 1 > room) return ZYNK_FAIL(ZYNK_ERR_NAME_LENGTH);
  std::memcpy(out + at, bytes, n);
  out[at + n] = 0;
  return 0;
}

// On success the caller holds a reference to *item and has to release it, and may use the name in
// info only until then. On failure *item is null and there is nothing to release.
std::uint32_t CArcImageDir::Lookup(STRType type, const void* name, std::uint32_t length, IArcObject** item,
                                   t_ArcItemInfo* info) {
  *item = nullptr;
  char path[kPathRoom];
  ZYNK_RETURN_IF_ERROR(ChildPath(type, name, length, path, sizeof path));
  IArcObject* index = m_pVolume->PathIndex();
  IArcObject* found = nullptr;
  if (index == nullptr || index->FindByPath(path, &found) != 0 || found == nullptr) return ZYNK_ERR_NOT_FOUND;
  const char* shown = nullptr;
  std::uint32_t n = 0;
  // An item that a listing would hide counts as missing here too, so it cannot be opened by asking
  // for it directly.
  if (Query(found, info) != 0 || !ItemName(*info, &shown, &n)) {
    found->Release();
    return ZYNK_ERR_NOT_FOUND;
  }
  *item = found;
  return 0;
}

std::uint32_t CArcImageDir::GetInfo(t_FileInfo* info) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  t_ArcItemInfo item;
  if (Query(m_pFolder, &item) != 0) return ZYNK_FAIL(ZYNK_ERR_BAD_HANDLE);
  // The folder reports its path; the directory shows its own name.
  std::uint32_t n = 0;
  const void* own = GetName(nullptr, false, &n);
  char name[257] = {};
  if (own != nullptr && n < sizeof name) std::memcpy(name, own, n);
  // For the root, ItemName drops the slash, finds nothing left and refuses. FillInfo therefore
  // fails by design, and the branch below builds the root's record by hand.
  item.name = n == 0 ? "/" : name;
  const std::uint32_t rc = FillInfo(item, info);
  if (rc != 0) {
    // The root has no name of its own.
    std::memset(info, 0, sizeof *info);
    info->attributes = FILE_ATTR_DIRECTORY;
    info->fsFlags = kArcItemFolder;
    info->linkCount = 1;
    info->strType = STR_CHAR;
    info->hasShortName = 1;
  }
  return 0;
}

std::uint32_t CArcImageDir::OpenDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  if (out == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *out = nullptr;
  IArcObject* item = nullptr;
  t_ArcItemInfo info;
  ZYNK_RETURN_IF_ERROR(Lookup(type, name, length, &item, &info));
  IArcObject* folder = nullptr;
  // From here rc is carried along instead of returned, so that item is released in one place
  // whichever step failed.
  std::uint32_t rc = (info.flags & kArcItemFolder) == 0 ? std::uint32_t(ZYNK_ERR_NOT_FOUND) : 0;
  if (rc == 0 && (item->GetInterface(kArcFolderInterface, &folder) != 0 || folder == nullptr)) {
    rc = ZYNK_FAIL(ZYNK_ERR_UNKNOWN_FS);
  }
  const char* shown = nullptr;
  std::uint32_t n = 0;
  if (rc == 0) (void)ItemName(info, &shown, &n);
  // The name is copied before the item goes: it holds the text.
  char own[257] = {};
  if (rc == 0) std::memcpy(own, shown, n);
  item->Release();
  if (rc != 0) return rc;
  // A folder that is already open is handed out again and not wrapped twice, and the folder
  // reference just obtained is given back. Lengths are compared first, then the letters without
  // regard to case.
  for (CFSObject* p = m_pOpenDirs; p != nullptr; p = p->GetNext()) {
    std::uint32_t k = 0;
    const void* pn = p->GetName(nullptr, false, &k);
    if (pn != nullptr && k == n && m_pStrings->strncasecmp(STR_CHAR, pn, own, n) == 0) {
      folder->Release();
      *out = p;
      return 0;
    }
  }
  auto* dir = new (m_pMemoryManager) CArcImageDir(m_pVolume, folder);
  folder->Release();
  if (dir == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  // The short name is the start of the long one, at most 12 bytes: a name of 20 bytes gives its
  // first 12, one of 5 is used whole.
  rc = dir->Init(this, STR_CHAR, own, OBJECT_DIR, n, STR_CHAR, own, n < 12 ? n : 12);
  if (rc != 0) {
    delete dir;
    return rc;
  }
  // Listed only once Init has succeeded, so the search above cannot meet a half-made directory.
  AddOpenChild(dir);
  *out = dir;
  return 0;
}

std::uint32_t CArcImageDir::OpenFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  if (out == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *out = nullptr;
  IArcObject* item = nullptr;
  t_ArcItemInfo info;
  ZYNK_RETURN_IF_ERROR(Lookup(type, name, length, &item, &info));
  // A folder asked for as a file gets the same answer as a missing name, just as OpenDir treats a
  // file.
  if ((info.flags & kArcItemFolder) != 0) {
    item->Release();
    return ZYNK_ERR_NOT_FOUND;
  }
  const std::uint64_t id = info.itemId;
  const char* shown = nullptr;
  std::uint32_t n = 0;
  (void)ItemName(info, &shown, &n);
  char own[257] = {};
  std::memcpy(own, shown, n);
  // Open files are matched by item id, not by name as in OpenDir: two spellings that lead to one
  // item share one file object and its unpacked chunk.
  for (CFSObject* p = m_pOpenFiles; p != nullptr; p = p->GetNext()) {
    if (static_cast<CArcImageFile*>(p)->ItemId() == id) {
      item->Release();
      *out = p;
      return 0;
    }
  }
  IArcObject* stream = nullptr;
  const bool got = item->GetInterface(kArcStreamInterface, &stream) == 0 && stream != nullptr;
  item->Release();
  if (!got) return ZYNK_FAIL(ZYNK_ERR_CANT_OPEN_FILE);
  auto* file = new (m_pMemoryManager) CArcImageFile(m_pVolume, stream);
  stream->Release();
  if (file == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = file->Init(this, STR_CHAR, own, OBJECT_FILE, n, STR_CHAR, own, n < 12 ? n : 12);
  if (rc != 0) {
    delete file;
    return ZYNK_FAIL(ZYNK_ERR_CANT_OPEN_FILE);
  }
  AddOpenChild(file);
  *out = file;
  return 0;
}

std::uint32_t CArcImageDir::CreateDir(STRType type, const void* name, std::uint32_t length, CFSObject**) {
  if (name == nullptr || length == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  char bytes[257];
  std::uint32_t n = 0;
  if (!NameBytes(type, name, length, bytes, &n) || std::memchr(bytes, '/', n) != nullptr ||
      !IsUsablePathName(bytes, n)) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  }
  // The host's folder takes the bare name, not a full path. Success hands back no object; the new
  // folder is reached through OpenDir.
  return m_pFolder->CreateFolder(bytes) == 0 ? 0 : ZYNK_FAIL(ZYNK_ERR_CANT_MKDIR);
}

// An existing file of the archive begins again, empty, through the host.
std::uint32_t CArcImageDir::CreateFile(STRType type, const void* name, std::uint32_t length, CFSObject**) {
  IArcObject* item = nullptr;
  t_ArcItemInfo info;
  // Only an item the index already knows can be begun again; a name that is not yet in the archive
  // fails here.
  if (Lookup(type, name, length, &item, &info) != 0) return ZYNK_FAIL(ZYNK_ERR_CANT_CREATE_FILE);
  IArcObject* stream = nullptr;
  std::uint32_t rc = item->GetInterface(kArcStreamInterface, &stream) == 0 && stream != nullptr ? 0
                                                                                               : ZYNK_ERR_CANT_CREATE_FILE;
  item->Release();
  if (rc == 0 && stream->Recreate() != 0) rc = ZYNK_ERR_CANT_CREATE_FILE;
  // Tested apart from rc, because a failed Recreate still leaves a stream reference to give back.
  if (stream != nullptr) stream->Release();
  return rc == 0 ? 0 : ZYNK_FAIL(rc);
}

std::uint32_t CArcImageDir::GetEntryInfo(STRType type, const void* name, std::uint32_t length, t_FileInfo* info) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  IArcObject* item = nullptr;
  t_ArcItemInfo record;
  ZYNK_RETURN_IF_ERROR(Lookup(type, name, length, &item, &record));
  // Folders are refused here, although GetNextEntry reports them. FillInfo has to run before item
  // is released, since record's name belongs to it.
  const std::uint32_t rc = (record.flags & kArcItemFolder) != 0 ? std::uint32_t(ZYNK_ERR_NOT_FOUND)
                                                               : FillInfo(record, info);
  item->Release();
  return rc;
}

std::uint32_t CArcImageDir::GetIdByName(STRType type, const void* name, std::uint32_t length,
                                        std::uint32_t* number) {
  if (number == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  IArcObject* item = nullptr;
  t_ArcItemInfo record;
  ZYNK_RETURN_IF_ERROR(Lookup(type, name, length, &item, &record));
  *number = std::uint32_t(record.itemId);
  item->Release();
  return 0;
}

std::uint32_t CArcImageDir::OpenEnum(STRType type, const void* mask, std::uint32_t maskLength, CEnum** out) {
  if (out == nullptr || mask == nullptr || maskLength == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *out = nullptr;
  char bytes[257];
  std::uint32_t n = 0;
  if (!NameBytes(type, mask, maskLength, bytes, &n)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  auto* e = new (m_pMemoryManager) CArcImageEnum(m_pMemoryManager);
  if (e == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  if (m_pFolder->CreateEnumerator(&e->m_pItems) != 0 || e->m_pItems == nullptr) {
    // Once e exists, deleting it is the whole cleanup: its destructor frees the mask and releases
    // the enumerator, and copes with either being null.
    delete e;
    return ZYNK_FAIL(ZYNK_ERR_CANT_OPEN_ROOT);
  }
  e->m_pItems->Restart();
  // A mask beginning with "*" lists every item; any other is one name.
  if (bytes[0] != '*') {
    // One byte more for the terminator that NameBytes wrote. For a listing m_pMask stays null, and
    // GetNextEntry tells the two kinds of search apart by that.
    e->m_pMask = static_cast<char*>(m_pMemoryManager->Malloc(n + 1));
    if (e->m_pMask == nullptr) {
      delete e;
      return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    }
    std::memcpy(e->m_pMask, bytes, n + 1);
    e->m_nMaskLength = n;
  }
  *out = e;
  return 0;
}

std::uint32_t CArcImageDir::GetNextEntry(CEnum* en, t_FileInfo* info) {
  if (en == nullptr || info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  auto* e = static_cast<CArcImageEnum*>(en);
  if (e->m_pMask != nullptr) {
    // A single name is answered once: success moves the position from 0 to 1, and the next call
    // ends the search. A failed lookup leaves it at 0.
    if (e->GetPosition() != 0) return ZYNK_ERR_NOT_FOUND;
    IArcObject* item = nullptr;
    t_ArcItemInfo record;
    ZYNK_RETURN_IF_ERROR(Lookup(STR_CHAR, e->m_pMask, e->m_nMaskLength, &item, &record));
    const std::uint32_t rc = FillInfo(record, info);
    item->Release();
    if (rc == 0) e->SetPosition(1);
    return rc;
  }
  while (true) {
    IArcObject* item = nullptr;
    const std::uint32_t r = e->m_pItems->NextItem(&item);
    if (r == kArcNoMoreItems) return ZYNK_ERR_NOT_FOUND;
    if (r != 0 || item == nullptr) return ZYNK_FAIL(ZYNK_ERR_CANT_OPEN_ROOT);
    t_ArcItemInfo record;
    const std::uint32_t q = Query(item, &record);
    // A failed query ends the listing with an error, while an unusable name only sends the loop
    // round again. The position counts just the entries handed out.
    const std::uint32_t rc = q != 0 ? std::uint32_t(ZYNK_FAIL(ZYNK_ERR_CANT_OPEN_ROOT)) : FillInfo(record, info);
    item->Release();
    // Items whose names a path cannot use are passed over.
    if (rc != ZYNK_ERR_NOT_FOUND) {
      if (rc == 0) e->SetPosition(e->GetPosition() + 1);
      return rc;
    }
  }
}

CArcImageEnum::~CArcImageEnum() {
  if (m_pMask != nullptr) m_pMemoryManager->Free(m_pMask);
  Release(m_pItems);
}

// ---- files ------------------------------------------------------------------------------------

CArcImageFile::CArcImageFile(CArcImageFS* volume, IArcObject* stream)
    : CFile(volume->GetMemoryManager(), volume->GetStrings()), m_pVolume(volume), m_pStream(stream) {
  m_pStream->AddRef();
  (void)m_pStream->SeekStart();
}

CArcImageFile::~CArcImageFile() {
  // The host's stream is left at its start for whoever reads it next.
  (void)m_pStream->Rewind();
  Release(m_pStream);
  // These came from malloc in Read and not from the memory manager, so they go back through free,
  // which accepts null if no read ever allocated them.
  free(m_pPacked);
  free(m_pPlain);
}

std::uint32_t CArcImageFile::CompareName(STRType type, const void* name, std::uint32_t length) {
  return CompareExactName(this, type, name, length);
}

std::uint64_t CArcImageFile::ItemId() {
  t_ArcItemInfo info;
  // Asked of the stream on each call and not kept; a failed query gives 0.
  return Query(m_pStream, &info) == 0 ? std::uint64_t(info.itemId) : 0;
}

std::uint32_t CArcImageFile::GetInfo(t_FileInfo* info) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  t_ArcItemInfo item;
  if (Query(m_pStream, &item) != 0) return ZYNK_FAIL(ZYNK_ERR_BAD_HANDLE);
  std::uint32_t n = 0;
  const void* own = GetName(nullptr, false, &n);
  char name[257] = {};
  if (own != nullptr && n < sizeof name) std::memcpy(name, own, n);
  // The name the file was opened under replaces the one the stream reports, and FillInfo then
  // checks it like any other.
  item.name = name;
  return FillInfo(item, info) == 0 ? 0 : ZYNK_FAIL(ZYNK_ERR_BAD_HANDLE);
}

// Cuts the id to its low 32 bits, as GetIdByName does: 0x100000005 gives 5.
std::uint32_t CArcImageFile::GetId() { return std::uint32_t(ItemId()); }

std::uint32_t CArcImageFile::Flush(bool release) {
  if (release) delete this;
  return 0;
}

std::uint32_t CArcImageFile::GetSize(std::uint64_t* size, std::uint64_t* validSize) {
  std::uint64_t n = 0;
  if (m_pStream->GetSize(&n) != 0) return ZYNK_FAIL(ZYNK_ERR_BAD_HANDLE);
  if (size != nullptr) *size = n;
  if (validSize != nullptr) *validSize = n;
  return 0;
}

// At the end of the data the chunk held stays; a damaged chunk leaves none.
std::uint32_t CArcImageFile::NextChunk(bool* have) {
  *have = false;
  // The start is marked unknown while the stream moves and the buffers change. An error return
  // leaves it so, and the next Read then begins again from the stream's start.
  const std::uint64_t held = m_nChunkStart;
  m_nChunkStart = ~0ULL;
  std::uint8_t head[4];
  std::uint32_t count = sizeof head;
  // count goes in as the bytes wanted and comes back as the bytes read. A failed or short read of
  // the header counts as the end of the data; the same in the packed bytes below is an error.
  if (m_pStream->Read(head, &count) != 0 || count < sizeof head) {
    m_nChunkStart = held;
    return 0;
  }
  // Two little-endian 16-bit lengths, packed first: the bytes 10 00 00 20 mean 16 packed bytes
  // that unpack to 8192.
  const std::uint32_t packed = zbits::GetLE16(head), plain = zbits::GetLE16(head + 2);
  count = packed;
  // A plain length of 0 is refused too: Read moves forward by that length and would make no
  // progress with it.
  if (packed == 0 || plain == 0 || m_pStream->Read(m_pPacked, &count) != 0 || count != packed) {
    return ZYNK_FAIL(ZYNK_ERR_CANT_READ);
  }
  // made goes in as the room in the buffer and comes back as the bytes produced, which must be
  // exactly what the header promised.
  uLongf made = kChunkRoom;
  if (uncompress(m_pPlain, &made, m_pPacked, packed) != Z_OK || made != plain) return ZYNK_FAIL(ZYNK_ERR_CANT_READ);
  // This is still the old chunk's start. Read works out the new one and stores it after the call.
  m_nChunkStart = held;
  m_nChunkLength = plain;
  *have = true;
  return 0;
}

std::uint32_t CArcImageFile::Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                                  std::uint32_t length) {
  if (position == nullptr || done == nullptr || (buffer == nullptr && length != 0)) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  *done = 0;
  if (length == 0) return 0;
  // The host's stream may hold more than the item's size: the file ends
  // where its size says, as it does for every other reader of it.
  std::uint64_t size = 0;
  if (m_pStream->GetSize(&size) != 0) return ZYNK_FAIL(ZYNK_ERR_BAD_HANDLE);
  // Reading at or past the end succeeds with 0 bytes. The test has to come before the subtraction
  // below, which would otherwise wrap. With size 10000, position 9000 and length 4096 the request
  // shrinks to 1000.
  if (*position >= size) return 0;
  if (length > size - *position) length = std::uint32_t(size - *position);
  if (m_pPacked == nullptr) m_pPacked = static_cast<std::uint8_t*>(malloc(kChunkRoom));
  if (m_pPlain == nullptr) m_pPlain = static_cast<std::uint8_t*>(malloc(kChunkRoom));
  if (m_pPacked == nullptr || m_pPlain == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const std::uint64_t offset = *position;
  bool have = true;
  // Chunks can only be unpacked in stream order, so going back means starting over. A position
  // inside the held chunk is served from memory without touching the stream.
  if (m_nChunkStart == ~0ULL || offset < m_nChunkStart) {
    // Backwards (or the first read): from the stream's start again.
    m_nChunkStart = ~0ULL;
    if (m_pStream->Rewind() != 0 || m_pStream->SeekStart() != 0) return ZYNK_FAIL(ZYNK_ERR_CANT_OPEN_FILE);
    ZYNK_RETURN_IF_ERROR(NextChunk(&have));
    if (!have) return 0;
    m_nChunkStart = 0;
  }
  // Chunks before the wanted one are unpacked and dropped. With chunks of 8192 and offset 20000
  // the start goes 0, 8192, 16384, and the copy begins 3616 bytes into the third.
  while (offset >= m_nChunkStart + m_nChunkLength) {
    // Worked out before the call, because NextChunk replaces m_nChunkLength.
    const std::uint64_t next = m_nChunkStart + m_nChunkLength;
    ZYNK_RETURN_IF_ERROR(NextChunk(&have));
    if (!have) return 0;
    m_nChunkStart = next;
  }
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint64_t at = offset;
  // *done grows with each piece, so when a later chunk fails the caller gets the error together
  // with the count already copied. After the first piece, at lies on a chunk's start and in is 0.
  while (*done < length) {
    const std::uint64_t in = at - m_nChunkStart;
    std::uint64_t n = m_nChunkLength - in;
    if (n > length - *done) n = length - *done;
    std::memcpy(out + *done, m_pPlain + in, std::size_t(n));
    *done += std::uint32_t(n);
    at += n;
    // Leaves before another chunk is fetched, so the one just used stays held for a read that
    // follows on.
    if (*done == length) break;
    const std::uint64_t next = m_nChunkStart + m_nChunkLength;
    ZYNK_RETURN_IF_ERROR(NextChunk(&have));
    if (!have) return 0;
    m_nChunkStart = next;
  }
  return 0;
}

}  // namespace ZYNK
