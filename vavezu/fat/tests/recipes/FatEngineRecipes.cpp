// Recipes of the FAT engine tests' shared disks (FatEngineFixtures.h):
//   fateng-recipes volumes|shrink|bigfile OUT
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "vavezu/fat/tests/FatEngineFixtures.h"

namespace {

// Makes one image per row of kVolumes in the directory OUT. The first step that fails ends the run
// with false, and the images made before it stay on disk.
bool Volumes(const std::string& out, const std::vector<std::string>&) {
  ::mkdir(out.c_str(), 0755);
  for (const fateng::VolumeCase& v : fateng::kVolumes) {
    const std::string image = out + "/" + v.name + ".img";
    testrig::MakeImage(image, std::uint64_t{v.diskMib} * testrig::kMiB);
    const std::string first = std::to_string(fateng::kFirst), size = std::to_string(v.sectors);
    // The same start, length and type go to the partition table here and to FormatPartition below;
    // the two must agree, or the file system would not fill its table entry.
    if (!testrig::Sfdisk(image, "label: dos\nstart=" + first + ", size=" + size + ", type=" + v.type + "\n"))
      return false;
    testrig::FormatOptions opt;
    opt.label = "TREE";
    opt.files = fateng::TreeFiles(v, true);
    opt.extraArgs = {"-s", v.spc};
    if (!testrig::FormatPartition(image, testrig::PartSpan{fateng::kFirst, v.sectors, v.type}, v.fs, opt))
      return false;
    // Holes between the pieces, then a file that fills them.
    const std::string at = image + "@@" + std::to_string(std::uint64_t{fateng::kFirst} * 512);
    std::vector<std::string> del{"mdel", "-i", at};
    // Deletes pieces 0, 2, 4 and so on. The odd pieces stay and keep the freed clusters apart, so
    // WHOLE.BIN has to go into separate holes.
    for (int i = 0; i < fateng::kFragPieces; i += 2) del.push_back("::/" + fateng::FragPiece(i));
    if (!testrig::RunTool(del, "", {{"MTOOLS_SKIP_CHECK", "1"}}).ok()) return false;
    // Each round reuses this one name, and the file is removed before the result of mcopy is
    // tested, so a failed copy leaves no temporary file behind.
    const std::string whole = out + "/whole.tmp";
    testrig::WriteFile(whole, fateng::FragWhole(v));
    const bool put = testrig::RunTool({"mcopy", "-o", "-i", at, whole, "::/FRAG/WHOLE.BIN"}, "",
                                      {{"MTOOLS_SKIP_CHECK", "1"}}).ok();
    ::unlink(whole.c_str());
    if (!put) return false;
  }
  return true;
}

// OUT is the image file itself here, not a directory as in Volumes.
bool Shrink(const std::string& out, const std::vector<std::string>&) {
  const fateng::VolumeCase& v = fateng::kShrinkVolume;
  testrig::MakeImage(out, std::uint64_t{v.diskMib} * testrig::kMiB);
  const std::string first = std::to_string(fateng::kFirst), size = std::to_string(v.sectors);
  if (!testrig::Sfdisk(out, "label: dos\nstart=" + first + ", size=" + size + ", type=" + v.type + "\n")) return false;
  testrig::FormatOptions opt;
  // 11 MiB (11534336 bytes) that hold clusters while ShrinkFiles are put on the volume.
  opt.files = {{"FILLER.BIN", std::string(11u << 20, 'f')}};
  opt.extraArgs = {"-s", v.spc};
  if (!testrig::FormatPartition(out, testrig::PartSpan{fateng::kFirst, v.sectors, v.type}, v.fs, opt)) return false;
  // mtools takes a partition inside an image as FILE@@OFFSET with the offset in bytes, hence
  // sector times 512, widened to 64 bits first.
  const std::string at = out + "@@" + std::to_string(std::uint64_t{fateng::kFirst} * 512);
  if (!testrig::FatPut(at, fateng::ShrinkFiles())) return false;
  // The filler must go last: deleted before FatPut, its clusters would be free for the files that
  // are meant to lie outside them.
  return testrig::RunTool({"mdel", "-i", at, "::/FILLER.BIN"}, "", {{"MTOOLS_SKIP_CHECK", "1"}}).ok();
}

// mcopy writes the big file's zeros in full: where memory can hold them the
// image is built in /dev/shm, so the disk only sees the sparse result.
std::string DenseWorkDir(const std::string& out, std::uint64_t bytes) {
  struct statvfs st{};
  // Asks for more than twice the image size: a 1 GiB image needs over 2 GiB available. If statvfs
  // fails, or there is less room, the work is done in OUT.
  if (::statvfs("/dev/shm", &st) == 0 && std::uint64_t{st.f_bavail} * st.f_frsize > 2 * bytes) {
    char dir[] = "/dev/shm/fateng-XXXXXX";
    // mkdtemp writes the final name over the X's, so dir has to be a writable array. The caller
    // owns the new directory and knows it by its differing from OUT.
    if (::mkdtemp(dir)) return dir;
  }
  return out;
}

// A copy that leaves a hole for every 4 KiB block of zeros: the big file's
// noise lies in every MiB, so coarser holes would leave nothing out.
bool CopyWithoutZeros(const std::string& from, const std::string& to) {
  constexpr std::size_t kBlock = 4096;
  static const char zero[kBlock] = {};
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  struct stat st{};
  // The target gets its full length before any data. Blocks skipped later then read as zeros, and
  // a file that ends in zeros still keeps its size.
  bool ok = in >= 0 && out >= 0 && ::fstat(in, &st) == 0 && ::ftruncate(out, st.st_size) == 0;
  std::vector<char> buf(testrig::kMiB);
  for (off_t at = 0; ok && at < st.st_size;) {
    const ssize_t got = ::pread(in, buf.data(), buf.size(), at);
    // End of file before st_size counts as a failure too; otherwise the loop would never advance.
    ok = got > 0;
    for (ssize_t b = 0; ok && b < got; b += kBlock) {
      // The last block may be short: 10000 bytes read are tested as 4096, 4096 and 1808.
      const std::size_t n = std::min<std::size_t>(kBlock, static_cast<std::size_t>(got - b));
      if (std::memcmp(buf.data() + b, zero, n) != 0)
        ok = ::pwrite(out, buf.data() + b, n, at + b) == static_cast<ssize_t>(n);
    }
    at += ok ? got : 0;
  }
  if (in >= 0) ::close(in);
  // close comes before ok in the chain, so the descriptor is released after a failure as well, and
  // an error that only close reports fails the copy.
  return out >= 0 && ::close(out) == 0 && ok;
}

bool BigFile(const std::string& out, const std::vector<std::string>&) {
  const fateng::VolumeCase& v = fateng::kBigVolume;
  ::mkdir(out.c_str(), 0755);
  const std::string work = DenseWorkDir(out, std::uint64_t{v.diskMib} * testrig::kMiB);
  const std::string image = work + "/disk.img";
  // Whatever happens, nothing of the work is left in memory.
  struct Cleanup {
    std::string dir, image, dense;
    ~Cleanup() {
      ::unlink(dense.c_str());
      // With OUT as the work directory dir is empty, and the image path is then also that of the
      // finished result, which must survive this destructor.
      if (!dir.empty()) {
        ::unlink(image.c_str());
        ::rmdir(dir.c_str());
      }
    }
  } cleanup{work != out ? work : "", image, work + "/dense.tmp"};
  testrig::MakeImage(image, std::uint64_t{v.diskMib} * testrig::kMiB);
  const std::string first = std::to_string(fateng::kFirst), size = std::to_string(v.sectors);
  if (!testrig::Sfdisk(image, "label: dos\nstart=" + first + ", size=" + size + ", type=" + v.type + "\n"))
    return false;
  testrig::FormatOptions opt;
  opt.extraArgs = {"-s", v.spc};
  if (!testrig::FormatPartition(image, testrig::PartSpan{fateng::kFirst, v.sectors, v.type}, v.fs, opt)) return false;
  const std::string at = image + "@@" + std::to_string(std::uint64_t{fateng::kFirst} * 512);
  const std::string filler = out + "/filler.tmp", big = out + "/BIG.BIN";
  const std::map<std::string, std::string> mtools = {{"MTOOLS_SKIP_CHECK", "1"}};
  // The order shapes the volume: the filler takes its 400 MiB first, the big and the small files
  // are allocated around it, and only then is its space freed. The chain stops at the first
  // failure, but both source files are removed either way.
  bool ok = fateng::SparseFile(filler, 400 * testrig::kMiB, 1) && fateng::WriteBigFile(big) &&
            testrig::RunTool({"mcopy", "-i", at, filler, "::/FILLER.BIN"}, "", mtools).ok() &&
            testrig::RunTool({"mcopy", "-i", at, big, "::/BIG.BIN"}, "", mtools).ok() &&
            testrig::FatPut(at, fateng::BigSmallFiles()) &&
            testrig::RunTool({"mdel", "-i", at, "::/FILLER.BIN"}, "", mtools).ok();
  ::unlink(filler.c_str());
  ::unlink(big.c_str());
  // mcopy wrote the zeros: only the blocks that hold data are copied, so
  // the image is sparse again.
  const std::string dense = work + "/dense.tmp";
  // The rename is needed when the work directory is OUT: source and target would otherwise be one
  // file, which O_TRUNC would empty before it was read.
  return ok && ::rename(image.c_str(), dense.c_str()) == 0 && CopyWithoutZeros(dense, out + "/disk.img");
}

}  // namespace

int main(int argc, char** argv) {
  return testrig::RecipeMain(argc, argv, {{"volumes", Volumes}, {"shrink", Shrink}, {"bigfile", BigFile}});
}
