// Recipes of the engine tests' shared disks:
//   core-recipes diskcopy-source OUT NAME (a row of diskcopy::kSources)
#include "engine/core/tests/DiskCopySources.h"
#include "tests/fixtures/Fixtures.h"

namespace {

bool DiskCopySource(const std::string& out, const std::vector<std::string>& args) {
  const diskcopy::Source* source = nullptr;
  for (const auto& s : diskcopy::kSources)
    if (!args.empty() && args[0] == s.name) source = &s;
  if (!source) {
    ADD_FAILURE() << "diskcopy-source wants the name of a row of diskcopy::kSources";
    return false;
  }
  testrig::MakeImage(out, 64 * testrig::kMiB);
  if (!(source->layout ? testrig::Sfdisk(out, source->layout)
                       : testrig::Sgdisk(out, {"-o", "-n", "1:2048:+10M", "-t", "1:0700", "-c", "1:fatdata", "-n",
                                               "2:0:+20M", "-t", "2:8300", "-c", "2:linux"})))
    return false;
  const auto parts = testrig::ListPartitions(out);
  if (parts.size() != source->extIndex + 1) {
    ADD_FAILURE() << "the layout has " << parts.size() << " partitions";
    return false;
  }
  testrig::FormatOptions fat;
  fat.label = "SRCFAT";
  fat.files = diskcopy::kFatFiles;
  testrig::FormatOptions ext;
  ext.files = diskcopy::kExtFiles;
  return testrig::FormatPartition(out, parts[0], testrig::Fs::kFat16, fat) &&
         testrig::FormatPartition(out, parts[source->extIndex], testrig::Fs::kExt2, ext);
}

}  // namespace

int main(int argc, char** argv) { return testrig::RecipeMain(argc, argv, {{"diskcopy-source", DiskCopySource}}); }
