// The LDM interface: contexts, checked handles and information records.
#include "fdisk/src/LdmApi.h"

#include <cstring>

#include "fdisk/src/DiskLayout.h"
#include "fdisk/src/TableIo.h"

namespace {

// Every open context; handles are checked against it before use.
CLdmContext* g_contexts = nullptr;

bool ContextKnown(const CLdmContext* c) {
  for (CLdmContext* k = g_contexts; k; k = k->m_pNextContext)
    if (k == c) return true;
  return false;
}

template <typename F>
bool AnyDatabase(F&& f) {
  for (CLdmContext* k = g_contexts; k; k = k->m_pNextContext)
    for (CLdmGroupEntry* g = k->m_pGroups; g; g = g->m_pNext)
      if (g->m_pDatabase && f(g->m_pDatabase)) return true;
  return false;
}

bool GroupKnown(const CLdmGroupEntry* group) {
  for (CLdmContext* k = g_contexts; k; k = k->m_pNextContext)
    for (CLdmGroupEntry* g = k->m_pGroups; g; g = g->m_pNext)
      if (g == group) return true;
  return false;
}

template <typename T>
bool InList(const T* head, const void* object) {
  for (const T* o = head; o; o = static_cast<const T*>(o->m_pNext))
    if (o == object) return true;
  return false;
}

bool VolumeKnown(const CLdmVolume* v) {
  return v && AnyDatabase([&](CLdmDatabase* d) { return InList(d->m_pVolumes, v); });
}
bool ComponentKnown(const CLdmComponent* c) {
  return c && AnyDatabase([&](CLdmDatabase* d) { return InList(d->m_pComponents, c); });
}
bool PartitionKnown(const CLdmPartition* p) {
  return p && AnyDatabase([&](CLdmDatabase* d) { return InList(d->m_pPartitions, p); });
}
bool DiskKnown(const CLdmDisk* k) {
  return k && AnyDatabase([&](CLdmDatabase* d) { return InList(d->m_pDisks, k); });
}

void CopyText(char* out, std::size_t size, const char* text) {
  std::memset(out, 0, size);
  if (text) std::strncpy(out, text, size - 1);
}
void CopyWide(char* out, std::size_t size, const std::uint16_t* text) {
  std::memset(out, 0, size);
  for (std::size_t i = 0; text && i + 1 < size && text[i]; ++i) out[i] = static_cast<char>(text[i] & 0xFF);
}
void GuidText(char* out, std::size_t size, const Guid& g) {
  std::memset(out, 0, size);
  char t[40];
  GuidToText(g, t, sizeof t);
  std::strncpy(out, t, size - 1);
}

}  // namespace

CLdmContext::CLdmContext(ZYNK::CMemoryManager* manager) : ZYNK::CMemBased(manager) {
  m_pNextContext = g_contexts;
  g_contexts = this;
}

CLdmContext::~CLdmContext() {
  for (CLdmContext** p = &g_contexts; *p; p = &(*p)->m_pNextContext)
    if (*p == this) {
      *p = m_pNextContext;
      break;
    }
  while (m_pGroups) {
    CLdmGroupEntry* next = m_pGroups->m_pNext;
    delete m_pGroups;
    m_pGroups = next;
  }
  while (m_pDisks) {
    CLdmDiskEntry* next = m_pDisks->m_pNext;
    delete m_pDisks;
    m_pDisks = next;
  }
}

FDiskResult LdmOpen(CRWBlockEx* const* devices, const DriveLayoutEx* const* layouts, std::uint32_t count,
                    ZYNK::CMemoryManager* mm, CLdmContext** out) {
  if (!devices || !layouts || !mm || !out) return FDISK_FAIL(fdr::kBadArgument);
  *out = nullptr;
  if (count == 0) return 0;
  auto* context = new (mm) CLdmContext(mm);
  if (!context) return FDISK_FAIL(fdr::kNoMemory);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!devices[i] || !layouts[i]) continue;
    auto* disk = new (mm) CLdmDiskEntry(mm);
    if (!disk) {
      FDiskTrace("No memory for internal Ldm structures\n");
      continue;
    }
    FDiskResult rc = ReadPrivateHeader(disk, devices[i], layouts[i], i);
    CLdmDatabase* db = nullptr;
    if (rc == 0) {
      db = new (mm) CLdmDatabase(mm);
      if (!db) {
        FDiskTrace("No memory for internal Ldm structures\n");
        rc = fdr::kNoMemory;
      } else {
        rc = db->Load(disk);
      }
    }
    disk->m_nOpenResult = rc;
    if (rc) {
      delete db;
      delete disk;
      continue;
    }
    disk->m_pNext = context->m_pDisks;
    context->m_pDisks = disk;
    CLdmGroupEntry* entry = context->m_pGroups;
    while (entry && std::strcmp(entry->m_pDatabase->GroupIdText(), db->GroupIdText()) != 0) entry = entry->m_pNext;
    if (!entry) {
      entry = new (mm) CLdmGroupEntry(mm);
      if (!entry) {
        FDiskTrace("No memory for internal Ldm structures\n");
        delete db;
        continue;
      }
      entry->m_pDatabase = db;
      entry->m_pNext = context->m_pGroups;
      context->m_pGroups = entry;
    } else if (!LdmDatabasesEqual(entry->m_pDatabase, db) &&
               db->CommittedSequence() > entry->m_pDatabase->CommittedSequence()) {
      // Copies differ: the one with the newest committed sequence describes
      // the group as it is; an older copy would map volumes to stale places.
      delete entry->m_pDatabase;
      entry->m_pDatabase = db;
    } else {
      delete db;
    }
  }
  if (!context->m_pGroups) {
    delete context;
    return FDISK_FAIL(fdr::kLdmNoGroup);
  }
  for (CLdmGroupEntry* g = context->m_pGroups; g; g = g->m_pNext) {
    g->m_nStatus = g->m_pDatabase->MatchOpenedDisks(context->m_pDisks) ? 2 : 0;
    const FDiskResult rc = g->m_pDatabase->BuildDiskLists();
    if (rc) {
      delete context;
      return rc;
    }
    DumpDatabase(g->m_pDatabase);
  }
  *out = context;
  return 0;
}

void LdmClose(CLdmContext* context) {
  if (context && ContextKnown(context)) delete context;
}

FDiskResult LdmGetDiskStatus(CLdmContext* context, std::uint32_t diskNumber) {
  if (!ContextKnown(context)) return FDISK_FAIL(fdr::kBadArgument);
  for (CLdmDiskEntry* d = context->m_pDisks; d; d = d->m_pNext)
    if (d->m_nDiskNumber == diskNumber) return 0;
  return fdr::kDriverBadParameters;
}

FDiskResult LdmGetFirstGroup(CLdmContext* context, CLdmGroupEntry** group) {
  if (!group || !ContextKnown(context)) return FDISK_FAIL(fdr::kBadArgument);
  *group = context->m_pGroups;
  return 0;
}

FDiskResult LdmGetNextGroup(CLdmContext* context, CLdmGroupEntry** group) {
  if (!group || !ContextKnown(context) || !GroupKnown(*group)) return FDISK_FAIL(fdr::kBadArgument);
  *group = (*group)->m_pNext;
  return 0;
}

FDiskResult LdmGetGroupInfo(CLdmGroupEntry* group, LdmGroupInfo* out) {
  if (!out || !GroupKnown(group) || !group->m_pDatabase || !group->m_pDatabase->m_pGroups)
    return FDISK_FAIL(fdr::kBadArgument);
  std::memset(out, 0, sizeof *out);
  out->status = group->m_nStatus;
  CopyText(out->name, sizeof out->name, group->m_pDatabase->m_pGroups->m_szName);
  GuidText(out->id, sizeof out->id, group->m_pDatabase->m_pGroups->m_groupId);
  return 0;
}

FDiskResult LdmGetGroupDiskCount(CLdmGroupEntry* group, std::uint32_t* count) {
  if (!count || !GroupKnown(group) || !group->m_pDatabase) return FDISK_FAIL(fdr::kBadArgument);
  std::uint32_t n = 0;
  for (CLdmObject* d = group->m_pDatabase->m_pDisks; d; d = d->Next()) ++n;
  *count = n;
  return 0;
}

FDiskResult LdmGetFirstVolume(CLdmGroupEntry* group, CLdmVolume** volume) {
  if (!volume || !GroupKnown(group) || !group->m_pDatabase || !group->m_pDatabase->m_pGroups)
    return FDISK_FAIL(fdr::kBadArgument);
  *volume = group->m_pDatabase->m_pGroups->m_pFirstVolume;
  return 0;
}

FDiskResult LdmGetNextVolume(CLdmGroupEntry* group, CLdmVolume** volume) {
  if (!volume || !GroupKnown(group) || !group->m_pDatabase || !group->m_pDatabase->m_pGroups ||
      !VolumeKnown(*volume) || (*volume)->m_pGroup != group->m_pDatabase->m_pGroups)
    return FDISK_FAIL(fdr::kBadArgument);
  *volume = (*volume)->m_pGroupNext;
  return 0;
}

FDiskResult LdmGetVolumeInfo(CLdmVolume* v, LdmVolumeInfo* out) {
  if (!out || !VolumeKnown(v)) return FDISK_FAIL(fdr::kBadArgument);
  std::memset(out, 0, sizeof *out);
  out->incomplete = IsVolumeIncomplete(v) ? 1 : 0;
  out->layout = GetVolumeLayout(v);
  out->size = static_cast<std::uint64_t>(v->m_nSize);
  std::uint32_t n = 0;
  for (CLdmComponent* c = v->m_pFirstComponent; c; c = c->m_pVolumeNext) ++n;
  out->components = n;
  out->partitionType = static_cast<std::uint8_t>(v->m_nPartType32);
  CopyText(out->state, sizeof out->state, v->m_szState);
  CopyText(out->type, sizeof out->type, v->m_szType);
  GuidText(out->guid, sizeof out->guid, v->m_guid);
  CopyWide(out->driveHint, sizeof out->driveHint, v->m_pDriveHint);
  CopyText(out->name, sizeof out->name, v->m_szName);
  return 0;
}

FDiskResult LdmGetFirstComponent(CLdmVolume* v, CLdmComponent** c) {
  if (!c || !VolumeKnown(v)) return FDISK_FAIL(fdr::kBadArgument);
  *c = v->m_pFirstComponent;
  return 0;
}

FDiskResult LdmGetNextComponent(CLdmVolume* v, CLdmComponent** c) {
  if (!c || !VolumeKnown(v) || !ComponentKnown(*c) || (*c)->m_pVolume != v) return FDISK_FAIL(fdr::kBadArgument);
  *c = (*c)->m_pVolumeNext;
  return 0;
}

FDiskResult LdmGetComponentInfo(CLdmComponent* c, LdmComponentInfo* out) {
  if (!out || !ComponentKnown(c)) return FDISK_FAIL(fdr::kBadArgument);
  std::memset(out, 0, sizeof *out);
  std::uint32_t n = 0;
  for (CLdmPartition* p = c->m_pFirstPartition; p; p = p->m_pComponentNext) ++n;
  out->partitions = n;
  CopyText(out->name, sizeof out->name, c->m_szName);
  return 0;
}

FDiskResult LdmGetFirstPartition(CLdmComponent* c, CLdmPartition** p) {
  if (!p || !ComponentKnown(c)) return FDISK_FAIL(fdr::kBadArgument);
  *p = c->m_pFirstPartition;
  return 0;
}

FDiskResult LdmGetNextPartition(CLdmComponent* c, CLdmPartition** p) {
  if (!p || !ComponentKnown(c) || !PartitionKnown(*p) || (*p)->m_pComponent != c) return FDISK_FAIL(fdr::kBadArgument);
  *p = (*p)->m_pComponentNext;
  return 0;
}

FDiskResult LdmGetPartitionInfo(CLdmPartition* p, LdmPartitionInfo* out) {
  if (!out || !PartitionKnown(p)) return FDISK_FAIL(fdr::kBadArgument);
  std::memset(out, 0, sizeof *out);
  out->volumeOffset = p->m_nVolumeOffset;
  out->start = p->m_nStart;
  out->size = static_cast<std::uint64_t>(p->m_nSize);
  if (p->m_pComponent)
    CopyText(out->name, sizeof out->name, p->m_szName);
  else
    out->free = 1;
  return 0;
}

FDiskResult LdmGetPartitionDisk(CLdmPartition* p, CLdmDisk** disk) {
  if (!disk || !PartitionKnown(p)) return FDISK_FAIL(fdr::kBadArgument);
  *disk = p->m_pDisk;
  return 0;
}

FDiskResult LdmGetDiskInfo(CLdmDisk* k, LdmDiskInfo* out) {
  if (!out || !DiskKnown(k)) return FDISK_FAIL(fdr::kBadArgument);
  std::memset(out, 0, sizeof *out);
  GuidText(out->id, sizeof out->id, k->m_diskId);
  CopyWide(out->altName, sizeof out->altName, k->m_pAltName);
  if (k->m_pOpened) {
    out->logicalDiskStart = k->m_pOpened->m_head.logicalDiskStart;
    out->logicalDiskSize = k->m_pOpened->m_head.logicalDiskSize;
    out->diskNumber = k->m_pOpened->m_nDiskNumber;
    out->gpt = k->m_pOpened->m_pDataEntry && k->m_pOpened->m_pMetaEntry ? 1 : 0;
  } else {
    out->diskNumber = 0xFFFFFFFFu;
  }
  return 0;
}

FDiskResult LdmGetDiskDevice(CLdmDisk* k, CRWBlockEx** device) {
  if (!device || !DiskKnown(k)) return FDISK_FAIL(fdr::kBadArgument);
  *device = k->m_pOpened ? k->m_pOpened->m_pDevice : nullptr;
  return 0;
}

FDiskResult LdmGetFirstDiskPartition(CLdmDisk* k, CLdmPartition** entry) {
  if (!entry || !DiskKnown(k)) return FDISK_FAIL(fdr::kBadArgument);
  *entry = k->m_pFirstEntry;
  return 0;
}

FDiskResult LdmGetNextDiskPartition(CLdmDisk* k, CLdmPartition** entry) {
  if (!entry || !DiskKnown(k) || !PartitionKnown(*entry)) return FDISK_FAIL(fdr::kBadArgument);
  bool mine = false;
  for (CLdmPartition* p = k->m_pFirstEntry; p && !mine; p = p->m_pDiskNext) mine = p == *entry;
  if (!mine) return FDISK_FAIL(fdr::kBadArgument);
  *entry = (*entry)->m_pDiskNext;
  return 0;
}
