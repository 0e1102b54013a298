#include "cdb/Ccdb_DVDFileSystem.h"

#include <cstring>

namespace {
void ConvertMirrorDate(const CDB_UDF_TIMESTAMP* ts, uint8_t out[7]) {
  uint16_t year = static_cast<uint16_t>(ts->b[2] | (ts->b[3] << 8));
  out[0] = static_cast<uint8_t>(year - 1900);
  std::memcpy(out + 1, ts->b + 4, 5);
  // The offset comes from the timestamp's own time zone (12-bit signed
  // minutes; -2047 means none given), so both views show the same instant.
  int zone = (ts->b[0] | (ts->b[1] << 8)) & 0x0FFF;
  if (zone & 0x800) zone -= 0x1000;
  out[6] = static_cast<uint8_t>(static_cast<int8_t>(zone == -2047 ? 0 : zone / 15));
}
}  // namespace

Ccdb_DVDTreeNode::Ccdb_DVDTreeNode(Ccdb_DVDFileSystem* owner, int isDirectory, int hidden, Ccdb_ContentReader* reader,
                                   const CDB_UDF_TIMESTAMP* timestamp, const char* udfName, const char* isoIdentifier)
    : Ccdb_UDFTreeNode(owner, isDirectory, hidden, reader, timestamp, udfName, nullptr) {
  if (m_status) return;
  Ccdb_ContentReader* shared = nullptr;
  if (reader) {
    shared = new (std::nothrow) Ccdb_VirtualFileReader(reader);
    if (!shared) {
      m_status = cdbstatus::kNoMemory;
      return;
    }
  }
  uint8_t date[7];
  ConvertMirrorDate(timestamp, date);
  m_mirror = new (std::nothrow)
      Ccdb_ISO9660TreeNode(owner->Mirror(), isDirectory, hidden, shared, date, isoIdentifier, 0, 0);
  if (!m_mirror) {
    delete shared;
    m_status = cdbstatus::kNoMemory;
    return;
  }
  if (int32_t s = m_mirror->GetInitStatus()) {
    m_status = s;
    CDB_FAIL("Ccdb_DVDTreeNode::Ccdb_DVDTreeNode(): EXITing with failure, m__Ccdb_ISO9660TreeNode__Mirror.GetInitStatus() failed, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
  }
}

Ccdb_DVDTreeNode::~Ccdb_DVDTreeNode() { DeleteChildrenAndMirror(m_mirror); }

int32_t Ccdb_DVDTreeNode::AddChildNode(Ccdb_BaseTreeNode* child) {
  auto* c = dynamic_cast<Ccdb_DVDTreeNode*>(child);
  if (!c) return cdbstatus::kInvalid;
  if (int32_t s = Ccdb_UDFTreeNode::AddChildNode(child)) return s;
  if (int32_t s = m_mirror->AddChildNode(c->m_mirror)) {
    Ccdb_UDFTreeNode::RemoveChildNode(child);
    CDB_FAIL("Ccdb_DVDTreeNode::AddChildNode(): EXITing with failure, m__Ccdb_ISO9660TreeNode__Mirror.AddChildNode( %p ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(c->m_mirror), static_cast<long>(s), s);
    return s;
  }
  return 0;
}

int32_t Ccdb_DVDTreeNode::RemoveChildNode(Ccdb_BaseTreeNode* child) {
  auto* c = dynamic_cast<Ccdb_DVDTreeNode*>(child);
  if (!c) return cdbstatus::kInvalid;
  if (int32_t s = Ccdb_UDFTreeNode::RemoveChildNode(child)) return s;
  if (c->m_mirror->Parent() == m_mirror) return m_mirror->RemoveChildNode(c->m_mirror);
  return 0;
}

void Ccdb_DVDTreeNode::SetLocation(uint32_t lba) {
  Ccdb_UDFTreeNode::SetLocation(lba);
  m_mirror->SetLocation(lba);
}

int Ccdb_DVDTreeNode::IsLessThan(Ccdb_BaseTreeNode* other) {
  auto* o = dynamic_cast<Ccdb_DVDTreeNode*>(other);
  if (!o) return 0;
  if (IsDirectory() != o->IsDirectory()) return IsDirectory() ? 1 : 0;
  const std::string& a = m_name8;
  const std::string& b = o->m_name8;
  if (IsDirectory()) {
    if (a == "VIDEO_TS" || b == "VIDEO_TS") return a == "VIDEO_TS" && b != "VIDEO_TS";
    return a < b;
  }
  auto backup = [](const std::string& n) { return n.size() >= 12 && n.compare(1, 11, "TS_01_0.BUP") == 0; };
  if (backup(a) != backup(b)) return backup(b);
  std::string ab = a.substr(0, a.find('.')), bb = b.substr(0, b.find('.'));
  if (ab != bb) return ab < bb;
  auto rank = [](const std::string& n) -> int {
    size_t dot = n.find('.');
    std::string ext = dot == std::string::npos ? "" : n.substr(dot + 1);
    if (ext == "IFO") return 1;
    if (ext == "INF") return 2;
    if (ext == "VOB") return 3;
    if (ext == "AOB") return 4;
    if (ext == "BUP") return 5;
    return (ext.empty() ? 0 : static_cast<unsigned char>(ext[0])) + 6;
  };
  return rank(a) < rank(b);
}

int32_t Ccdb_DVDTreeNode::SetNodeName(const char16_t* name) {
  if (int32_t s = Ccdb_UDFTreeNode::SetNodeName(name)) return s;
  return m_mirror->SetNodeName(name);
}

Ccdb_DVDFileSystem::Ccdb_DVDFileSystem(int revision, const char* volumeId, const CDB_UDF_TIMESTAMP* timestamp,
                                       CDB_NOTIFY_CALLBACK notify)
    : Ccdb_UDFFileSystem(revision, volumeId, timestamp, notify, 0) {
  if (m_status) return;
  ConvertMirrorDate(timestamp, m_mirrorDate);
  m_mirror = new (std::nothrow) Ccdb_ISO9660FileSystem(1, m_mirrorDate, 0, notify);
  if (!m_mirror) {
    m_status = cdbstatus::kNoMemory;
    return;
  }
  const char rootId[2] = {1, 0};
  auto* root = new (std::nothrow) Ccdb_DVDTreeNode(this, 1, 0, nullptr, timestamp, "", rootId);
  m_root = root;
  if (!root) {
    m_status = cdbstatus::kNoMemory;
    return;
  }
  if (int32_t s = root->GetInitStatus()) {
    m_status = s;
    CDB_FAIL("Ccdb_DVDTreeNode::Ccdb_DVDTreeNode(): EXITing with failure, m__PCcdb_BaseTreeNode__Root ( %p ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(root), static_cast<long>(s), s);
    return;
  }
  // The mirror shows the DVD root's ISO 9660 node; the DVD nodes own them.
  m_mirror->m_root = root->Mirror();
  Init();
  m_status = CheckSections();
}

Ccdb_DVDFileSystem::~Ccdb_DVDFileSystem() {
  for (Ccdb_BaseDataSection* s : m_sections) delete s;
  m_sections.clear();
  delete m_root;
  m_root = nullptr;
  if (m_mirror) {
    m_mirror->m_root = nullptr;
    delete m_mirror;
  }
}

int32_t Ccdb_DVDFileSystem::Init() {
  auto* root = static_cast<Ccdb_DVDTreeNode*>(m_root);
  Ccdb_CommonTreeNode* isoRoot = root->Mirror();
  AddSection(new (std::nothrow) Ccdb_ZeroDataSection(this, 16));
  m_mirror->m_descriptorsSection = new (std::nothrow) Ccdb_DescriptorsDataSection(m_mirror, m_mirror);
  AddSection(m_mirror->m_descriptorsSection);
  AddSection(new (std::nothrow) Ccdb_UDFVolumeRecognitionDataSection(this));
  AddSection(new (std::nothrow) Ccdb_UDFDescriptorsDataSection(this, 1));
  m_mirror->m_pathTableSection = new (std::nothrow) Ccdb_PathTableDataSection(m_mirror, isoRoot);
  AddSection(m_mirror->m_pathTableSection);
  m_mirror->m_directoriesSection = new (std::nothrow) Ccdb_DirectoriesDataSection(m_mirror, isoRoot, 1);
  AddSection(m_mirror->m_directoriesSection);
  m_fileStructureSection = new (std::nothrow) Ccdb_UDFFileStructureDataSection(this, root, 1);
  AddSection(m_fileStructureSection);
  AddSection(new (std::nothrow) Ccdb_FilesDataSection(this, m_root));
  AddSection(new (std::nothrow) Ccdb_UDFTailDescriptorsDataSection(this));
  return 0;
}

int32_t Ccdb_DVDFileSystem::Precalculate() {
  if (int32_t s = Ccdb_UDFFileSystem::Precalculate()) return s;
  m_mirror->m_pathTableSize = m_mirror->m_pathTableSection->PathTableSize();
  m_mirror->m_pathTableL = m_mirror->m_pathTableSection->GetFirstLBA();
  m_mirror->m_pathTableM = m_mirror->m_pathTableL + m_mirror->m_pathTableSection->TableBlocks();
  // The ISO 9660 view covers the whole volume, as readers expect.
  m_mirror->m_volumeSpaceSize = GetImageSizeInLBs();
  return 0;
}

int32_t Ccdb_DVDFileSystem::PutVolumeIdentifier(const char* text) {
  if (int32_t s = Ccdb_UDFFileSystem::PutVolumeIdentifier(text)) return s;
  return m_mirror ? m_mirror->PutVolumeIdentifier(text) : 0;
}

int32_t Ccdb_DVDFileSystem::CheckIdentifier(char16_t* name, int isDirectory) {
  int32_t s = m_mirror ? m_mirror->CheckIdentifier(name, isDirectory) : cdbstatus::kBadState;
  if (s)
    CDB_FAIL("Ccdb_DVDFileSystem::CheckIdentifier() : m__Ccdb_ISO9660FileSystem__Mirror.CheckIdentifier(...) failed with status = %d ( 0x%X ). EXITing with failure.",
             s, s);
  return s;
}

int32_t Ccdb_DVDFileSystem::CreateUDFTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                                              const CDB_UDF_TIMESTAMP* timestamp, const char* name,
                                              Ccdb_UDFTreeNode** out) {
  if (!out) {
    CDB_FAIL("Ccdb_DVDFileSystem::CreateUDFTreeNode(): EXITing with failure, invalid p__PPCcdb_DVDTreeNode__Result, status %ld ( 0x%X )\n",
             14L, 14);
    return cdbstatus::kFault;
  }
  *out = nullptr;
  if (m_status) return m_status;
  char id[40];
  m_mirror->TruncateName(id, isDirectory, name ? name : "");
  auto* node = new (std::nothrow) Ccdb_DVDTreeNode(this, isDirectory, hidden, reader, timestamp, name ? name : "", id);
  if (!node) return cdbstatus::kNoMemory;
  if (int32_t s = node->GetInitStatus()) {
    node->DetachReaderForFailure();
    delete node;
    CDB_FAIL("Ccdb_DVDFileSystem::CreateUDFTreeNode(): EXITing with failure, l__PCcdb_DVDTreeNode__New->GetInitStatus() failed, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
    return s;
  }
  *out = node;
  return 0;
}

int32_t Ccdb_DVDFileSystem::CreateUDFTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                                              const CDB_UDF_TIMESTAMP* timestamp, const char16_t* name,
                                              Ccdb_UDFTreeNode** out) {
  if (out) *out = nullptr;
  CDB_FAIL("Ccdb_DVDFileSystem::CreateUDFTreeNode(): EXITing with failure, DVD does not support unicode! Status = %ld ( 0x%X ).\n",
           17L, 17);
  return cdbstatus::kExists;
}
