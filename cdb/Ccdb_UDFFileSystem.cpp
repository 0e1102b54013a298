/*
 * Builds a UDF volume: recognition sequence, volume descriptors, file structure, file data and
 * tail anchors, added as sections in image order. Precalculate walks the tree and gives the nodes
 * their blocks and unique ids; Prepare writes the structures from those numbers, and GetData hands
 * out single blocks. The tree must therefore stay unchanged between the two passes. Blocks inside
 * the file structure count from the partition start, which is the first block of the file
 * structure section, while the volume descriptors use absolute blocks. Names are made unique when
 * a child is added or renamed, through a set of keys kept in the parent.
 */
#include "cdb/Ccdb_UDFFileSystem.h"

#include <algorithm>
#include <cstring>

#include "cdb/CdbNames.h"
#include "cdb/UdfRecords.h"

namespace {
constexpr uint32_t kUdfDescriptorBlocks = 225;
constexpr uint32_t kUdfTailBlocks = 256;
constexpr char kImplementation[] = "*UDF Qxb SDK";

void SetRegid(UdfRegid& r, const char* id, const uint8_t* suffix, size_t suffixLength, uint8_t flags = 0) {
  std::memset(&r, 0, sizeof r);
  r.flags = flags;
  // The field has a fixed size: a shorter identifier is padded with zeros by the memset, a longer
  // one is cut, and no terminator is promised.
  std::memcpy(r.id, id, std::min<size_t>(std::strlen(id), sizeof r.id));
  if (suffix) std::memcpy(r.suffix, suffix, std::min<size_t>(suffixLength, sizeof r.suffix));
}

void SetCharspec(UdfCharspec& c) {
  std::memset(&c, 0, sizeof c);
  // Copies the 23 characters without the terminator. The type byte stays 0 from the memset.
  std::memcpy(c.info, "OSTA Compressed Unicode", 23);
}

std::u16string Widen(const char* text) {
  std::u16string out;
  // The cast keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes 0x00E9, not 0xFFE9.
  for (; text && *text; ++text) out.push_back(static_cast<unsigned char>(*text));
  return out;
}
}  // namespace

// CRC-16 with polynomial 0x1021, start value 0 and the high bit first, as descriptor tags need it.
uint16_t CdbUdfCrc(const uint8_t* data, size_t length) {
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc ^= static_cast<uint16_t>(data[i] << 8);
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

// Writes a fixed-size dstring: a compression byte, the characters, zeros, and in the last byte the
// number of used bytes. "ABC" in 32 bytes gives 8, the three letters, and 4 in byte 31. An empty
// text leaves all bytes zero, the count included.
void CdbUdfDString(uint8_t* out, size_t size, const char16_t* text, size_t units) {
  std::memset(out, 0, size);
  if (!units) return;
  bool narrow = std::all_of(text, text + units, [](char16_t u) { return u < 0x100; });
  // Compression 8 keeps twice as many characters of a plain identifier as 16.
  size_t room = size - 2;
  // Two bytes go to the compression id and the final count, so a 32-byte field holds 30 narrow
  // characters or 15 wide ones. A single unit from 0x100 up makes the whole text wide.
  size_t n = narrow ? std::min(units, room) : std::min(units, room / 2);
  out[0] = narrow ? 8 : 16;
  for (size_t i = 0; i < n; ++i) {
    if (narrow) {
      out[1 + i] = static_cast<uint8_t>(text[i]);
    } else {
      out[1 + 2 * i] = static_cast<uint8_t>(text[i] >> 8);
      out[2 + 2 * i] = static_cast<uint8_t>(text[i]);
    }
  }
  out[size - 1] = static_cast<uint8_t>(1 + (narrow ? n : 2 * n));
}

// ---- file system ---------------------------------------------------------------

Ccdb_UDFFileSystem::Ccdb_UDFFileSystem(int revision, const char* volumeId, const CDB_UDF_TIMESTAMP* timestamp,
                                       CDB_NOTIFY_CALLBACK notify, int createRoot)
    : Ccdb_BaseFileSystem(notify), m_revision(revision) {
  if (!timestamp) {
    m_status = cdbstatus::kInvalid;
    CDB_FAIL("nCcdb_UDFFileSystem::nCcdb_UDFFileSystem: Invalid time stamp. EXITing with failure.\n");
    return;
  }
  m_timestamp = *timestamp;
  PutVolumeIdentifier(volumeId ? volumeId : "");
  if (createRoot == 1) {
    // The root's empty name is stored as underscores but does not reach the image, since the root
    // is referred to only by parent entries, which have no name.
    m_root = new (std::nothrow) Ccdb_UDFTreeNode(this, 1, 0, nullptr, timestamp, "", nullptr);
    if (!m_root) {
      m_status = cdbstatus::kNoMemory;
      return;
    }
    if ((m_status = m_root->GetInitStatus()) != 0) return;
    // Must follow the creation of the root, because Init passes m_root to the file structure and
    // file sections.
    Init();
    if (int32_t s = CheckSections()) {
      m_status = s;
      CDB_FAIL("nCcdb_UDFFileSystem::nCcdb_UDFFileSystem: CheckSections() failed with status = %ld ( 0x%X ) EXITing with failure.\n",
               static_cast<long>(s), s);
    }
  }
}

// The order of the calls is the order on the image. With the image at block 0, the zero blocks
// fill 0 to 15, the recognition section 16 to 31, the descriptors 32 to 256, and the file
// structure starts at 257.
int32_t Ccdb_UDFFileSystem::Init() {
  AddSection(new (std::nothrow) Ccdb_ZeroDataSection(this, 16));
  AddSection(new (std::nothrow) Ccdb_UDFVolumeRecognitionDataSection(this));
  AddSection(new (std::nothrow) Ccdb_UDFDescriptorsDataSection(this, 0));
  // The pointer is kept because PartitionStart reads the partition's first block from this
  // section.
  m_fileStructureSection =
      new (std::nothrow) Ccdb_UDFFileStructureDataSection(this, static_cast<Ccdb_UDFTreeNode*>(m_root), 0);
  AddSection(m_fileStructureSection);
  AddSection(new (std::nothrow) Ccdb_FilesDataSection(this, m_root));
  AddSection(new (std::nothrow) Ccdb_UDFTailDescriptorsDataSection(this));
  return 0;
}

int32_t Ccdb_UDFFileSystem::Precalculate() {
  if (m_firstLBA != 0) return cdbstatus::kInvalid;  // the volume structures sit at fixed blocks
  // Restarting the counter gives a repeated calculation the same ids. UDF reserves the values
  // below 16, so they are not handed out.
  m_uniqueIdCounter = 16;
  return Ccdb_BaseFileSystem::Precalculate();
}

int32_t Ccdb_UDFFileSystem::PutVolumeIdentifier(const char* text) {
  if (!text) {
    CDB_FAIL("Ccdb_ISO9660FileSystem::PutVolumeIdentifier(): EXITing with failure, p__PCHAR__VolId ( %p ) failed\n",
             static_cast<const void*>(text));
    return cdbstatus::kInvalid;
  }
  size_t n = std::strlen(text);
  // A long name is reported and cut, not refused. The buffer needs 33 bytes for 32 characters and
  // the terminator.
  if (n > 32) {
    Notify(cdbstatus::kNameTooLong, text);
    n = 32;
  }
  std::memcpy(m_volumeId, text, n);
  m_volumeId[n] = 0;
  return 0;
}

int32_t Ccdb_UDFFileSystem::CheckIdentifier(char16_t* name, int isDirectory) {
  if (!name) return cdbstatus::kInvalid;
  // Cuts the caller's string in place to 107 units, so it must be writable. Files and directories
  // are treated alike.
  if (OsWrap_WideLength(name) >= 108) name[107] = 0;
  ReplaceForbiddenNameChars(name);
  return 0;
}

uint16_t Ccdb_UDFFileSystem::RevisionNumber() const {
  // Revision 0 is UDF 1.02, 1 is 1.50, and every other value is taken as 2.01.
  return m_revision == 0 ? 0x0102 : m_revision == 1 ? 0x0150 : 0x0201;
}

const uint8_t* Ccdb_UDFFileSystem::RevisionSuffix() const {
  // The first two bytes are the revision number in little-endian order: 0x0150 is stored as 50 01.
  static const uint8_t k102[] = {0x02, 0x01, 0x00}, k150[] = {0x50, 0x01, 0x00}, k201[] = {0x01, 0x02, 0x00};
  return m_revision == 0 ? k102 : m_revision == 1 ? k150 : k201;
}
const uint8_t* Ccdb_UDFFileSystem::LvInfoSuffix() const {
  // Differs from RevisionSuffix only in the third byte for 2.01.
  static const uint8_t k102[] = {0x02, 0x01, 0x00}, k150[] = {0x50, 0x01, 0x00}, k201[] = {0x01, 0x02, 0x05};
  return m_revision == 0 ? k102 : m_revision == 1 ? k150 : k201;
}
const uint8_t* Ccdb_UDFFileSystem::DomainSuffix() const {
  static const uint8_t k102[] = {0x02, 0x01, 0x03}, k150[] = {0x50, 0x01, 0x03}, k201[] = {0x01, 0x02, 0x03};
  return m_revision == 0 ? k102 : m_revision == 1 ? k150 : k201;
}

uint32_t Ccdb_UDFFileSystem::PartitionStart() const {
  // The value is useful only once the sections have been placed; before the section exists the
  // answer is 0.
  return m_fileStructureSection ? m_fileStructureSection->GetFirstLBA() : 0;
}

uint32_t Ccdb_UDFFileSystem::PartitionLength() {
  // The partition ends where the tail anchors begin.
  uint32_t size = GetImageSizeInLBs();
  uint32_t start = PartitionStart();
  // An image of 1000 blocks with the partition at 257 gives 1000 - 256 - 257 = 487. The comparison
  // keeps the unsigned subtraction from wrapping while the image is still too small.
  return size > kUdfTailBlocks + start ? size - kUdfTailBlocks - start : 0;
}

// Must be the last step on a descriptor, since the CRC covers everything after the 16-byte tag up
// to length. The location is written as given: an absolute block for volume descriptors, a block
// within the partition for the file structure.
void Ccdb_UDFFileSystem::FinishTag(uint8_t* buffer, uint16_t identifier, uint32_t location, uint32_t length) const {
  UdfTag tag{};
  tag.identifier = identifier;
  tag.version = DescriptorVersion();
  tag.serial = IsDVDVideo() ? 0 : 1;
  tag.crcLength = static_cast<uint16_t>(length - 16);
  tag.crc = CdbUdfCrc(buffer + 16, length - 16);
  tag.location = location;
  std::memcpy(buffer, &tag, sizeof tag);
  uint8_t sum = 0;
  // The checksum is the sum of the 16 tag bytes modulo 256, leaving out byte 4, where it is stored
  // itself.
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<uint8_t>(sum + buffer[i]);
  buffer[4] = sum;
}

int32_t Ccdb_UDFFileSystem::CreateUDFTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                                              const CDB_UDF_TIMESTAMP* timestamp, const char* name,
                                              Ccdb_UDFTreeNode** out) {
  if (!out) return cdbstatus::kFault;
  *out = nullptr;
  if (m_status) return m_status;
  auto* node = new (std::nothrow) Ccdb_UDFTreeNode(this, isDirectory, hidden, reader, timestamp, name ? name : "", nullptr);
  if (!node) {
    CDB_FAIL("Ccdb_UDFFileSystem::CreateUDFTreeNode(): EXITing with failure, new Ccdb_UDFTreeNode( %p, %ld, %d, %p, %p, <%s> ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(this), static_cast<long>(isDirectory), hidden, static_cast<void*>(reader),
             static_cast<const void*>(timestamp), name ? name : "", 12L, 12);
    return cdbstatus::kNoMemory;
  }
  if (int32_t s = node->GetInitStatus()) {
    // The reader is detached before the node is deleted, so the order of these two calls matters.
    node->DetachReaderForFailure();
    delete node;
    CDB_FAIL("Ccdb_UDFFileSystem::CreateUDFTreeNode(): EXITing with failure, GetInitStatus() failed, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
    return s;
  }
  *out = node;
  return 0;
}

int32_t Ccdb_UDFFileSystem::CreateUDFTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                                              const CDB_UDF_TIMESTAMP* timestamp, const char16_t* name,
                                              Ccdb_UDFTreeNode** out) {
  if (!out) return cdbstatus::kFault;
  *out = nullptr;
  if (m_status) return m_status;
  // The null 8-bit name makes the constructor store the wide form, which the node then keeps for
  // life.
  auto* node = new (std::nothrow) Ccdb_UDFTreeNode(this, isDirectory, hidden, reader, timestamp, nullptr, name ? name : u"");
  if (!node) return cdbstatus::kNoMemory;
  if (int32_t s = node->GetInitStatus()) {
    node->DetachReaderForFailure();
    delete node;
    return s;
  }
  *out = node;
  return 0;
}

// ---- node -----------------------------------------------------------------------

Ccdb_UDFTreeNode::Ccdb_UDFTreeNode(Ccdb_UDFFileSystem* owner, int isDirectory, int hidden, Ccdb_ContentReader* reader,
                                   const CDB_UDF_TIMESTAMP* timestamp, const char* name8, const char16_t* name16)
    : Ccdb_BaseTreeNode(owner, isDirectory, hidden, reader) {
  if (m_status) return;
  if (!timestamp) {
    m_status = cdbstatus::kInvalid;
    CDB_FAIL("Ccdb_UDFTreeNode::Ccdb_UDFTreeNode(): EXITing with failure, Invalid Date & Time ( %p ), status %ld ( 0x%X )\n",
             static_cast<const void*>(timestamp), 22L, 22);
    return;
  }
  // A directory's data are the identifiers built later by the file structure section, so a reader
  // makes no sense for it.
  if (isDirectory && reader) {
    m_status = cdbstatus::kInvalid;
    return;
  }
  if (!isDirectory && !reader) {
    // UDF nodes cannot point at the extents of an earlier session.
    m_status = cdbstatus::kInvalid;
    return;
  }
  std::memcpy(m_accessTime, timestamp->b, 12);
  std::memcpy(m_modificationTime, timestamp->b, 12);
  std::memcpy(m_attributeTime, timestamp->b, 12);
  if (name16) StoreName16(name16);
  else StoreName8(name8 ? name8 : "");
  if (reader) {
    m_infoLength = reader->GetSize64();
    m_logicalBlocks = reader->GetSizeInLBs();
    // WriteFileEntry writes at most 128 allocation descriptors of up to 0x3FFFF800 bytes each; a
    // larger file could not be described in full.
    if (m_infoLength > 128ull * 0x3FFFF800ull) m_status = cdbstatus::kTooBig;  // 128 descriptors at most
  }
}

void Ccdb_UDFTreeNode::StoreName8(const char* name) {
  std::string n = name;
  // The identifier length is one byte and also counts the compression byte, which leaves 254
  // characters.
  if (n.size() > 254) {
    if (m_owner) m_owner->Notify(cdbstatus::kNameTooLong, name);
    n.resize(254);
  }
  if (n.empty()) n = "______";
  for (char& c : n) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Anything outside digits, capitals, underscore and dot becomes an underscore: "my file-1.txt"
    // ends up as "MY_FILE_1.TXT". Different names can thus become equal, which MakeNodeNameUnique
    // sorts out.
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.')) c = '_';
  }
  m_name8 = n;
  m_wide = 0;
}

void Ccdb_UDFTreeNode::StoreName16(const char16_t* name) {
  std::u16string n = name;
  // 127 units take 254 bytes, again leaving one for the compression byte.
  if (n.size() > 127) {
    if (m_owner) m_owner->Notify(cdbstatus::kNameTooLong, name);
    size_t cut = 127;
    // Without this step the cut could leave the first half of a surrogate pair at the end.
    if (n[cut - 1] >= 0xD800 && n[cut - 1] <= 0xDBFF) --cut;
    n.resize(cut);
  }
  if (n.empty()) n = u"______";
  for (char16_t& u : n)
    if (IsForbiddenNameChar(u)) u = u'_';
  m_name16 = n;
  m_wide = 1;
}

// The key under which the parent remembers this name. It changes with the name, so the old key
// must be erased before a new name is stored.
std::string Ccdb_UDFTreeNode::NameKey() const {
  if (!m_wide) return m_name8;
  return CdbUtf16ToUtf8(m_name16);
}

void Ccdb_UDFTreeNode::MakeNodeNameUnique(Ccdb_UDFTreeNode* child) {
  // The insert both tests and reserves the name; a free name is kept as it is.
  if (m_childNames.insert(child->NameKey()).second) return;
  // A second entry of one name would hide the first.
  for (uint32_t k = 2;; ++k) {
    // The suffix goes after the extension and counts up until a name is free: a second wide
    // "a.txt" becomes "a.txt~2". The base is shortened first, so the result stays within the
    // length limit.
    std::string tail = "~" + std::to_string(k);
    if (child->m_wide) {
      std::u16string t(tail.begin(), tail.end());
      std::u16string base = child->m_name16.substr(0, 127 - t.size());
      std::u16string cand = base + t;
      if (m_childNames.insert(CdbUtf16ToUtf8(cand)).second) {
        child->m_name16 = cand;
        return;
      }
    } else {
      std::string cand = child->m_name8.substr(0, 254 - tail.size()) + tail;
      // The tilde is not among the characters StoreName8 allows, so narrow names get "_2" instead.
      for (char& c : cand)
        if (c == '~') c = '_';
      if (m_childNames.insert(cand).second) {
        child->m_name8 = cand;
        return;
      }
    }
  }
}

int32_t Ccdb_UDFTreeNode::AddChildNode(Ccdb_BaseTreeNode* child) {
  if (m_status) return m_status;
  auto* c = dynamic_cast<Ccdb_UDFTreeNode*>(child);
  if (!c) return child ? cdbstatus::kInvalid : Ccdb_BaseTreeNode::AddChildNode(nullptr);
  // A child of another owner, or one that is already linked, goes straight to the base call, so
  // neither its name nor the key set changes.
  if (c->Owner() != m_owner || c->Parent() || c->NextSibling() || c->PrevSibling())
    return Ccdb_BaseTreeNode::AddChildNode(child);
  MakeNodeNameUnique(c);
  int32_t s = Ccdb_BaseTreeNode::AddChildNode(child);
  // The name was reserved before linking, so a failed link has to give it back.
  if (s) m_childNames.erase(c->NameKey());
  return s;
}

int32_t Ccdb_UDFTreeNode::RemoveChildNode(Ccdb_BaseTreeNode* child) {
  int32_t s = Ccdb_BaseTreeNode::RemoveChildNode(child);
  // The key is freed only after a successful removal; otherwise the name would count as free while
  // the node is still in the list.
  if (s == 0)
    if (auto* c = dynamic_cast<Ccdb_UDFTreeNode*>(child)) m_childNames.erase(c->NameKey());
  return s;
}

uint32_t Ccdb_UDFTreeNode::GetLocation() {
  return static_cast<Ccdb_UDFFileSystem*>(m_owner)->PartitionStart() + m_location;
}

void Ccdb_UDFTreeNode::SetLocation(uint32_t lba) {
  // Stored relative to the partition, as allocation descriptors need it: block 1257 with the
  // partition at 257 is kept as 1000. The file structure section must have its place before this
  // is called.
  m_location = lba - static_cast<Ccdb_UDFFileSystem*>(m_owner)->PartitionStart();
}

int32_t Ccdb_UDFTreeNode::GetNodeName(char16_t* out) {
  if (!out) return cdbstatus::kInvalid;
  // A narrow name can have 254 characters, so the caller's buffer needs up to 255 units with the
  // terminator.
  std::u16string n = m_wide ? m_name16 : Widen(m_name8.c_str());
  std::memcpy(out, n.data(), n.size() * 2);
  out[n.size()] = 0;
  return 0;
}

int32_t Ccdb_UDFTreeNode::SetNodeName(const char16_t* name) {
  if (!name) return cdbstatus::kInvalid;
  // A node without a parent keeps its name, and the call still reports success.
  if (!m_parent) return 0;
  auto* parent = static_cast<Ccdb_UDFTreeNode*>(m_parent);
  // Frees the old name first, so that renaming a node to its present name does not collide with
  // itself.
  parent->m_childNames.erase(NameKey());
  std::u16string n(name, std::min<size_t>(OsWrap_WideLength(name), 127));
  // The node keeps its kind of name. A narrow one gets at most 63 characters here, with
  // unsupported ones turned into underscores.
  if (m_wide) {
    StoreName16(n.c_str());
  } else {
    std::string narrow;
    for (size_t i = 0; i < n.size() && i < 63; ++i) {
      char16_t u = n[i];
      char c = '_';
      if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || u == '_' || u == '.') c = static_cast<char>(u);
      else if (u >= 'a' && u <= 'z') c = static_cast<char>(u - 'a' + 'A');
      narrow.push_back(c);
    }
    StoreName8(narrow.c_str());
  }
  // The stored name may gain a suffix here if a sibling already has it.
  parent->MakeNodeNameUnique(this);
  return 0;
}

uint32_t Ccdb_UDFTreeNode::FidLength() const {
  uint32_t nameBytes = m_wide ? 2 * static_cast<uint32_t>(m_name16.size()) : static_cast<uint32_t>(m_name8.size());
  // 38 fixed bytes, the compression byte and the name, rounded up to a multiple of 4. "README.TXT"
  // gives 38 + 1 + 10 = 49, so 52. Both passes use this value and it must agree with
  // WriteIdentifier.
  return (38 + 1 + nameBytes + 3) & ~3u;
}

uint32_t Ccdb_UDFTreeNode::WriteIdentifier(uint8_t* out) const {
  if (!m_wide) {
    out[0] = 8;
    std::memcpy(out + 1, m_name8.data(), m_name8.size());
    return 1 + static_cast<uint32_t>(m_name8.size());
  }
  out[0] = 16;
  // Wide names are stored high byte first.
  for (size_t i = 0; i < m_name16.size(); ++i) {
    out[1 + 2 * i] = static_cast<uint8_t>(m_name16[i] >> 8);
    out[2 + 2 * i] = static_cast<uint8_t>(m_name16[i]);
  }
  return 1 + 2 * static_cast<uint32_t>(m_name16.size());
}

// ---- sections ---------------------------------------------------------------------

int32_t Ccdb_UDFVolumeRecognitionDataSection::Precalculate() {
  uint32_t end = m_owner->GetFirstLBA() + 32;
  // Fills the space up to block 32 of the image, so that the descriptor section after it starts
  // where the main sequence is expected.
  m_sizeInLBs = end > m_firstLBA ? end - m_firstLBA : 0;
  return 0;
}

int32_t Ccdb_UDFVolumeRecognitionDataSection::GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) {
  if (int32_t s = CheckRequest("Ccdb_UDFVolumeRecognitionDataSection", lba, buffer, info,
                               "UDF Volume Recognition Structures"))
    return s;
  uint8_t* b = static_cast<uint8_t*>(buffer);
  std::memset(b, 0, kCdbBlock);
  uint32_t i = lba - m_firstLBA;
  auto* udf = static_cast<Ccdb_UDFFileSystem*>(m_owner);
  // The second identifier must match the descriptor version used in the tags and in the partition
  // contents. Blocks after the third stay zero.
  const char* ids[3] = {"BEA01", udf->DescriptorVersion() == 3 ? "NSR03" : "NSR02", "TEA01"};
  if (i < 3) {
    std::memcpy(b + 1, ids[i], 5);
    b[6] = 1;
  }
  return 0;
}

Ccdb_UDFDescriptorsDataSection::Ccdb_UDFDescriptorsDataSection(Ccdb_UDFFileSystem* owner, int dvd)
    : Ccdb_BaseDataSection(owner), m_udf(owner), m_dvd(dvd) {}

int32_t Ccdb_UDFDescriptorsDataSection::Precalculate() {
  // Starting at block 32 this gives 225 blocks, 32 to 256. A later start is refused because the
  // main sequence has its fixed place at 32.
  m_sizeInLBs = 257 - m_firstLBA;  // through the anchor at 256
  if (m_firstLBA > 32) return cdbstatus::kInvalid;
  return 0;
}

// Fills the descriptor bodies without their tags. Each sequence body is written at two places and
// the tag contains the block number, so GetData adds the tag. Partition length and file counts are
// read here, so Precalculate must have finished.
int32_t Ccdb_UDFDescriptorsDataSection::Prepare() {
  Ccdb_UDFFileSystem* u = m_udf;
  std::memset(m_blocks, 0, sizeof m_blocks);
  std::u16string vol = Widen(u->GetVolumeIdentifier());
  // 0: primary volume descriptor.
  {
    UdfPrimaryVolumeDescriptor d{};
    d.sequenceNumber = 0;
    // This 32-byte field holds 30 characters, so a volume name of 32 loses two here, while the
    // 128-byte fields keep it whole.
    CdbUdfDString(d.volumeId, 32, vol.data(), vol.size());
    d.volumeSequence = 1;
    d.maxVolumeSequence = 1;
    d.interchangeLevel = 2;
    d.maxInterchangeLevel = 2;
    d.charsetList = 1;
    d.maxCharsetList = 1;
    CdbUdfDString(d.volumeSetId, 128, vol.data(), vol.size());
    SetCharspec(d.descriptorCharset);
    SetCharspec(d.explanatoryCharset);
    std::memcpy(d.recordingTime, u->Timestamp(), 12);
    SetRegid(d.implementation, kImplementation, nullptr, 0);
    std::memcpy(m_blocks[0], &d, sizeof d);
    m_lengths[0] = 512;
  }
  {
    UdfImplUseVolumeDescriptor d{};
    d.sequenceNumber = 1;
    SetRegid(d.implementation, "*UDF LV Info", u->LvInfoSuffix(), 3);
    SetCharspec(d.lviCharset);
    CdbUdfDString(d.logicalVolumeId, 128, vol.data(), vol.size());
    SetRegid(d.lviImplementation, kImplementation, nullptr, 0);
    std::memcpy(m_blocks[1], &d, sizeof d);
    m_lengths[1] = 512;
  }
  uint32_t partitionLength = u->PartitionLength();
  {
    UdfPartitionDescriptor d{};
    d.sequenceNumber = 2;
    d.flags = 1;
    d.partitionNumber = 0;
    SetRegid(d.contents, u->DescriptorVersion() == 3 ? "+NSR03" : "+NSR02", nullptr, 0, m_dvd ? 2 : 0);
    d.accessType = 1;
    d.start = u->PartitionStart();
    d.length = partitionLength;
    SetRegid(d.implementation, kImplementation, nullptr, 0);
    std::memcpy(m_blocks[2], &d, sizeof d);
    m_lengths[2] = 512;
  }
  {
    UdfLogicalVolumeDescriptor d{};
    d.sequenceNumber = 3;
    SetCharspec(d.descriptorCharset);
    CdbUdfDString(d.logicalVolumeId, 128, vol.data(), vol.size());
    d.blockSize = kCdbBlock;
    SetRegid(d.domain, "*OSTA UDF Compliant", u->DomainSuffix(), 3);
    d.fileSetLocation.length = kCdbBlock;
    // Block 0 of the partition, where the file structure section puts the file set descriptor.
    d.fileSetLocation.block = 0;
    d.mapTableLength = 6;
    d.partitionMaps = 1;
    SetRegid(d.implementation, kImplementation, nullptr, 0);
    // 4096 bytes are two blocks: the integrity descriptor at 64 and its terminator at 65, as
    // GetData places them.
    d.integritySequence.length = 4096;
    d.integritySequence.location = 64;
    d.mapType = 1;
    d.mapLength = 6;
    d.mapVolumeSequence = 1;
    d.mapPartition = 0;
    std::memcpy(m_blocks[3], &d, sizeof d);
    // 440 fixed bytes and the one 6-byte partition map.
    m_lengths[3] = 446;
  }
  {
    UdfUnallocatedSpaceDescriptor d{};
    d.sequenceNumber = 4;
    std::memcpy(m_blocks[4], &d, sizeof d);
    // The tag, the sequence number and an extent count of zero; no extents follow.
    m_lengths[4] = 24;
  }
  // The body stays zero from the memset, so only the length is needed.
  m_lengths[5] = 512;  // terminating descriptor
  {
    UdfIntegrityDescriptor d{};
    std::memcpy(d.recordingTime, u->Timestamp(), 12);
    d.integrityType = 1;
    // Drawn after the file structure section has numbered the nodes, so that the recorded value
    // lies above their ids.
    uint64_t v = u->TakeUniqueId();
    d.uniqueId = v + 1;
    d.partitions = 1;
    d.implUseLength = 46;
    d.freeSpace = 0;
    d.size = partitionLength;
    SetRegid(d.implementation, kImplementation, nullptr, 0);
    d.files = u->FileCount();
    d.directories = u->DirectoryCount();
    d.minRead = u->RevisionNumber();
    d.minWrite = u->RevisionNumber();
    d.maxWrite = u->RevisionNumber();
    std::memcpy(m_blocks[6], &d, sizeof d);
    // 80 fixed bytes, 8 for the free space and size of the one partition, and 46 of implementation
    // use.
    m_lengths[6] = 134;
  }
  m_lengths[7] = 512;  // terminating descriptor after the integrity descriptor
  {
    UdfAnchor d{};
    // 32768 bytes are 16 blocks, so the main sequence has 32 to 47 and the reserve copy 48 to 63.
    d.main.length = 32768;
    d.main.location = 32;
    d.reserve.length = 32768;
    d.reserve.location = 48;
    std::memcpy(m_blocks[8], &d, sizeof d);
    m_lengths[8] = 512;
  }
  return 0;
}

int32_t Ccdb_UDFDescriptorsDataSection::GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) {
  if (int32_t s = CheckRequest("Ccdb_UDFDescriptorsDataSection", lba, buffer, info, "UDF Descriptors")) return s;
  uint8_t* b = static_cast<uint8_t*>(buffer);
  std::memset(b, 0, kCdbBlock);
  // Tag identifiers in the order of m_blocks; they must be changed together with the indexes in
  // Prepare.
  static const uint16_t kTags[9] = {1, 4, 5, 6, 7, 8, 9, 8, 2};
  int index = -1;
  // Both sequences come from the same bodies: block 50 gives index 2, the partition descriptor,
  // with 50 as its tag location.
  if (lba >= 32 && lba <= 37) index = static_cast<int>(lba - 32);
  else if (lba >= 48 && lba <= 53) index = static_cast<int>(lba - 48);
  else if (lba == 64) index = 6;
  else if (lba == 65) index = 7;
  else if (lba == 256) index = 8;
  // Unused blocks in the section are delivered as zeros.
  if (index < 0) return 0;
  std::memcpy(b, m_blocks[index], m_lengths[index]);
  m_udf->FinishTag(b, kTags[index], lba, m_lengths[index]);
  return 0;
}

Ccdb_UDFTailDescriptorsDataSection::Ccdb_UDFTailDescriptorsDataSection(Ccdb_UDFFileSystem* owner)
    : Ccdb_BaseDataSection(owner), m_udf(owner) {
  m_sizeInLBs = kUdfTailBlocks;
}

// Each of the 256 tail blocks is an anchor tagged with its own block number, so both the last
// block of the image and the one 255 before it hold one.
int32_t Ccdb_UDFTailDescriptorsDataSection::GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) {
  if (int32_t s = CheckRequest("Ccdb_UDFTailDescriptorsDataSection", lba, buffer, info, "UDF Tail Descriptors"))
    return s;
  uint8_t* b = static_cast<uint8_t*>(buffer);
  std::memset(b, 0, kCdbBlock);
  UdfAnchor d{};
  d.main.length = 32768;
  d.main.location = 32;
  d.reserve.length = 32768;
  d.reserve.location = 48;
  std::memcpy(b, &d, sizeof d);
  m_udf->FinishTag(b, 2, lba, 512);
  return 0;
}

Ccdb_UDFFileStructureDataSection::Ccdb_UDFFileStructureDataSection(Ccdb_UDFFileSystem* owner, Ccdb_UDFTreeNode* root,
                                                                   int dvd)
    : Ccdb_BaseDataSection(owner), m_udf(owner), m_dvd(dvd), m_root(root) {
  if (!m_status && !root) m_status = cdbstatus::kInvalid;
}

// Lays out one directory: first its identifiers, then one file entry block for each child, then
// the subdirectories one after another. With the root's file entry at block 1 and two children,
// the identifiers start at 2, the children's entries are 3 and 4, and the first subdirectory
// starts at 5.
int32_t Ccdb_UDFFileStructureDataSection::PrecalculateDirectory(Ccdb_UDFTreeNode* dir) {
  ++m_directories;
  dir->m_location = m_nextBlock;
  // The parent identifier comes first: 38 bytes without a name, rounded up to 40.
  uint64_t bytes = 40;
  uint16_t dirs = 0, count = 0;
  std::vector<Ccdb_UDFTreeNode*> kids;
  for (Ccdb_BaseTreeNode* c = dir->FirstChild(); c; c = c->NextSibling()) {
    auto* k = static_cast<Ccdb_UDFTreeNode*>(c);
    // Identifiers are packed without regard to block limits, so the block in which each one starts
    // is noted for its tag.
    k->m_identBlock = m_nextBlock + static_cast<uint32_t>(bytes / kCdbBlock);
    bytes += k->FidLength();
    if (k->IsDirectory()) ++dirs;
    else ++m_files;
    // The count is 16 bits wide, so a directory with more than 65535 children is refused before it
    // wraps.
    if (count == 0xFFFF) return cdbstatus::kTooBig;
    ++count;
    kids.push_back(k);
  }
  uint32_t blocks = static_cast<uint32_t>((bytes + kCdbBlock - 1) / kCdbBlock);
  m_nextBlock += blocks;
  for (Ccdb_UDFTreeNode* k : kids) {
    k->m_feBlock = m_nextBlock++;
    k->SetUniqueID(m_udf->TakeUniqueId());
  }
  dir->m_infoLength = bytes;
  dir->m_logicalBlocks = blocks;
  dir->m_childCount = count;
  dir->m_childDirectories = dirs;
  // A separate loop, because the entries of all children must have their blocks before the first
  // subdirectory takes any.
  for (Ccdb_UDFTreeNode* k : kids)
    if (k->IsDirectory())
      if (int32_t s = PrecalculateDirectory(k)) return s;
  return 0;
}

int32_t Ccdb_UDFFileStructureDataSection::Precalculate() {
  // One id is drawn and dropped before the children are numbered; the root is not given one here.
  m_udf->TakeUniqueId();
  // Block 0 holds the file set descriptor and, with m_dvd set, block 1 its terminator.
  m_nextBlock = m_dvd ? 2 : 1;
  m_files = 0;
  m_directories = 0;
  m_root->m_feBlock = m_nextBlock++;
  if (int32_t s = PrecalculateDirectory(m_root)) return s;
  m_sizeInLBs = m_nextBlock;
  m_udf->SetCounts(m_files, m_directories);
  return 0;
}

void Ccdb_UDFFileStructureDataSection::WriteFid(uint8_t* at, uint32_t tagBlock, Ccdb_UDFTreeNode* target,
                                                bool parent, uint32_t length) {
  UdfFileIdentifier f{};
  f.version = 1;
  // Bit values: 1 hidden, 2 directory, 8 parent. A hidden directory gives 3 and a parent entry 10,
  // even if the parent itself is hidden.
  f.characteristics = static_cast<uint8_t>((target->IsDirectory() || parent ? 2 : 0) |
                                           (!parent && target->IsHidden() ? 1 : 0) | (parent ? 8 : 0));
  f.icb.length = kCdbBlock;
  f.icb.block = target->m_feBlock;
  f.icb.partition = 0;
  if (m_udf->Revision() == 2) zbits::PutLE32(f.icb.implUse + 2, static_cast<uint32_t>(target->m_uniqueId));
  uint32_t idBytes = 0;
  // The name goes behind the 38-byte header, which is copied in afterwards. The tag comes last,
  // since its CRC also covers the name and the zero padding.
  if (!parent) idBytes = target->WriteIdentifier(at + 38);
  f.idLength = static_cast<uint8_t>(idBytes);
  std::memcpy(at, &f, sizeof f);
  m_udf->FinishTag(at, 257, tagBlock, length);
}

void Ccdb_UDFFileStructureDataSection::WriteFileEntry(Ccdb_UDFTreeNode* n) {
  uint8_t* at = m_buffer + static_cast<size_t>(n->m_feBlock) * kCdbBlock;
  UdfFileEntry e{};
  e.icb.strategyType = 4;
  e.icb.maxEntries = 1;
  e.icb.fileType = n->IsDirectory() ? 4 : 5;
  e.icb.flags = m_dvd ? 0x230 : 0x20;
  e.uid = 0xFFFFFFFFu;
  e.gid = 0xFFFFFFFFu;
  // Five permission bits each for others, group and owner: 0x14A5 is read and execute for all
  // three, 0x1084 read only.
  e.permissions = n->IsDirectory() ? 0x14A5 : 0x1084;
  // Counts the identifiers that point at the directory: its own and the parent entry of each
  // subdirectory. Three subdirectories give 4. The root's parent entry points back at the root and
  // counts as its own.
  e.linkCount = n->IsDirectory() ? static_cast<uint16_t>(n->m_childDirectories + 1) : 1;
  e.informationLength = n->m_infoLength;
  e.blocksRecorded = n->m_logicalBlocks;
  std::memcpy(e.accessTime, n->m_accessTime, 12);
  std::memcpy(e.modificationTime, n->m_modificationTime, 12);
  std::memcpy(e.attributeTime, n->m_attributeTime, 12);
  e.checkpoint = 1;
  SetRegid(e.implementation, kImplementation, nullptr, 0);
  e.uniqueId = n->m_uniqueId;
  // 24 for the header, 52 and 56 for the two attributes. They start at 176, so the allocation
  // descriptors begin at 308.
  e.eaLength = 132;
  // Extended attributes: header, then the free-space and CGMS attributes.
  uint8_t* ea = at + 176;
  UdfEaHeader h{};
  h.implAttributes = 24;
  h.appAttributes = m_udf->Revision() == 2 ? 0xFFFFFFFFu : 132;
  std::memcpy(ea, &h, sizeof h);
  m_udf->FinishTag(ea, 262, n->m_feBlock, 24);
  auto attribute = [&](uint8_t* a, const char* id, uint32_t length, uint32_t implLength) {
    UdfImplUseAttribute x{};
    x.type = 2048;
    x.subtype = 1;
    x.length = length;
    x.implUseLength = implLength;
    SetRegid(x.id, id, m_udf->RevisionSuffix(), 3);
    std::memcpy(a, &x, sizeof x);
    uint16_t sum = 0;
    // The checksum covers the 48 bytes before it and sits in the first two bytes of the
    // implementation use area.
    for (int i = 0; i < 48; ++i) sum = static_cast<uint16_t>(sum + a[i]);
    zbits::PutLE16(a + 48, sum);
  };
  attribute(ea + 24, "*UDF FreeEASpace", 52, 4);
  attribute(ea + 76, "*UDF DVD CGMS Info", 56, 8);
  uint8_t* ad = at + 308;
  uint64_t left = n->m_infoLength;
  uint32_t position = n->m_location;
  uint32_t count = 0;
  // Runs at least once, so an empty file still gets a descriptor of length 0.
  do {
    // The top two bits of the length field are the extent type, so an extent stays below 2^30
    // bytes and ends on a block limit. 0x3FFFF800 bytes are 0x7FFFF blocks, the step used for the
    // position. A file of 0x80000000 bytes gets two full extents and one of 4096 bytes.
    uint32_t len = left > 0x3FFFF7FFull ? 0x3FFFF800u : static_cast<uint32_t>(left);
    UdfShortAd s{len, position};
    std::memcpy(ad + 8 * count, &s, sizeof s);
    ++count;
    left -= len;
    position += 0x7FFFF;
  } while (left && count < 128);
  e.adLength = 8 * count;
  // The entry is copied after the loop because it holds the descriptor length, and the tag follows
  // once all bytes are in place.
  std::memcpy(at, &e, sizeof e);
  m_udf->FinishTag(at, 261, n->m_feBlock, 308 + 8 * count);
}

int32_t Ccdb_UDFFileStructureDataSection::PrepareDirectory(Ccdb_UDFTreeNode* dir) {
  size_t base = static_cast<size_t>(dir->m_location) * kCdbBlock;
  // The root is its own parent.
  auto* parent = static_cast<Ccdb_UDFTreeNode*>(dir->Parent() ? dir->Parent() : dir);
  // Stops the writing if the directory does not fit the size fixed by Precalculate.
  if (base + dir->m_infoLength > m_bufferSize) return cdbstatus::kBadState;
  WriteFid(m_buffer + base, dir->m_location, parent, true, 40);
  size_t pos = 40;
  std::vector<Ccdb_UDFTreeNode*> kids;
  for (Ccdb_BaseTreeNode* c = dir->FirstChild(); c; c = c->NextSibling()) {
    auto* k = static_cast<Ccdb_UDFTreeNode*>(c);
    WriteFid(m_buffer + base + pos, k->m_identBlock, k, false, k->FidLength());
    // Must advance exactly as PrecalculateDirectory did, or the noted blocks no longer match the
    // tags.
    pos += k->FidLength();
    kids.push_back(k);
  }
  for (Ccdb_UDFTreeNode* k : kids) {
    if (static_cast<size_t>(k->m_feBlock + 1) * kCdbBlock > m_bufferSize) return cdbstatus::kBadState;
    WriteFileEntry(k);
  }
  for (Ccdb_UDFTreeNode* k : kids)
    if (k->IsDirectory())
      if (int32_t s = PrepareDirectory(k)) return s;
  return 0;
}

int32_t Ccdb_UDFFileStructureDataSection::Prepare() {
  // Releases the buffer of an earlier run before the new one is made.
  OsWrap_FreeMemory(m_buffer);
  m_bufferSize = static_cast<size_t>(m_sizeInLBs) * kCdbBlock;
  m_buffer = static_cast<uint8_t*>(OsWrap_AllocateMemory(m_bufferSize));
  if (!m_buffer) return cdbstatus::kNoMemory;
  // Padding after identifiers and the unused rest of each block rely on these zeros.
  std::memset(m_buffer, 0, m_bufferSize);
  std::u16string vol = Widen(m_udf->GetVolumeIdentifier());
  UdfFileSetDescriptor f{};
  std::memcpy(f.recordingTime, m_udf->Timestamp(), 12);
  f.interchangeLevel = 3;
  f.maxInterchangeLevel = 3;
  f.charsetList = 1;
  f.maxCharsetList = 1;
  SetCharspec(f.lvCharset);
  CdbUdfDString(f.logicalVolumeId, 128, vol.data(), vol.size());
  SetCharspec(f.fileSetCharset);
  CdbUdfDString(f.fileSetId, 32, vol.data(), vol.size());
  f.root.length = kCdbBlock;
  f.root.block = m_root->m_feBlock;
  SetRegid(f.domain, "*OSTA UDF Compliant", m_udf->DomainSuffix(), 3);
  std::memcpy(m_buffer, &f, sizeof f);
  m_udf->FinishTag(m_buffer, 256, 0, 512);
  if (m_dvd) m_udf->FinishTag(m_buffer + kCdbBlock, 8, 1, 512);
  // PrepareDirectory writes the entries of children only, so the root's own entry is written here.
  WriteFileEntry(m_root);
  return PrepareDirectory(m_root);
}

int32_t Ccdb_UDFFileStructureDataSection::GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) {
  if (int32_t s = CheckRequest("Ccdb_UDFFileStructureDataSection", lba, buffer, info, "UDF File Structure")) return s;
  // Nothing can be read before Prepare has built the buffer.
  if (!m_buffer) return cdbstatus::kBadState;
  std::memcpy(buffer, m_buffer + static_cast<size_t>(lba - m_firstLBA) * kCdbBlock, kCdbBlock);
  return 0;
}

int32_t Ccdb_UDFFileSystem::ImportDirectoryEntry(const uint8_t* record, int joliet, Ccdb_ContentReader* reader,
                                                 Ccdb_BaseTreeNode** out) {
  if (!record || !out) return cdbstatus::kInvalid;
  uint8_t flags = record[25];
  int isDir = (flags & 2) ? 1 : 0;
  if (!isDir && !reader) return cdbstatus::kInvalid;
  CDB_UDF_TIMESTAMP ts{};
  // The record stores years since 1900: 124 gives 2024, or 0x07E8, written low byte first as E8
  // 07.
  uint16_t year = static_cast<uint16_t>(record[18] + 1900);
  ts.b[0] = 0x00;
  ts.b[1] = 0x10;
  ts.b[2] = static_cast<uint8_t>(year);
  ts.b[3] = static_cast<uint8_t>(year >> 8);
  // Month, day, hour, minute and second have the same order in both formats. The zone byte of the
  // record is not carried over.
  std::memcpy(ts.b + 4, record + 19, 5);
  uint8_t n = record[32];
  Ccdb_UDFTreeNode* node = nullptr;
  int32_t s;
  if (joliet) {
    std::u16string name;
    // The identifier is big-endian and n counts bytes; an odd last byte is ignored.
    for (uint8_t i = 0; i + 1 < n; i += 2) name.push_back(static_cast<char16_t>((record[33 + i] << 8) | record[34 + i]));
    if (name.find(u';') != std::u16string::npos) name.resize(name.find(u';'));
    s = CreateUDFTreeNode(isDir, flags & 1, reader, &ts, name.c_str(), &node);
  } else {
    std::string name(reinterpret_cast<const char*>(record + 33), n);
    // Drops the version number: "README.TXT;1" becomes "README.TXT".
    if (name.find(';') != std::string::npos) name.resize(name.find(';'));
    s = CreateUDFTreeNode(isDir, flags & 1, reader, &ts, name.c_str(), &node);
  }
  if (s) {
    CDB_FAIL("Ccdb_UDFFileSystem::ImportDirectoryEntry() : EXITing with failure, CreateUDFTreeNode() failed (p__INT__ImportJolietStructures = %d), status =  %ld ( 0x%X ).\n",
             joliet, static_cast<long>(s), s);
    return s;
  }
  *out = node;
  return 0;
}
