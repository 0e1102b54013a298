// Defragmenting a volume that ntfs-3g fragmented: the moved files end in
// one extent each (istat), every file reads back the same through one
// ntfs-3g mount, ntfsfix and ntfsresize find the volume sound, and neither
// a power cut at any point nor a cancel loses a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "ZYNK_SDK/tests/ntfs/NtfsTestKit.h"
#include "bio/DiskDevice.h"
#include "bio/TestDisks.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using ntfstest::CDiskBlock;
using ntfstest::FlipBit;
using testrig::RunTool;

// The plain files the fixture fragments; alist/linked.bin has an attribute
// list (its data in one of its records); comp/numbers.txt is compressed and
// moves with its holes.
const char* const kPlain[] = {"a.bin", "b.bin", "docs/c.bin", "docs/d.bin", "docs/e.bin"};

// What one run told its caller.
struct t_Seen {
  std::map<std::string, std::uint32_t> fragmented;  // report entries: name -> fragments
  std::map<std::string, std::uint64_t> sizes;       // report entries: name -> bytes
  std::vector<std::pair<std::uint32_t, std::uint32_t>> moved;  // each move: first old cluster, count
  std::uint32_t files = 0, folders = 0, moves = 0, cancelSwitches = 0;
  std::uint64_t usedClusters = 0;  // the report's used bytes in clusters
  // The bitmap the move requests name: its handle, its used clusters at the
  // first request, and moved clusters it did not show as used.
  ZHandle bitmap = 0;
  std::uint64_t bitmapUsed = 0;
  std::uint32_t bitmapMisses = 0;
};

// The message object of a run: keeps the report and the requests, answers
// the report with `go`.
void Listen(fattest::CRecordingMessage* message, t_Seen* seen, int go) {
  message->onRequest = [seen, go](std::uint32_t code, void* data) -> int {
    const auto* b = static_cast<const std::uint8_t*>(data);
    if (code == ZYNK::REQUEST_RPRT) {
      seen->files = zbits::GetLE32(b + 112);
      seen->usedClusters = zbits::GetLE64(b + 8) / zbits::GetLE32(b + 104);
      seen->folders = zbits::GetLE32(b + 120);
      for (std::uint32_t at = 160; zbits::GetLE32(b + at) != 0; at += zbits::GetLE32(b + at)) {
        std::string name(reinterpret_cast<const char*>(b + at + 18), zbits::GetLE16(b + at + 16));
        // The file of many names is listed under any one of them.
        if (name.rfind("another_rather_long_hard_link_name", 0) == 0) name = "linked.bin";
        seen->fragmented[name] = zbits::GetLE32(b + at + 4);
        seen->sizes[name] = zbits::GetLE64(b + at + 8);
      }
      return go;
    }
    if (code == ZYNK::REQUEST_MOVE) {
      const std::uint32_t to = zbits::GetLE32(b + 4), count = zbits::GetLE32(b + 8);
      const ZYNK::t_RecordBuffer* bitmap = ZYNK::ResolveRecordBuffer(zbits::GetLE32(b + 16));
      if (seen->moves++ == 0) {
        seen->bitmap = zbits::GetLE32(b + 16);
        for (std::uint32_t i = 0; bitmap != nullptr && i < bitmap->capacity; ++i)
          seen->bitmapUsed += std::uint32_t(__builtin_popcount(static_cast<const std::uint8_t*>(bitmap->data)[i]));
      }
      if (count != 0) seen->moved.emplace_back(zbits::GetLE32(b), count);
      for (std::uint32_t c = to; c < to + count; ++c) {
        const auto* bits = bitmap != nullptr ? static_cast<const std::uint8_t*>(bitmap->data) : nullptr;
        if (bits == nullptr || c / 8 >= bitmap->capacity || !(bits[c / 8] & (1u << (c % 8)))) ++seen->bitmapMisses;
      }
    }
    if (code == 0x43414E43) ++seen->cancelSwitches;
    return 1;
  };
}

// The options record a caller fills: the request codes at 16 to 28.
const std::uint32_t kOptions[8] = {32, 0x40000001, 0, 50, ZYNK::REQUEST_RPRT, ZYNK::REQUEST_BADB,
                                   ZYNK::REQUEST_MOVE, 0x43414E43};

// Defragments an image on a disk that loses power at write `crashAt` (0:
// never), or whose write `failAt` alone fails; answers the driver's code,
// the writes made and their offsets.
std::uint32_t Defrag(const std::string& image, int crashAt, ZYNK::IMessage* message, int* writes = nullptr,
                     std::vector<std::uint64_t>* offsets = nullptr, int failAt = 0) {
  std::shared_ptr<bio::IDiskDevice> dev(bio::CFdDiskDevice::Open(image).release());
  EXPECT_TRUE(dev) << image;
  if (!dev) return ~0u;
  auto disk = std::make_shared<bio::CFaultyDisk>(dev);
  if (crashAt) disk->CrashAtWrite(crashAt);
  if (failAt) disk->FailWriteAt(failAt);
  CDiskBlock block(disk);
  std::uint8_t report[13900] = {};
  std::uint32_t used = 0;
  const std::uint32_t rc = ZYNK::CZYNK::DefragFs(
      ZYNK::ZYNK_FS_NTFS, ZYNK_GetMemoryManager(), &block, ZYNK_GetStringsService(), ZYNK_GetTimeService(), message,
      reinterpret_cast<const ZYNK::ZYNK_FS_DEFRAG*>(kOptions), reinterpret_cast<ZYNK::ZYNK_DEFRAG_REPORT*>(report),
      sizeof report, &used, nullptr);
  if (rc == 0) {
    EXPECT_GT(used, 160u);
  }
  if (writes != nullptr) *writes = disk->writes();
  if (offsets != nullptr) *offsets = block.offsets;
  return rc;
}

std::map<std::string, std::string> Manifest(const std::string& image) {
  std::map<std::string, std::string> files;
  EXPECT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kNtfs, &files));
  return files;
}

// Extents of the unnamed data stream of each path, by one istat listing.
std::map<std::string, int> Extents(const std::string& image, const std::vector<std::string>& paths) {
  std::string script;
  for (const auto& p : paths) script += "echo '@@ " + p + "'; istat \"$0\" $(ifind -n '/" + p + "' \"$0\");";
  auto r = RunTool({"sh", "-c", script, image});
  EXPECT_EQ(r.status, 0) << r.out;
  std::map<std::string, int> extents;
  std::istringstream in(r.out);
  std::string line, current;
  bool data = false;
  long long next = -1;
  while (std::getline(in, line)) {
    if (line.rfind("@@ ", 0) == 0) {
      current = line.substr(3);
      data = false;
      continue;
    }
    if (line.rfind("Type: ", 0) == 0) {
      data = line.rfind("Type: $DATA (128-", 0) == 0 && line.find("Name: N/A") != std::string::npos;
      next = -1;
      continue;
    }
    if (!data || line.empty() || line[0] < '0' || line[0] > '9') continue;
    std::istringstream nums(line);
    // A hole of a sparse or compressed stream reads as cluster 0.
    for (long long c; nums >> c;) {
      if (c == 0) continue;
      if (c != next) ++extents[current];
      next = c + 1;
    }
  }
  return extents;
}

void ExpectSound(const std::string& image) {
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(image, testrig::Fs::kNtfs, &report)) << report;
  // ntfsresize walks every file's runs against $Bitmap: a cluster named
  // twice or marked wrongly fails it.
  auto r = RunTool({"ntfsresize", "-i", "-f", "-n", image});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("multiple"), std::string::npos) << r.out;
}

TEST(NtfsDefrag, MovesEachFragmentedPlainFileIntoOneExtent) {
  ZREQUIRE_TOOL("istat");
  ZREQUIRE_TOOL("ntfsresize");
  testrig::TempDir dir;
  const std::string img = testrig::PrivateCopy("ntfs-fragmented", dir);
  ASSERT_FALSE(img.empty());
  const auto before = Manifest(testrig::SharedImage("ntfs-fragmented"));
  const std::vector<std::string> plain(std::begin(kPlain), std::end(kPlain));
  const auto start = Extents(img, plain);
  EXPECT_EQ(start.size(), plain.size());
  for (const auto& [path, n] : start) EXPECT_GT(n, 5) << path << " is not fragmented to start with";
  fattest::CRecordingMessage message;
  t_Seen seen;
  Listen(&message, &seen, 1);
  ASSERT_EQ(Defrag(img, 0, &message), 0u);
  // The analysis named every fragmented file before anything moved.
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin", "linked.bin"}) {
    EXPECT_GT(seen.fragmented[name], 5u) << name;
  }
  EXPECT_GE(seen.files, 8u);
  EXPECT_GE(seen.folders, 4u);
  // The first move request shows the volume, then one per moved stream:
  // the plain files, the one of many names, the compressed one and the
  // index of the folder of many names.
  EXPECT_GT(seen.fragmented["numbers.txt"], 1u);
  EXPECT_GT(seen.fragmented["alist"], 1u);
  EXPECT_EQ(seen.moves, 1u + 8u);
  EXPECT_EQ(seen.cancelSwitches, 2u * 8u);
  std::vector<std::string> all = plain;
  all.push_back("alist/linked.bin");
  const std::string linked = RunTool({"ifind", "-n", "/alist/linked.bin", img}).out;
  EXPECT_NE(RunTool({"istat", img, std::to_string(std::stoul(linked))}).out.find("$ATTRIBUTE_LIST"),
            std::string::npos);
  all.push_back("comp/numbers.txt");
  const auto extents = Extents(img, all);
  for (const auto& p : plain) EXPECT_EQ(extents.at(p), 1) << p;
  EXPECT_EQ(extents.at("comp/numbers.txt"), 1);
  EXPECT_EQ(extents.at("alist/linked.bin"), 1);
  EXPECT_EQ(testrig::ManifestDifference(before, Manifest(img)), "");
  ExpectSound(img);
  // A second run finds nothing fragmented and moves nothing.
  t_Seen again;
  Listen(&message, &again, 1);
  ASSERT_EQ(Defrag(img, 0, &message), 0u);
  EXPECT_EQ(again.fragmented.count("a.bin"), 0u);
  EXPECT_EQ(again.fragmented.count("numbers.txt"), 0u);
  EXPECT_EQ(again.fragmented.count("alist"), 0u);
  EXPECT_EQ(again.fragmented.count("linked.bin"), 0u);
  EXPECT_EQ(again.moves, 0u);
}

TEST(NtfsDefrag, DecliningCancellingDamageAndOtherKinds) {
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_TOOL("istat");
  testrig::TempDir dir;
  const std::string img = testrig::PrivateCopy("ntfs-fragmented", dir);
  ASSERT_FALSE(img.empty());
  const std::string pristine = testrig::Sha256(img);
  // No to the report: the volume is not touched.
  fattest::CRecordingMessage no;
  t_Seen seen;
  Listen(&no, &seen, 0);
  EXPECT_EQ(Defrag(img, 0, &no), 0u);
  EXPECT_EQ(seen.moves, 0u);
  EXPECT_EQ(testrig::Sha256(img), pristine);
  // A cancel between files: those before it are moved, the rest stay as
  // they were, and the volume is sound.
  const auto before = Manifest(img);
  fattest::CRecordingMessage cancel;
  Listen(&cancel, &seen, 1);
  cancel.cancelAfter = 3;
  seen.moves = 0;
  EXPECT_EQ(Defrag(img, 0, &cancel), ZYNK::ZYNK_ERR_CANCELLED);
  EXPECT_GT(seen.moves, 1u);
  EXPECT_LT(seen.moves, 1u + 7u);
  EXPECT_EQ(testrig::ManifestDifference(before, Manifest(img)), "");
  ExpectSound(img);
  // A volume whose bitmap does not add up (the boot cluster marked free)
  // is refused untouched.
  auto bitmap = RunTool({"istat", img, "6"});
  const auto data = bitmap.out.find("Type: $DATA (128-");
  ASSERT_NE(data, std::string::npos) << bitmap.out;
  FlipBit(img, std::stoull(bitmap.out.substr(bitmap.out.find('\n', data) + 1)), 4096, 0);
  const std::string damaged = testrig::Sha256(img);
  EXPECT_EQ(Defrag(img, 0, &cancel), ZYNK::ZYNK_ERR_INCONSISTENT);
  EXPECT_EQ(testrig::Sha256(img), damaged);
  std::uint32_t used = 7;
  fattest::CFileDevice device(img, 512, true);
  EXPECT_EQ(ZYNK::CZYNK::DefragFs(0x40, ZYNK_GetMemoryManager(), &device, ZYNK_GetStringsService(),
                                  ZYNK_GetTimeService(), nullptr, nullptr, nullptr, 0, &used, nullptr),
            ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(ZYNK::CZYNK::DefragFs(ZYNK::ZYNK_FS_NTFS, ZYNK_GetMemoryManager(), nullptr, ZYNK_GetStringsService(),
                                  ZYNK_GetTimeService(), nullptr, nullptr, nullptr, 0, &used, nullptr),
            ZYNK::ZYNK_ERR_BAD_PARAMETERS);
}

namespace {

// The progress a run shows, position by position, around the recording
// message's answers.
class CProgressLog final : public ZYNK::IMessage {
 public:
  int Hook0() override { return 1; }
  int Hook1() override { return 1; }
  int Hook2() override { return 1; }
  int StartProgress(const char*, ...) override { return 1; }
  int EndProgress() override { return 1; }
  void SetTotal(const std::uint64_t& t) override {
    inner.SetTotal(t);
    totals.push_back(t);
    from.push_back(positions.size());
  }
  std::uint64_t GetTotal() override { return inner.GetTotal(); }
  void SetPosition(const std::uint64_t& p) override { inner.SetPosition(p), positions.push_back(p); }
  std::uint64_t GetPosition() override { return inner.GetPosition(); }
  void AddPosition(const std::uint64_t& a) override { inner.AddPosition(a), positions.push_back(inner.position); }
  std::uint32_t GetPercent() override { return inner.GetPercent(); }
  int Print(int kind, const char* format, ...) override {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return inner.Print(kind, "%s", line);
  }
  int Ask(int, const char*, ...) override { return 1; }
  int SyncRequest(std::uint32_t code, void* data) override { return inner.SyncRequest(code, data); }
  bool IsCancelled(bool clear) override { return inner.IsCancelled(clear); }

  fattest::CRecordingMessage inner;
  std::vector<std::uint64_t> totals, positions;
  std::vector<std::size_t> from;  // the first position after each total
};

// A run that has not ended after a minute is one that never will: the
// test program stops there instead of holding the suite up.
std::uint32_t DefragWithin(const std::string& image, ZYNK::IMessage* message, int* writes) {
  auto run = std::async(std::launch::async, [&] { return Defrag(image, 0, message, writes); });
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "the defragmentation of %s did not end within a minute\n", image.c_str());
    std::abort();
  }
  return run.get();
}

}  // namespace

// A volume of small files with every other one deleted and a large file in
// some 140 runs: the large file moves once into a free run that holds it,
// quickly (the writes stay within a few times its size), with progress in
// clusters as it goes; the real tools find the volume sound and every file
// as it was.
TEST(NtfsDefrag, MovesALargeFileOutOfTheHolesInOneGo) {
  ZREQUIRE_TOOL("istat");
  ZREQUIRE_TOOL("ntfsresize");
  testrig::TempDir dir;
  const std::string img = testrig::PrivateCopy("ntfs-defrag-room", dir);
  ASSERT_FALSE(img.empty());
  const auto before = Manifest(testrig::SharedImage("ntfs-defrag-room"));
  ASSERT_GT(Extents(img, {"large.bin"}).at("large.bin"), 100) << "the large file is not fragmented to start with";
  CProgressLog message;
  t_Seen seen;
  Listen(&message.inner, &seen, 1);
  int writes = 0;
  ASSERT_EQ(DefragWithin(img, &message, &writes), 0u);
  EXPECT_EQ(Extents(img, {"large.bin"}).at("large.bin"), 1);
  // The large file and the index of the folder of small files.
  EXPECT_GT(seen.fragmented["small"], 1u);
  EXPECT_EQ(seen.moves, 1u + 2u);
  // 12.5 MiB moved in writes of at most 64 clusters, and the records.
  EXPECT_LT(writes, 2000);
  // The analysis counts records, then the move counts the file's clusters
  // up to its whole size, piece by piece.
  ASSERT_EQ(message.totals.size(), 2u);
  EXPECT_EQ(message.totals[1], (12800u << 10) / 4096 + seen.sizes["small"] / 4096);
  const std::vector<std::uint64_t> moving(message.positions.begin() + std::ptrdiff_t(message.from[1]),
                                          message.positions.end());
  EXPECT_GT(moving.size(), 10u);
  EXPECT_TRUE(std::is_sorted(moving.begin(), moving.end()));
  EXPECT_EQ(moving.back(), message.totals[1]);
  EXPECT_EQ(testrig::ManifestDifference(before, Manifest(img)), "");
  ExpectSound(img);
}

// A large file written into the holes and the volume's end, as in the
// first test, but larger than all the free space: it stays where it is,
// the run names it with the reason and ends with success, and only the
// folder's index moves. (Its last cluster in use once made the count of
// free runs start over without end.)
TEST(NtfsDefrag, AFileLargerThanTheFreeSpaceStaysAndIsNamed) {
  ZREQUIRE_TOOL("istat");
  testrig::TempDir dir;
  const std::string img = testrig::PrivateCopy("ntfs-defrag-full", dir);
  ASSERT_FALSE(img.empty());
  const auto before = Manifest(testrig::SharedImage("ntfs-defrag-full"));
  const int largeExtents = Extents(img, {"large.bin"}).at("large.bin");
  CProgressLog message;
  t_Seen seen;
  Listen(&message.inner, &seen, 1);
  int writes = 0;
  ASSERT_EQ(DefragWithin(img, &message, &writes), 0u);
  EXPECT_GT(seen.fragmented["large.bin"], 10u);
  ASSERT_EQ(seen.moves, 1u + 1u);
  EXPECT_EQ(seen.moved[0].second, seen.sizes["small"] / 4096);
  EXPECT_EQ(Extents(img, {"large.bin"}).at("large.bin"), largeExtents);
  const auto left = std::find_if(message.inner.lines.begin(), message.inner.lines.end(), [](const std::string& l) {
    return l.find("\"large.bin\" is left fragmented: the free space cannot hold it") != std::string::npos;
  });
  EXPECT_NE(left, message.inner.lines.end());
  EXPECT_EQ(testrig::ManifestDifference(before, Manifest(img)), "");
}

// A cut at twenty writes spread over the whole run: every image still holds
// every file whole, and no cluster is named twice.
TEST(NtfsDefrag, EveryPowerCutKeepsEveryFileWhole) {
  testrig::TempDir dir;
  const std::string pristine = testrig::SharedImage("ntfs-fragmented");
  ASSERT_FALSE(pristine.empty());
  const auto before = Manifest(pristine);
  const std::string whole = testrig::PrivateCopy("ntfs-fragmented", dir, "whole.img");
  int total = 0;
  std::vector<std::uint64_t> offsets;
  ASSERT_EQ(Defrag(whole, 0, nullptr, &total, &offsets), 0u);
  ASSERT_GT(total, 40);
  const std::uint64_t mirror = ntfstest::ReadMftPlaces(pristine).mirror;
  for (int k = 0; k < 20; ++k) {
    const int at = 2 + int(std::int64_t(k) * (total - 3) / 19);
    SCOPED_TRACE("power cut at write " + std::to_string(at) + " of " + std::to_string(total));
    const std::string image = testrig::PrivateCopy("ntfs-fragmented", dir, "cut.img");
    (void)Defrag(image, at, nullptr);
    // A cut between a record and its mirror copy is what ntfsfix mends.
    if (std::size_t(at) <= offsets.size() && offsets[at - 1] >= mirror && offsets[at - 1] < mirror + 4096) {
      (void)RunTool({"ntfsfix", image});
    }
    EXPECT_EQ(testrig::ManifestDifference(before, Manifest(image)), "");
    // At worst clusters stay marked that nothing owns; none is owned twice.
    fattest::CFileDevice device(image, 512, true);
    ZYNK::CHKDSK_INFO report{};
    EXPECT_EQ(ZYNK::CZYNK::CheckFs(ZYNK::ZYNK_FS_NTFS, ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), &device,
                                   ZYNK_GetTimeService(), nullptr, false, false, report),
              0u);
    EXPECT_NE(std::uint32_t(report.status), 2u);
  }
}

}  // namespace

namespace {

// Clusters a stream of `path` holds, by istat: its extents (holes skipped)
// and its holes; `type` is the start of istat's line for it.
struct t_Runs {
  int extents = 0, holes = 0;
};
t_Runs RunsOf(const std::string& image, const std::string& path, const std::string& type) {
  const std::string inode = RunTool({"ifind", "-n", "/" + path, image}).out;
  const auto stat = RunTool({"istat", image, std::to_string(std::stoul(inode))});
  t_Runs runs;
  const auto at = stat.out.find("Type: " + type);
  EXPECT_NE(at, std::string::npos) << path << "\n" << stat.out;
  if (at == std::string::npos) return runs;
  std::istringstream in(stat.out.substr(stat.out.find('\n', at) + 1));
  long long next = -1;
  for (std::string w; in >> w && w.find_first_not_of("0123456789") == std::string::npos;) {
    const long long c = std::stoll(w);
    if (c == 0) {
      ++runs.holes;
      continue;
    }
    if (c != next) ++runs.extents;
    next = c + 1;
  }
  return runs;
}

// The streams of the kinds fixture: path, istat's line, sleuthkit's
// attribute for icat (empty: none to read).
struct t_Stream {
  const char* path;
  const char* type;
  const char* attribute;
};
const t_Stream kKinds[] = {
    {"plain.bin", "$DATA (128-2)", "128-2"},
    {"named.bin", "$DATA (128-4)   Name: side", "128-4"},
    {"sparse.bin", "$DATA (128-2)", "128-2"},
    {"many", "$INDEX_ALLOCATION (160-", ""},
};

std::string StreamSha(const std::string& image, const t_Stream& s) {
  const std::string inode = RunTool({"ifind", "-n", std::string("/") + s.path, image}).out;
  auto r = RunTool({"sh", "-c", "icat \"$0\" \"$1\" | sha256sum", image,
                    std::to_string(std::stoul(inode)) + "-" + s.attribute});
  return r.out;
}

std::uint32_t DefragOrdered(const std::string& image, ZYNK::IMessage* message, std::uint32_t ordering) {
  std::uint32_t options[8];
  std::memcpy(options, kOptions, sizeof options);
  options[2] = ordering;
  std::shared_ptr<bio::IDiskDevice> dev(bio::CFdDiskDevice::Open(image).release());
  if (!dev) return ~0u;
  CDiskBlock block(dev);
  return ZYNK::CZYNK::DefragFs(ZYNK::ZYNK_FS_NTFS, ZYNK_GetMemoryManager(), &block, ZYNK_GetStringsService(),
                               ZYNK_GetTimeService(), message, reinterpret_cast<const ZYNK::ZYNK_FS_DEFRAG*>(options),
                               nullptr, 0, nullptr, nullptr);
}

// A named stream, a sparse file and a folder's index, each in some 30 runs:
// every one ends in one extent, the sparse file keeps its holes, every
// stream reads the same (icat) and every entry of the folder is there, and
// the real tools find the volume sound. The move requests name a bitmap of
// the volume that shows each moved run as used, and it is gone afterwards.
TEST(NtfsDefrag, NamedSparseAndFolderStreamsMoveWholeKeepingTheirHoles) {
  ZREQUIRE_TOOL("istat");
  ZREQUIRE_TOOL("ntfsresize");
  testrig::TempDir dir;
  const std::string img = testrig::PrivateCopy("ntfs-defrag-kinds", dir);
  ASSERT_FALSE(img.empty());
  std::map<std::string, std::string> sha;
  std::map<std::string, t_Runs> start;
  for (const auto& s : kKinds) {
    start[s.path] = RunsOf(img, s.path, s.type);
    EXPECT_GT(start[s.path].extents, 5) << s.path << " is not fragmented to start with";
    if (*s.attribute) {
      sha[s.path] = StreamSha(img, s);
    }
  }
  EXPECT_GT(start["sparse.bin"].holes, 50);
  const std::string entries = RunTool({"fls", "-p", img, RunTool({"ifind", "-n", "/many", img}).out}).out;
  fattest::CRecordingMessage message;
  t_Seen seen;
  Listen(&message, &seen, 1);
  ASSERT_EQ(DefragOrdered(img, &message, 0), 0u);
  for (const char* name : {"plain.bin", "named.bin:side", "sparse.bin", "many"}) {
    EXPECT_GT(seen.fragmented[name], 5u) << name;
  }
  EXPECT_EQ(seen.moves, 1u + 4u);
  for (const auto& s : kKinds) {
    SCOPED_TRACE(s.path);
    const t_Runs now = RunsOf(img, s.path, s.type);
    EXPECT_EQ(now.extents, 1);
    EXPECT_EQ(now.holes, start[s.path].holes);
    if (*s.attribute) {
      EXPECT_EQ(StreamSha(img, s), sha[s.path]);
    }
  }
  EXPECT_EQ(RunTool({"fls", "-p", img, RunTool({"ifind", "-n", "/many", img}).out}).out, entries);
  ExpectSound(img);
  EXPECT_NE(seen.bitmap, 0u);
  EXPECT_EQ(seen.bitmapUsed, seen.usedClusters);
  EXPECT_EQ(seen.bitmapMisses, 0u);
  EXPECT_EQ(ZYNK::ResolveRecordBuffer(seen.bitmap), nullptr);
}

// The ordering flags set the order of the moves: by first cluster up and
// down, by size up and down, folders first and last (the first of a pair
// wins when both are given).
TEST(NtfsDefrag, OrderingFlagsSetTheOrderOfTheMoves) {
  testrig::TempDir dir;
  // The kinds fixture's streams in clusters: the folder's index 32, the
  // plain file 35, the named stream 37, the sparse file 60 (its holes
  // aside); by size the index is the smallest and the sparse file the
  // largest.
  const std::uint32_t kIndex = 32, kPlainFile = 35, kNamed = 37, kSparse = 60;
  const struct {
    std::uint32_t ordering;
    std::vector<std::uint32_t> counts;  // empty: by first cluster
    bool up;
  } cases[] = {
      {0x40, {}, true},
      {0x80, {}, false},
      {0xC0, {}, true},
      {0x04, {kIndex, kPlainFile, kNamed, kSparse}, true},
      {0x08, {kSparse, kNamed, kPlainFile, kIndex}, true},
      {0x10 | 0x08, {kIndex, kSparse, kNamed, kPlainFile}, true},
      {0x20 | 0x04, {kPlainFile, kNamed, kSparse, kIndex}, true},
      {0x30 | 0x08, {kIndex, kSparse, kNamed, kPlainFile}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("ordering flags " + std::to_string(c.ordering));
    const std::string img = testrig::PrivateCopy("ntfs-defrag-kinds", dir, "order.img");
    ASSERT_FALSE(img.empty());
    fattest::CRecordingMessage message;
    t_Seen seen;
    Listen(&message, &seen, 1);
    ASSERT_EQ(DefragOrdered(img, &message, c.ordering), 0u);
    ASSERT_EQ(seen.moved.size(), 4u);
    if (c.counts.empty()) {
      std::vector<std::uint32_t> from;
      for (const auto& m : seen.moved) from.push_back(m.first);
      EXPECT_TRUE(c.up ? std::is_sorted(from.begin(), from.end()) : std::is_sorted(from.rbegin(), from.rend()));
    } else {
      std::vector<std::uint32_t> counts;
      for (const auto& m : seen.moved) counts.push_back(m.second);
      EXPECT_EQ(counts, c.counts);
    }
  }
}

}  // namespace

namespace {

// The byte ranges of $MFT's clusters, from istat's list of record 0.
std::vector<std::pair<std::uint64_t, std::uint64_t>> MftClusters(const std::string& image) {
  const auto stat = RunTool({"istat", image, "0"});
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  const auto at = stat.out.find("Type: $DATA (128-");
  EXPECT_NE(at, std::string::npos) << stat.out;
  if (at == std::string::npos) return runs;
  std::istringstream in(stat.out.substr(stat.out.find('\n', at) + 1));
  for (std::string w; in >> w && w.find_first_not_of("0123456789") == std::string::npos;) {
    // Cluster 0 is the boot sector's: never $MFT's.
    if (w == "0") continue;
    const std::uint64_t c = std::stoull(w) * 4096;
    if (!runs.empty() && runs.back().second == c) runs.back().second += 4096;
    else runs.emplace_back(c, c + 4096);
  }
  return runs;
}

// The pieces of the unnamed data stream istat's attribute list names.
int DataPieces(const std::string& image, const std::string& path) {
  const std::string inode = RunTool({"ifind", "-n", "/" + path, image}).out;
  std::istringstream in(RunTool({"istat", image, std::to_string(std::stoul(inode))}).out);
  int pieces = 0;
  for (std::string line; std::getline(in, line);) pieces += line.rfind("Type: 128-", 0) == 0 ? 1 : 0;
  return pieces;
}

}  // namespace

// A file whose data an attribute list spreads over two records: it ends in
// one extent, its pieces where they were, every file reads the same and the
// real tools find the volume sound. $MFT, in four extents, moves into one.
// A power cut at each write into $MFT, old or new, and into the boot
// sector or its copy (and just after each), at the first and at the last
// write leaves a volume ntfsfix accepts as it is, with every file whole;
// only a cut just before the second of two copies ($MFTMirr's record of
// $Volume or of $MFT, the boot sector's copy) needs ntfsfix to copy the
// first over it.
TEST(NtfsDefrag, MftAndAStreamSpreadOverRecordsMoveOneWriteAtATime) {
  ZREQUIRE_TOOL("istat");
  ZREQUIRE_TOOL("ntfsresize");
  testrig::TempDir dir;
  const std::string pristine = testrig::SharedImage("ntfs-defrag-spread");
  ASSERT_FALSE(pristine.empty());
  ASSERT_EQ(DataPieces(pristine, "spread.bin"), 2) << "the stream is not spread over two records to start with";
  ASSERT_GT(Extents(pristine, {"spread.bin"}).at("spread.bin"), 200);
  const auto mft = MftClusters(pristine);
  ASSERT_GT(mft.size(), 1u) << "$MFT is not fragmented to start with";
  const auto before = Manifest(pristine);
  const std::string img = testrig::PrivateCopy("ntfs-defrag-spread", dir, "whole.img");
  fattest::CRecordingMessage message;
  t_Seen seen;
  Listen(&message, &seen, 1);
  int total = 0;
  std::vector<std::uint64_t> offsets;
  ASSERT_EQ(Defrag(img, 0, &message, &total, &offsets), 0u);
  EXPECT_GT(seen.fragmented["spread.bin"], 200u);
  EXPECT_EQ(Extents(img, {"spread.bin"}).at("spread.bin"), 1);
  EXPECT_EQ(DataPieces(img, "spread.bin"), 2);
  EXPECT_EQ(seen.fragmented["$MFT"], mft.size());
  const auto moved = MftClusters(img);
  EXPECT_EQ(moved.size(), 1u);
  EXPECT_EQ(testrig::ManifestDifference(before, Manifest(img)), "");
  ExpectSound(img);
  // Cuts at the first and the last write; at and just after each write of
  // the boot sector, of its copy, of the mirror and of record 0 into the new
  // run (the last write there before the boot sector's); and at each record
  // written once the boot sector names the new run: the switches.
  const std::uint64_t bytes = std::stoull(RunTool({"stat", "-c", "%s", pristine}).out);
  const std::uint64_t mirror = ntfstest::ReadMftPlaces(pristine).mirror;
  auto inside = [](const std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs, std::uint64_t at) {
    return std::any_of(runs.begin(), runs.end(), [at](const auto& r) { return at >= r.first && at < r.second; });
  };
  std::vector<int> cuts = {1, total};
  const auto boot = std::find(offsets.begin(), offsets.end(), 0u);
  ASSERT_NE(boot, offsets.end());
  const int switched = int(boot - offsets.begin());
  int record0 = 0;  // the write of record 0 into the new run
  for (int i = switched; i-- > 0;) {
    if (inside(moved, offsets[std::size_t(i)])) {
      record0 = i + 1;
      cuts.insert(cuts.end(), {i + 1, i + 2});
      break;
    }
  }
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const std::uint64_t at = offsets[i];
    if (at == 0 || at == bytes - 512 || (at >= mirror && at < mirror + 4096)) {
      cuts.insert(cuts.end(), {int(i) + 1, int(i) + 2});
    } else if (int(i) > switched && inside(moved, at)) {
      cuts.push_back(int(i) + 1);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  EXPECT_GT(cuts.size(), 4u);
  // A write that fails alone, the disk going on: at record 0's write into
  // the new run, the boot sector's, its copy's, the mirror's, and the first
  // record switched after them. The run answers the error, and the volume
  // is as a cut there leaves it.
  // (The last two writes mark $Volume clean at the end, after the run has
  // answered.)
  std::vector<int> failures;
  for (std::size_t i = 0; i + 2 < offsets.size(); ++i) {
    const std::uint64_t at = offsets[i];
    const bool copies = at == 0 || at == bytes - 512 || (at >= mirror && at < mirror + 4096);
    if ((copies && int(i) >= switched) || int(i) + 1 == record0) failures.push_back(int(i) + 1);
  }
  for (std::size_t i = std::size_t(switched) + 1; i < offsets.size(); ++i) {
    if (inside(moved, offsets[i]) && !(offsets[i] >= mirror && offsets[i] < mirror + 4096)) {
      failures.push_back(int(i) + 1);
      break;
    }
  }
  EXPECT_GE(failures.size(), 4u);
  for (const int at : failures) {
    SCOPED_TRACE("write " + std::to_string(at) + " of " + std::to_string(total) + " fails");
    const std::string image = testrig::PrivateCopy("ntfs-defrag-spread", dir, "fail.img");
    EXPECT_NE(Defrag(image, 0, nullptr, nullptr, nullptr, at), 0u);
    const std::uint64_t lost = offsets[std::size_t(at) - 1];
    if ((lost >= mirror && lost < mirror + 4096) || lost == bytes - 512) (void)RunTool({"ntfsfix", image});
    std::string report;
    EXPECT_TRUE(testrig::CheckFs(image, testrig::Fs::kNtfs, &report)) << report;
    EXPECT_EQ(testrig::ManifestDifference(before, Manifest(image)), "");
  }
  for (const int at : cuts) {
    SCOPED_TRACE("power cut at write " + std::to_string(at) + " of " + std::to_string(total));
    const std::string image = testrig::PrivateCopy("ntfs-defrag-spread", dir, "cut.img");
    (void)Defrag(image, at, nullptr);
    // Two copies cannot change in one write: a cut just before the second
    // one of a record of the mirror or of the boot sector at the end leaves
    // what ntfsfix mends by copying the first.
    const std::uint64_t lost = std::size_t(at) <= offsets.size() ? offsets[at - 1] : 0;
    if ((lost >= mirror && lost < mirror + 4096) || lost == bytes - 512) (void)RunTool({"ntfsfix", image});
    std::string report;
    EXPECT_TRUE(testrig::CheckFs(image, testrig::Fs::kNtfs, &report)) << report;
    EXPECT_EQ(testrig::ManifestDifference(before, Manifest(image)), "");
  }
}

// A stream marked encrypted cannot be rewritten without its owner's key: it
// is listed in the report, left where it is with the reason said, and the
// other streams still move.
TEST(NtfsDefrag, AnEncryptedStreamIsListedAndLeftAsItIs) {
  ZREQUIRE_TOOL("istat");
  testrig::TempDir dir;
  const std::string img = testrig::PrivateCopy("ntfs-defrag-kinds", dir);
  ASSERT_FALSE(img.empty());
  // The unnamed $DATA of plain.bin gets the encrypted flag, in its record
  // (the flags lie well inside the record's first sector).
  const std::uint64_t inode = std::stoull(RunTool({"ifind", "-n", "/plain.bin", img}).out);
  const auto places = ntfstest::ReadMftPlaces(img);
  const std::uint64_t at = places.mft + inode * places.recordBytes;
  std::string rec = testrig::ReadRange(img, at, places.recordBytes);
  ASSERT_EQ(rec.substr(0, 4), "FILE");
  auto le = [&](std::size_t o, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | std::uint8_t(rec[o + std::size_t(i)]);
    return v;
  };
  std::size_t a = std::size_t(le(20, 2));
  while (a + 16 < 510 && le(a, 4) != 0x80 && le(a, 4) != 0xFFFFFFFF) a += std::size_t(le(a + 4, 4));
  ASSERT_EQ(le(a, 4), 0x80u);
  ASSERT_EQ(le(a + 9, 1), 0u);
  rec[a + 13] = char(std::uint8_t(rec[a + 13]) | 0x40);
  testrig::WriteRange(img, at + a + 13, rec.substr(a + 13, 1));
  const t_Runs start = RunsOf(img, "plain.bin", "$DATA (128-");
  fattest::CRecordingMessage message;
  t_Seen seen;
  Listen(&message, &seen, 1);
  ASSERT_EQ(DefragOrdered(img, &message, 0), 0u);
  EXPECT_GT(seen.fragmented["plain.bin"], 5u);
  EXPECT_EQ(seen.moves, 1u + 3u);
  EXPECT_NE(std::find_if(message.lines.begin(), message.lines.end(),
                         [](const std::string& l) { return l.find("its stream is encrypted") != std::string::npos; }),
            message.lines.end());
  EXPECT_EQ(RunsOf(img, "plain.bin", "$DATA (128-").extents, start.extents);
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(img, testrig::Fs::kNtfs, &report)) << report;
}
