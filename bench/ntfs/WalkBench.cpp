// Mounts the NTFS volume that fills an image and walks it; prints the
// records, the directory entries and the seconds. walk_vs_ntfsls.sh compares
// the times with ntfsls.
//
//   zntfs-walk IMAGE          every record in use, read with all its attributes
//                             and run lists, and every directory's index
//   zntfs-walk IMAGE tree     the directory tree from the root, through the
//                             indexes alone (what a recursive listing reads)
#include <chrono>
#include <cstdio>
#include <cstring>

#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/DiskDevice.h"
#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/NtfsIndex.h"
#include "vavezu/ntfs/NtfsVolume.h"

namespace {
// Entries below a directory, recursively, through its index.
EngineError WalkTree(CNtfsVolume* v, const CUInt64& record, std::uint64_t& records, std::uint64_t& entries, int depth) {
  if (depth > 64) return 0x10021;
  CMftRecord r(v);
  EngineError e = r.Read(record);
  if (e != 0) return e;
  ++records;
  CIndexI30 index(v);
  if ((e = index.Open(r, false)) != 0) return e;
  index.Rewind();
  for (std::uint8_t* entry = index.NextEntry(nullptr, true, &e); entry && e == 0; entry = index.NextEntry(entry, true, &e)) {
    ++entries;
    const CUInt64 child = NtfsFileRef::Load(entry).GetRecordNumber();
    if (child >= 16u && (ntfs::U32(ntfs::EntryKey(entry), ntfs::kFnAttributes) & ZYNK::NTFS_FILE_ATTR_DIRECTORY_INDEX)) {
      e = WalkTree(v, child, records, entries, depth + 1);
    }
  }
  return e;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
    return 2;
  }
  bio::BioPaths().traceFile.clear();
  bio::CImageDiskSource source({argv[1]});
  bio::SetDiskSource(&source);
  if (InitBlockDevices(127) != 0 || GetDiskCount() != 1) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto* v = new CNtfsVolume;
  EngineError e = v->Mount(0x80, 127, 0, 0, GetDiskSizeSectors(0), 0, ntfs::kModeOpen, 0);
  std::uint64_t records = 0;
  std::uint64_t entries = 0;
  const bool tree = argc > 2 && std::strcmp(argv[2], "tree") == 0;
  if (tree && e == 0) e = WalkTree(v, CUInt64(ntfs::kRootRecord), records, entries, 0);
  for (std::uint64_t n = 0; !tree && e == 0 && n < v->mftRecordCount.Value(); ++n) {
    const CUInt64 number = CUInt64::FromValue(n);
    if (v->IsRecordFree(number, 0, false)) continue;
    if (v->ReadRecord(number, ntfs::kRead, 0, nullptr) == 0 && !NtfsFileRef::Load(v->currentRecord + 32).IsNull())
      continue;  // an extension record: read with its base
    CMftRecord r(v);
    e = r.Read(number);
    if (e == 0) e = r.LoadAttributes(false, true);
    ++records;
    if (e != 0 || !r.IsDirectory()) continue;
    CIndexI30 index(v);
    e = index.Open(r, false);
    index.Rewind();
    for (std::uint8_t* entry = e ? nullptr : index.NextEntry(nullptr, false, &e); entry;
         entry = index.NextEntry(entry, false, &e))
      ++entries;
  }
  delete v;
  CloseBlockDevices();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (e != 0) {
    std::fprintf(stderr, "walk failed: 0x%x\n", e);
    return 1;
  }
  std::printf("%llu %llu %.3f\n", static_cast<unsigned long long>(records), static_cast<unsigned long long>(entries), s);
  return 0;
}
