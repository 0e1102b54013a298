// The image-building entry points of the library's C interface: the common
// checks (library started, handles of the right kind, arguments), then the
// hand-over to the image file systems and their nodes.
#include "cdb/cdbImage.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cdb/Ccdb_DVDFileSystem.h"
#include "cdb/Ccdb_DiscDataReader.h"
#include "cdb/Ccdb_ImageReaders.h"
#include "cdb/Ccdb_JolietFileSystem.h"
#include "cdb/Ccdb_RockRidgeFileSystem.h"
#include "cdb/Ccdb_UDFFileSystem.h"
#include "cdb/CdbHandles.h"
#include "cdb/CdbNames.h"

namespace {

// The started flag; its line carries the entry point's name (`lead` is the
// line feed the Rock Ridge entry points begin their lines with).
bool Started(const char* entry, const char* lead = "") {
  if (OsWrap_IsInitialized()) return true;
  CDB_FAIL("%s%s(): EXITing with failure, library was NOT initialized properly, status %ld ( 0x%X )\n", lead, entry,
           77L, 77);
  return false;
}

int32_t Invalid(const char* entry, const char* lead = "") {
  CDB_FAIL("%s%s(): EXITing with failure, invalid input parameter(s), status %ld ( 0x%X )\n", lead, entry, 22L, 22);
  return cdbstatus::kInvalid;
}

Ccdb_BaseFileSystem* FsOf(uint32_t handle) {
  return static_cast<Ccdb_BaseFileSystem*>(cdbi_FromHandle(handle, cdbhandle::kFileSystem));
}
Ccdb_BaseTreeNode* NodeOf(uint32_t handle) {
  return static_cast<Ccdb_BaseTreeNode*>(cdbi_FromHandle(handle, cdbhandle::kTreeNode));
}
uint32_t HandleOf(Ccdb_BaseTreeNode* node) {
  return cdbi_ToHandle(static_cast<void*>(node), cdbhandle::kTreeNode);
}
int32_t TypeOf(const Ccdb_BaseTreeNode* node) { return node->IsDirectory() ? kCdbNodeDirectory : kCdbNodeFile; }

// The newer style of line: the source and the entry point first, and the
// closing line on every failed return.
int32_t NewerFail(const char* entry, int32_t status, const char* format, ...) __attribute__((format(printf, 3, 4)));
int32_t NewerFail(const char* entry, int32_t status, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  OsWrap_Printf("ERROR(%u): %s:%d %s() %s", OsWrap_GetCurrentThreadId(), kCdbModule, __LINE__, entry, text);
  OsWrap_Printf("Exiting  with failure, error code %d(0x%04X).\n", status, status);
  return status;
}

// A new file system: its status checked, its handle given out.
int32_t Adopt(const char* entry, const char* lead, Ccdb_BaseFileSystem* fs, uint32_t* out) {
  if (int32_t s = fs->GetInitStatus()) {
    delete fs;
    CDB_FAIL("%s%s(): EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n", lead, entry,
             static_cast<long>(s), s);
    return s;
  }
  uint32_t h = cdbi_ToHandle(static_cast<void*>(fs), cdbhandle::kFileSystem);
  if (!h) {
    delete fs;
    return cdbstatus::kNoMemory;
  }
  *out = h;
  return 0;
}

// ---- adding nodes ------------------------------------------------------------------

struct AddRequest {
  const char* entry;
  const char* lead;
  const char* creator;  // the kind's creation function, for the line
  uint32_t parent;
  int32_t type;
  int32_t hidden;
  const char* path;
  const char16_t* widePath;
  bool needDate;
  const void* date;
  const char* shownName;
  uint64_t zeroBytes;
  uint32_t* out;
};

// The shared steps of every add entry point; `create` asks the owner file
// system for the node, or answers -1 when the owner is not of its kind.
template <class Create>
int32_t AddNode(const AddRequest& r, Create create) {
  if (!Started(r.entry, r.lead)) return cdbstatus::kBadState;
  Ccdb_BaseTreeNode* parent = NodeOf(r.parent);
  if (!parent || !r.out || (r.needDate && !r.date) || (r.type != kCdbNodeFile && r.type != kCdbNodeDirectory) ||
      !parent->IsDirectory())
    return Invalid(r.entry, r.lead);
  *r.out = 0;
  Ccdb_BaseFileSystem* owner = parent->Owner();
  if (!owner) {
    CDB_FAIL("%s%s(): EXITing with failure, invalid address for owner file system, status %ld ( 0x%X )\n", r.lead,
             r.entry, 22L, 22);
    return cdbstatus::kInvalid;
  }
  const bool isDir = r.type == kCdbNodeDirectory;
  const char* shownPath = r.path ? r.path : (r.widePath ? "(wide)" : "(zero)");
  Ccdb_ContentReader* reader = nullptr;
  if (!isDir) {
    if (r.path)
      reader = new (std::nothrow) Ccdb_FileReader(r.path);
    else if (r.widePath)
      reader = new (std::nothrow) Ccdb_FileReader(r.widePath);
    else
      reader = new (std::nothrow) Ccdb_ZeroFileReader(static_cast<uint32_t>(r.zeroBytes),
                                                      static_cast<uint32_t>(r.zeroBytes >> 32));
    // The UDF entry points show the path, the others its address.
    const bool showText = std::strncmp(r.entry, "cdbAddUDF", 9) == 0;
    const void* pathAddress = r.path ? static_cast<const void*>(r.path) : static_cast<const void*>(r.widePath);
    if (!reader) {
      if (showText)
        CDB_FAIL("%s(): EXITing with failure, l__PCcdb_ContentReader( <%s>) failed, status %ld ( 0x%X)\n", r.entry,
                 shownPath, 12L, 12);
      else
        CDB_FAIL("%s%s(): EXITing with failure, l__PCcdb_ContentReader( %p) failed, status %ld ( 0x%X)\n", r.lead,
                 r.entry, pathAddress, 12L, 12);
      return cdbstatus::kNoMemory;
    }
    if (int32_t s = reader->GetInitStatus()) {
      delete reader;
      if (showText)
        CDB_FAIL("%s(): EXITing with failure, l__PCcdb_ContentReader(<%s>) was not initialized properly, status %ld ( 0x%X )\n",
                 r.entry, shownPath, static_cast<long>(s), s);
      else
        CDB_FAIL("%s%s(): EXITing with failure, l__PCcdb_ContentReader(%p) was not initialized properly, status %ld ( 0x%X )\n",
                 r.lead, r.entry, pathAddress, static_cast<long>(s), s);
      return s;
    }
  }
  Ccdb_BaseTreeNode* node = nullptr;
  int32_t s = create(owner, isDir ? 1 : 0, r.hidden, reader, &node);
  if (s == -1) {
    delete reader;
    CDB_FAIL("%s%s(): EXITing with failure, invalid address for owner file system, status %ld ( 0x%X )\n", r.lead,
             r.entry, 22L, 22);
    return cdbstatus::kInvalid;
  }
  if (s == 0 && !node) s = cdbstatus::kNoMemory;
  if (s) {
    // Until a node exists the reader is this call's.
    delete reader;
    CDB_FAIL("%s%s(): EXITing with failure, %s( %d, %d, Ccdb_FileReader(<%s>), %p, <%s> ) failed, status %ld ( 0x%X)\n",
             r.lead, r.entry, r.creator, isDir ? 1 : 0, r.hidden, shownPath, r.date, r.shownName ? r.shownName : "",
             static_cast<long>(s), s);
    return s;
  }
  if ((s = node->GetInitStatus()) != 0) {
    delete node;
    CDB_FAIL("%s%s(): EXITing with failure, l__PCcdb_BaseTreeNode__New was not initialized properly, status %ld ( 0x%X )\n",
             r.lead, r.entry, static_cast<long>(s), s);
    return s;
  }
  if ((s = parent->AddChildNode(node)) != 0) {
    delete node;
    CDB_FAIL("%s%s(): EXITing with failure, AddChildNode( %p ) failed, status %ld ( 0x%X )\n", r.lead, r.entry,
             static_cast<void*>(node), static_cast<long>(s), s);
    return s;
  }
  uint32_t h = HandleOf(node);
  if (!h) {
    parent->RemoveChildNode(node);
    delete node;
    return cdbstatus::kNoMemory;
  }
  owner->SetLaidOut(false);
  *r.out = h;
  return 0;
}

// ISO 9660 and Rock Ridge trees take ISO 9660 nodes; Joliet trees are not.
Ccdb_ISO9660FileSystem* PlainIsoOwner(Ccdb_BaseFileSystem* owner) {
  if (dynamic_cast<Ccdb_JolietFileSystem*>(owner)) return nullptr;
  return dynamic_cast<Ccdb_ISO9660FileSystem*>(owner);
}

int32_t AddIso(const AddRequest& r, const char* name) {
  return AddNode(r, [&](Ccdb_BaseFileSystem* owner, int dir, int hidden, Ccdb_ContentReader* reader,
                        Ccdb_BaseTreeNode** out) -> int32_t {
    Ccdb_ISO9660FileSystem* iso = PlainIsoOwner(owner);
    if (!iso) return -1;
    Ccdb_ISO9660TreeNode* node = nullptr;
    int32_t s = iso->CreateISO9660TreeNode(dir, hidden, reader, r.date, name ? name : "", &node, 0, 0);
    *out = node;
    return s;
  });
}

int32_t AddJoliet(const AddRequest& r, const char* name, const char16_t* jolietName) {
  return AddNode(r, [&](Ccdb_BaseFileSystem* owner, int dir, int hidden, Ccdb_ContentReader* reader,
                        Ccdb_BaseTreeNode** out) -> int32_t {
    auto* joliet = dynamic_cast<Ccdb_JolietFileSystem*>(owner);
    if (!joliet) return -1;
    std::u16string wide = jolietName ? std::u16string(jolietName) : CdbUtf8ToUtf16(name ? name : "");
    Ccdb_JolietTreeNode* node = nullptr;
    int32_t s = joliet->CreateJolietTreeNode(dir, hidden, reader, r.date, name ? name : "", wide.c_str(), &node);
    *out = node;
    return s;
  });
}

int32_t AddUdf(const AddRequest& r, const char* name, const char16_t* wideName) {
  return AddNode(r, [&](Ccdb_BaseFileSystem* owner, int dir, int hidden, Ccdb_ContentReader* reader,
                        Ccdb_BaseTreeNode** out) -> int32_t {
    auto* udf = dynamic_cast<Ccdb_UDFFileSystem*>(owner);
    if (!udf) return -1;
    Ccdb_UDFTreeNode* node = nullptr;
    const auto* ts = static_cast<const CDB_UDF_TIMESTAMP*>(r.date);
    int32_t s = wideName ? udf->CreateUDFTreeNode(dir, hidden, reader, ts, wideName, &node)
                         : udf->CreateUDFTreeNode(dir, hidden, reader, ts, name ? name : "", &node);
    *out = node;
    return s;
  });
}

// Whether an identifier is one the ISO 9660 rules of the file system would
// give for itself (with or without its version).
bool IsValidIsoIdentifier(const Ccdb_ISO9660FileSystem* iso, int isDirectory, const std::string& id) {
  if (id.empty()) return false;
  std::string bare = id;
  if (!isDirectory) {
    size_t semi = bare.find(';');
    if (semi != std::string::npos) {
      std::string version = bare.substr(semi + 1);
      if (version != "1") return false;
      bare.resize(semi);
    }
  }
  char expected[40];
  if (!iso->TruncateName(expected, isDirectory, bare.c_str())) return false;
  std::string e = expected;
  if (!isDirectory && e.size() >= 2 && e[e.size() - 2] == ';') e.resize(e.size() - 2);
  return e == bare;
}

// A Rock Ridge name is one path component on the hosts that read it.
std::string SafeRockRidgeName(const char* name) {
  std::string n = name ? name : "";
  for (char& c : n)
    if (c == '/') c = '_';
  if (n == "." || n == "..") n.assign(n.size(), '_');
  return n;
}

// One complete SUSP entry from a caller's pointer (its length is byte 2).
bool CopySuspEntry(const uint8_t* entry, std::vector<uint8_t>& out) {
  out.clear();
  if (!entry) return true;
  if (entry[2] < 4) return false;
  out.assign(entry, entry + entry[2]);
  return true;
}

// Whether a node or one below it is a boot image of the file system.
bool HoldsBootImage(Ccdb_ISO9660FileSystem* iso, Ccdb_BaseTreeNode* node) {
  if (!iso) return false;
  if (iso->IsBootImageNode(node)) return true;
  for (Ccdb_BaseTreeNode* c = node->FirstChild(); c; c = c->NextSibling())
    if (HoldsBootImage(iso, c)) return true;
  return false;
}

bool IsReservedDeviceName(const char16_t* n, size_t length) {
  auto is = [&](const char* word, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      char16_t u = n[i];
      if (u >= u'a' && u <= u'z') u = static_cast<char16_t>(u - u'a' + u'A');
      if (u != static_cast<char16_t>(word[i])) return false;
    }
    return true;
  };
  if (length == 3) return is("AUX", 3) || is("CON", 3) || is("NUL", 3) || is("PRN", 3);
  if (length == 4) return (is("LPT", 3) || is("COM", 3)) && n[3] >= u'0' && n[3] <= u'9';
  if (length == 6) return is("CLOCK$", 6);
  return false;
}

// The verification on a buffer of kCdbNameUnits units.
int32_t VerifyInPlace(Ccdb_BaseFileSystem* fs, char16_t* name, int32_t kind) {
  if (name[0] == 0) OsWrap_WideCopy(name, u"_______");
  if (int32_t s = fs->CheckIdentifier(name, kind)) {
    CDB_FAIL("cdbVerifyName(): EXITing with failure, CheckIdentifier(...) failed, status %ld ( 0x%X)\n",
             static_cast<long>(s), s);
    return s;
  }
  name[kCdbNameUnits - 1] = 0;
  if (IsReservedDeviceName(name, OsWrap_WideLength(name))) name[0] = u'_';
  return 0;
}

void CopyCut(char16_t* out, const char16_t* in, size_t capacity) {
  size_t n = OsWrap_WideLength(in);
  if (n > capacity - 1) n = capacity - 1;
  std::memcpy(out, in, n * sizeof(char16_t));
  out[n] = 0;
}
}  // namespace

// ---- file systems ------------------------------------------------------------------

int32_t cdbCreateISO9660FileSystem(int32_t option, const CDB_ISO_DATE* date, uint32_t* out) {
  const char* entry = "cdbCreateISO9660FileSystem";
  if (!Started(entry)) return cdbstatus::kBadState;
  if (!date || !out) return Invalid(entry);
  *out = 0;
  auto* fs = new (std::nothrow) Ccdb_ISO9660FileSystem(option, date->b, 1, nullptr);
  if (!fs) {
    CDB_FAIL("cdbCreateISO9660FileSystem(): EXITing with failure, new Ccdb_ISO9660FileSystem( %ld, %p ) failed, status %ld ( 0x%X )\n",
             static_cast<long>(option), static_cast<const void*>(date), 12L, 12);
    return cdbstatus::kNoMemory;
  }
  return Adopt(entry, "", fs, out);
}

int32_t cdbCreateJolietFileSystem(int32_t option, const CDB_ISO_DATE* date, uint32_t* out) {
  const char* entry = "cdbCreateJolietFileSystem";
  if (!Started(entry)) return cdbstatus::kBadState;
  if (!date || !out) return Invalid(entry);
  *out = 0;
  auto* fs = new (std::nothrow) Ccdb_JolietFileSystem(option, date->b, nullptr, 0);
  if (!fs) {
    CDB_FAIL("cdbCreateJolietFileSystem(): EXITing with failure, Ccdb_JolietFileSystem( %ld, %p ) failed, status %ld ( 0x%X )\n",
             static_cast<long>(option), static_cast<const void*>(date), 12L, 12);
    return cdbstatus::kNoMemory;
  }
  return Adopt(entry, "", fs, out);
}

int32_t cdbCreateRockRidgeFileSystem(int32_t option, const CDB_ISO_DATE* date, uint32_t* out) {
  const char* entry = "cdbCreateRockRidgeFileSystem";
  if (!Started(entry, "\n")) return cdbstatus::kBadState;
  if (!date || !out) return Invalid(entry, "\n");
  *out = 0;
  auto* fs = new (std::nothrow) Ccdb_RockRidgeFileSystem(option, date->b, 1, nullptr);
  if (!fs) {
    CDB_FAIL("\ncdbCreateRockRidgeFileSystem(): EXITing with failure, new Ccdb_RockRidgeFileSystem( %ld, %p ) failed, status %ld ( 0x%X )\n",
             static_cast<long>(option), static_cast<const void*>(date), 12L, 12);
    return cdbstatus::kNoMemory;
  }
  return Adopt(entry, "\n", fs, out);
}

namespace {
template <class Fs>
int32_t CreateUdfKind(const char* entry, const void* reserved, int32_t option, const char* identifier,
                      const CDB_UDF_TIMESTAMP* date, uint32_t* out, Fs* (*make)(int32_t, const char*,
                                                                               const CDB_UDF_TIMESTAMP*)) {
  if (!Started(entry)) return cdbstatus::kBadState;
  if (!reserved || !date || !out) return Invalid(entry);
  *out = 0;
  Fs* fs = make(option, identifier ? identifier : "", date);
  if (!fs) {
    CDB_FAIL("%s(): EXITing with failure, Ccdb_UDFFileSystem( %p ) failed, status %ld ( 0x%X )\n", entry,
             static_cast<const void*>(date), 12L, 12);
    return cdbstatus::kNoMemory;
  }
  return Adopt(entry, "", fs, out);
}
}  // namespace

int32_t cdbCreateUDFFileSystem(const void* reserved, int32_t option, const char* identifier,
                               const CDB_UDF_TIMESTAMP* date, uint32_t* out) {
  return CreateUdfKind<Ccdb_UDFFileSystem>(
      "cdbCreateUDFFileSystem", reserved, option, identifier, date, out,
      [](int32_t o, const char* id, const CDB_UDF_TIMESTAMP* d) {
        return new (std::nothrow) Ccdb_UDFFileSystem(o, id, d, nullptr, 1);
      });
}

int32_t cdbCreateDVDFileSystem(const void* reserved, int32_t option, const char* identifier,
                               const CDB_UDF_TIMESTAMP* date, uint32_t* out) {
  return CreateUdfKind<Ccdb_DVDFileSystem>(
      "cdbCreateDVDFileSystem", reserved, option, identifier, date, out,
      [](int32_t o, const char* id, const CDB_UDF_TIMESTAMP* d) {
        return new (std::nothrow) Ccdb_DVDFileSystem(o, id, d, nullptr);
      });
}

int32_t cdbDestroyFileSystem(uint32_t* handle) {
  if (!OsWrap_IsInitialized()) {
    CDB_FAIL("cdbDestroyFileSystem(): EXITing with failure, library was NOT initialized, status %ld ( 0x%X )\n", 77L,
             77);
    return cdbstatus::kBadState;
  }
  if (!handle) return Invalid("cdbDestroyFileSystem");
  if (*handle == 0) return 0;
  Ccdb_BaseFileSystem* fs = FsOf(*handle);
  if (!fs) return Invalid("cdbDestroyFileSystem");
  delete fs;
  *handle = 0;
  return 0;
}

// ---- nodes -------------------------------------------------------------------------

int32_t cdbAddISO9660TreeNode(uint32_t parent, int32_t type, int32_t hidden, const char* path,
                              const CDB_ISO_DATE* date, const char* name, uint32_t size, uint32_t* node) {
  AddRequest r{"cdbAddISO9660TreeNode", "", "CreateISO9660TreeNode", parent, type, hidden, path, nullptr, true,
               date ? date->b : nullptr, name, size, node};
  return AddIso(r, name);
}

int32_t cdbAddISO9660TreeNodeW(uint32_t parent, int32_t type, int32_t hidden, const char16_t* path,
                               const CDB_ISO_DATE* date, const char* name, uint32_t size, uint32_t* node) {
  AddRequest r{"cdbAddISO9660TreeNodeW", "", "CreateISO9660TreeNode", parent, type, hidden, nullptr, path, true,
               date ? date->b : nullptr, name, size, node};
  return AddIso(r, name);
}

int32_t cdbAddJolietTreeNodeA(uint32_t parent, int32_t type, int32_t hidden, const char* path,
                              const CDB_ISO_DATE* date, const char* name, const char16_t* jolietName, uint32_t size,
                              uint32_t* node) {
  AddRequest r{"cdbAddJolietTreeNodeA", "", "CreateJolietTreeNode", parent, type, hidden, path, nullptr, true,
               date ? date->b : nullptr, name, size, node};
  return AddJoliet(r, name, jolietName);
}

int32_t cdbAddJolietTreeNode(uint32_t parent, int32_t type, int32_t hidden, const char16_t* path,
                             const CDB_ISO_DATE* date, const char* name, const char16_t* jolietName, uint32_t size,
                             uint32_t* node) {
  AddRequest r{"cdbAddJolietTreeNode", "", "CreateJolietTreeNode", parent, type, hidden, nullptr, path, true,
               date ? date->b : nullptr, name, size, node};
  return AddJoliet(r, name, jolietName);
}

int32_t cdbAddRockRidgeTreeNode(uint32_t parent, int32_t type, int32_t hidden, const char* path,
                                const CDB_ISO_DATE* date, const char* isoName, const char* rrName, uint32_t size,
                                const uint8_t* px, const uint8_t* sl, uint32_t* node) {
  AddRequest r{"cdbAddRockRidgeTreeNode", "\n", "CreateRockRidgeTreeNode", parent, type, hidden, path, nullptr,
               false, date ? date->b : nullptr, isoName, size, node};
  std::vector<uint8_t> first, second;
  if (!CopySuspEntry(px, first) || !CopySuspEntry(sl, second)) {
    if (!Started(r.entry, r.lead)) return cdbstatus::kBadState;
    return Invalid(r.entry, r.lead);
  }
  std::string longName = SafeRockRidgeName(rrName);
  return AddNode(r, [&](Ccdb_BaseFileSystem* owner, int dir, int hid, Ccdb_ContentReader* reader,
                        Ccdb_BaseTreeNode** out) -> int32_t {
    auto* rr = dynamic_cast<Ccdb_RockRidgeFileSystem*>(owner);
    if (!rr) return -1;
    // The identifier is stored as given, so it must already be a valid one;
    // any other is made one by the file system's own rules.
    std::string id = isoName ? isoName : "";
    if (!IsValidIsoIdentifier(rr, dir, id)) {
      char made[40];
      std::string bare = id.substr(0, dir ? std::string::npos : id.find(';'));
      rr->TruncateName(made, dir, bare.c_str());
      id = made;
    }
    Ccdb_RockRidgeTreeNode* n = nullptr;
    int32_t s = rr->CreateRockRidgeTreeNode(dir, hid, reader, r.date, id.c_str(), longName, first, second, &n);
    *out = n;
    return s;
  });
}

int32_t cdbAddUDFTreeNode(uint32_t parent, int32_t type, int32_t hidden, const char* path,
                          const CDB_UDF_TIMESTAMP* date, const char* name, uint32_t blocks, uint32_t* node) {
  AddRequest r{"cdbAddUDFTreeNode", "", "CreateUDFTreeNode", parent, type, hidden, path, nullptr, true, date, name,
               static_cast<uint64_t>(blocks) * kCdbBlock, node};
  return AddUdf(r, name, nullptr);
}

int32_t cdbAddUDFTreeNodeW(uint32_t parent, int32_t type, int32_t hidden, const char16_t* path,
                           const CDB_UDF_TIMESTAMP* date, const char* name, uint32_t blocks, uint32_t* node) {
  AddRequest r{"cdbAddUDFTreeNodeW", "", "CreateUDFTreeNode", parent, type, hidden, nullptr, path, true, date, name,
               static_cast<uint64_t>(blocks) * kCdbBlock, node};
  return AddUdf(r, name, nullptr);
}

int32_t cdbAddUDFTreeNodeUnicode(uint32_t parent, int32_t type, int32_t hidden, const char* path,
                                 const CDB_UDF_TIMESTAMP* date, const char16_t* name, uint32_t blocks,
                                 uint32_t* node) {
  AddRequest r{"cdbAddUDFTreeNodeUnicode", "", "CreateUDFTreeNode", parent, type, hidden, path, nullptr, true, date,
               "(wide)", static_cast<uint64_t>(blocks) * kCdbBlock, node};
  return AddUdf(r, nullptr, name ? name : u"");
}

int32_t cdbAddUDFTreeNodeUnicodeW(uint32_t parent, int32_t type, int32_t hidden, const char16_t* path,
                                  const CDB_UDF_TIMESTAMP* date, const char16_t* name, uint32_t blocks,
                                  uint32_t* node) {
  AddRequest r{"cdbAddUDFTreeNodeUnicodeW", "", "CreateUDFTreeNode", parent, type, hidden, nullptr, path, true, date,
               "(wide)", static_cast<uint64_t>(blocks) * kCdbBlock, node};
  return AddUdf(r, nullptr, name ? name : u"");
}

int32_t cdbRemoveTreeNode(uint32_t* handle) {
  const char* entry = "cdbRemoveTreeNode";
  if (!Started(entry)) return cdbstatus::kBadState;
  Ccdb_BaseTreeNode* node = handle ? NodeOf(*handle) : nullptr;
  if (!node) return Invalid(entry);
  Ccdb_BaseTreeNode* parent = node->Parent();
  if (!parent) {
    CDB_FAIL("cdbRemoveTreeNode(): EXITing with failure, invalid address for parent tree node, status %ld ( 0x%X)\n",
             22L, 22);
    return cdbstatus::kInvalid;
  }
  Ccdb_BaseFileSystem* owner = node->Owner();
  // A boot entry refers to its node: the node stays while the entry does.
  if (owner && HoldsBootImage(owner->GetISO9660(), node)) {
    CDB_FAIL("cdbRemoveTreeNode(): EXITing with failure, the node holds a boot image, status %ld ( 0x%X)\n", 22L, 22);
    return cdbstatus::kInvalid;
  }
  if (int32_t s = parent->RemoveChildNode(node)) {
    CDB_FAIL("cdbRemoveTreeNode(): EXITing with failure, RemoveChildNode( %p ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(node), static_cast<long>(s), s);
    return s;
  }
  delete node;
  if (owner) owner->SetLaidOut(false);
  *handle = 0;
  return 0;
}

int32_t cdbGetFileSystemRootNode(uint32_t handle, uint32_t* root) {
  const char* entry = "cdbGetFileSystemRootNode";
  if (!Started(entry)) return cdbstatus::kBadState;
  if (!root) return Invalid(entry);
  *root = 0;
  Ccdb_BaseFileSystem* fs = FsOf(handle);
  if (!fs) return Invalid(entry);
  Ccdb_BaseTreeNode* node = fs->GetRootNode();
  if (!node) return fs->GetInitStatus() ? fs->GetInitStatus() : cdbstatus::kBadState;
  *root = HandleOf(node);
  return *root ? 0 : cdbstatus::kNoMemory;
}

int32_t cdbGetParent(uint32_t handle, uint32_t* parent) {
  const char* entry = "cdbGetParent";
  if (!Started(entry)) return cdbstatus::kBadState;
  Ccdb_BaseTreeNode* node = NodeOf(handle);
  if (!node || !parent) return Invalid(entry);
  *parent = HandleOf(node->Parent());
  return 0;
}

namespace {
int32_t Relative(const char* entry, uint32_t handle, int32_t* type, uint32_t* out, bool firstKid) {
  if (!Started(entry)) return cdbstatus::kBadState;
  Ccdb_BaseTreeNode* node = NodeOf(handle);
  if (!node || !type || !out) return Invalid(entry);
  Ccdb_BaseTreeNode* other = firstKid ? node->FirstChild() : node->NextSibling();
  *type = other ? TypeOf(other) : 0;
  *out = HandleOf(other);
  return 0;
}
}  // namespace

int32_t cdbGetFirstKid(uint32_t handle, int32_t* type, uint32_t* kid) {
  return Relative("cdbGetFirstKid", handle, type, kid, true);
}

int32_t cdbGetNextSibling(uint32_t handle, int32_t* type, uint32_t* sibling) {
  return Relative("cdbGetNextSibling", handle, type, sibling, false);
}

int32_t cdbGetNodeAttributes(uint32_t handle, int32_t* type) {
  const char* entry = "cdbGetNodeAttributes";
  if (!Started(entry)) return cdbstatus::kBadState;
  Ccdb_BaseTreeNode* node = NodeOf(handle);
  if (!node || !type) return Invalid(entry);
  *type = TypeOf(node);
  return 0;
}

int32_t cdbGetTreeNodeName(uint32_t handle, char16_t* out) {
  const char* entry = "cdbGetTreeNodeName";
  if (!Started(entry)) return cdbstatus::kBadState;
  Ccdb_BaseTreeNode* node = NodeOf(handle);
  if (!node || !out) return Invalid(entry);
  // Every kind's name fits the documented buffer; the copy makes sure of it.
  char16_t name[kCdbNameUnits + 8] = {};
  if (int32_t s = node->GetNodeName(name)) {
    CDB_FAIL("cdbGetTreeNodeName(): GetNodeName() failed. EXITing with failure, status %ld ( 0x%X)\n",
             static_cast<long>(s), s);
    return s;
  }
  CopyCut(out, name, kCdbNameUnits);
  return 0;
}

int32_t cdbSetTreeNodeName(uint32_t handle, const char16_t* name) {
  if (!OsWrap_IsInitialized()) {
    CDB_FAIL("cdbSetTreeNodeName(): EXITing with failure, library was NOT initialized properly, status %ld ( 0x%X )\n",
             77L, 77);
    return cdbstatus::kBadState;
  }
  Ccdb_BaseTreeNode* node = NodeOf(handle);
  if (!node || !name) {
    CDB_FAIL("cdbSetTreeNodeName(): EXITing with failure, invalid input parameter, status %ld ( 0x%X)\n", 22L, 22);
    return cdbstatus::kInvalid;
  }
  char16_t buffer[256] = u"______";
  if (name[0]) {
    CopyCut(buffer, name, 251);
    ReplaceForbiddenNameChars(buffer);
  }
  if (int32_t s = node->SetNodeName(buffer)) {
    CDB_FAIL("cdbSetTreeNodeName(): SetNodeName() failed. EXITing with failure, status %ld ( 0x%X)\n",
             static_cast<long>(s), s);
    return s;
  }
  if (node->Owner()) node->Owner()->SetLaidOut(false);
  return 0;
}

int32_t cdbVerifyName(uint32_t handle, char16_t* name, int32_t kind) {
  if (!Started("cdbVerifyName")) return cdbstatus::kBadState;
  Ccdb_BaseFileSystem* fs = FsOf(handle);
  if (!fs || !name) {
    CDB_FAIL("cdbVerifyName(): EXITing with failure, invalid input parameter(s), status %ld ( 0x%X)\n", 22L, 22);
    return cdbstatus::kInvalid;
  }
  // The work is done on a copy of the documented size, so no kind's rewrite
  // reaches past it.
  char16_t work[kCdbNameUnits] = {};
  CopyCut(work, name, kCdbNameUnits);
  if (int32_t s = VerifyInPlace(fs, work, kind)) return s;
  CopyCut(name, work, kCdbNameUnits);
  return 0;
}

int32_t cdbVerifyNameEx(uint32_t handle, const char16_t* name, int32_t kind, char16_t* out, uint32_t length) {
  if (!name || !out || length <= 7) {
    CDB_FAIL("cdbVerifyNameEx(): EXITing with failure, invalid input parameter(s), status %ld ( 0x%X)\n", 22L, 22);
    return cdbstatus::kInvalid;
  }
  char16_t work[kCdbNameUnits] = {};
  CopyCut(work, name, length < kCdbNameUnits ? length : kCdbNameUnits);
  if (int32_t s = cdbVerifyName(handle, work, kind)) {
    CDB_FAIL("cdbVerifyNameEx(): EXITing with failure, cdbVerifyName(...) failed, status %ld ( 0x%X)\n",
             static_cast<long>(s), s);
    return s;
  }
  // A rewrite may be longer than the name was: it is cut to the buffer.
  CopyCut(out, work, length);
  return 0;
}

// ---- labels and boot entries ---------------------------------------------------------

int32_t cdbPutFSVolumeIdentifier(uint32_t handle, const char* text) {
  const char* entry = "cdbPutFSVolumeIdentifier";
  if (!Started(entry)) return cdbstatus::kBadState;
  Ccdb_BaseFileSystem* fs = FsOf(handle);
  if (!fs || !text) return Invalid(entry);
  return fs->PutVolumeIdentifier(text);
}

int32_t cdbGetFSVolumeIdentifier(uint32_t handle, char* out) {
  const char* entry = "cdbGetFSVolumeIdentifier";
  if (!Started(entry)) return cdbstatus::kBadState;
  Ccdb_BaseFileSystem* fs = FsOf(handle);
  if (!fs || !out) return Invalid(entry);
  const char* id = fs->GetVolumeIdentifier();
  size_t n = id ? strnlen(id, 32) : 0;
  std::memcpy(out, id ? id : "", n);
  out[n] = 0;
  return 0;
}

int32_t cdbPutISO9660Labels(uint32_t handle, const char* system, const char* volumeSet, const char* publisher,
                            const char* preparer, const char* application, const char* copyright,
                            const char* abstractId, const char* bibliographic) {
  const char* entry = "cdbPutISO9660Labels";
  if (!Started(entry)) return cdbstatus::kBadState;
  Ccdb_BaseFileSystem* fs = FsOf(handle);
  Ccdb_ISO9660FileSystem* iso = fs ? fs->GetISO9660() : nullptr;
  if (!iso) return Invalid(entry);
  if (int32_t s = iso->PutISO9660Labels(system, volumeSet, publisher, preparer, application, copyright, abstractId,
                                        bibliographic)) {
    CDB_FAIL("cdbPutISO9660Labels(): PutISO9660Labels failed. EXITing with failure, status %ld ( 0x%X)\n",
             static_cast<long>(s), s);
    return s;
  }
  return 0;
}

int32_t cdbGetISO9660Labels(uint32_t handle, char* system, char* volumeSet, char* publisher, char* preparer,
                            char* application, char* copyright, char* abstractId, char* bibliographic) {
  if (!OsWrap_IsInitialized()) return cdbstatus::kBadState;
  Ccdb_BaseFileSystem* fs = FsOf(handle);
  Ccdb_ISO9660FileSystem* iso = fs ? fs->GetISO9660() : nullptr;
  if (!iso) return cdbstatus::kInvalid;
  return iso->GetISO9660Labels(system, volumeSet, publisher, preparer, application, copyright, abstractId,
                               bibliographic);
}

int32_t cdbPutJolietLabels(uint32_t handle, const char16_t* volume, const char16_t* application,
                           const char16_t* system, const char16_t* volumeSet, const char16_t* publisher,
                           const char16_t* preparer, const char16_t* copyright, const char16_t* abstractId,
                           const char16_t* bibliographic) {
  const char* entry = "cdbPutJolietLabels";
  if (!Started(entry)) return cdbstatus::kBadState;
  // A handle of another kind is refused, not trusted.
  auto* joliet = dynamic_cast<Ccdb_JolietFileSystem*>(FsOf(handle));
  if (!joliet) return Invalid(entry);
  const char16_t* const labels[9] = {volume, application, system, volumeSet, publisher,
                                     preparer, copyright, abstractId, bibliographic};
  if (int32_t s = joliet->PutJolietLabels(labels)) {
    CDB_FAIL("cdbPutJolietLabels(): EXITing with failure, PutJolietLabels() failed, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
    return s;
  }
  return 0;
}

int32_t cdbGetJolietLabels(uint32_t handle, char16_t* volume, char16_t* application, char16_t* system,
                           char16_t* volumeSet, char16_t* publisher, char16_t* preparer, char16_t* copyright,
                           char16_t* abstractId, char16_t* bibliographic) {
  const char* entry = "cdbGetJolietLabels";
  if (!Started(entry)) return cdbstatus::kBadState;
  auto* joliet = dynamic_cast<Ccdb_JolietFileSystem*>(FsOf(handle));
  if (!joliet) return Invalid(entry);
  char16_t* const labels[9] = {volume, application, system, volumeSet, publisher,
                               preparer, copyright, abstractId, bibliographic};
  if (int32_t s = joliet->GetJolietLabels(labels)) {
    CDB_FAIL("cdbGetJolietLabels(): GetJolietLabels failed. EXITing with failure, status %ld ( 0x%X)\n",
             static_cast<long>(s), s);
    return s;
  }
  return 0;
}

int32_t cdbAddISO9660BootImageFile(uint32_t handle, int32_t bootable, int32_t noEmulation, uint32_t mediaType,
                                   uint32_t loadSegment, uint32_t sectorCount, uint32_t nodeHandle) {
  const char* entry = "cdbAddISO9660BootImageFile";
  if (!Started(entry)) return cdbstatus::kBadState;
  Ccdb_BaseFileSystem* fs = FsOf(handle);
  Ccdb_ISO9660FileSystem* iso = fs ? fs->GetISO9660() : nullptr;
  if (!iso) {
    CDB_FAIL("cdbAddISO9660BootImageFile(): GetISO9660 failed. EXITing with failure, invalid input parameter, status %ld ( 0x%X)\n",
             22L, 22);
    return cdbstatus::kInvalid;
  }
  Ccdb_BaseTreeNode* node = nullptr;
  if (nodeHandle) {
    node = NodeOf(nodeHandle);
    // The image must be a file of this tree: the entry keeps a reference.
    if (!node || node->Owner() != fs || node->IsDirectory()) {
      CDB_FAIL("cdbAddISO9660BootImageFile(): Boot image must be a file. EXITing with failure, invalid input parameter, status %ld ( 0x%X)\n",
               22L, 22);
      return cdbstatus::kInvalid;
    }
  }
  int32_t s = iso->AddBootImageFile(bootable, noEmulation, static_cast<uint8_t>(mediaType),
                                    static_cast<uint16_t>(loadSegment), static_cast<uint16_t>(sectorCount), node);
  if (s) {
    CDB_FAIL("cdbAddISO9660BootImageFile(): EXITing with failure, status = %ld ( 0x%X ).\n", static_cast<long>(s), s);
    return s;
  }
  fs->SetLaidOut(false);
  return 0;
}

int32_t cdbAddISO9660BootImageFile(uint32_t handle, uint32_t mediaType, uint32_t loadSegment, uint32_t sectorCount,
                                   uint32_t node) {
  return cdbAddISO9660BootImageFile(handle, 1, 0, mediaType, loadSegment, sectorCount, node);
}

// ---- layout and the built image ------------------------------------------------------

int32_t cdbBuildImage(uint32_t handle) {
  const char* entry = "cdbBuildImage";
  if (!Started(entry)) return cdbstatus::kBadState;
  Ccdb_BaseFileSystem* fs = FsOf(handle);
  if (!fs) return Invalid(entry);
  fs->SetLaidOut(false);
  if (int32_t s = fs->Precalculate()) {
    CDB_FAIL("cdbBuildImage(): EXITing with failure, Precalculate() failed, status %ld ( 0x%X)\n",
             static_cast<long>(s), s);
    return s;
  }
  if (int32_t s = fs->Prepare()) {
    CDB_FAIL("cdbBuildImage(): EXITing with failure, Prepare() failed, status %ld ( 0x%X )\n", static_cast<long>(s),
             s);
    return s;
  }
  fs->SetLaidOut(true);
  return 0;
}

int32_t cdbGetImageSizeInLBs(uint32_t handle, int32_t* blocks) {
  const char* entry = "cdbGetImageSizeInLBs";
  if (!Started(entry)) return cdbstatus::kBadState;
  Ccdb_BaseFileSystem* fs = FsOf(handle);
  if (!fs || !blocks) return Invalid(entry);
  uint32_t size = fs->GetImageSizeInLBs();
  if (size > 0x7FFFFFFFu) return cdbstatus::kRange;  // does not fit the answer
  *blocks = static_cast<int32_t>(size);
  return 0;
}

int32_t cdbGetFSFirstLBA(uint32_t handle, int32_t* lba) {
  const char* entry = "cdbGetFSFirstLBA";
  if (!Started(entry)) return cdbstatus::kBadState;
  Ccdb_BaseFileSystem* fs = FsOf(handle);
  if (!lba) {
    CDB_FAIL("cdbGetFSFirstLBA(): EXITing with failure, invalid user buffer parameter, status %ld ( 0x%X)\n", 22L, 22);
    return cdbstatus::kInvalid;
  }
  if (!fs) return Invalid(entry);
  *lba = static_cast<int32_t>(fs->GetFirstLBA());
  return 0;
}

int32_t cdbPutFSFirstLBA(uint32_t handle, int32_t lba) {
  const char* entry = "cdbPutFSFirstLBA";
  if (!Started(entry)) return cdbstatus::kBadState;
  Ccdb_BaseFileSystem* fs = FsOf(handle);
  if (!fs || lba < 0) return Invalid(entry);
  fs->PutFirstLBA(static_cast<uint32_t>(lba));
  fs->SetLaidOut(false);
  return 0;
}

int32_t cdbGetFileLocation(uint32_t handle, uint32_t* lba) {
  const char* entry = "cdbGetFileLocation";
  if (!Started(entry)) return cdbstatus::kBadState;
  Ccdb_BaseTreeNode* node = NodeOf(handle);
  if (!lba) {
    CDB_FAIL("cdbGetFileLocation(): EXITing with failure, invalid user buffer parameter, status %ld ( 0x%X)\n", 22L,
             22);
    return cdbstatus::kInvalid;
  }
  if (!node) {
    CDB_FAIL("cdbGetFileLocation(): EXITing with failure, bad node handle, status %ld ( 0x%X)\n", 22L, 22);
    return cdbstatus::kInvalid;
  }
  *lba = node->GetLocation();
  return 0;
}

int32_t cdbGetFileSizeInLBs(uint32_t handle, int32_t* blocks) {
  const char* entry = "cdbGetFileSizeInLBs";
  if (!Started(entry)) return cdbstatus::kBadState;
  Ccdb_BaseTreeNode* node = NodeOf(handle);
  if (!blocks) {
    CDB_FAIL("cdbGetFileSizeInLBs(): EXITing with failure, invalid user buffer parameter, status %ld ( 0x%X)\n", 22L,
             22);
    return cdbstatus::kInvalid;
  }
  if (!node) {
    CDB_FAIL("cdbGetFileSizeInLBs(): EXITing with failure, bad node handle, status %ld ( 0x%X)\n", 22L, 22);
    return cdbstatus::kInvalid;
  }
  uint32_t size = node->GetFileSizeInLBs();
  if (size > 0x7FFFFFFFu) return cdbstatus::kRange;
  *blocks = static_cast<int32_t>(size);
  return 0;
}

int32_t cdbGetNodeDirectoryRecordLocation(uint32_t handle, uint32_t* lba, uint32_t* offset) {
  // Only the ISO 9660 kinds have directory records; another node is refused.
  auto* node = dynamic_cast<Ccdb_CommonTreeNode*>(NodeOf(handle));
  if (!node || !lba || !offset) return cdbstatus::kInvalid;
  return node->GetDirectoryRecordLocation(lba, offset);
}

int32_t cdbGetImageData(uint32_t handle, int32_t lba, void* buffer, int32_t flag) {
  (void)flag;
  const char* entry = "cdbGetImageData";
  if (!Started(entry)) return cdbstatus::kBadState;
  if (!buffer) {
    CDB_FAIL("cdbGetImageData(): EXITing with failure, data buffer pointer is invalid, status %ld ( 0x%X )\n", 14L, 14);
    return cdbstatus::kFault;
  }
  Ccdb_BaseFileSystem* fs = FsOf(handle);
  if (!fs || lba < 0) {
    CDB_FAIL("cdbGetImageData(): EXITing with failure, file system handle is invalid, status %ld ( 0x%X )\n", 22L, 22);
    return cdbstatus::kInvalid;
  }
  // Blocks come only from a layout that still describes the tree: the file
  // data of a removed node is gone.
  if (!fs->LaidOut()) {
    CDB_FAIL("cdbGetImageData(): EXITing with failure, the image is not built, status %ld ( 0x%X )\n", 77L, 77);
    return cdbstatus::kBadState;
  }
  if (int32_t s = fs->GetData(static_cast<uint32_t>(lba), buffer)) {
    CDB_FAIL("cdbGetImageData(): EXITing with failure, GetData( %ld, %p ) failed, status %ld ( 0x%X )\n",
             static_cast<long>(lba), buffer, static_cast<long>(s), s);
    return s;
  }
  return 0;
}

int32_t cdbGetImageData(uint32_t handle, int32_t lba, void* buffer) { return cdbGetImageData(handle, lba, buffer, 0); }

// ---- importing and extracting --------------------------------------------------------

int32_t cdbImportTrack(uint32_t handle, uint8_t drive, int32_t track, int32_t joliet) {
  const char* entry = "cdbImportTrack";
  if (!OsWrap_IsInitialized())
    return NewerFail(entry, cdbstatus::kBadState, "EXITing with failure, library was NOT initialized properly\n");
  Ccdb_BaseFileSystem* fs = FsOf(handle);
  Ccdb_ISO9660FileSystem* iso = fs ? fs->GetISO9660() : nullptr;
  if (!iso)
    return NewerFail(entry, cdbstatus::kInvalid,
                     "GetISO9660 failed. EXITing with failure, invalid input parameter, status %ld ( 0x%X)\n", 22L, 22);
  if (track <= 0)
    return NewerFail(entry, cdbstatus::kInvalid, "EXITing with failure, invalid input parameter, status %ld ( 0x%X)\n",
                     22L, 22);
  auto* reader = new (std::nothrow) Ccdb_DiscDataReader(drive);
  if (!reader)
    return NewerFail(entry, cdbstatus::kNoMemory, "Out of memory. EXITing with failure, status %ld ( 0x%X)\n", 12L, 12);
  int32_t s = reader->GetInitStatus();
  if (s) {
    reader->Release();
    return NewerFail(entry, s,
                     "Disc data reader was not initialized successfully. EXITing with failure, status %ld ( 0x%X)\n",
                     static_cast<long>(s), s);
  }
  fs->SetLaidOut(false);
  s = iso->ImportTrack(reader, static_cast<uint32_t>(track), joliet, 0);
  reader->Release();
  if (s)
    return NewerFail(entry, s,
                     "l__PCcdb_ISO9660FileSystem->ImportTrack() failed. EXITing with failure, status %ld ( 0x%X)\n",
                     static_cast<long>(s), s);
  return 0;
}

int32_t cdbImportImage(uint32_t handle, const char* path, int32_t joliet) {
  const char* entry = "cdbImportImage";
  if (!Started(entry)) return cdbstatus::kBadState;
  Ccdb_BaseFileSystem* fs = FsOf(handle);
  if (!fs || !path) return Invalid(entry);
  auto* reader = new (std::nothrow) Ccdb_ImageFileDataReader(path);
  if (!reader) {
    CDB_FAIL("cdbImportImage(): Out of memory. EXITing with failure, status %ld ( 0x%X)\n", 12L, 12);
    return cdbstatus::kNoMemory;
  }
  int32_t s = reader->GetInitStatus();
  if (s) {
    reader->Release();
    CDB_FAIL("cdbImportImage(): Disc data reader was not initialized successfully. EXITing with failure, status %ld ( 0x%X)\n",
             static_cast<long>(s), s);
    return s;
  }
  fs->SetLaidOut(false);
  s = fs->ImportTrack(reader, 1, joliet, 1);
  reader->Release();
  if (s) {
    CDB_FAIL("cdbImportImage(): l__PCcdb_ISO9660FileSystem->ImportTrack() failed. EXITing with failure, status %ld ( 0x%X)\n",
             static_cast<long>(s), s);
    return s;
  }
  return 0;
}

int32_t cdbExtractFile(uint32_t handle, const char* path, CDB_EXTRACT_PROGRESS_CALLBACK progress, int32_t user) {
  constexpr uint32_t kChunkBlocks = 20;
  Ccdb_ScopedBuffer buffer(kChunkBlocks * kCdbBlock);
  if (!buffer.Get()) {
    CDB_FAIL("cdbExtractFile(): EXITing with failure, not enought memory, status %ld ( 0x%X)\n", 12L, 12);
    return cdbstatus::kNoMemory;
  }
  Ccdb_BaseTreeNode* node = NodeOf(handle);
  if (!node || !path) {
    CDB_FAIL("cdbExtractFile(): EXITing with failure, invalid input parameter, status %ld ( 0x%X)\n", 22L, 22);
    return cdbstatus::kInvalid;
  }
  Ccdb_ContentReader* reader = node->IsDirectory() ? nullptr : node->GetContentReader();
  if (!reader) {
    CDB_FAIL("cdbExtractFile(): EXITing with failure, No file reader object found, status %ld ( 0x%X)\n", 22L, 22);
    return cdbstatus::kInvalid;
  }
  CDB_FILE_HANDLE file{};
  if (int32_t s = OsWrap_CreateFileEx(&file, path, 0, 0, 1)) {
    CDB_FAIL("cdbExtractFile(): EXITing with failure, OsWrap_CreateFileEx( %p, <%s>) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(&file), path, static_cast<long>(s), s);
    return s;
  }
  const uint64_t size = reader->GetSize64();
  const uint32_t blocks = reader->GetSizeInLBs();
  const uint32_t tail = static_cast<uint32_t>(size % kCdbBlock);
  int32_t status = 0;
  for (uint32_t first = 0; status == 0 && first < blocks; first += kChunkBlocks) {
    uint32_t count = blocks - first < kChunkBlocks ? blocks - first : kChunkBlocks;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* at = buffer.Get() + static_cast<size_t>(i) * kCdbBlock;
      if ((status = reader->GetData(first + i, at)) != 0) {
        CDB_FAIL("cdbExtractFile(): EXITing with failure, l__PCcdb_ContentReader->GetData( %ld, %p ) failed, status %ld ( 0x%X )\n",
                 static_cast<long>(first + i), static_cast<void*>(at), static_cast<long>(status), status);
        break;
      }
    }
    if (status) break;
    uint32_t bytes = count * kCdbBlock;
    if (first + count == blocks && tail) bytes -= kCdbBlock - tail;
    if ((status = OsWrap_WriteFile(&file, buffer.Get(), bytes)) != 0) {
      CDB_FAIL("cdbExtractFile(): EXITing with failure, WriteFile() for %ld LB failed, status %ld ( 0x%X )\n",
               static_cast<long>(first), static_cast<long>(status), status);
      break;
    }
    if (progress && progress(static_cast<int32_t>(first + count), user) != 0) status = cdbstatus::kAborted;
  }
  int32_t c = OsWrap_CloseFile(&file);
  return status ? status : c;
}
