// Recipes of the power-cut tests' shared volumes and of the boundary tests'
// disks:
//   enginehost-recipes volume OUT ext3|fat32|ntfs
//   enginehost-recipes ntfsfat OUT fat32|fat16|fat12
//   enginehost-recipes boundary OUT
//   enginehost-recipes behind OUT ext3|fat32|ntfs
//   enginehost-recipes mixed OUT ext3|fat32|ntfs
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "common/Packed.h"
#include "enginehost/tests/BoundaryVolumes.h"
#include "enginehost/tests/MoveVolumes.h"
#include "enginehost/tests/NtfsFatVolumes.h"
#include "enginehost/tests/ShrinkVolumes.h"

namespace {

// The one argument picks the volume by its fixture name: "ext3" matches the entry called
// "cutmove-ext3". Wrong names and wrong argument counts skip every entry and end in the failure
// after the loop.
bool MakeVolume(const std::string& out, const std::vector<std::string>& args) {
  for (const movecut::Volume* v : movecut::kVolumes) {
    // The count is tested first, so args[0] is not read from an empty list.
    if (args.size() != 1 || std::string(v->fixture) != "cutmove-" + args[0]) continue;
    testrig::MakeImage(out, v->diskMiB * testrig::kMiB);
    if (!testrig::Sfdisk(out, "label: dos\nstart=" + std::to_string(v->start) + ", size=" +
                                  std::to_string(v->sectors) + ", type=" + v->type + "\n"))
      return false;
    testrig::FormatOptions opt;
    opt.files = movecut::Files(v->fileBytes);
    return testrig::FormatPartition(out, movecut::Span(*v), v->fs, opt);
  }
  ADD_FAILURE() << "volume wants ext3, fat32 or ntfs";
  return false;
}

bool MakeNtfsFat(const std::string& out, const std::vector<std::string>& args) {
  for (const ntfsfat::Volume* v : ntfsfat::kVolumes) {
    if (args.size() != 1 || std::string(v->fixture) != "ntfs2fat-" + args[0]) continue;
    // Leaves 2048 sectors, 1 MiB, of the image free behind the partition's end.
    testrig::MakeImage(out, (ntfsfat::kStart + v->sectors + 2048) * 512);
    if (!testrig::Sfdisk(out, "label: dos\nstart=" + std::to_string(ntfsfat::kStart) + ", size=" +
                                  std::to_string(v->sectors) + ", type=7\n"))
      return false;
    testrig::FormatOptions opt;
    opt.label = v->label;
    // The partition starts out as NTFS for all three arguments; fat32, fat16 and fat12 only choose
    // the entry, and with it the size, label, files and extra mkntfs arguments.
    opt.files = ntfsfat::Files(*v);
    opt.extraArgs = v->mkntfs;
    return testrig::FormatPartition(out, ntfsfat::Span(*v), testrig::Fs::kNtfs, opt);
  }
  ADD_FAILURE() << "ntfsfat wants fat32, fat16 or fat12";
  return false;
}

// Clears the $Bitmap bit of the first cluster of the $MFT of an NTFS volume
// (a plain file): the cluster list of $Bitmap's data as sleuthkit's istat
// gives it, the $MFT's place and the cluster size from the boot sector.
bool FreeFirstMftCluster(const std::string& volume) {
  const std::string boot = testrig::ReadRange(volume, 0, 512);
  // Bytes per sector times sectors per cluster, for example 512 * 8 = 4096. The cast keeps a count
  // of 128 from turning negative where char is signed.
  const std::uint64_t clusterBytes = std::uint64_t{zbits::GetLE16(boot.data() + 0x0B)} *
                                     static_cast<std::uint8_t>(boot[0x0D]);
  // A cluster number, not a byte offset.
  const std::uint64_t mft = zbits::GetLE64(boot.data() + 0x30);
  // Record 6 of the $MFT is $Bitmap on every NTFS volume.
  const testrig::RunResult bitmap = testrig::RunTool({"istat", "-f", "ntfs", volume, "6"});
  const std::size_t data = bitmap.out.find("Type: $DATA");
  // The cluster numbers start on the line after the $DATA heading. A missing heading is carried on
  // as npos, so the one test below covers both searches.
  const std::size_t list = data == std::string::npos ? data : bitmap.out.find('\n', data);
  if (!bitmap.ok() || list == std::string::npos || clusterBytes == 0) {
    ADD_FAILURE() << "no $Bitmap clusters in\n" << bitmap.out << bitmap.err;
    return false;
  }
  // stoull stops at the first number, the cluster where the bitmap begins, so the byte wanted has
  // to lie in the bitmap's first run. With the bitmap at cluster 10, 4096-byte clusters and the
  // $MFT at cluster 20, the byte is 10 * 4096 + 2 = 40962.
  const std::uint64_t at = std::stoull(bitmap.out.substr(list + 1)) * clusterBytes + mft / 8;
  std::string byte = testrig::ReadRange(volume, at, 1);
  // Bits count from the lowest: cluster 20 is bit 20 % 8 = 4, mask 0x10. The other seven clusters
  // of the byte keep their state.
  byte[0] = static_cast<char>(byte[0] & ~(1 << (mft % 8)));
  // "r+b" changes the byte in place; a "w" mode would empty the volume first.
  FILE* f = std::fopen(volume.c_str(), "r+b");
  if (!f) return false;
  const bool written = std::fseek(f, static_cast<long>(at), SEEK_SET) == 0 && std::fwrite(byte.data(), 1, 1, f) == 1;
  // fclose comes first in the condition so that the file is closed even after a failed write, and
  // because buffered data may fail only at the close.
  return std::fclose(f) == 0 && written;
}

// Here OUT is a folder that receives one image per entry of the table below; further arguments are
// ignored. The HFS volume is made once and copied into each disk.
bool MakeBoundaryDisks(const std::string& out, const std::vector<std::string>&) {
  using namespace boundary;
  ::mkdir(out.c_str(), 0755);
  const testrig::TempDir scratch;
  const std::string hfs = scratch.File("hfs.img");
  const testrig::RunResult made = testrig::RunTool(
      {"python3", testrig::SourceDir() + "/tests/hfs/make_hfs_image.py", hfs, "--size-mib", "40"});
  if (!made.ok()) {
    ADD_FAILURE() << made.err;
    return false;
  }
  testrig::FormatOptions files;
  files.files = NtfsFiles();
  struct Disk {
    const char* name;
    std::uint64_t volumeSectors;
    bool badBitmap;
  } const disks[] = {{kFull, kNtfsSectors, false}, {kSpare, kSpareNtfsVolumeSectors, false},
                     {kBadBitmap, kNtfsSectors, true}};
  for (const Disk& d : disks) {
    const std::string image = out + "/" + d.name;
    testrig::MakeImage(image, kDiskMiB * testrig::kMiB);
    // Partition 1 takes 40 MiB, 81920 sectors, from 2048 to 83967, so partition 2 at 83968 follows
    // without a gap. The copies below take their places from kHfsStart and kNtfsStart, so these
    // numbers and those constants have to change together.
    if (!testrig::Sgdisk(image, {"-o", "-n", "1:2048:+40M", "-t", "1:AF00", "-n", "2:83968:+60M", "-t", "2:0700"}))
      return false;
    testrig::CopyRange(hfs, 0, image, kHfsStart * testrig::kSector, kHfsSectors * testrig::kSector);
    const std::string ntfs = scratch.File("ntfs.img");
    // The volume's size comes from the table entry, while partition 2 is 60 MiB on every disk.
    if (!testrig::FormatFile(ntfs, d.volumeSectors * testrig::kSector, testrig::Fs::kNtfs, files)) return false;
    // Done before the copy, while the volume is still a file of its own and its cluster 0 is at
    // byte 0.
    if (d.badBitmap && !FreeFirstMftCluster(ntfs)) return false;
    testrig::CopyRange(ntfs, 0, image, kNtfsStart * testrig::kSector, d.volumeSectors * testrig::kSector);
  }
  return true;
}

bool Ran(const testrig::RunResult& r, const std::string& what) {
  if (!r.ok()) ADD_FAILURE() << what << ": " << r.out << r.err;
  return r.ok();
}

// Files put into an ext3 volume after it was made: debugfs makes their
// folders, parents first, and writes them from a staging folder.
bool Ext3Put(const std::string& volume, const std::map<std::string, std::string>& files) {
  testrig::TempDir stage;
  std::set<std::string> folders;
  std::string commands;
  int n = 0;
  for (const auto& [name, data] : files) {
    // For "a/b/c.txt" the prefixes are "a" and then "a/b", so a parent's mkdir precedes its
    // child's. The set lets each folder through once, however many files share it.
    for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1))
      if (folders.insert(name.substr(0, at)).second) commands += "mkdir " + name.substr(0, at) + "\n";
    // Staged files get flat names, f0, f1 and so on, so the staging folder needs no subfolders.
    const std::string source = stage.File("f" + std::to_string(n++));
    testrig::WriteFile(source, data);
    commands += "write " + source + " " + name + "\n";
  }
  testrig::WriteFile(stage.File("commands"), commands);
  return Ran(testrig::RunTool({"debugfs", "-w", "-f", stage.File("commands"), volume}), "debugfs");
}

// Files put into an ext3 volume (a plain file) through the kernel's loop
// mount, which places them as it places a user's, and the filler deleted.
bool Ext3PutMounted(const std::string& volume, const std::map<std::string, std::string>& files) {
  testrig::TempDir mnt;
  if (!Ran(testrig::RunTool({"mount", "-t", "ext3", "-o", "loop", volume, mnt.path()}), "mount")) return false;
  for (const auto& [name, data] : files) {
    std::filesystem::create_directories(std::filesystem::path(mnt.File(name)).parent_path());
    testrig::WriteFile(mnt.File(name), data);
  }
  // Deleted only after the files are written, so none of them can land in the filler's blocks.
  std::filesystem::remove(mnt.File("filler.bin"));
  // The unmount writes out what the kernel still holds; the caller copies the volume file only
  // after it has succeeded.
  return Ran(testrig::RunTool({"umount", mnt.path()}), "umount");
}

// The volumes of ShrinkVolumes.h: "behind" makes those of kVolumes, "mixed"
// those of kMixedVolumes.
bool MakeShrinkVolume(const std::string& out, const std::vector<std::string>& args, bool mixed) {
  const auto& volumes = mixed ? shrinkcut::kMixedVolumes : shrinkcut::kVolumes;
  const std::string prefix = mixed ? "cutmixed-" : "cutshrink-";
  for (const shrinkcut::Volume* v : volumes) {
    if (args.size() != 1 || std::string(v->fixture) != prefix + args[0]) continue;
    testrig::MakeImage(out, (shrinkcut::kStart + shrinkcut::kSectors + 2048) * 512);
    if (!testrig::Sfdisk(out, "label: dos\nstart=" + std::to_string(shrinkcut::kStart) +
                                  ", size=" + std::to_string(shrinkcut::kSectors) + ", type=" + v->type + "\n"))
      return false;
    // Not zeros: mke2fs -d leaves blocks of zeros out of a file.
    testrig::FormatOptions opt;
    // The filler goes in at format time, the files after it, and then it is deleted, which leaves
    // its space free again. Each file system below keeps that order.
    opt.files["filler.bin"] = std::string(v->fillerBytes, 'F');
    const testrig::PartSpan part = shrinkcut::Span(shrinkcut::kSectors, *v);
    // Formatted in place, so that its boot sector names where it starts;
    // the files go in through a copy of the partition alone.
    const std::string volume = out + ".volume";
    if (!testrig::FormatPartition(out, part, v->fs, opt)) return false;
    testrig::ExtractPartition(out, part, volume);
    const std::map<std::string, std::string> files = shrinkcut::Files(*v);
    bool ok = false;
    switch (v->fs) {
      case testrig::Fs::kNtfs: {
        ok = testrig::NtfsPut(volume, files);
        testrig::TempDir mnt;
        // Nothing is mounted if the files did not go in, and the removal and unmount run only on a
        // successful mount.
        ok = ok && Ran(testrig::RunTool({"ntfs-3g", volume, mnt.path()}), "ntfs-3g");
        if (ok) {
          std::filesystem::remove(mnt.File("filler.bin"));
          ok = Ran(testrig::RunTool({"umount", mnt.path()}), "umount");
        }
        break;
      }
      case testrig::Fs::kFat32:
        // The extracted volume starts at byte 0 of its file, so mdel needs no partition offset.
        // MTOOLS_SKIP_CHECK turns off the mtools geometry checks.
        ok = testrig::FatPut(volume, files) &&
             Ran(testrig::RunTool({"mdel", "-i", volume, "::/filler.bin"}, "", {{"MTOOLS_SKIP_CHECK", "1"}}),
                 "mdel");
        break;
      default:
        // Ext3PutMounted deletes the filler itself; after Ext3Put a second debugfs run does it.
        ok = v->mixed ? Ext3PutMounted(volume, files)
                      : Ext3Put(volume, files) &&
                            Ran(testrig::RunTool({"debugfs", "-w", "-R", "rm /filler.bin", volume}), "debugfs rm");
        break;
    }
    // The partition in the image is overwritten only when every step worked. The working copy is
    // removed either way.
    if (ok) testrig::CopyRange(volume, 0, out, part.offset(), part.bytes());
    std::filesystem::remove(volume);
    return ok;
  }
  ADD_FAILURE() << (mixed ? "mixed" : "behind") << " wants ext3, fat32 or ntfs";
  return false;
}

// MakeShrinkVolume takes a third parameter, so these two wrappers give it the signature that the
// table in main shares.
bool MakeBehind(const std::string& out, const std::vector<std::string>& args) {
  return MakeShrinkVolume(out, args, false);
}

bool MakeMixed(const std::string& out, const std::vector<std::string>& args) {
  return MakeShrinkVolume(out, args, true);
}

}  // namespace

int main(int argc, char** argv) {
  return testrig::RecipeMain(argc, argv, {{"volume", MakeVolume},
                                          {"ntfsfat", MakeNtfsFat},
                                          {"boundary", MakeBoundaryDisks},
                                          {"behind", MakeBehind},
                                          {"mixed", MakeMixed}});
}
