/*
 * Builds a Joliet volume next to an ISO 9660 one, as two directory trees over one set of file
 * contents. A Joliet node holds a UTF-16 name and a mirror node in the ISO 9660 tree; adding,
 * removing and renaming act on both, and a file's location and size come from the mirror. The file
 * system lays out sections for both trees, and its Precalculate() records where the Joliet path
 * tables lie. The descriptors section needs those values in Prepare(), where it derives the
 * supplementary descriptor from the primary one, and then serves the blocks through GetData().
 */
#include "cdb/Ccdb_JolietFileSystem.h"

#include <algorithm>
#include <cstring>

#include "cdb/CdbNames.h"
#include "cdb/Ccdb_RockRidgeFileSystem.h"
#include "cdb/IsoRecords.h"

namespace {
// Longest name in UTF-16 units, without the version suffix. A file adds ";1", so the identifier
// reaches at most 109 units or 218 bytes, and with the 33 bytes before it and one pad byte the
// record is 252 bytes, which still fits its one-byte length field.
constexpr size_t kJolietMaxUnits = 107;

// Cuts a UTF-16 text to at most n units without splitting a surrogate pair.
size_t CutUnits(const char16_t* text, size_t n) {
  size_t len = OsWrap_WideLength(text);
  if (len <= n) return len;
  // A high surrogate in the last kept position would lose its partner, so the cut moves back by
  // one: with n = 107 and a high surrogate at index 106 the result is 106.
  if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  return n;
}

// Writes a UTF-16 text as big-endian units into a field padded with spaces.
void FillJolietField(uint8_t* field, size_t bytes, const char16_t* text, size_t maxUnits) {
  std::memset(field, 0, bytes);
  // A space is the unit 0x0020, so only the low bytes are set. In a field of odd size, such as 37
  // bytes, 18 units fill 36 bytes and the last byte stays zero.
  for (size_t i = 0; i + 1 < bytes; i += 2) field[i + 1] = ' ';
  size_t n = std::min(OsWrap_WideLength(text), maxUnits);
  for (size_t i = 0; i < n && 2 * i + 1 < bytes; ++i) {
    field[2 * i] = static_cast<uint8_t>(text[i] >> 8);
    field[2 * i + 1] = static_cast<uint8_t>(text[i]);
  }
}
}  // namespace

// ---- node ----------------------------------------------------------------------

Ccdb_JolietTreeNode::Ccdb_JolietTreeNode(Ccdb_BaseFileSystem* owner, int isDirectory, int hidden,
                                         const char16_t* name, Ccdb_ISO9660TreeNode* mirror)
    : Ccdb_CommonTreeNode(owner, isDirectory, hidden, nullptr), m_mirror(mirror) {
  if (!mirror) {
    m_status = cdbstatus::kInvalid;
    return;
  }
  // A mirror that failed to initialise passes its status on, so callers need to check only this
  // node.
  if (int32_t s = mirror->GetInitStatus()) {
    m_status = s;
    return;
  }
  StoreName(name);
}

Ccdb_JolietTreeNode::~Ccdb_JolietTreeNode() { DeleteChildrenAndMirror(m_mirror); }

// Turns a name into the stored identifier: cut, replace forbidden units, add the version, split
// into big-endian bytes. A null or empty name becomes six underscores. The file "a.txt" becomes
// "a.txt;1", 7 units or 14 bytes. Uniqueness among siblings is not handled here but in
// MakeJolietNameUnique().
void Ccdb_JolietTreeNode::StoreName(const char16_t* name) {
  const char16_t* src = name ? name : u"";
  size_t n = CutUnits(src, kJolietMaxUnits);
  // Tests the full length, since the cut one can never exceed the limit. A null name has length 0,
  // so the callback never gets a null text from here.
  if (OsWrap_WideLength(src) > kJolietMaxUnits && m_owner) m_owner->Notify(cdbstatus::kNameTooLong, name);
  std::u16string units(src, n);
  if (units.empty()) units = u"______";
  for (char16_t& u : units)
    if (IsForbiddenNameChar(u)) u = u'_';
  // Added after the replacement loop, so the semicolon of the version is not itself checked as a
  // name character.
  if (!m_isDirectory) units += u";1";
  uint8_t id[256];
  for (size_t i = 0; i < units.size(); ++i) {
    id[2 * i] = static_cast<uint8_t>(units[i] >> 8);
    id[2 * i + 1] = static_cast<uint8_t>(units[i]);
  }
  SetIdentifier(id, static_cast<uint32_t>(units.size() * 2));
}

// The name as raw big-endian bytes without a file's version suffix, used both for finding
// duplicates and for sorting. For "a;1" the bytes 00 61 00 3B 00 31 shrink to 00 61. A file and a
// directory of the same name therefore have equal keys and count as duplicates.
std::string Ccdb_JolietTreeNode::NameKey() const {
  std::string key(reinterpret_cast<const char*>(m_id), m_idLength);
  if (!m_isDirectory && key.size() >= 4 && key[key.size() - 3] == ';' && key[key.size() - 4] == 0)
    key.resize(key.size() - 4);
  return key;
}

// Registers the child's name in this directory and renames the child if the name is taken. A
// second "read.txt" becomes "read~2.txt" and a third "read~3.txt", because each number is tried
// until the insertion succeeds. The key that goes into the set is the one without the version,
// matching what NameKey() yields.
void Ccdb_JolietTreeNode::MakeJolietNameUnique(Ccdb_JolietTreeNode* child) {
  std::string key = child->NameKey();
  if (m_childNames.insert(key).second) return;
  // Numbered like the ISO 9660 names: "name~2.ext".
  std::u16string units;
  for (size_t i = 0; i + 1 < key.size(); i += 2)
    units.push_back(static_cast<char16_t>((static_cast<uint8_t>(key[i]) << 8) | static_cast<uint8_t>(key[i + 1])));
  // Directories have no extension, so "v1.0" becomes "v1.0~2", while the file "a.tar.gz" is split
  // at its last dot and becomes "a.tar~2.gz".
  size_t dot = child->m_isDirectory ? std::u16string::npos : units.rfind(u'.');
  std::u16string stem = dot == std::u16string::npos ? units : units.substr(0, dot);
  std::u16string ext = dot == std::u16string::npos ? std::u16string() : units.substr(dot);
  // A long extension counts as part of the stem, so it may be cut. This also bounds the
  // subtraction for the room below: with at most 20 units of extension and 11 of tail, at least 76
  // remain and the unsigned value cannot wrap.
  if (ext.size() > 20) {
    stem = units;
    ext.clear();
  }
  for (uint32_t k = 2;; ++k) {
    std::string digits = "~" + std::to_string(k);
    std::u16string tail(digits.begin(), digits.end());
    size_t room = kJolietMaxUnits - tail.size() - ext.size();
    // Only the stem gives way. For a 107-unit name ending in ".txt" the tail "~2" and the
    // extension take 6 units, so the stem is cut to 101 and the result is 107 again.
    std::u16string candidate = stem.substr(0, CutUnits(stem.c_str(), room)) + tail + ext;
    std::string candidateKey;
    for (char16_t u : candidate) {
      candidateKey.push_back(static_cast<char>(u >> 8));
      candidateKey.push_back(static_cast<char>(u));
    }
    if (m_childNames.insert(candidateKey).second) {
      std::string id = candidateKey;
      // The literal is in two pieces because "\01" would be read as one octal escape. The explicit
      // length is needed since the text contains zero bytes.
      if (!child->m_isDirectory) id += std::string("\0;\0" "1", 4);
      child->SetIdentifier(reinterpret_cast<const uint8_t*>(id.data()), static_cast<uint32_t>(id.size()));
      return;
    }
  }
}

// Links the child here and its mirror under this node's mirror, or neither: each failing step
// undoes those before it.
int32_t Ccdb_JolietTreeNode::AddChildNode(Ccdb_BaseTreeNode* child) {
  if (m_status) return m_status;
  auto* c = dynamic_cast<Ccdb_JolietTreeNode*>(child);
  if (!c) return child ? cdbstatus::kInvalid : Ccdb_BaseTreeNode::AddChildNode(nullptr);
  // Nodes the base class will refuse are sent there before their name is touched; otherwise a
  // refused child could be renamed or leave its key in this directory's set.
  if (c->Owner() != m_owner || c->Parent() || c->NextSibling() || c->PrevSibling())
    return Ccdb_BaseTreeNode::AddChildNode(child);  // refused there, with its message
  MakeJolietNameUnique(c);
  if (int32_t s = Ccdb_BaseTreeNode::AddChildNode(child)) {
    ForgetChildName(c);
    return s;
  }
  if (int32_t s = m_mirror->AddChildNode(c->m_mirror)) {
    // The base version is called on purpose. The override would also deal with the mirror, which
    // was not linked.
    Ccdb_BaseTreeNode::RemoveChildNode(child);
    ForgetChildName(c);
    CDB_FAIL("Ccdb_JolietTreeNode::AddChildNode(): EXITing with failure, m__Ccdb_ISO9660TreeNode__Mirror.AddChildNode( %p ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(c->m_mirror), static_cast<long>(s), s);
    return s;
  }
  return 0;
}

// Unlinks the Joliet node first, then its mirror. If the second step fails, the error is returned
// but the Joliet node is already out and its name is free again.
int32_t Ccdb_JolietTreeNode::RemoveChildNode(Ccdb_BaseTreeNode* child) {
  auto* c = dynamic_cast<Ccdb_JolietTreeNode*>(child);
  if (int32_t s = Ccdb_BaseTreeNode::RemoveChildNode(child)) return s;
  ForgetChildName(c);
  // The mirror is unlinked only if it really hangs under this node's mirror.
  if (c && c->m_mirror && c->m_mirror->Parent() == m_mirror) {
    if (int32_t s = m_mirror->RemoveChildNode(c->m_mirror)) {
      CDB_FAIL("Ccdb_JolietTreeNode::RemoveChildNode(): EXITing with failure, m__Ccdb_ISO9660TreeNode__Mirror.RemoveChildNode( %p ) failed, status %ld ( 0x%X )\n",
               static_cast<void*>(c->m_mirror), static_cast<long>(s), s);
      return s;
    }
  }
  return 0;
}

// File contents exist once on the disc, so both trees point to the mirror's extent. Directories
// have their own extent here, because their records hold different names from those in the ISO
// 9660 tree.
uint32_t Ccdb_JolietTreeNode::GetLocation() { return m_isDirectory ? m_location : m_mirror->GetLocation(); }
uint32_t Ccdb_JolietTreeNode::GetFileSizeInLBs() {
  return m_isDirectory ? m_sizeInLBs : m_mirror->GetFileSizeInLBs();
}

int Ccdb_JolietTreeNode::CompareRecordOrder(Ccdb_CommonTreeNode* other) {
  // Big-endian units compare as bytes.
  std::string a = NameKey(), b = other->NameKey();
  // memcmp compares unsigned bytes, which for big-endian units gives code unit order: "z" (00 7A)
  // sorts before U+00E9 (00 E9). If one name is the start of the other, the shorter comes first,
  // so "ab" precedes "ab.c".
  int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

int Ccdb_JolietTreeNode::IsLessThan(Ccdb_BaseTreeNode* other) {
  auto* o = dynamic_cast<Ccdb_JolietTreeNode*>(other);
  return o && CompareRecordOrder(o) < 0 ? 1 : 0;
}

// The version is written to the output before it is cut off, so the buffer needs room for the
// whole identifier plus a terminator, up to 110 units for names made by StoreName(). A one-byte
// identifier, as the root has, gives an empty text.
int32_t Ccdb_JolietTreeNode::GetNodeName(char16_t* out) {
  if (!out) return cdbstatus::kInvalid;
  uint32_t n = m_idLength / 2;
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<char16_t>((m_id[2 * i] << 8) | m_id[2 * i + 1]);
  out[n] = 0;
  if (n >= 2 && out[n - 2] == u';') out[n - 2] = 0;
  return 0;
}

// Without a parent nothing is stored and 0 is returned. Otherwise the old key has to leave the
// parent's set before the new name is registered, or renaming a node to its present name would
// collide with itself and yield "~2". The mirror gets the same text and derives its own name from
// it.
int32_t Ccdb_JolietTreeNode::SetNodeName(const char16_t* name) {
  if (!name) return cdbstatus::kInvalid;
  if (!m_parent) return 0;
  auto* parent = static_cast<Ccdb_JolietTreeNode*>(m_parent);
  parent->ForgetChildName(this);
  StoreName(name);
  parent->MakeJolietNameUnique(this);
  return m_mirror->SetNodeName(name);
}

// Writes the record with the Joliet name and this tree's location, but with date and flags from
// the mirror, so both trees show the same attributes.
void Ccdb_JolietTreeNode::GetDirectoryRecord(uint8_t* buffer) {
  IsoDirectoryRecord r{};
  r.length = static_cast<uint8_t>(GetDirectoryRecordLength());
  r.location.Set(GetLocation());
  r.dataLength.Set(m_isDirectory ? m_dataLength : m_mirror->GetDataLength());
  std::memcpy(r.date, m_mirror->Date(), 7);
  r.flags = m_mirror->FileFlags();
  r.volumeSequence.Set(1);
  r.idLength = m_idLength;
  std::memcpy(buffer, &r, sizeof r);
  std::memcpy(buffer + 33, m_id, m_idLength);
  // Names here have an even byte length, so 33 bytes plus the name is odd and this pad byte makes
  // the record even: 33 + 14 + 1 = 48. It is written in every case, so the buffer must hold 34
  // bytes plus the identifier.
  buffer[33 + m_idLength] = 0;
}

void Ccdb_JolietTreeNode::GetDotRecord(uint8_t* buffer, int which) {
  Ccdb_CommonTreeNode::GetDotRecord(buffer, which);
  // Offsets 18 to 24 hold the date and 25 the flags of an ISO 9660 directory record. They are
  // overwritten with the mirror's values, as in GetDirectoryRecord().
  std::memcpy(buffer + 18, m_mirror->Date(), 7);
  buffer[25] = m_mirror->FileFlags();
}

// The answer refers to the record in the ISO 9660 tree, not to the one in the Joliet tree.
int32_t Ccdb_JolietTreeNode::GetDirectoryRecordLocation(uint32_t* lba, uint32_t* offset) {
  return m_mirror->GetDirectoryRecordLocation(lba, offset);
}

// ---- descriptors ---------------------------------------------------------------

int32_t Ccdb_JolietDescriptorsDataSection::Precalculate() {
  Ccdb_DescriptorsDataSection::Precalculate();
  // One more block for the supplementary descriptor.
  m_sizeInLBs += 1;
  return 0;
}

int32_t Ccdb_JolietDescriptorsDataSection::Prepare() {
  // The base class has to run first, because the primary descriptor it prepares is copied below.
  if (int32_t s = Ccdb_DescriptorsDataSection::Prepare()) {
    CDB_FAIL("Ccdb_JolietDescriptorsDataSection::Prepare(): EXITing with failure, Ccdb_DescriptorsDataSection::Prepare() failed, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
    return s;
  }
  auto* joliet = dynamic_cast<Ccdb_JolietFileSystem*>(m_iso);
  if (!joliet) return cdbstatus::kBadState;
  auto* root = static_cast<Ccdb_CommonTreeNode*>(joliet->m_root);
  if (!root) return cdbstatus::kBadState;
  // The supplementary descriptor starts as a copy of the primary one: the
  // numeric fields and dates are the same.
  IsoVolumeDescriptor d{};
  std::memcpy(&d, m_primary, sizeof d);
  d.type = 2;
  std::memset(d.escapes, 0, sizeof d.escapes);
  // The bytes "%/E" are the escape sequence by which readers recognise Joliet with UCS-2 level 3.
  d.escapes[0] = 0x25;
  d.escapes[1] = 0x2F;
  d.escapes[2] = 0x45;
  // These three values are set in Ccdb_JolietFileSystem::Precalculate(), which must therefore have
  // run before.
  d.pathTableSize.Set(joliet->m_jolietPathTableSize);
  d.pathTableL = joliet->m_jolietPathTableL;
  d.pathTableLOptional = 0;
  d.pathTableM = joliet->m_jolietPathTableM;
  d.pathTableMOptional = 0;
  uint8_t rec[256] = {};
  root->GetDotRecord(rec, 0);
  // A dot record has a one-byte identifier, so 33 + 1 = 34 bytes are the whole root record. The
  // larger scratch buffer leaves room for whatever GetDotRecord() writes past that.
  std::memcpy(d.rootRecord, rec, 34);
  char16_t wide[129] = {};
  // Picks the Joliet label, or if it is empty the ISO 9660 text widened byte by byte. The widened
  // text lives in one shared buffer that the next call may overwrite, so each result has to be
  // written to its field before the next label is fetched.
  auto label = [&](int i, const char* isoText, size_t maxIsoChars) -> const char16_t* {
    if (joliet->m_labels[i][0] || !isoText) return joliet->m_labels[i];
    size_t n = std::min(std::strlen(isoText), maxIsoChars);
    for (size_t k = 0; k < n; ++k) wide[k] = static_cast<unsigned char>(isoText[k]);
    wide[n] = 0;
    return wide;
  };
  FillJolietField(reinterpret_cast<uint8_t*>(d.volumeId), 32, label(0, joliet->m_volumeId, 15), 16);
  FillJolietField(reinterpret_cast<uint8_t*>(d.applicationId), 128, label(1, joliet->m_applicationId, 63), 64);
  // From here on there is no fallback: an empty label leaves the field filled with spaces.
  FillJolietField(reinterpret_cast<uint8_t*>(d.systemId), 32, joliet->m_labels[2], 16);
  FillJolietField(reinterpret_cast<uint8_t*>(d.volumeSetId), 128, joliet->m_labels[3], 64);
  FillJolietField(reinterpret_cast<uint8_t*>(d.publisherId), 128, joliet->m_labels[4], 64);
  FillJolietField(reinterpret_cast<uint8_t*>(d.preparerId), 128, joliet->m_labels[5], 64);
  FillJolietField(reinterpret_cast<uint8_t*>(d.copyrightId), 37, joliet->m_labels[6], 18);
  FillJolietField(reinterpret_cast<uint8_t*>(d.abstractId), 37, joliet->m_labels[7], 18);
  FillJolietField(reinterpret_cast<uint8_t*>(d.bibliographicId), 37, joliet->m_labels[8], 18);
  std::memcpy(m_supplementary, &d, sizeof d);
  return 0;
}

int32_t Ccdb_JolietDescriptorsDataSection::GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) {
  if (int32_t s = CheckRequest("Ccdb_JolietDescriptorsDataSection", lba, buffer, info, "Joliet Descriptors")) return s;
  uint32_t i = lba - m_firstLBA;
  // Block order on the disc. With boot entries the boot record takes the second place, so in a
  // section starting at LBA 16 it lies at 17, where El Torito requires it, and the supplementary
  // descriptor moves from 17 to 18. The order must agree with the block count from Precalculate().
  const uint8_t* blocks3[] = {m_primary, m_supplementary, m_terminator};
  const uint8_t* blocks5[] = {m_primary, m_bootRecord, m_supplementary, m_terminator, m_catalog};
  std::memcpy(buffer, m_bootCount ? blocks5[i] : blocks3[i], kCdbBlock);
  return 0;
}

// ---- file system ------------------------------------------------------------------

Ccdb_JolietFileSystem::Ccdb_JolietFileSystem(int longNames, const void* rootDate7, CDB_NOTIFY_CALLBACK notify,
                                             int rockRidge)
    : Ccdb_ISO9660FileSystem(longNames, rootDate7, 0, notify) {
  m_rockRidge = rockRidge != 0;
  const char rootId[2] = {1, 0};
  Ccdb_ISO9660TreeNode* mirror =
      m_rockRidge ? new (std::nothrow) Ccdb_RockRidgeTreeNode(this, 1, 0, nullptr, rootDate7, rootId, std::string(),
                                                               {}, {}, 0, 0, true)
                  : new (std::nothrow) Ccdb_ISO9660TreeNode(this, 1, 0, nullptr, rootDate7, rootId, 0, 0);
  // The empty name is only a placeholder; the root's real identifier is set further down.
  auto* root = mirror ? new (std::nothrow) Ccdb_JolietTreeNode(this, 1, 0, u"", mirror) : nullptr;
  if (!root) {
    // No node took over the mirror, so it is freed here. If the mirror itself could not be
    // allocated, this deletes null, which does nothing.
    delete mirror;
    m_status = cdbstatus::kNoMemory;
    CDB_FAIL("Ccdb_JolietFileSystem::Ccdb_JolietFileSystem(): EXITing with failure, m__PCcdb_BaseTreeNode__Root ( %p ) failed, status %ld ( 0x%X )\n",
             nullptr, 12L, 12);
    return;
  }
  m_root = root;
  if (int32_t s = root->GetInitStatus()) {
    m_status = s;
    return;
  }
  const uint8_t one = 1;
  // Replaces the underscores that StoreName() made from the empty name with a single byte, so the
  // root is the one node whose identifier is not made of 16-bit units.
  root->SetJolietIdentifier(&one, 1);
  Init();
  // Init() returns 0 even if a section could not be allocated, so the status is taken from this
  // check instead.
  m_status = CheckSections();
}

Ccdb_CommonTreeNode* Ccdb_JolietFileSystem::GetISO9660RootNode() {
  auto* root = static_cast<Ccdb_JolietTreeNode*>(m_root);
  if (!root) {
    CDB_FAIL("Ccdb_JolietFileSystem::GetISO9660RootNode(): EXITing with failure, l__PCcdb_JolietTreeNode__Tmp ( %p ) failed, pointer %p\n",
             nullptr, nullptr);
    return nullptr;
  }
  return root->Mirror();
}

// Adds the sections: 16 zero blocks, the descriptors, then directories and path tables for the ISO
// 9660 tree and again for the Joliet tree. There is a single files section, built on the mirror
// root, because Joliet file nodes take their location from their mirrors.
int32_t Ccdb_JolietFileSystem::Init() {
  Ccdb_CommonTreeNode* mirrorRoot = GetISO9660RootNode();
  auto* root = static_cast<Ccdb_CommonTreeNode*>(m_root);
  AddSection(new (std::nothrow) Ccdb_ZeroDataSection(this, 16));
  m_descriptorsSection = new (std::nothrow) Ccdb_JolietDescriptorsDataSection(this, this);
  AddSection(m_descriptorsSection);
  m_directoriesSection = new (std::nothrow) Ccdb_DirectoriesDataSection(this, mirrorRoot, 0);
  AddSection(m_directoriesSection);
  m_pathTableSection = new (std::nothrow) Ccdb_PathTableDataSection(this, mirrorRoot);
  AddSection(m_pathTableSection);
  m_jolietDirectoriesSection = new (std::nothrow) Ccdb_DirectoriesDataSection(this, root, 0);
  AddSection(m_jolietDirectoriesSection);
  m_jolietPathTableSection = new (std::nothrow) Ccdb_PathTableDataSection(this, root);
  AddSection(m_jolietPathTableSection);
  if (m_rockRidge) AddSection(new (std::nothrow) Ccdb_ContinuationDataSection(this, mirrorRoot));
  AddSection(new (std::nothrow) Ccdb_FilesDataSection(this, mirrorRoot));
  return 0;
}

int32_t Ccdb_JolietFileSystem::Precalculate() {
  // The base calculation comes first, since the size and first LBA of the Joliet path table
  // section are read right after it.
  if (int32_t s = Ccdb_ISO9660FileSystem::Precalculate()) return s;
  if (!m_jolietPathTableSection) {
    CDB_FAIL("Ccdb_JolietFileSystem::Precalculate(): EXITing with failure, m__PCcdb_PathTableDataSection__Joliet ( %p ) failed, status %ld ( 0x%X )\n",
             nullptr, 77L, 77);
    return cdbstatus::kBadState;
  }
  m_jolietPathTableSize = m_jolietPathTableSection->PathTableSize();
  m_jolietPathTableL = m_jolietPathTableSection->GetFirstLBA();
  // The second table follows the first directly: if that starts at LBA 30 and takes 2 blocks, this
  // one starts at 32.
  m_jolietPathTableM = m_jolietPathTableL + m_jolietPathTableSection->TableBlocks();
  return 0;
}

// Edits the name in place, so it must be writable. It applies the same length limit and replaces
// forbidden characters, but sends no notification when it cuts.
int32_t Ccdb_JolietFileSystem::CheckIdentifier(char16_t* name, int isDirectory) {
  if (!name) return cdbstatus::kInvalid;
  size_t n = CutUnits(name, kJolietMaxUnits);
  name[n] = 0;
  ReplaceForbiddenNameChars(name);
  return 0;
}

// Wraps a new mirror in a Joliet node and takes charge of the mirror on every path, including a
// null one from a failed allocation. The output is written only on success; both callers clear it
// beforehand, so a failure leaves it null.
int32_t Ccdb_JolietFileSystem::FinishNode(Ccdb_ISO9660TreeNode* mirror, int isDirectory, int hidden,
                                          const char16_t* name, Ccdb_JolietTreeNode** out,
                                          Ccdb_ContentReader* reader) {
  if (!mirror) return cdbstatus::kNoMemory;
  if (int32_t s = mirror->GetInitStatus()) {
    mirror->DetachReaderForFailure();
    delete mirror;
    return s;
  }
  auto* node = new (std::nothrow) Ccdb_JolietTreeNode(this, isDirectory, hidden, name, mirror);
  if (!node) {
    // DetachReaderForFailure() has to come before the deletion, here and on the other failure
    // paths, while the mirror still exists.
    mirror->DetachReaderForFailure();
    delete mirror;
    CDB_FAIL("Ccdb_JolietFileSystem::CreateJolietTreeNode(): EXITing with failure, new Ccdb_JolietTreeNode( %p, %ld, %d, %p, %p, %p, %p ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(this), static_cast<long>(isDirectory), hidden, static_cast<void*>(reader), nullptr,
             nullptr, static_cast<const void*>(name), 12L, 12);
    return cdbstatus::kNoMemory;
  }
  if (int32_t s = node->GetInitStatus()) {
    mirror->DetachReaderForFailure();
    // Only the node is deleted here, because its destructor already deals with the mirror;
    // deleting that as well would free it twice.
    delete node;
    CDB_FAIL("Ccdb_JolietFileSystem::CreateJolietTreeNode(): EXITing with failure, l__PCcdb_JolietTreeNode__New->GetInitStatus() failed, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
    return s;
  }
  *out = node;
  return 0;
}

int32_t Ccdb_JolietFileSystem::CreateJolietTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                                                    const void* date7, const char* isoName, const char16_t* name,
                                                    Ccdb_JolietTreeNode** out, uint32_t location,
                                                    uint32_t dataLength) {
  if (!out) return cdbstatus::kFault;
  *out = nullptr;
  if (m_status) return m_status;
  char id[40];
  // The ISO 9660 name is shortened to fit the local buffer, while the Joliet name goes on to the
  // node and is cut there.
  TruncateName(id, isDirectory, isoName ? isoName : "");
  Ccdb_ISO9660TreeNode* mirror;
  if (m_rockRidge) {
    // The Rock Ridge name is the UTF-8 form of the full UTF-16 name, taken before the 107-unit
    // cut.
    std::string longName = name ? CdbUtf16ToUtf8(name, OsWrap_WideLength(name)) : std::string();
    mirror = new (std::nothrow) Ccdb_RockRidgeTreeNode(this, isDirectory, hidden, reader, date7, id, longName, {}, {},
                                                       location, dataLength);
  } else {
    mirror = new (std::nothrow) Ccdb_ISO9660TreeNode(this, isDirectory, hidden, reader, date7, id, location, dataLength);
  }
  return FinishNode(mirror, isDirectory, hidden, name, out, reader);
}

int32_t Ccdb_JolietFileSystem::CreateJolietRockRidgeTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                                                             const void* date7, const char* isoIdentifier,
                                                             const char16_t* name, const std::string& longName,
                                                             const std::vector<uint8_t>& first,
                                                             const std::vector<uint8_t>& second,
                                                             Ccdb_JolietTreeNode** out, uint32_t location,
                                                             uint32_t dataLength) {
  if (!out) return cdbstatus::kFault;
  *out = nullptr;
  if (m_status) return m_status;
  // This variant needs Rock Ridge mirrors and reports kExists on a volume created without them.
  // Unlike CreateJolietTreeNode(), it passes the ISO identifier on without TruncateName().
  if (!m_rockRidge) return cdbstatus::kExists;
  auto* mirror = new (std::nothrow) Ccdb_RockRidgeTreeNode(this, isDirectory, hidden, reader, date7,
                                                           isoIdentifier ? isoIdentifier : "", longName, first,
                                                           second, location, dataLength);
  return FinishNode(mirror, isDirectory, hidden, name, out, reader);
}

void Ccdb_JolietFileSystem::CopyJolietIdentifier(char16_t* destination, const char16_t* text, size_t byteLimit) {
  size_t n = OsWrap_WideLength(text);
  // The limit is a field size in bytes, and one unit of it is kept back: 32 bytes allow 15 units,
  // 128 allow 63 and 37 allow 17. A longer text is reported and cut, not refused.
  if (n > (byteLimit - 2) / 2) {
    Notify(cdbstatus::kNameTooLong, text);
    OsWrap_Printf("Ccdb_ISO9660FileSystem::CopyJolietIdentifier(): Identifier %p too long (%ld should be %ld).\n",
                  static_cast<const void*>(text), static_cast<long>(n), static_cast<long>(byteLimit / 2 - 1));
    n = byteLimit / 2 - 1;
  }
  OsWrap_WideCopyN(destination, text, n);
}

int32_t Ccdb_JolietFileSystem::PutJolietLabels(const char16_t* const labels[9]) {
  static const size_t kLimits[9] = {32, 128, 32, 128, 128, 128, 37, 37, 37};
  for (int i = 0; i < 9; ++i)
    if (labels[i]) CopyJolietIdentifier(m_labels[i], labels[i], kLimits[i]);
  return 0;
}

int32_t Ccdb_JolietFileSystem::GetJolietLabels(char16_t* const labels[9]) const {
  // Null entries are skipped. The copy is given no size, so each destination must have room for
  // its longest label and a terminator, 64 units for the 128-byte fields.
  for (int i = 0; i < 9; ++i)
    if (labels[i]) OsWrap_WideCopy(labels[i], m_labels[i]);
  return 0;
}
