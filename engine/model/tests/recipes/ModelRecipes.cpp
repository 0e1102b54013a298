// Recipes of the model tests' shared disks:
//   model-recipes partition-fs|layout-commit OUT
#include "engine/model/tests/PartitionFsCases.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using testrig::Fs;

// One partition of each file system of partitionfs::kCases, with its label.
bool PartitionFs(const std::string& out, const std::vector<std::string>&) {
  const auto spans = partitionfs::CaseSpans();
  std::string script = "label: dos\n";
  for (const auto& p : spans)
    script += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.sectors) + ", type=" + p.type + "\n";
  testrig::MakeImage(out, partitionfs::CaseDiskBytes());
  if (!testrig::Sfdisk(out, script)) return false;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    testrig::FormatOptions o;
    o.label = partitionfs::kCases[i].label;
    if (!testrig::FormatPartition(out, spans[i], partitionfs::kCases[i].fs, o)) return false;
  }
  return true;
}

// A FAT16 primary and, in an extended partition, an ext2 logical.
bool LayoutCommit(const std::string& out, const std::vector<std::string>&) {
  testrig::MakeImage(out, 40 * testrig::kCyl * testrig::kSector);
  if (!testrig::Sfdisk(out,
                       "label: dos\nlabel-id: 0xcafebabe\n"
                       "start=16065, size=64260, type=6\n"
                       "start=160650, size=321300, type=5\n"
                       "start=160713, size=80262, type=83\n"))
    return false;
  const auto parts = testrig::ListPartitions(out);
  return parts.size() == 3 && testrig::FormatPartition(out, parts[0], Fs::kFat16, {"KEEPME"}) &&
         testrig::FormatPartition(out, parts[2], Fs::kExt2, {"LOGICAL"});
}

}  // namespace

int main(int argc, char** argv) {
  return testrig::RecipeMain(argc, argv, {{"partition-fs", PartitionFs}, {"layout-commit", LayoutCommit}});
}
