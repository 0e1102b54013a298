#include "cdb/Ccdb_BaseFileSystem.h"

#include <cstdio>
#include <cstring>

#include "cdb/CdbHandles.h"

// ---- tree nodes -----------------------------------------------------------------

Ccdb_BaseTreeNode::Ccdb_BaseTreeNode(Ccdb_BaseFileSystem* owner, int isDirectory, int hidden,
                                     Ccdb_ContentReader* reader)
    : m_isDirectory(isDirectory ? 1 : 0), m_hidden(hidden ? 1 : 0), m_owner(owner), m_reader(reader) {
  if (!owner) m_status = cdbstatus::kInvalid;
}

Ccdb_BaseTreeNode::~Ccdb_BaseTreeNode() {
  // A handle given out for this node now finds nothing.
  cdbi_ForgetHandles(this);
  delete m_reader;
  m_reader = nullptr;
  while (Ccdb_BaseTreeNode* child = m_firstChild) {
    // The child unlinks itself first, so a kind's destructor finds a
    // consistent tree.
    child->DetachFromParent();
    delete child;
  }
}

std::vector<Ccdb_BaseTreeNode*> Ccdb_BaseTreeNode::Children() const {
  std::vector<Ccdb_BaseTreeNode*> out;
  for (Ccdb_BaseTreeNode* c = m_firstChild; c; c = c->m_next) out.push_back(c);
  return out;
}

void Ccdb_BaseTreeNode::DetachFromParent() {
  if (m_parent && m_parent->m_firstChild == this) m_parent->m_firstChild = m_next;
  if (m_prev) m_prev->m_next = m_next;
  if (m_next) m_next->m_prev = m_prev;
  m_parent = m_next = m_prev = nullptr;
}

void Ccdb_BaseTreeNode::SortFirstChild() {
  Ccdb_BaseTreeNode* moving = m_firstChild;
  if (!moving) return;
  while (Ccdb_BaseTreeNode* next = moving->m_next) {
    if (next->IsLessThan(moving) != 1) break;
    SwapWithNextSibling(moving, next);
  }
}

void Ccdb_BaseTreeNode::SwapWithNextSibling(Ccdb_BaseTreeNode* a, Ccdb_BaseTreeNode* b) {
  if (!a || !b || a->m_next != b || b->m_prev != a || a->m_parent != b->m_parent) return;
  Ccdb_BaseTreeNode* before = a->m_prev;
  Ccdb_BaseTreeNode* after = b->m_next;
  b->m_prev = before;
  b->m_next = a;
  a->m_prev = b;
  a->m_next = after;
  if (before) before->m_next = b;
  if (after) after->m_prev = a;
  if (a->m_parent && a->m_parent->m_firstChild == a) a->m_parent->m_firstChild = b;
}

int32_t Ccdb_BaseTreeNode::AddChildNode(Ccdb_BaseTreeNode* child) {
  if (m_status) return m_status;
  if (!child) {
    CDB_FAIL("Ccdb_BaseTreeNode::AddChildNode(): EXITing with failure, invalid input parameter, status %ld ( 0x%X )\n",
             22L, 22);
    return cdbstatus::kInvalid;
  }
  if (int32_t s = child->GetInitStatus()) {
    CDB_FAIL("Ccdb_BaseTreeNode::AddChildNode(): EXITing with failure, child was not initialized properly, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
    return s;
  }
  if (child->m_owner != m_owner) {
    CDB_FAIL("Ccdb_BaseTreeNode::AddChildNode(): EXITing with failure, child has different owners, kid owner %p, parent owner %p, status %ld ( 0x%X )\n",
             static_cast<void*>(child->m_owner), static_cast<void*>(m_owner), 22L, 22);
    return cdbstatus::kInvalid;
  }
  if (child->m_parent || child->m_next || child->m_prev || child == this) {
    CDB_FAIL("Ccdb_BaseTreeNode::AddChildNode(): EXITing with failure, child is already linked, parent %p, next sibling %p, previous sibling %p, status %ld ( 0x%X )\n",
             static_cast<void*>(child->m_parent), static_cast<void*>(child->m_next),
             static_cast<void*>(child->m_prev), 22L, 22);
    return cdbstatus::kInvalid;
  }
  child->m_next = m_firstChild;
  if (m_firstChild) m_firstChild->m_prev = child;
  m_firstChild = child;
  child->m_parent = this;
  return 0;
}

int32_t Ccdb_BaseTreeNode::RemoveChildNode(Ccdb_BaseTreeNode* child) {
  if (!child) {
    CDB_FAIL("Ccdb_BaseTreeNode::RemoveChildNode(): EXITing with failure, invalid input parameter, status %ld ( 0x%X )\n",
             22L, 22);
    return cdbstatus::kInvalid;
  }
  if (child->m_parent != this) {
    CDB_FAIL("Ccdb_BaseTreeNode::RemoveChildNode(): EXITing with failure, it's not our child, this %p, removing kid's parent %p, status %ld ( 0x%X )\n",
             static_cast<void*>(this), static_cast<void*>(child->m_parent), 22L, 22);
    return cdbstatus::kInvalid;
  }
  child->DetachFromParent();
  return 0;
}

// ---- sections -------------------------------------------------------------------

Ccdb_BaseDataSection::Ccdb_BaseDataSection(Ccdb_BaseFileSystem* owner) : m_owner(owner) {
  if (!owner) {
    m_status = cdbstatus::kInvalid;
    CDB_FAIL("Ccdb_BaseDataSection::Ccdb_BaseDataSection(): EXITing with failure, p__PCcdb_BaseFileSysem__Owner ( %p ) validation failed, status %ld ( 0x%X )\n",
             static_cast<void*>(owner), 22L, 22);
  }
}

int32_t Ccdb_BaseDataSection::CheckRequest(const char* cls, uint32_t lba, void* buffer, CDB_SECTION_INFO* info,
                                           const char* name) {
  if (m_status) return m_status;
  if (!Holds(lba)) {
    CDB_FAIL("%s::GetData(LBA=%d; Data=0x%p): EXITing with failure, invalid input parameter, status %ld ( 0x%X )\n",
             cls, static_cast<int>(lba), buffer, 22L, 22);
    return cdbstatus::kInvalid;
  }
  if (!buffer) {
    CDB_FAIL("%s::GetData(): EXITing with failure, data buffer pointer is invalid, status %ld ( 0x%X )\n", cls, 14L, 14);
    return cdbstatus::kFault;
  }
  if (info) {
    info->zero = 0;
    std::snprintf(info->name, sizeof info->name, "%s", name);
  }
  return 0;
}

Ccdb_ZeroDataSection::Ccdb_ZeroDataSection(Ccdb_BaseFileSystem* owner, uint32_t sizeInLBs)
    : Ccdb_BaseDataSection(owner) {
  m_sizeInLBs = sizeInLBs;
}

int32_t Ccdb_ZeroDataSection::GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) {
  if (int32_t s = CheckRequest("Ccdb_ZeroDataSection", lba, buffer, info, "ZERO DATA SECTION")) return s;
  std::memset(buffer, 0, kCdbBlock);
  return 0;
}

Ccdb_FilesDataSection::Ccdb_FilesDataSection(Ccdb_BaseFileSystem* owner, Ccdb_BaseTreeNode* root)
    : Ccdb_BaseDataSection(owner), m_root(root) {
  if (!m_status && !root) {
    m_status = cdbstatus::kInvalid;
    CDB_FAIL("Ccdb_FilesDataSection::Ccdb_FilesDataSection(): Invalid Root Node ( 0x%p ). EXITing with failure, status %ld ( 0x%X )\n",
             static_cast<void*>(root), 22L, 22);
  }
}

int32_t Ccdb_FilesDataSection::Precalculate() {
  m_files.clear();
  m_cursor = static_cast<size_t>(-1);
  m_runningLBA = m_firstLBA;
  if (!m_root) {
    CDB_FAIL("Ccdb_FilesDataSection::Precalculate(): EXITing with failure, m__PCcdb_BaseTreeNode__Root ( %p ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(m_root), 77L, 77);
    return cdbstatus::kBadState;
  }
  if (int32_t s = PrecalculateTraverseTree(m_root)) return s;
  m_sizeInLBs = m_runningLBA - m_firstLBA;
  return 0;
}

int32_t Ccdb_FilesDataSection::PrecalculateTraverseTree(Ccdb_BaseTreeNode* parent) {
  if (!parent || !parent->IsDirectory()) return cdbstatus::kInvalid;
  for (Ccdb_BaseTreeNode* child = parent->FirstChild(); child; child = child->NextSibling()) {
    if (child->IsDirectory()) {
      if (int32_t s = PrecalculateTraverseTree(child)) return s;
      continue;
    }
    if (!child->GetContentReader()) continue;  // keeps an extent of an earlier session
    uint64_t end = static_cast<uint64_t>(m_runningLBA) + child->GetFileSizeInLBs();
    if (end > 0xFFFFFFFFull) return cdbstatus::kTooBig;  // the image would pass 2^32 blocks
    child->SetLocation(m_runningLBA);
    m_files.push_back(child);
    m_runningLBA = static_cast<uint32_t>(end);
  }
  return 0;
}

int32_t Ccdb_FilesDataSection::GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) {
  if (m_status) return m_status;
  if (!Holds(lba)) {
    CDB_FAIL("Ccdb_FilesDataSection::GetData(): EXITing with failure, p__ULONG__LBA ( %ld ) failed, status %ld ( 0x%X )\n",
             static_cast<long>(lba), 22L, 22);
    return cdbstatus::kInvalid;
  }
  if (!buffer) return cdbstatus::kFault;
  std::memset(buffer, 0, kCdbBlock);
  auto covers = [&](size_t i) {
    Ccdb_BaseTreeNode* n = m_files[i];
    uint32_t loc = n->GetLocation();
    return lba >= loc && lba - loc < n->GetFileSizeInLBs();
  };
  size_t found = static_cast<size_t>(-1);
  if (m_cursor < m_files.size() && covers(m_cursor)) {
    found = m_cursor;
  } else {
    size_t start = (m_cursor < m_files.size() && m_files[m_cursor]->GetLocation() < lba) ? m_cursor + 1 : 0;
    for (size_t i = start; i < m_files.size(); ++i)
      if (covers(i)) {
        found = i;
        break;
      }
  }
  if (found == static_cast<size_t>(-1)) {
    CDB_FAIL("Ccdb_FilesDataSection::GetData(): EXITing with failure, m__PCDB_FILE_NODE__Base ( %p ) failed, status %ld ( 0x%X )\n",
             nullptr, 77L, 77);
    return cdbstatus::kBadState;
  }
  m_cursor = found;
  Ccdb_BaseTreeNode* node = m_files[found];
  if (info) {
    info->zero = 0;
    std::snprintf(info->name, sizeof info->name, "%s", "Files");
  }
  int32_t s = node->GetContentReader()->GetData(lba - node->GetLocation(), buffer, nullptr);
  if (s)
    CDB_FAIL("Ccdb_FilesDataSection::GetData(): EXITing with failure, Can't read from file ( 0x%p, %ld,  0x%p ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(node), static_cast<long>(lba), buffer, static_cast<long>(s), s);
  return s;
}

// ---- file system ----------------------------------------------------------------

Ccdb_BaseFileSystem::Ccdb_BaseFileSystem(CDB_NOTIFY_CALLBACK notify) : m_notify(notify) {}

Ccdb_BaseFileSystem::~Ccdb_BaseFileSystem() {
  cdbi_ForgetHandles(this);
  for (Ccdb_BaseDataSection* s : m_sections) delete s;
  m_sections.clear();
  delete m_root;
  m_root = nullptr;
}

Ccdb_BaseTreeNode* Ccdb_BaseFileSystem::GetRootNode() {
  if (m_status) {
    CDB_FAIL("Ccdb_BaseFileSystem::GetRootNode(): EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n",
             static_cast<long>(m_status), m_status);
    return nullptr;
  }
  return m_root;
}

int32_t Ccdb_BaseFileSystem::CheckSections() {
  for (size_t i = 0; i < m_sections.size(); ++i) {
    if (!m_sections[i]) {
      CDB_FAIL("Ccdb_BaseFileSystem::CheckSections(): EXITing with failure, m__PCcdb_BaseDataSection__Sections[ %ld ] failed ( %p ), status %ld ( 0x%X )\n",
               static_cast<long>(i + 1), nullptr, 12L, 12);
      return cdbstatus::kNoMemory;
    }
    if (int32_t s = m_sections[i]->GetInitStatus()) {
      CDB_FAIL("Ccdb_BaseFileSystem::CheckSections(): EXITing with failure, section %ld was not initialized properly, status %ld ( 0x%X )\n",
               static_cast<long>(i + 1), static_cast<long>(s), s);
      return s;
    }
  }
  return 0;
}

uint32_t Ccdb_BaseFileSystem::GetImageSizeInLBs() {
  if (m_sections.empty() || !m_sections.back()) return 0;
  Ccdb_BaseDataSection* last = m_sections.back();
  return last->GetFirstLBA() + last->GetSizeInLBs() - m_firstLBA;
}

int32_t Ccdb_BaseFileSystem::Precalculate() {
  if (m_status) return m_status;
  uint64_t a = m_firstLBA;
  for (size_t i = 0; i < m_sections.size(); ++i) {
    Ccdb_BaseDataSection* s = m_sections[i];
    if (!s) {
      CDB_FAIL("Ccdb_BaseFileSystem::Precalculate(): EXITing with failure, m__PCcdb_BaseDataSection__Sections[ %ld ] failed ( %p ), status %ld ( 0x%X )\n",
               static_cast<long>(i), nullptr, 12L, 12);
      return cdbstatus::kNoMemory;
    }
    s->SetFirstLBA(static_cast<uint32_t>(a));
    if (int32_t st = s->Precalculate()) {
      CDB_FAIL("Ccdb_BaseFileSystem::Precalculate(): EXITing with failure, Precalculate() for section %ld failed, status %ld ( 0x%X )\n",
               static_cast<long>(i), static_cast<long>(st), st);
      return st;
    }
    a += s->GetSizeInLBs();
    // Block addresses are 32-bit everywhere in ISO 9660 and UDF.
    if (a > 0xFFFFFFFFull) return cdbstatus::kTooBig;
  }
  return 0;
}

int32_t Ccdb_BaseFileSystem::Prepare() {
  if (m_status) return m_status;
  for (size_t i = 0; i < m_sections.size(); ++i) {
    if (!m_sections[i]) return cdbstatus::kNoMemory;
    if (int32_t st = m_sections[i]->Prepare()) {
      CDB_FAIL("Ccdb_BaseFileSystem::Prepare(): EXITing with failure, Prepare() for section %ld failed, status %ld ( 0x%X )\n",
               static_cast<long>(i), static_cast<long>(st), st);
      return st;
    }
  }
  return 0;
}

int32_t Ccdb_BaseFileSystem::GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) {
  if (m_status) {
    CDB_FAIL("Ccdb_BaseFileSystem::GetData(): EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n",
             static_cast<long>(m_status), m_status);
    return m_status;
  }
  if (!buffer) {
    CDB_FAIL("Ccdb_BaseFileSystem::GetData(): EXITing with failure, p__PVOID__Data ( %p ) validation failed, status %ld ( 0x%X )\n",
             buffer, 14L, 14);
    return cdbstatus::kFault;
  }
  for (Ccdb_BaseDataSection* s : m_sections) {
    if (s && s->Holds(lba)) {
      int32_t st = s->GetData(lba, buffer, info);
      if (st)
        CDB_FAIL("Ccdb_BaseFileSystem::GetData(): EXITing with failure, GetData( %ld, %p ) failed, status %ld ( 0x%X )\n",
                 static_cast<long>(lba), buffer, static_cast<long>(st), st);
      return st;
    }
  }
  CDB_FAIL("Ccdb_BaseFileSystem::GetData(): EXITing with failure, l__PCcdb_BaseDataSection__CurrentSection failed ( %p ), status %ld ( 0x%X )\n",
           nullptr, 22L, 22);
  return cdbstatus::kInvalid;
}
