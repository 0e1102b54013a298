#pragma once
// Helpers of the image tests: source trees on disk, listings by the real
// tools, node lookup.
#include <set>
#include <string>
#include <vector>

#include "cdb/CdbHostTree.h"
#include "tests/fixtures/Fixtures.h"

namespace cdbtest {

// Runs a tool in a UTF-8 locale, so tools show names as they are.
testrig::RunResult Tool(const std::vector<std::string>& argv);

// Every path below a folder ("/a", "/a/b"), as find prints it.
std::set<std::string> HostListing(const std::string& folder);
// Paths of an image as `xorriso -find` prints them (Rock Ridge names, or the
// Joliet names with rockRidge false).
std::set<std::string> XorrisoListing(const std::string& image, bool rockRidge = true);
// Paths of an image as `isoinfo -l` prints them with the given view flag
// ("" plain ISO 9660, "-R" Rock Ridge, "-J" Joliet), "." and ".." aside.
std::set<std::string> IsoinfoListing(const std::string& image, const std::string& view);
// Builds an image of a folder with our builder; fails the test on error.
bool BuildImage(const std::string& folder, const std::string& image, CdbImageKind kind,
                const std::string& volumeId = "TESTVOL");
// The child of a directory node with that host name, or null.
Ccdb_BaseTreeNode* FindChild(Ccdb_BaseTreeNode* dir, const std::string& name);
// Writes a file of `size` bytes whose content depends on `seed`.
void WritePattern(const std::string& path, size_t size, unsigned seed);
// Whether two folders hold the same names, contents, link targets and modes.
bool SameTree(const std::string& a, const std::string& b, std::string* why);

}  // namespace cdbtest
