/*
 * Builds the SUSP and Rock Ridge entry bytes that go with ISO 9660 directory records and decides
 * where they are stored. A node sorts its entries once, at construction, into those that stay in
 * its record and those that go to a continuation area. The record writers later copy these runs
 * and fill in the CE pointer from m_ceLBA and m_ceOffset, so both must be set before a record is
 * written. The root is a special case: its entries go into its "." record and its continuation
 * area holds the ER entry.
 */
#include "cdb/Ccdb_RockRidgeFileSystem.h"

#include <cstring>

#include "cdb/RockRidgeRecords.h"

namespace {
constexpr uint32_t kMaxRecord = 254;  // records are even and at most 255 bytes

// The ER entry of RRIP 1.10, the version whose PX entry has 36 bytes.
std::vector<uint8_t> MakeEr() {
  static const char kId[] = "RRIP_1991A";
  static const char kDesc[] = "THE ROCK RIDGE INTERCHANGE PROTOCOL PROVIDES SUPPORT FOR POSIX FILE SYSTEM SEMANTICS";
  // The source sentence RRIP 1.10 gives for its ER entry, upper-case ASCII.
  static const char kSource[] = {
      0x50, 0x4C, 0x45, 0x41, 0x53, 0x45, 0x20, 0x43, 0x4F, 0x4E, 0x54, 0x41,
      0x43, 0x54, 0x20, 0x44, 0x49, 0x53, 0x43, 0x20, 0x50, 0x55, 0x42, 0x4C,
      0x49, 0x53, 0x48, 0x45, 0x52, 0x20, 0x46, 0x4F, 0x52, 0x20, 0x53, 0x50,
      0x45, 0x43, 0x49, 0x46, 0x49, 0x43, 0x41, 0x54, 0x49, 0x4F, 0x4E, 0x20,
      0x53, 0x4F, 0x55, 0x52, 0x43, 0x45, 0x2E, 0x20, 0x20, 0x53, 0x45, 0x45,
      0x20, 0x50, 0x55, 0x42, 0x4C, 0x49, 0x53, 0x48, 0x45, 0x52, 0x20, 0x49,
      0x44, 0x45, 0x4E, 0x54, 0x49, 0x46, 0x49, 0x45, 0x52, 0x20, 0x49, 0x4E,
      0x20, 0x50, 0x52, 0x49, 0x4D, 0x41, 0x52, 0x59, 0x20, 0x56, 0x4F, 0x4C,
      0x55, 0x4D, 0x45, 0x20, 0x44, 0x45, 0x53, 0x43, 0x52, 0x49, 0x50, 0x54,
      0x4F, 0x52, 0x20, 0x46, 0x4F, 0x52, 0x20, 0x43, 0x4F, 0x4E, 0x54, 0x41,
      0x43, 0x54, 0x20, 0x49, 0x4E, 0x46, 0x4F, 0x52, 0x4D, 0x41, 0x54, 0x49,
      0x4F, 0x4E, 0x2E,
      0};
  SuspErEntry er{};
  er.h = {{'E', 'R'}, 0, 1};
  // The minus one drops the terminator; SUSP texts are stored by length only.
  er.idLength = sizeof kId - 1;
  er.descLength = sizeof kDesc - 1;
  er.sourceLength = sizeof kSource - 1;
  er.extVersion = 1;
  // The length is a single byte, so header and texts together must stay within 255. They come to 8
  // + 10 + 84 + 135 = 237.
  er.h.length = static_cast<uint8_t>(sizeof er + er.idLength + er.descLength + er.sourceLength);
  std::vector<uint8_t> out(sizeof er);
  std::memcpy(out.data(), &er, sizeof er);
  out.insert(out.end(), kId, kId + er.idLength);
  out.insert(out.end(), kDesc, kDesc + er.descLength);
  out.insert(out.end(), kSource, kSource + er.sourceLength);
  return out;
}

// Splits a byte run of complete entries into entries (by their length byte);
// a malformed run is cut where it stops making sense.
std::vector<std::vector<uint8_t>> SplitEntries(const std::vector<uint8_t>& run) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t pos = 0; pos + 4 <= run.size();) {
    uint8_t len = run[pos + 2];
    // A length below 4 cannot cover the entry header, and a length of 0 would keep the loop on the
    // same position for ever.
    if (len < 4 || pos + len > run.size()) break;
    out.emplace_back(run.begin() + pos, run.begin() + pos + len);
    pos += len;
  }
  return out;
}
}  // namespace

std::vector<uint8_t> CdbRrMakePx(uint32_t mode, uint32_t links, uint32_t uid, uint32_t gid) {
  RrPxEntry px{};
  px.h = {{'P', 'X'}, 36, 1};
  px.mode.Set(mode);
  px.links.Set(links);
  px.uid.Set(uid);
  px.gid.Set(gid);
  std::vector<uint8_t> out(sizeof px);
  std::memcpy(out.data(), &px, sizeof px);
  return out;
}

std::vector<uint8_t> CdbRrDefaultPx(int isDirectory) {
  // Octal: 040000 marks a directory and 0100000 a regular file, and 0555 gives everyone read and
  // execute but no write. The link count is a fixed 8, not counted from the tree.
  return CdbRrMakePx(isDirectory ? 040555 : 0100555, 8, 0, 0);
}

// A reader matches dates to flag bits by order, so the dates must be appended from the lowest bit
// up. Modify and change without access give flags 0x0A and a length of 5 + 14 = 19. A null pointer
// leaves its date out.
std::vector<uint8_t> CdbRrMakeTf(const uint8_t* modify7, const uint8_t* access7, const uint8_t* change7) {
  RrTfHeader h{};
  h.h = {{'T', 'F'}, 5, 1};
  std::vector<uint8_t> dates;
  if (modify7) {
    h.flags |= 0x02;
    dates.insert(dates.end(), modify7, modify7 + 7);
  }
  if (access7) {
    h.flags |= 0x04;
    dates.insert(dates.end(), access7, access7 + 7);
  }
  if (change7) {
    h.flags |= 0x08;
    dates.insert(dates.end(), change7, change7 + 7);
  }
  h.h.length = static_cast<uint8_t>(5 + dates.size());
  std::vector<uint8_t> out(sizeof h);
  std::memcpy(out.data(), &h, sizeof h);
  out.insert(out.end(), dates.begin(), dates.end());
  return out;
}

std::vector<uint8_t> CdbRrMakeSl(const std::string& target) {
  // Component records: flags, length, bytes. A component of more than 248
  // bytes is split with the component-continue flag.
  std::vector<std::vector<uint8_t>> comps;
  size_t pos = 0;
  // A leading slash becomes a root component. Empty parts are dropped further down, so "a//b"
  // equals "a/b". For "/usr/../lib" the components take 2 + 5 + 2 + 5 = 14 bytes and the entry 19.
  if (!target.empty() && target[0] == '/') {
    comps.push_back({kRrSlRoot, 0});
    pos = 1;
  }
  while (pos <= target.size()) {
    size_t slash = target.find('/', pos);
    std::string part = target.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (part == ".") {
      comps.push_back({kRrSlCurrent, 0});
    } else if (part == "..") {
      comps.push_back({kRrSlParent, 0});
    } else if (!part.empty()) {
      for (size_t off = 0; off < part.size(); off += 248) {
        // 248 bytes plus 2 for the component header and 5 for the entry header make 255, so one
        // component fits an empty entry. A part of 300 bytes becomes 248 with the continue flag
        // and 52 without it.
        size_t n = std::min<size_t>(248, part.size() - off);
        std::vector<uint8_t> c{static_cast<uint8_t>(off + n < part.size() ? kRrSlContinue : 0),
                               static_cast<uint8_t>(n)};
        c.insert(c.end(), part.begin() + off, part.begin() + off + n);
        comps.push_back(std::move(c));
      }
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  std::vector<uint8_t> out;
  std::vector<uint8_t> entry;
  // Wraps the collected components in one SL entry and starts a new one. The flag tells the reader
  // that the target goes on in the next SL entry.
  auto flush = [&](bool more) {
    RrSlHeader h{};
    h.h = {{'S', 'L'}, static_cast<uint8_t>(5 + entry.size()), 1};
    h.flags = more ? 1 : 0;
    size_t at = out.size();
    out.resize(at + sizeof h);
    std::memcpy(out.data() + at, &h, sizeof h);
    out.insert(out.end(), entry.begin(), entry.end());
    entry.clear();
  };
  for (const auto& c : comps) {
    if (5 + entry.size() + c.size() > 255) flush(true);
    entry.insert(entry.end(), c.begin(), c.end());
  }
  // Runs even with nothing collected, so an empty target still gives one SL entry of 5 bytes.
  flush(false);
  return out;
}

// ---- node ----------------------------------------------------------------------

Ccdb_RockRidgeTreeNode::Ccdb_RockRidgeTreeNode(Ccdb_BaseFileSystem* owner, int isDirectory, int hidden,
                                               Ccdb_ContentReader* reader, const void* date7,
                                               const char* isoIdentifier, const std::string& longName,
                                               const std::vector<uint8_t>& first, const std::vector<uint8_t>& second,
                                               uint32_t location, uint32_t dataLength, bool isRoot)
    : Ccdb_ISO9660TreeNode(owner, isDirectory, hidden, reader, date7, isoIdentifier, location, dataLength),
      m_longName(longName),
      m_first(first.empty() ? CdbRrDefaultPx(isDirectory) : first),
      m_second(second),
      m_isRoot(isRoot) {
  if (m_status) return;
  m_status = Layout();
}

std::vector<uint8_t> Ccdb_RockRidgeTreeNode::DotEntries() const {
  std::vector<uint8_t> out;
  if (m_isRoot) {
    // SP has to come first in the root's "." record. It takes 7 bytes, which fixes the CE entry at
    // offset 7, where GetDotRecord writes it.
    SuspSpEntry sp{{{'S', 'P'}, 7, 1}, {0xBE, 0xEF}, 0};
    out.resize(sizeof sp);
    std::memcpy(out.data(), &sp, sizeof sp);
    out.resize(out.size() + sizeof(SuspCeEntry));  // filled when written
  }
  // Only the attribute and time entries describe the directory itself.
  for (const auto& e : SplitEntries(m_first)) out.insert(out.end(), e.begin(), e.end());
  for (const auto& e : SplitEntries(m_second)) {
    // A link target says nothing about the directory itself. Other entries are taken until one
    // would push the record over the limit; the rest are dropped here, not moved to a continuation
    // area.
    if (e[0] == 'S' && e[1] == 'L') continue;
    if (34 + out.size() + e.size() > kMaxRecord) break;
    out.insert(out.end(), e.begin(), e.end());
  }
  // Reached when the first entries alone are too long. The root then keeps just SP and CE, and
  // other directories get a plain "." record.
  if (34 + out.size() > kMaxRecord) out.resize(m_isRoot ? 7 + sizeof(SuspCeEntry) : 0);
  return out;
}

int32_t Ccdb_RockRidgeTreeNode::Layout() {
  m_inline.clear();
  m_cont.clear();
  m_hasCe = false;
  // The root's own record carries no entries; they go to its "." record through DotEntries.
  // m_hasCe stays false because GetDotRecord writes the root's CE entry itself.
  if (m_isRoot) {
    m_cont = MakeEr();
    return 0;
  }
  std::vector<std::vector<uint8_t>> entries;
  // NM entries of at most 250 name bytes each, chained by the continue flag.
  for (size_t off = 0; off < m_longName.size(); off += 250) {
    // 250 name bytes and the 5-byte header make 255, the most an entry length can hold. An empty
    // name produces no NM entry.
    size_t n = std::min<size_t>(250, m_longName.size() - off);
    std::vector<uint8_t> nm(5);
    nm[0] = 'N';
    nm[1] = 'M';
    nm[2] = static_cast<uint8_t>(5 + n);
    nm[3] = 1;
    nm[4] = off + n < m_longName.size() ? 1 : 0;
    nm.insert(nm.end(), m_longName.begin() + off, m_longName.begin() + off + n);
    entries.push_back(std::move(nm));
  }
  for (const auto& e : SplitEntries(m_first)) entries.push_back(e);
  for (const auto& e : SplitEntries(m_second)) entries.push_back(e);
  uint32_t base = (m_idLength + 34u) & ~1u;
  size_t total = 0;
  for (const auto& e : entries) total += e.size();
  // With a 12-byte identifier the base is 46. A 20-byte name (NM of 25) and a PX of 36 add 61,
  // rounded to 62, so the record has 108 bytes and needs no CE.
  if (base + ((total + 1) & ~size_t{1}) <= kMaxRecord) {
    for (const auto& e : entries) m_inline.insert(m_inline.end(), e.begin(), e.end());
    return 0;
  }
  size_t i = 0;
  for (; i < entries.size(); ++i) {
    // Room for the CE entry is kept at each step. The first entry that does not fit ends the loop
    // and all later ones follow it, which keeps their order. With base 46 and a 200-byte name, 46
    // + 205 + 28 = 279 is too much, so NM and PX both move out.
    if (base + m_inline.size() + entries[i].size() + sizeof(SuspCeEntry) > kMaxRecord) break;
    m_inline.insert(m_inline.end(), entries[i].begin(), entries[i].end());
  }
  for (; i < entries.size(); ++i) m_cont.insert(m_cont.end(), entries[i].begin(), entries[i].end());
  if (m_cont.size() > kCdbBlock) {
    CDB_FAIL("Ccdb_RockRidgeTreeNode::Layout(): EXITing with failure, %ld bytes of entries do not fit a continuation block, status %ld ( 0x%X )\n",
             static_cast<long>(m_cont.size()), 22L, 22);
    return cdbstatus::kInvalid;
  }
  m_hasCe = true;
  // Reserves the last bytes of the inline run for CE. Its target is not known yet, so
  // GetDirectoryRecord fills it in.
  m_inline.resize(m_inline.size() + sizeof(SuspCeEntry));
  return 0;
}

uint32_t Ccdb_RockRidgeTreeNode::GetDirectoryRecordLength() {
  uint32_t length = ((m_idLength + 34u) & ~1u) + static_cast<uint32_t>(m_inline.size());
  return (length + 1) & ~1u;
}

void Ccdb_RockRidgeTreeNode::GetDirectoryRecord(uint8_t* buffer) {
  uint32_t base = WriteIsoRecord(buffer, m_id, m_idLength);
  std::memcpy(buffer + base, m_inline.data(), m_inline.size());
  if (m_hasCe) {
    SuspCeEntry ce{};
    ce.h = {{'C', 'E'}, sizeof(SuspCeEntry), 1};
    ce.block.Set(m_ceLBA);
    ce.offset.Set(m_ceOffset);
    ce.length.Set(static_cast<uint32_t>(m_cont.size()));
    std::memcpy(buffer + base + m_inline.size() - sizeof ce, &ce, sizeof ce);
  }
  uint32_t length = GetDirectoryRecordLength();
  // The pad byte that makes the length even is cleared here, so nothing left in the buffer gets
  // into the record.
  if (length > base + m_inline.size()) buffer[base + m_inline.size()] = 0;
  // Replaces the length byte of the plain record with one that counts the entries.
  buffer[0] = static_cast<uint8_t>(length);
}

uint32_t Ccdb_RockRidgeTreeNode::GetDotRecordLength(int which) {
  if (which) return 34;
  // 34 is the 33 fixed bytes and the one-byte identifier. The sum is rounded up to even: the root
  // with a default PX has 34 + 7 + 28 + 36 = 105, stored as 106.
  return (34 + static_cast<uint32_t>(DotEntries().size()) + 1) & ~1u;
}

void Ccdb_RockRidgeTreeNode::GetDotRecord(uint8_t* buffer, int which) {
  const uint8_t id = which ? 1 : 0;
  WriteIsoRecord(buffer, &id, 1);
  if (which) return;
  std::vector<uint8_t> entries = DotEntries();
  // This CE entry leads to the ER entry that Layout put in the continuation area. The offset must
  // match the order in DotEntries.
  if (m_isRoot && entries.size() >= 7 + sizeof(SuspCeEntry)) {
    SuspCeEntry ce{};
    ce.h = {{'C', 'E'}, sizeof(SuspCeEntry), 1};
    ce.block.Set(m_ceLBA);
    ce.offset.Set(m_ceOffset);
    ce.length.Set(static_cast<uint32_t>(m_cont.size()));
    std::memcpy(entries.data() + 7, &ce, sizeof ce);
  }
  std::memcpy(buffer + 34, entries.data(), entries.size());
  buffer[0] = static_cast<uint8_t>(GetDotRecordLength(0));
}

// The buffer must have room for GetContinuationLength() bytes.
void Ccdb_RockRidgeTreeNode::GetContinuation(uint8_t* buffer) { std::memcpy(buffer, m_cont.data(), m_cont.size()); }

// ---- file system ------------------------------------------------------------------

Ccdb_RockRidgeFileSystem::Ccdb_RockRidgeFileSystem(int longNames, const void* rootDate7, int createRoot,
                                                   CDB_NOTIFY_CALLBACK notify)
    : Ccdb_ISO9660FileSystem(longNames, rootDate7, 0, notify) {
  m_rockRidge = true;
  // Any other value leaves the object without a Rock Ridge root and without the Init and section
  // check below.
  if (createRoot != 1) return;
  const char rootId[2] = {1, 0};
  delete m_root;
  // The empty first entry makes the constructor use the default PX, and the last argument selects
  // the root layout.
  m_root = new (std::nothrow)
      Ccdb_RockRidgeTreeNode(this, 1, 0, nullptr, rootDate7, rootId, std::string(), {}, {}, 0, 0, true);
  if (!m_root) {
    m_status = cdbstatus::kNoMemory;
    return;
  }
  Init();
  m_status = CheckSections();
}

int32_t Ccdb_RockRidgeFileSystem::CreateRockRidgeTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                                                          const void* date7, const char* isoIdentifier,
                                                          const std::string& longName,
                                                          const std::vector<uint8_t>& first,
                                                          const std::vector<uint8_t>& second,
                                                          Ccdb_RockRidgeTreeNode** out, uint32_t location,
                                                          uint32_t dataLength) {
  if (!out) {
    CDB_FAIL("\nCcdb_RockRidgeFileSystem::CreateRockRidgeTreeNode(): EXITing with failure, invalid result pointer, status %ld ( 0x%X )\n",
             14L, 14);
    return cdbstatus::kFault;
  }
  *out = nullptr;
  if (m_status) return m_status;
  auto* node = new (std::nothrow) Ccdb_RockRidgeTreeNode(this, isDirectory, hidden, reader, date7,
                                                         isoIdentifier ? isoIdentifier : "", longName, first, second,
                                                         location, dataLength);
  if (!node) return cdbstatus::kNoMemory;
  // Entries too large for a continuation block surface here, because the constructor can report
  // Layout's failure only through its status. The result pointer stays null.
  if (int32_t s = node->GetInitStatus()) {
    node->DetachReaderForFailure();
    delete node;
    CDB_FAIL("\nCcdb_RockRidgeFileSystem::CreateRockRidgeTreeNode(): EXITing with failure, GetInitStatus() failed, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
    return s;
  }
  *out = node;
  return 0;
}
