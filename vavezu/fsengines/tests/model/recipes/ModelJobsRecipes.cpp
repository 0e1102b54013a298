// Recipes of the partition-job tests' disks (ModelJobsImages.h):
//   model-jobs-recipes mixed-disk OUT mbr|gpt
//   model-jobs-recipes logical-disk OUT
//   model-jobs-recipes ntfs-clusters OUT
//   model-jobs-recipes ntfs-mft-fragments OUT [tight]
//   model-jobs-recipes ntfs-fragmented OUT
//   model-jobs-recipes ntfs-packing OUT
//   model-jobs-recipes ntfs-listed OUT
#include "tests/fixtures/Fixtures.h"
#include "vavezu/fsengines/tests/model/ModelJobsImages.h"
#include "vavezu/fsengines/tests/model/NtfsClusterImages.h"

namespace {

using namespace modeljobs;

bool MixedDisk(const std::string& out, const std::vector<std::string>& args) {
  const bool gpt = !args.empty() && args[0] == "gpt";
  testrig::MakeImage(out, std::uint64_t{kDiskMiB} * testrig::kMiB);
  bool ok;
  if (gpt) {
    std::vector<std::string> a = {"-o"};
    const char* types[3] = {"0700", "0700", "8300"};
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i + 1);
      a.insert(a.end(), {"-n", n + ":" + std::to_string(kVolumes[i].first) + ":+" +
                                   std::to_string(kVolumes[i].sectors / kSectorsPerMiB) + "M",
                         "-t", n + ":" + types[i]});
    }
    ok = testrig::Sgdisk(out, a);
  } else {
    std::string script = "label: dos\n";
    const char* types[3] = {"7", "c", "83"};
    for (int i = 0; i < 3; ++i)
      script += "start=" + std::to_string(kVolumes[i].first) + ", size=" + std::to_string(kVolumes[i].sectors) +
                ", type=" + types[i] + (i == 0 ? ", bootable" : "") + "\n";
    ok = testrig::Sfdisk(out, script);
  }
  if (!ok) return false;
  const auto parts = testrig::ListPartitions(out);
  if (parts.size() != 3) {
    ADD_FAILURE() << "the layout has " << parts.size() << " partitions";
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    testrig::FormatOptions opt;
    opt.label = VolumeLabel(i);
    opt.files = VolumeFiles(i);
    if (kVolumes[i].fs == testrig::Fs::kExt3) opt.extraArgs = {"-I", "128", "-O", "^resize_inode,^ext_attr"};
    if (kVolumes[i].fs == testrig::Fs::kFat32) opt.extraArgs = {"-s", "1"};
    if (!testrig::FormatPartition(out, parts[i], kVolumes[i].fs, opt)) return false;
  }
  return true;
}

// The volumes of kLogicalVolumes, formatted and filled.
bool LogicalDisk(const std::string& out, const std::vector<std::string>&) {
  testrig::MakeImage(out, std::uint64_t{kDiskMiB} * testrig::kMiB);
  const std::uint32_t diskSectors = kDiskMiB * kSectorsPerMiB;
  const char* types[4] = {"7", "c", "83", "82"};
  std::string script = "label: dos\n";
  script += "start=" + std::to_string(kLogicalVolumes[0].first) + ", size=" + std::to_string(kLogicalVolumes[0].sectors) +
            ", type=7, bootable\n";
  script += "start=" + std::to_string(kLogicalExtendedFirst) +
            ", size=" + std::to_string(diskSectors - kLogicalExtendedFirst) + ", type=5\n";
  for (int i = 1; i < 4; ++i)
    script += "start=" + std::to_string(kLogicalVolumes[i].first) + ", size=" + std::to_string(kLogicalVolumes[i].sectors) +
              ", type=" + types[i] + "\n";
  if (!testrig::Sfdisk(out, script)) return false;
  std::vector<testrig::PartSpan> parts;
  for (const testrig::PartSpan& p : testrig::ListPartitions(out))
    if (p.type != "5") parts.push_back(p);
  if (parts.size() != 4) {
    ADD_FAILURE() << "the layout has " << parts.size() << " volumes";
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (parts[i].start != kLogicalVolumes[i].first || parts[i].sectors != kLogicalVolumes[i].sectors) {
      ADD_FAILURE() << "volume " << i << " is at " << parts[i].start;
      return false;
    }
    testrig::FormatOptions opt;
    opt.label = VolumeLabel(i);
    if (i < 3) opt.files = VolumeFiles(i);
    if (kLogicalVolumes[i].fs == testrig::Fs::kExt3) opt.extraArgs = {"-I", "128", "-O", "^resize_inode,^ext_attr"};
    if (kLogicalVolumes[i].fs == testrig::Fs::kFat32) opt.extraArgs = {"-s", "1"};
    if (!testrig::FormatPartition(out, parts[i], kLogicalVolumes[i].fs, opt)) return false;
  }
  return true;
}

bool NtfsClusters(const std::string& out, const std::vector<std::string>&) { return clusterimages::MakeDisk(out); }
bool NtfsFragmented(const std::string& out, const std::vector<std::string>&) { return fragimages::MakeDisk(out); }
bool NtfsPacking(const std::string& out, const std::vector<std::string>&) { return packimages::MakeDisk(out); }
bool NtfsListed(const std::string& out, const std::vector<std::string>&) { return listimages::MakeDisk(out); }
bool NtfsMftFragments(const std::string& out, const std::vector<std::string>& args) {
  return mftimages::MakeDisk(out, !args.empty() && args[0] == "tight");
}

}  // namespace

int main(int argc, char** argv) { return testrig::RecipeMain(argc, argv, {{"mixed-disk", MixedDisk}, {"logical-disk", LogicalDisk},
                                                   {"ntfs-clusters", NtfsClusters}, {"ntfs-mft-fragments", NtfsMftFragments},
                                                   {"ntfs-fragmented", NtfsFragmented},
                                                   {"ntfs-packing", NtfsPacking},
                                                   {"ntfs-listed", NtfsListed}}); }
