// Recipes of the power-cut tests' shared volumes:
//   enginehost-recipes volume OUT ext3|fat32|ntfs
//   enginehost-recipes ntfsfat OUT fat32|fat16
//   enginehost-recipes behind OUT ext3|fat32|ntfs
#include <filesystem>
#include <set>

#include "enginehost/tests/MoveVolumes.h"
#include "enginehost/tests/NtfsFatVolumes.h"
#include "enginehost/tests/ShrinkVolumes.h"

namespace {

bool MakeVolume(const std::string& out, const std::vector<std::string>& args) {
  for (const movecut::Volume* v : movecut::kVolumes) {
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
    testrig::MakeImage(out, (ntfsfat::kStart + v->sectors + 2048) * 512);
    if (!testrig::Sfdisk(out, "label: dos\nstart=" + std::to_string(ntfsfat::kStart) + ", size=" +
                                  std::to_string(v->sectors) + ", type=7\n"))
      return false;
    testrig::FormatOptions opt;
    opt.label = v->label;
    opt.files = ntfsfat::Files(*v);
    opt.extraArgs = v->mkntfs;
    return testrig::FormatPartition(out, ntfsfat::Span(*v), testrig::Fs::kNtfs, opt);
  }
  ADD_FAILURE() << "ntfsfat wants fat32 or fat16";
  return false;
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
    for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1))
      if (folders.insert(name.substr(0, at)).second) commands += "mkdir " + name.substr(0, at) + "\n";
    const std::string source = stage.File("f" + std::to_string(n++));
    testrig::WriteFile(source, data);
    commands += "write " + source + " " + name + "\n";
  }
  testrig::WriteFile(stage.File("commands"), commands);
  return Ran(testrig::RunTool({"debugfs", "-w", "-f", stage.File("commands"), volume}), "debugfs");
}

bool MakeBehind(const std::string& out, const std::vector<std::string>& args) {
  for (const shrinkcut::Volume* v : shrinkcut::kVolumes) {
    if (args.size() != 1 || std::string(v->fixture) != "cutshrink-" + args[0]) continue;
    testrig::MakeImage(out, (shrinkcut::kStart + shrinkcut::kSectors + 2048) * 512);
    if (!testrig::Sfdisk(out, "label: dos\nstart=" + std::to_string(shrinkcut::kStart) +
                                  ", size=" + std::to_string(shrinkcut::kSectors) + ", type=" + v->type + "\n"))
      return false;
    // Not zeros: mke2fs -d leaves blocks of zeros out of a file.
    testrig::FormatOptions opt;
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
        ok = ok && Ran(testrig::RunTool({"ntfs-3g", volume, mnt.path()}), "ntfs-3g");
        if (ok) {
          std::filesystem::remove(mnt.File("filler.bin"));
          ok = Ran(testrig::RunTool({"umount", mnt.path()}), "umount");
        }
        break;
      }
      case testrig::Fs::kFat32:
        ok = testrig::FatPut(volume, files) &&
             Ran(testrig::RunTool({"mdel", "-i", volume, "::/filler.bin"}, "", {{"MTOOLS_SKIP_CHECK", "1"}}),
                 "mdel");
        break;
      default:
        ok = Ext3Put(volume, files) &&
             Ran(testrig::RunTool({"debugfs", "-w", "-R", "rm /filler.bin", volume}), "debugfs rm");
        break;
    }
    if (ok) testrig::CopyRange(volume, 0, out, part.offset(), part.bytes());
    std::filesystem::remove(volume);
    return ok;
  }
  ADD_FAILURE() << "behind wants ext3, fat32 or ntfs";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  return testrig::RecipeMain(argc, argv, {{"volume", MakeVolume}, {"ntfsfat", MakeNtfsFat}, {"behind", MakeBehind}});
}
