// The fixtures' own ground: a populated volume passes reiserfsck (its
// recipe checks) and lists, through debugreiserfs, exactly the files it was
// given.
#include <gtest/gtest.h>

#include "tests/fixtures/Fixtures.h"
#include "vavezu/fsengines/reiserfs/tests/ReiserFixtures.h"

namespace {

using namespace reiserfix;

TEST(ReiserFixtures, PopulatedVolumesListTheirFiles) {
  ZREQUIRE_TOOL("debugreiserfs");
  for (const PopulatedCase* c : {&kPop36, &kPop35, &kCut}) {
    SCOPED_TRACE(c->fixture);
    const std::string image = testrig::SharedImage(c->fixture);
    ASSERT_FALSE(image.empty());
    std::string error;
    const auto listed = ListVolume(image, std::uint64_t{kVolumeFirst} * 512, c->sectors, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(testrig::ManifestDifference(listed, testrig::ManifestOfFiles(FilesOf(*c), testrig::Fs::kReiser)), "");
  }
}

}  // namespace
