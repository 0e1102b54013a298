#pragma once
// Readers, image builders and listings shared by the library's tests.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tornak/Tornak.h"

namespace tornaktest {

// A reader over bytes in memory; it can be told to fail and counts requests.
class MemoryReader : public tornak::reader {
 public:
  // With `padTo`, the medium is that long and reads zeros past the bytes.
  explicit MemoryReader(std::string bytes, std::uint64_t padTo = 0) : m_bytes(std::move(bytes)), m_padTo(padTo) {}
  std::uint64_t size() override { return std::max<std::uint64_t>(m_bytes.size(), m_padTo); }
  bool read(std::uint64_t offset, void* buffer, std::uint32_t length) override {
    ++reads;
    if (fail || offset > size() || size() - offset < length) return false;
    auto* out = static_cast<char*>(buffer);
    std::memset(out, 0, length);
    if (offset < m_bytes.size())
      std::memcpy(out, m_bytes.data() + offset, std::min<std::uint64_t>(length, m_bytes.size() - offset));
    return true;
  }
  std::string& bytes() { return m_bytes; }
  bool fail = false;
  int reads = 0;

 private:
  std::string m_bytes;
  std::uint64_t m_padTo;
};

// A cancel check that answers true from its n-th question on.
class CountdownCancel : public tornak::cancel_check {
 public:
  explicit CountdownCancel(int after) : m_left(after) {}
  bool cancelled() override { return m_left-- <= 0; }

 private:
  int m_left;
};

// A tree to put into an image: relative path -> contents; a path ending in
// "/" is an empty folder.
using Tree = std::map<std::string, std::string>;

// Writes the tree under `dir`.
void StageTree(const std::string& dir, const Tree& tree);

// Builds an image with `argv` (the tool and its options; the output file and
// the source folder are appended as "-o OUT DIR"). Empty on failure, with the
// tool's output added to the test's failure.
std::string BuildIso(const std::string& out, const std::vector<std::string>& argv, const std::string& dir);

// One file or directory of a listing. `path` is the ISO 9660 path without
// version suffixes, "/" separated, no leading slash.
struct Node {
  bool dir = false;
  std::uint64_t size = 0;
  std::uint32_t extent = 0;
  std::string parent;  // the path of its directory ("" for the root)
  bool operator==(const Node&) const = default;
};
using Listing = std::map<std::string, Node>;

// The primary tree as `isoinfo <options> -l` prints it ("." and ".." left
// out); names keep the version when `keepVersion`.
Listing IsoinfoListing(const std::string& image, const std::vector<std::string>& options, bool keepVersion = false);

// Walks the whole tree through the library (rewind, next, name kind 1).
// Fails the test on any library failure.
Listing LibraryListing(tornak::iso* image);

// Reads a file through the library in pieces of `chunk` bytes.
std::string ReadWhole(tornak::iso::const_file* file, std::uint32_t chunk = 7000);

// Finds a file or directory by its ISO path through the library.
const tornak::dir_entry* Find(tornak::iso* image, const std::string& path);

std::string LastText();
int LastCode();

// Byte position in `image` of the directory record whose identifier is
// `name` (with version), inside the directory at `extent` of `size` bytes;
// 0 (and a test failure) when there is none.
std::uint64_t RecordPosition(const std::string& image, std::uint32_t extent, std::uint64_t size,
                             const std::string& name);

// Deterministic bytes for test files.
std::string Pattern(std::size_t n, unsigned seed);

// The trees of the shared images (recipes/IsoRecipes.cpp makes them; tests
// read them with testrig::SharedImage):
//   "tornak-interface"    InterfaceTree() by xorriso -as mkisofs
//   "tornak-small"        SmallTree() by xorriso -as mkisofs
//   "tornak-bm-TOOL"      BmTree() by BmToolArgs(TOOL), TOOL xorriso or genisoimage
Tree InterfaceTree();
Tree SmallTree();
const Tree& BmTree();
std::vector<std::string> BmToolArgs(const std::string& tool);

}  // namespace tornaktest
