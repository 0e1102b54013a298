#include "backup/partition/MergedRestore.h"

#include <cstring>
#include <string>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/archive/ArchiveInfo.h"
#include "backup/partition/ArchiveRecords.h"
#include "backup/partition/PartitionArchive.h"
#include "backup/partition/PartitionArchiveInternal.h"
#include "bio/TextLog.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/Step.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"
#include "platform/trannic/trannic.h"

namespace backup {

namespace {

constexpr int kQuestionDiskMissing = 279, kQuestionLayoutDiffers = 280, kQuestionSkipMember = 265;
constexpr std::uint32_t kMessageOpening = 646;

std::uint32_t Word(const std::uint8_t* p, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, p + at, 4);
  return v;
}

// The members of a disk or merged archive. The library leaves out a
// merged archive's member it cannot open: its name goes to `missing`, so
// that a member never drops out of a restore or a check unnoticed.
EngineError ListMembers(CArchive* archive, std::vector<CArchive*>* found, std::vector<std::string>* missing) {
  CArchive** children = nullptr;
  std::uint32_t count = 0;
  ZRETURN_IF_ERROR(archive->ListChildren(&children, &count, true));
  found->assign(children, children + count);
  delete[] children;
  if (archive->GetContentKind() != 0) return 0;
  ZRETURN_IF_ERROR(archive->Open());
  std::uint8_t* raw = nullptr;
  EngineError e = archive->ReadHeader(&raw);
  std::vector<std::uint8_t> header;
  if (e == 0) {
    const std::uint32_t n = Word(raw, trannic::kHdrLength);
    if (n < trannic::kHdrHandleArea || n > trannic::kMaxHeaderLength) e = trannic::kNotAnArchive;
    else header.assign(raw, raw + n);
  }
  naFreeBuffer(raw);
  archive->Close();
  ZRETURN_IF_ERROR(e);
  std::vector<bool> matched(found->size(), false);
  for (std::uint8_t* ref = naGetFirstRef(header.data()); ref; ref = naGetNextRef(header.data(), ref)) {
    const std::string name = BaseName(imgRef_GetFileName(ref));
    bool here = false;
    for (std::size_t i = 0; i < found->size() && !here; ++i)
      if (!matched[i] && BaseName((*found)[i]->GetFileName()) == name) matched[i] = here = true;
    if (!here) missing->push_back(imgRef_GetFileName(ref) ? imgRef_GetFileName(ref) : "");
  }
  return 0;
}

// Question 265 with a member's file name: true to skip it.
bool SkipMember(const std::string& name) {
  std::vector<char> text(name.begin(), name.end());
  text.push_back(0);
  ZRecordBuffer buffer{text.data(), std::uint32_t(text.size())};
  const ZHandle h = RegisterBuffer(&buffer);
  const int answer = CallCritAns(kQuestionSkipMember, int(h));
  UnregisterBuffer(h);
  return answer != 0;
}

struct Findings {
  bool missingDisk = false, layoutDiffers = false;
};

// The disk a member came from: by its archived signature, else by its
// archived index (a failed signature search counts as a missing disk).
CHardDisk* MemberDisk(CStep* step, const std::uint8_t* info, Findings* findings) {
  CPc* pc = step ? step->GetPc() : nullptr;
  if (!pc) return nullptr;
  const std::uint32_t index = Word(info, kAiInfo + 16), signature = Word(info, kAiInfo + 40);
  CHardDisk* disk = nullptr;
  if (signature) {
    ObjectInfo id{};
    id.diskIndex = index;
    id.diskSignature = signature;
    disk = pc->FindDisk(&id, false);
    if (!disk || disk->ReadDiskSignature() != signature) findings->missingDisk = true;
  }
  if (!disk) disk = pc->FindDiskByIndex(index);
  if (!disk) findings->missingDisk = true;
  return disk;
}

// The object that receives an archived range: the one at its middle sector,
// else the one at the next cylinder.
CPartitionBase* RangeTarget(CHardDisk* disk, std::uint32_t first, std::uint32_t size) {
  const std::uint64_t middle = std::uint64_t{first} + size / 2;
  if (middle > 0xFFFFFFFFull) return nullptr;
  CPartitionBase* t = disk->GetPartitionAtSector(std::uint32_t(middle));
  if (t && !t->IsExtended()) return t;
  const std::uint64_t spc = disk->GetSectorsPerCylinder() ? disk->GetSectorsPerCylinder() : 1;
  const std::uint64_t next = (middle / spc + 1) * spc;
  t = next <= 0xFFFFFFFFull ? disk->GetPartitionAtSector(std::uint32_t(next)) : nullptr;
  return t && !t->IsExtended() ? t : nullptr;
}

bool SameRange(CPartitionBase* t, std::uint32_t first, std::uint32_t size) {
  return t && !t->IsFreeSpace() && t->GetFirstSector() == first && t->GetSectorCount() == size;
}

// A disk member whose archived partitions are not where the disk has them.
bool DiskLayoutDiffers(CHardDisk* disk, CArchive* member) {
  CArchive** children = nullptr;
  std::uint32_t count = 0;
  if (member->ListChildren(&children, &count, false) != 0) return true;
  std::vector<CArchive*> all(children, children + count);
  delete[] children;
  bool differs = false;
  for (std::size_t i = 0; i < all.size() && !differs; ++i) {
    if (all[i]->IsVirtual()) {
      CArchive** inner = nullptr;
      std::uint32_t n = 0;
      if (all[i]->ListChildren(&inner, &n, false) == 0) all.insert(all.end(), inner, inner + n);
      delete[] inner;
      continue;
    }
    const std::uint8_t* r = all[i]->GetObjectRecord();
    const std::uint32_t first = Word(r, 16), size = Word(r, 20);
    differs = !SameRange(disk->GetPartitionAtSector(first), first, size);
  }
  return differs;
}

// The partitions whose volumes hold the merged archive or its members.
std::vector<CPartitionBase*> Holders(CArchive* merged, const std::vector<CArchive*>& members) {
  std::vector<CPartitionBase*> holders;
  for (CArchive* a : members) {
    CVObject* o = a->ResolveLocation(a->GetReference());
    if (o && IsPartitionObject(o)) holders.push_back(static_cast<CPartitionBase*>(o));
  }
  CVObject* o = merged->ResolveLocation(merged->GetReference());
  if (o && IsPartitionObject(o)) holders.push_back(static_cast<CPartitionBase*>(o));
  return holders;
}

// A member's place overlaps a volume an archive of the set is read from:
// restoring it would destroy what the rest of the restore reads.
bool OverwritesHolder(const std::vector<CPartitionBase*>& holders, CHardDisk* disk, std::uint64_t first,
                      std::uint64_t last) {
  for (CPartitionBase* h : holders)
    if (h->GetDisk() == disk && h->GetFirstSector() <= last && first <= h->GetLastSector()) return true;
  return false;
}

// One walk over the members: each one's request run (check: code 273).
EngineError WalkMembers(CStep* step, CArchive* merged, bool check, const char* password, Findings* findings) {
  std::vector<CArchive*> members;
  std::vector<std::string> missing;
  ZRETURN_IF_ERROR(ListMembers(merged, &members, &missing));
  if (!missing.empty()) return trannic::kVolumeMissing;
  const std::vector<CPartitionBase*> holders = Holders(merged, members);
  bool any = false;
  for (CArchive* child : members) {
    LogMessage(0, kMessageOpening, child->GetFileName() ? child->GetFileName() : "");
    CArchive* member = nullptr;
    ZRETURN_IF_ERROR(merged->ReopenChild(child, &member, true));
    std::vector<std::uint8_t> info(kArchiveInfoSize, 0);
    EngineError e = member->GetArchiveInfo(info.data());
    const std::int32_t kind = member->GetContentKind();
    member->Close();
    ZRETURN_IF_ERROR(e);
    // An extended partition's archive and a merged archive inside a merged
    // one are not restored from here.
    if (kind != 1 && (kind < 3 || kind > 5)) return kNotSupported;
    CHardDisk* disk = MemberDisk(step, info.data(), findings);
    if (!disk) continue;  // confirmed by the user when the step was made
    std::vector<std::uint8_t> rec(kRestoreParamsMinimum, 0);
    auto* p = reinterpret_cast<RestoreParams*>(rec.data());
    p->length = kRestoreParamsMinimum;
    p->archive = member->GetHandle();
    std::strncpy(p->password, password, sizeof p->password - 1);
    if (kind == 1) {
      const std::uint8_t* r = member->GetObjectRecord();
      const std::uint32_t first = Word(r, 16), size = Word(r, 20);
      if (OverwritesHolder(holders, disk, first, std::uint64_t{first} + size - 1)) return kRestoreOntoItself;
      CPartitionBase* target = RangeTarget(disk, first, size);
      if (!target) return zerr::kInvalidPartitionId;
      if (!SameRange(target, first, size)) findings->layoutDiffers = true;
      p->target = target->GetHandle();
      p->flags = kRestoreAsIs;
      p->newStart = first;
      p->newSize = size;
    } else {
      if (OverwritesHolder(holders, disk, 0, ~0ull)) return kRestoreOntoItself;
      if (!engine::IsRealMode() && DiskLayoutDiffers(disk, member)) findings->layoutDiffers = true;
      p->target = disk->GetHandle();
    }
    // A real restore follows a check that read every member whole.
    e = RestoreMember(step, check ? 273 : 272, rec.data(), std::uint32_t(rec.size()), !check && engine::IsRealMode());
    std::memset(p->password, 0, sizeof p->password);
    ZRETURN_IF_ERROR(e);
    any = true;
  }
  // Not one member found its disk: nothing was restored.
  return any ? 0 : kBadParam;
}

}  // namespace

EngineError RestoreMergedArchive(CStep* step, CArchive* merged, std::int32_t code, const char* password) {
  if (!IsArchiveObject(merged) || !step) return kBadParam;
  const bool check = code != 272;
  Findings findings;
  // A real restore is checked whole before the first member is written.
  if (!check && engine::IsRealMode()) ZRETURN_IF_ERROR(WalkMembers(step, merged, true, password, &findings));
  ZRETURN_IF_ERROR(WalkMembers(step, merged, check, password, &findings));
  if (check || engine::IsRealMode()) return 0;
  if (findings.missingDisk && CallCritAns(kQuestionDiskMissing, 0) == 0) return zerr::kAborted;
  if (findings.layoutDiffers && CallCritAns(kQuestionLayoutDiffers, 0) == 0) return zerr::kAborted;
  return 0;
}

EngineError VerifyMembers(CArchive* archive) {
  std::vector<CArchive*> members;
  std::vector<std::string> missing;
  ZRETURN_IF_ERROR(ListMembers(archive, &members, &missing));
  for (const std::string& name : missing) {
    LogMessage(0, kMessageOpening, name.c_str());
    if (!SkipMember(name)) return zerr::kAborted;
  }
  for (CArchive* child : members) {
    if (child->IsVirtual()) {
      // The extended partition's box holds its logical partitions' archives.
      ZRETURN_IF_ERROR(VerifyMembers(child));
      continue;
    }
    const std::string name = child->GetFileName() ? child->GetFileName() : "";
    LogMessage(0, kMessageOpening, name.c_str());
    CArchive* member = nullptr;
    EngineError e = archive->ReopenChild(child, &member, true);
    if (e == zerr::kAborted) continue;
    if (e) {
      if (!SkipMember(name)) return zerr::kAborted;
      continue;
    }
    e = member->GetArchiveInfo(nullptr);
    const std::int32_t kind = member->GetContentKind();
    if (e == 0 && kind == 1) e = member->Verify();
    member->Close();
    // A disk archive among a merged archive's members has members of its own.
    if (e == 0 && kind != 1 && kind != 4 && kind != 5) e = VerifyMembers(member);
    ZRETURN_IF_ERROR(e);
  }
  return 0;
}

}  // namespace backup
