#pragma once
// An engine over image disks with the file-system core and the driver's
// services connected, and the
// requests and checks the tests of partition jobs share: records of the
// engine's actions, the volumes' sizes as the real tools print them, and
// one extraction per volume for the file manifests.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bio/DiskDevice.h"
#include "bio/TestDisks.h"
#include "common/Packed.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/core/tests/ScopedCritAns.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/Pc.h"
#include "tests/fixtures/Regex.h"
#include "vavezu/core/Restart.h"
#include "vavezu/fsengines/FsCore.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/tests/model/ModelJobsImages.h"
#include "zynkhost/DriverServices.h"

namespace modeljobs {

using testrig::Fs;
using testrig::PartSpan;

class CoreEngineTest : public EngineTest {
 protected:
  // The FAT32 test volumes have 512-byte clusters, as mkfs.fat makes them
  // up to 260 MiB.
  void SetUp() override {
    RegisterFsCore();
    RegisterDriverServices();
  }
  void TearDown() override {
    EngineTest::TearDown();
    UnregisterDriverServices();
    UnregisterFsCore();
  }

  // The partition object of the n-th table entry (1-based) in a step.
  std::uint32_t Partition(std::uint32_t step, std::uint32_t number, std::uint32_t disk = 0) {
    return HandleOf(step, 13, disk, number - 1, 1);
  }

  // format (84): the partition's record with the new kind and label.
  EngineError Format(std::uint32_t step, std::uint32_t number, std::uint8_t kind, const std::string& label,
                     std::uint8_t sectorsPerCluster = 0) {
    std::vector<std::uint8_t> rec(457, 0);
    rec[53] = kind;
    rec[40] = sectorsPerCluster;
    std::memcpy(&rec[42], label.data(), std::min<std::size_t>(label.size(), 11));
    zbits::PutLE32(&rec[453], Partition(step, number));
    return stubAct(step, 84, rec.data(), static_cast<std::uint32_t>(rec.size()));
  }

  // movePartition (513): new first sector and length.
  EngineError MoveResize(std::uint32_t step, std::uint32_t number, std::uint64_t first, std::uint64_t length) {
    return MoveResizeObject(step, Partition(step, number), first, length);
  }
  EngineError MoveResizeObject(std::uint32_t step, std::uint32_t handle, std::uint64_t first, std::uint64_t length) {
    std::vector<std::uint8_t> rec(181, 0);
    rec[0] = 0x20;
    zbits::PutLE64(&rec[4], first);
    zbits::PutLE64(&rec[12], length);
    zbits::PutLE32(&rec[20], handle);
    return stubAct(step, 513, rec.data(), static_cast<std::uint32_t>(rec.size()));
  }

  // setPartitionLabel (265).
  EngineError Label(std::uint32_t step, std::uint32_t number, const std::string& label) {
    std::vector<std::uint8_t> rec(168 + label.size() + 1, 0);
    zbits::PutLE32(&rec[0], static_cast<std::uint32_t>(rec.size()));
    zbits::PutLE32(&rec[4], Partition(step, number));
    std::memcpy(&rec[168], label.data(), label.size());
    return stubAct(step, 265, rec.data(), static_cast<std::uint32_t>(rec.size()));
  }

  // checkFs (117).
  EngineError Check(std::uint32_t step, std::uint32_t number) {
    std::vector<std::uint8_t> rec(1312, 0);
    zbits::PutLE32(&rec[4], Partition(step, number));
    return stubAct(step, 117, rec.data(), static_cast<std::uint32_t>(rec.size()));
  }

  // copyPartition (88) of `from` to the beginning of the first free space of
  // disk `disk`: at its own size, or with `sectors` at a size of its own;
  // `flagsA` adds the record's options (0x20: a surface test of the target).
  EngineError CopyPartition(std::uint32_t step, CPartitionBase* from, std::uint32_t disk, std::uint32_t sectors = 0,
                            std::uint8_t flagsA = 0) {
    CPartitionBase* space = ResolveStep(step)->GetPc()->FindDiskByIndex(disk)->GetNextPartition(nullptr, true);
    while (space && !space->IsFreeSpace()) space = space->GetNextPartition();
    if (!space || !from) return zerr::kBadParameter;
    std::vector<std::uint8_t> rec(457, 0);
    rec[2] = flagsA;
    rec[4] = sectors ? 0x03 : 0x01;  // at the beginning of the free space, with a size of its own
    zbits::PutLE32(&rec[20], sectors);
    zbits::PutLE32(&rec[120], space->GetHandle());
    zbits::PutLE32(&rec[453], from->GetHandle());
    return stubAct(step, 88, rec.data(), static_cast<std::uint32_t>(rec.size()));
  }

  // diskCopy (33) from disk 0 with the option bytes 2, 3 and 5.
  EngineError CopyDisk(std::uint32_t step, std::uint32_t target, std::uint8_t byte2, std::uint8_t byte3 = 0,
                       std::uint8_t byte5 = 0) {
    std::uint8_t rec[373] = {};
    zbits::PutLE32(rec + 365, HandleOf(step, 8, target, 0, 0));
    zbits::PutLE32(rec + 369, HandleOf(step, 8, 0, 0, 0));
    rec[2] = byte2;
    rec[3] = byte3;
    rec[5] = byte5;
    return stubAct(step, 33, rec, sizeof rec);
  }

  EngineError Apply(std::uint32_t step) {
    std::uint8_t rec[4] = {};
    return stubAct(step, 262, rec, 4);
  }

  // The user's answer to the question whether to finish an interrupted job.
  static int AnswerYes(int, int) { return 1; }

  // Starts the engine over `image` behind a fault injector, queues a step
  // with `queue` (step) and applies it with the power lost at write `cut` of
  // the apply (0: never, and the apply must succeed); the writes the apply
  // made. The engine folder must exist. With `result`, the apply's answer
  // goes there instead of being expected to be 0. With `atRestart` the step
  // is planned for the next start instead, and the writes and the answer
  // are those of that start (the restart flag), which carries it out.
  template <typename Queue>
  int ApplyWithCut(const std::string& image, int cut, Queue queue, EngineError* result = nullptr,
                   bool atRestart = false) {
    std::shared_ptr<bio::IDiskDevice> dev(bio::CFdDiskDevice::Open(image).release());
    EXPECT_TRUE(dev);
    if (!dev) return 0;
    auto faulty = std::make_shared<bio::CFaultyDisk>(dev);
    bio::CTestDiskSource source;
    source.Add("disk0", faulty);
    bio::CScopedDiskSource scope(&source);
    std::string module = EngineFolder() + "/./.";
    EXPECT_EQ(stubAct(0, 528, module.data(), 0), 0u);
    EXPECT_EQ(stubAct(0, 257, reinterpret_cast<void*>(&AnswerYes), 0), 0u);
    EXPECT_EQ(InitEngine(0), 0u);
    const std::uint32_t step = OpenStep();
    queue(step);
    if (atRestart) {
      // Planned for the next start (298), which carries it out.
      std::uint8_t rec[4] = {};
      EXPECT_EQ(stubAct(step, 298, rec, 4), 69643u);
      StopEngine();
    }
    const int before = faulty->writes();
    if (cut) faulty->CrashAtWrite(before + cut);
    m_applyDisk = faulty.get();
    m_applyBefore = before;
    const EngineError e = atRestart ? InitEngine(1) : Apply(step);
    m_applyDisk = nullptr;
    if (result) *result = e;
    else if (!cut) EXPECT_EQ(e, 0u);
    StopEngine();
    return faulty->writes() - before;
  }

  // The writes the apply of ApplyWithCut has made so far: where a stage of
  // it begins, for a stand-in the apply calls (-1 outside the apply).
 public:
  int ApplyWrites() const { return m_applyDisk ? m_applyDisk->writes() - m_applyBefore : -1; }

 protected:
  bio::CFaultyDisk* m_applyDisk = nullptr;
  int m_applyBefore = 0;

  // The machine's next start after a cut: only the disk and the CMOS keep
  // what they had, and the engine starts over `image`, finishing what its
  // restart record names.
  void StartAgainOver(const std::string& image) {
    RestartForgetState();
    ::setenv("ZDISK_IMAGES", image.c_str(), 1);
    EXPECT_EQ(stubAct(0, 257, reinterpret_cast<void*>(&AnswerYes), 0), 0u);
    EXPECT_EQ(InitEngine(0), 0u);
    StopEngine();
  }

  // The machine's next start as a new process over the disk and the engine
  // folder, started with the restart flag; its exit code (0: started, with
  // or without a job to finish).
  int RebootAndResume(const std::string& image) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
      RestartForgetState();
      ::setenv("ZDISK_IMAGES", image.c_str(), 1);
      std::string module = EngineFolder() + "/./.";
      if (stubAct(0, 528, module.data(), 0) != 0 || stubAct(0, 257, reinterpret_cast<void*>(&AnswerYes), 0) != 0)
        ::_exit(2);
      const EngineError e = InitEngine(1);
      StopEngine();
      ::_exit(e == 0 || e == zerr::kNoRestartLog ? 0 : 3);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // Drops a step with all it holds (a planned one, or one whose apply failed).
  void CloseStep(std::uint32_t step) {
    std::uint8_t rec[4] = {};
    EXPECT_EQ(stubAct(step, 259, rec, sizeof rec), 0u);
  }

  // Applies the step now, or leaves it for the reboot (298 answers 69643)
  // and starts the engine again with the restart flag, as the machine's
  // next start does.
  EngineError ApplyOrRestart(std::uint32_t step, bool reboot) {
    if (!reboot) return Apply(step);
    std::uint8_t rec[4] = {};
    const EngineError e = stubAct(step, 298, rec, 4);
    return e == 69643u ? Restart(1) : (e == 0 ? zerr::kInternal : e);
  }
};

// Names the cases of a test run both ways of ApplyOrRestart.
inline std::string ApplyName(const ::testing::TestParamInfo<bool>& i) { return i.param ? "AtTheRestart" : "Applied"; }

// What blkid -p sees at a partition: "TYPE=... LABEL=..." of its export.
inline std::map<std::string, std::string> Blkid(const std::string& image, const PartSpan& p) {
  const testrig::RunResult r = testrig::RunTool(
      {"blkid", "-p", "-o", "export", "-O", std::to_string(p.offset()), image});
  std::map<std::string, std::string> out;
  std::string line;
  for (char c : r.out + "\n") {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    line.clear();
  }
  return out;
}

// The first number after `key` in a tool's output, 0 when absent.
inline std::uint64_t NumberAfter(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return 0;
  testrig::RegexGroups m;
  const std::string rest = text.substr(at + key.size());
  if (!testrig::RegexSearch(rest, "[0-9]+", &m)) return 0;
  return std::stoull(m[0]);
}

// The number that ends just before `key` (fsck.fat prints "%10d key").
inline std::uint64_t NumberBefore(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return 0;
  const auto lineStart = text.rfind('\n', at);
  testrig::RegexGroups m;
  const std::string head = text.substr(lineStart == std::string::npos ? 0 : lineStart + 1, at - lineStart - 1);
  if (!testrig::RegexSearch(head, "([0-9]+)\\s*$", &m)) return 0;
  return std::stoull(m[1]);
}

// A volume's size in bytes as its own tool prints it: ntfsinfo -m,
// fsck.fat -v (the boot sector's total), dumpe2fs -h.
inline std::uint64_t VolumeBytes(const std::string& volume, Fs fs) {
  switch (fs) {
    case Fs::kNtfs: {
      // A resized volume is marked for a check at its next start (-f reads it anyway).
      const auto r = testrig::RunTool({"ntfsinfo", "-f", "-m", volume});
      const std::uint64_t bytes = NumberAfter(r.out, "Volume Size in Clusters:") * NumberAfter(r.out, "Cluster Size:");
      if (bytes == 0) ADD_FAILURE() << "ntfsinfo -m: " << r.out << r.err;
      return bytes;
    }
    case Fs::kFat12:
    case Fs::kFat16:
    case Fs::kFat32: {
      const auto r = testrig::RunTool({"fsck.fat", "-n", "-v", volume});
      return NumberBefore(r.out, "sectors total") * NumberBefore(r.out, "bytes per logical sector");
    }
    default: {
      const auto r = testrig::RunTool({"dumpe2fs", "-h", volume});
      return NumberAfter(r.out, "Block count:") * NumberAfter(r.out, "Block size:");
    }
  }
}

// The volume of a partition as its own file (checkers and size tools take
// no offset), then its checker's verdict.
inline void ExpectSoundVolume(const std::string& image, const PartSpan& p, Fs fs, const testrig::TempDir& dir,
                              const std::string& name) {
  const std::string volume = dir.File(name + ".vol");
  testrig::ExtractPartition(image, p, volume);
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(volume, fs, &report)) << name << ": " << report;
}

// Every file of a volume with its SHA-256, by one mount or extraction.
inline std::map<std::string, std::string> Files(const std::string& image, const PartSpan& p, Fs fs,
                                                const testrig::TempDir&, const std::string& name) {
  std::map<std::string, std::string> files;
  EXPECT_TRUE(testrig::VolumeManifest(image, fs, &files, p.offset())) << name;
  return files;
}

// The volume at a partition passes its checker and holds `files`, each
// whole.
inline void ExpectVolumeHolds(const std::string& image, const PartSpan& p, Fs fs,
                              const std::map<std::string, std::string>& files, const testrig::TempDir& dir,
                              const std::string& name) {
  ExpectSoundVolume(image, p, fs, dir, name);
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(files, fs), Files(image, p, fs, dir, name)), "");
}

// A copy's volume passes its checker, holds `files` and fills its
// partition (NTFS leaves the last sector to its backup boot sector, ext3
// counts whole blocks).
inline void ExpectFilledCopy(const std::string& image, const PartSpan& p, Fs fs,
                             const std::map<std::string, std::string>& files, const testrig::TempDir& dir,
                             const std::string& name) {
  ExpectVolumeHolds(image, p, fs, files, dir, name);
  const std::uint64_t bytes = VolumeBytes(dir.File(name + ".vol"), fs);
  EXPECT_LE(bytes, p.bytes());
  EXPECT_GT(bytes + 4096 + 512, p.bytes());
}

// The FAT16 limit lowered to 48 MiB for a scope, so that a 32 MiB FAT16
// volume (Fat16Source) reaches it when grown by half.
struct LowFat16Limit {
  LowFat16Limit() { ModelSettings().fat16Limit = 48 * kSectorsPerMiB; }
  ~LowFat16Limit() { ModelSettings().fat16Limit = 0x400000; }
};

}  // namespace modeljobs
