/*
 * Turns a host folder into a disc image file system, writes that to an image file, and unpacks an
 * image's tree into a host folder. A caller creates the file system, hangs host entries below one
 * of its nodes and then writes it; the writer itself runs the layout phases before it asks for
 * blocks. Differences between image kinds are confined to node creation and name lookup, which
 * find the kind by dynamic_cast. The int32_t functions return 0 or the first failure, as either an
 * errno or a cdbstatus value.
 */
#include "cdb/CdbHostTree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "cdb/CdbNames.h"
#include "cdb/Ccdb_DVDFileSystem.h"
#include "cdb/Ccdb_JolietFileSystem.h"
#include "cdb/Ccdb_RockRidgeFileSystem.h"
#include "cdb/Ccdb_UDFFileSystem.h"

namespace {
// Fills the 7-byte date of an ISO 9660 directory record. The year is one byte counted from 1900,
// so 2024 becomes 124 and years outside 1900 to 2155 are clamped. The last byte, the zone offset,
// is 0 because gmtime_r yields UTC.
void IsoDate(time_t t, uint8_t out[7]) {
  struct tm tm;
  gmtime_r(&t, &tm);
  out[0] = static_cast<uint8_t>(std::clamp(tm.tm_year, 0, 255));
  out[1] = static_cast<uint8_t>(tm.tm_mon + 1);
  out[2] = static_cast<uint8_t>(tm.tm_mday);
  out[3] = static_cast<uint8_t>(tm.tm_hour);
  out[4] = static_cast<uint8_t>(tm.tm_min);
  out[5] = static_cast<uint8_t>(tm.tm_sec);
  out[6] = 0;
}

// Multi-byte fields are stored low byte first: the year 2024 is 0x07E8 and becomes E8 07. Bytes 9
// to 11, the fractions of a second, stay 0 from the initialiser.
CDB_UDF_TIMESTAMP UdfTime(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  CDB_UDF_TIMESTAMP ts{};
  uint16_t typeZone = 0x1000;  // local time with offset 0: UTC
  uint16_t year = static_cast<uint16_t>(tm.tm_year + 1900);
  ts.b[0] = static_cast<uint8_t>(typeZone);
  ts.b[1] = static_cast<uint8_t>(typeZone >> 8);
  ts.b[2] = static_cast<uint8_t>(year);
  ts.b[3] = static_cast<uint8_t>(year >> 8);
  ts.b[4] = static_cast<uint8_t>(tm.tm_mon + 1);
  ts.b[5] = static_cast<uint8_t>(tm.tm_mday);
  ts.b[6] = static_cast<uint8_t>(tm.tm_hour);
  ts.b[7] = static_cast<uint8_t>(tm.tm_min);
  ts.b[8] = static_cast<uint8_t>(tm.tm_sec);
  return ts;
}

// One node for a host entry, made the way the file system's kind wants it.
int32_t MakeNode(Ccdb_BaseFileSystem* fs, const std::string& path, const std::string& name, const struct stat& st,
                 const std::string& linkTarget, Ccdb_BaseTreeNode** out) {
  *out = nullptr;
  bool isDir = S_ISDIR(st.st_mode);
  bool isLink = S_ISLNK(st.st_mode);
  Ccdb_ContentReader* reader = nullptr;
  // A directory keeps a null reader. A link gets an empty one, since its target travels in the
  // Rock Ridge SL entry and not as file data.
  if (!isDir) {
    reader = isLink ? static_cast<Ccdb_ContentReader*>(new (std::nothrow) Ccdb_ZeroFileReader(0, 0))
                    : new (std::nothrow) Ccdb_FileReader(path.c_str());
    if (!reader) return cdbstatus::kNoMemory;
    if (int32_t s = reader->GetInitStatus()) {
      delete reader;
      return s;
    }
  }
  uint8_t date[7];
  IsoDate(st.st_mtime, date);
  std::u16string wide = CdbUtf8ToUtf16(name);
  std::vector<uint8_t> px, extra;
  // This value survives only if none of the casts below matches; the reader is then freed and the
  // caller gets kExists.
  int32_t s = cdbstatus::kExists;
  // Fills px and extra for the two branches that write Rock Ridge data; the others never call it.
  auto rrEntries = [&]() {
    uint8_t atime[7], ctime[7];
    IsoDate(st.st_atime, atime);
    IsoDate(st.st_ctime, ctime);
    px = CdbRrMakePx(st.st_mode, static_cast<uint32_t>(st.st_nlink), st.st_uid, st.st_gid);
    extra = CdbRrMakeTf(date, atime, ctime);
    if (isLink) {
      std::vector<uint8_t> sl = CdbRrMakeSl(linkTarget);
      extra.insert(extra.end(), sl.begin(), sl.end());
    }
  };
  // A dynamic_cast also matches derived classes, so a more specific kind has to be tested before
  // its base. Keep the general UDF and ISO 9660 tests behind the specialised ones.
  if (auto* joliet = dynamic_cast<Ccdb_JolietFileSystem*>(fs)) {
    Ccdb_JolietTreeNode* node = nullptr;
    if (joliet->JolietRockRidge()) {
      rrEntries();
      char id[40];
      // The shortened name goes into the ISO record, while the full name is passed along
      // separately for Rock Ridge.
      joliet->TruncateName(id, isDir, name.c_str());
      s = joliet->CreateJolietRockRidgeTreeNode(isDir, 0, reader, date, id, wide.c_str(), name, px, extra, &node);
    } else {
      s = joliet->CreateJolietTreeNode(isDir, 0, reader, date, name.c_str(), wide.c_str(), &node);
    }
    *out = node;
  } else if (auto* rr = dynamic_cast<Ccdb_RockRidgeFileSystem*>(fs)) {
    rrEntries();
    char id[40];
    rr->TruncateName(id, isDir, name.c_str());
    Ccdb_RockRidgeTreeNode* node = nullptr;
    s = rr->CreateRockRidgeTreeNode(isDir, 0, reader, date, id, name, px, extra, &node);
    *out = node;
  } else if (auto* dvd = dynamic_cast<Ccdb_DVDFileSystem*>(fs)) {
    CDB_UDF_TIMESTAMP ts = UdfTime(st.st_mtime);
    Ccdb_UDFTreeNode* node = nullptr;
    s = dvd->CreateUDFTreeNode(isDir, 0, reader, &ts, name.c_str(), &node);
    *out = node;
  } else if (auto* udf = dynamic_cast<Ccdb_UDFFileSystem*>(fs)) {
    CDB_UDF_TIMESTAMP ts = UdfTime(st.st_mtime);
    Ccdb_UDFTreeNode* node = nullptr;
    s = udf->CreateUDFTreeNode(isDir, 0, reader, &ts, wide.c_str(), &node);
    *out = node;
  } else if (auto* iso = dynamic_cast<Ccdb_ISO9660FileSystem*>(fs)) {
    Ccdb_ISO9660TreeNode* node = nullptr;
    s = iso->CreateISO9660TreeNode(isDir, 0, reader, date, name.c_str(), &node, 0, 0);
    *out = node;
  }
  // The reader belongs to this function until a node has been created, so a failed creation must
  // free it here. For a directory it is null and the delete does nothing.
  if (s) {
    delete reader;
    *out = nullptr;
  }
  return s;
}

// Symbolic links can be stored only with Rock Ridge data, so a Joliet file system qualifies only
// when it carries that as well.
bool KeepsLinks(Ccdb_BaseFileSystem* fs) {
  if (auto* j = dynamic_cast<Ccdb_JolietFileSystem*>(fs)) return j->JolietRockRidge();
  return dynamic_cast<Ccdb_RockRidgeFileSystem*>(fs) != nullptr;
}
}  // namespace

int32_t CdbCreateImageFileSystem(const CdbImageOptions& o, Ccdb_BaseFileSystem** out) {
  if (!out) return cdbstatus::kFault;
  *out = nullptr;
  uint8_t date[7];
  IsoDate(time(nullptr), date);
  CDB_UDF_TIMESTAMP ts = UdfTime(time(nullptr));
  Ccdb_BaseFileSystem* fs = nullptr;
  switch (o.kind) {
    case CdbImageKind::kIso9660: fs = new (std::nothrow) Ccdb_ISO9660FileSystem(o.longNames, date, 1, nullptr); break;
    case CdbImageKind::kJoliet: fs = new (std::nothrow) Ccdb_JolietFileSystem(o.longNames, date, nullptr, 0); break;
    case CdbImageKind::kRockRidge: fs = new (std::nothrow) Ccdb_RockRidgeFileSystem(o.longNames, date, 1, nullptr); break;
    case CdbImageKind::kJolietRockRidge: fs = new (std::nothrow) Ccdb_JolietFileSystem(o.longNames, date, nullptr, 1); break;
    case CdbImageKind::kUdf:
      fs = new (std::nothrow) Ccdb_UDFFileSystem(o.udfRevision, o.volumeId.c_str(), &ts, nullptr, 1);
      break;
    case CdbImageKind::kDvdVideo:
      fs = new (std::nothrow) Ccdb_DVDFileSystem(o.udfRevision, o.volumeId.c_str(), &ts, nullptr);
      break;
  }
  if (!fs) return cdbstatus::kNoMemory;
  // A constructor cannot return an error, so its outcome is fetched here before the object is
  // handed out.
  if (int32_t s = fs->GetInitStatus()) {
    delete fs;
    return s;
  }
  // The ISO 9660, Joliet and Rock Ridge constructors above receive no volume name, so it is set
  // here for all kinds.
  fs->PutVolumeIdentifier(o.volumeId.c_str());
  *out = fs;
  return 0;
}

// Adds the contents of `folder`, not the folder itself, below `parent`. Nodes added before a
// failure stay in the tree.
int32_t CdbAddHostTree(Ccdb_BaseFileSystem* fs, Ccdb_BaseTreeNode* parent, const std::string& folder) {
  if (!fs || !parent) return cdbstatus::kInvalid;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return errno;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.push_back(e->d_name);
  }
  // Closed before the recursion below, so a deep tree does not hold one open directory per level.
  closedir(dir);
  // readdir returns names in no fixed order; sorting by byte value makes the insertion order
  // repeatable, with "B" before "a".
  std::sort(names.begin(), names.end());
  bool links = KeepsLinks(fs);
  for (const std::string& name : names) {
    std::string path = folder + "/" + name;
    struct stat st;
    // lstat describes a link itself. With stat, a link to a parent folder would look like a
    // directory and the recursion would not end.
    if (lstat(path.c_str(), &st) != 0) return errno;
    std::string target;
    if (S_ISLNK(st.st_mode)) {
      if (!links) continue;
      // Takes st_size + 1 bytes but at least 4096, because some file systems report 0 for a link:
      // 0 gives 4096, 5000 gives 5001. readlink adds no terminator, so the returned count sets the
      // length.
      std::vector<char> buf(static_cast<size_t>(st.st_size) + 1 > 4096 ? static_cast<size_t>(st.st_size) + 1 : 4096);
      ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return errno;
      target.assign(buf.data(), static_cast<size_t>(n));
    } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      continue;
    }
    Ccdb_BaseTreeNode* node = nullptr;
    if (int32_t s = MakeNode(fs, path, name, st, target, &node)) return s;
    // The node joins its parent before its own children are read, so if the subtree fails the tree
    // already owns it. Only a refused node has to be deleted here.
    if (int32_t s = parent->AddChildNode(node)) {
      delete node;
      return s;
    }
    if (S_ISDIR(st.st_mode))
      if (int32_t s = CdbAddHostTree(fs, node, path)) return s;
  }
  return 0;
}

// Block first + i of the volume lands at block i of the file. Whatever goes wrong after the file
// has been opened, the partial image is removed.
int32_t CdbWriteImageFile(Ccdb_BaseFileSystem* fs, const std::string& path, CdbProgress progress, void* user) {
  if (!fs) return cdbstatus::kInvalid;
  if (int32_t s = fs->Precalculate()) return s;
  if (int32_t s = fs->Prepare()) return s;
  uint32_t first = fs->GetFirstLBA();
  uint64_t total = fs->GetImageSizeInLBs();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int32_t status = 0;
  if (ftruncate(fd, static_cast<off_t>(total * kCdbBlock)) != 0) status = errno;
  constexpr uint32_t kRun = 256;
  std::unique_ptr<uint8_t[]> run(new (std::nothrow) uint8_t[kRun * kCdbBlock]);
  if (!run) status = cdbstatus::kNoMemory;
  static const uint8_t kZero[kCdbBlock] = {};
  // Zero blocks stay holes: the file was sized first, so they read as zero.
  uint64_t runStart = 0;
  uint32_t runCount = 0;
  // Writes the collected run, continuing after short writes and interrupted calls. It resets
  // runCount only; the loop must set runStart itself.
  auto flush = [&]() -> int32_t {
    size_t bytes = static_cast<size_t>(runCount) * kCdbBlock;
    size_t done = 0;
    while (done < bytes) {
      ssize_t n = pwrite(fd, run.get() + done, bytes - done, static_cast<off_t>(runStart * kCdbBlock + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += static_cast<size_t>(n);
    }
    runCount = 0;
    return 0;
  };
  for (uint64_t i = 0; status == 0 && i < total; ++i) {
    uint8_t* slot = run.get() + static_cast<size_t>(runCount) * kCdbBlock;
    if (int32_t s = fs->GetData(static_cast<uint32_t>(first + i), slot)) {
      status = s;
      break;
    }
    // A zero block ends the run and is not counted, so its slot is reused. With data in blocks 0
    // and 1 and zeros in 2, i = 2 writes two blocks at 0 and the next run starts at 3.
    if (std::memcmp(slot, kZero, kCdbBlock) == 0) {
      if (runCount) status = flush();
      runStart = i + 1;
    } else if (++runCount == kRun) {
      status = flush();
      runStart = i + 1;
    }
    // Reports after the first block, then once per 4096 blocks and at the end; a nonzero answer
    // from the callback cancels the write.
    if (status == 0 && progress && (i % 4096 == 0 || i + 1 == total) && progress(i + 1, total, user))
      status = cdbstatus::kAborted;
  }
  if (status == 0 && runCount) status = flush();
  // close can report a write error that was held back, so it counts as a failure unless an earlier
  // one is already recorded.
  if (close(fd) != 0 && status == 0) status = errno;
  if (status) unlink(path.c_str());
  return status;
}

// Prefers the Rock Ridge name, first from the node and then from a Joliet node's mirror, because
// the plain node name may be shortened. If GetNodeName fails, the result is an empty string.
std::string CdbNodeHostName(Ccdb_BaseTreeNode* node) {
  char16_t wide[260] = {};
  if (auto* rr = dynamic_cast<Ccdb_RockRidgeTreeNode*>(node)) {
    if (!rr->LongName().empty()) return rr->LongName();
  }
  if (auto* j = dynamic_cast<Ccdb_JolietTreeNode*>(node)) {
    if (auto* rr = dynamic_cast<Ccdb_RockRidgeTreeNode*>(j->Mirror()))
      if (!rr->LongName().empty()) return rr->LongName();
  }
  if (node->GetNodeName(wide) != 0) return std::string();
  return CdbUtf16ToUtf8(wide, OsWrap_WideLength(wide));
}

namespace {
int32_t ExtractNode(Ccdb_BaseTreeNode* dir, const std::string& folder) {
  for (Ccdb_BaseTreeNode* c = dir->FirstChild(); c; c = c->NextSibling()) {
    std::string name = CdbNodeHostName(c);
    // A name from an image becomes one path component and nothing else.
    if (!CdbIsSafePathComponent(name)) return cdbstatus::kInvalid;
    std::string path = folder + "/" + name;
    if (c->IsDirectory()) {
      // An existing directory is an error, not a merge, so two sibling directories of the same
      // name stop the extraction with EEXIST.
      if (mkdir(path.c_str(), 0755) != 0) return errno;
      if (int32_t s = ExtractNode(c, path)) return s;
      continue;
    }
    Ccdb_ContentReader* reader = c->GetContentReader();
    if (!reader) continue;  // an extent of another session: nothing to read here
    // O_EXCL refuses a path that already exists, so no host file is overwritten and a repeated
    // name in the image fails.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    uint64_t size = reader->GetSize64();
    uint8_t block[kCdbBlock];
    int32_t status = 0;
    for (uint32_t b = 0; status == 0 && b < reader->GetSizeInLBs(); ++b) {
      if ((status = reader->GetData(b, block, nullptr)) != 0) break;
      // The final block is cut to the file's length: with 2048-byte blocks and 5000 bytes, block 2
      // has 5000 - 4096 = 904 bytes left to write.
      uint64_t left = size - static_cast<uint64_t>(b) * kCdbBlock;
      size_t n = left < kCdbBlock ? static_cast<size_t>(left) : kCdbBlock;
      if (pwrite(fd, block, n, static_cast<off_t>(static_cast<uint64_t>(b) * kCdbBlock)) != static_cast<ssize_t>(n))
        status = errno ? errno : cdbstatus::kRange;
    }
    if (close(fd) != 0 && status == 0) status = errno;
    if (status) return status;
  }
  return 0;
}
}  // namespace

int32_t CdbExtractTree(Ccdb_BaseFileSystem* fs, const std::string& folder) {
  if (!fs) return cdbstatus::kInvalid;
  Ccdb_BaseTreeNode* root = fs->GetRootNode();
  if (!root) return cdbstatus::kBadState;
  if (auto* dvd = dynamic_cast<Ccdb_DVDFileSystem*>(fs)) (void)dvd;
  // The root node gets no directory of its own, so `folder` must already exist. Entries extracted
  // before a failure remain there.
  return ExtractNode(root, folder);
}
