// Recipes of the core's shared images (vavezu/fsengines/tests/CoreFixtures.h):
//   fscore-recipes NAME OUT
#include <sys/stat.h>
#include <unistd.h>

#include "tests/fixtures/Fixtures.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"

namespace {

using namespace corefix;

bool FatBounds(const std::string& out, const std::vector<std::string>&) {
  ::mkdir(out.c_str(), 0755);
  for (const FatCase& c : FatCases()) {
    const std::string image = out + "/" + c.name + ".img";
    testrig::FormatOptions opt;
    opt.label = c.label;
    opt.files = kFatFiles;
    opt.extraArgs = c.args;
    if (!testrig::FormatFile(image, std::uint64_t{c.sectors} * 512, c.fs, opt)) return false;
    if (c.patchTotal) {
      std::string boot = testrig::ReadRange(image, 0, 512);
      boot[19] = static_cast<char>(c.patchTotal & 0xFF);
      boot[20] = static_cast<char>(c.patchTotal >> 8);
      testrig::WriteRange(image, 0, boot);
      if (::truncate(image.c_str(), std::int64_t{c.patchTotal} * 512) != 0) return false;
    }
  }
  return true;
}

// A disk image holding a volume formatted by the rig at a first sector.
bool DiskWithVolume(const std::string& out, Fs fs, std::uint32_t first, std::uint32_t sectors, std::uint32_t tail,
                    const testrig::FormatOptions& opt) {
  const std::string volume = out + ".volume";
  if (!testrig::FormatFile(volume, std::uint64_t{sectors} * 512, fs, opt)) return false;
  testrig::MakeImage(out, (std::uint64_t{first} + sectors + tail) * 512);
  testrig::CopyRange(volume, 0, out, std::uint64_t{first} * 512, std::uint64_t{sectors} * 512);
  return ::unlink(volume.c_str()) == 0;
}

bool Fat32Half(const std::string& out, const std::vector<std::string>&) {
  testrig::FormatOptions opt;
  opt.files = HalfFiles();
  opt.extraArgs = {"-s", "1"};
  return DiskWithVolume(out, Fs::kFat32, kHalfFirst, kHalfSectors, 0, opt);
}

bool Fat16Disk(const std::string& out, const std::vector<std::string>&) {
  testrig::FormatOptions opt;
  opt.files = kWipeFiles;
  return DiskWithVolume(out, Fs::kFat16, kWipeFirst, kWipeSectors, 2048, opt);
}

bool ProbeVolumes(const std::string& out, const std::vector<std::string>&) {
  ::mkdir(out.c_str(), 0755);
  for (const ProbeVolume& v : kProbeVolumes) {
    testrig::FormatOptions opt;
    opt.label = v.fs == Fs::kSwap ? "" : "HOOKED";
    if (!testrig::FormatFile(out + "/" + std::to_string(v.kind), v.bytes, v.fs, opt)) return false;
  }
  return true;
}

bool Fat16Root100(const std::string& out, const std::vector<std::string>&) {
  testrig::FormatOptions opt;
  opt.files = RootFiles();
  return testrig::FormatFile(out, 40000 * 512, Fs::kFat16, opt);
}

bool NtfsDisk(const std::string& out, const NtfsDiskShape& shape) {
  testrig::FormatOptions opt;
  opt.label = "RESIZED";
  opt.files = NtfsDiskFiles(shape);
  if (!DiskWithVolume(out, Fs::kNtfs, kNtfsFirst, shape.sectors,
                      static_cast<std::uint32_t>(kNtfsDiskBytes / 512) - kNtfsFirst - shape.sectors, opt))
    return false;
  const std::string script = "label: dos\nstart=" + std::to_string(kNtfsFirst) + ", size=" +
                             std::to_string(shape.sectors) + ", type=7\n";
  return testrig::Sfdisk(out, script);
}
bool NtfsDiskHalf(const std::string& out, const std::vector<std::string>&) { return NtfsDisk(out, kNtfsDisk); }
bool NtfsDiskFull(const std::string& out, const std::vector<std::string>&) { return NtfsDisk(out, kNtfsFull); }

}  // namespace

int main(int argc, char** argv) {
  return testrig::RecipeMain(argc, argv,
                             {{"fat-bounds", FatBounds}, {"fat32-half", Fat32Half}, {"fat16-disk", Fat16Disk},
                              {"probe-volumes", ProbeVolumes}, {"fat16-root100", Fat16Root100},
                              {"ntfs-disk", NtfsDiskHalf}, {"ntfs-full", NtfsDiskFull}});
}
