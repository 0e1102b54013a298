#include "tests/fixtures/Regex.h"
#include "tornak/tests/IsoTestSupport.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/fixtures/Fixtures.h"

namespace tornaktest {

namespace fs = std::filesystem;

void StageTree(const std::string& dir, const Tree& tree) {
  for (const auto& [path, data] : tree) {
    if (!path.empty() && path.back() == '/') {
      fs::create_directories(dir + "/" + path);
    } else {
      testrig::WriteFile(dir + "/" + path, data);
    }
  }
}

std::string BuildIso(const std::string& out, const std::vector<std::string>& argv, const std::string& dir) {
  std::vector<std::string> args = argv;
  args.insert(args.end(), {"-o", out, dir});
  testrig::RunResult r = testrig::RunTool(args);
  if (!r.ok()) {
    ADD_FAILURE() << argv[0] << " failed: " << r.err;
    return "";
  }
  return out;
}

Listing IsoinfoListing(const std::string& image, const std::vector<std::string>& options, bool keepVersion) {
  std::vector<std::string> args{"isoinfo", "-i", image};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("-l");
  testrig::RunResult r = testrig::RunTool(args);
  EXPECT_TRUE(r.ok()) << r.err;
  Listing out;
  // "Directory listing of /DOCS/SUB/" then one line per record:
  // "d---------   0    0    0            2048 Dec 16 2026 [     23 02]  SUB "
  static const std::string kHeader("^Directory listing of /(.*)$");
  static const std::string kLine(R"(^(.)\S*\s+\d+\s+\d+\s+\d+\s+(\d+)\s+\S+\s+\d+\s+\d+\s+\[\s*(\d+)\s+\d+\]\s+(.*?)\s?$)");
  std::istringstream in(r.out);
  std::string line, dir;
  testrig::RegexGroups m;
  while (std::getline(in, line)) {
    if (testrig::RegexMatch(line, kHeader, &m)) {
      dir = m[1];
      if (!dir.empty() && dir.back() == '/') dir.pop_back();
      continue;
    }
    if (!testrig::RegexMatch(line, kLine, &m)) continue;
    std::string name = m[4];
    if (name == "." || name == "..") continue;
    if (!keepVersion) {
      auto semi = name.find(';');
      if (semi != std::string::npos) name.resize(semi);
    }
    Node n;
    n.dir = m[1] == "d";
    n.size = std::stoull(m[2]);
    n.extent = static_cast<std::uint32_t>(std::stoul(m[3]));
    n.parent = dir;
    out[dir.empty() ? name : dir + "/" + name] = n;
  }
  return out;
}

namespace {
void WalkInto(tornak::iso::const_dir* d, const std::string& path, Listing& out) {
  ASSERT_TRUE(d->rewind());
  for (;;) {
    const tornak::dir_entry* e = d->next();
    ASSERT_NE(e, nullptr) << path << ": " << LastText();
    if (e->kind == tornak::kEntryEnd) break;
    Node n;
    n.parent = path;
    std::string name;
    if (auto* f = tornak::entry_file(e)) {
      const char* nm = f->name(1);
      ASSERT_NE(nm, nullptr) << LastText();
      name = nm;
      n.size = f->size();
      n.extent = f->extent();
    } else {
      auto* sub = tornak::entry_dir(e);
      ASSERT_NE(sub, nullptr);
      const char* nm = sub->name(1);
      ASSERT_NE(nm, nullptr) << LastText();
      name = nm;
      n.dir = true;
    }
    std::string full = path.empty() ? name : path + "/" + name;
    if (n.dir) {
      WalkInto(tornak::entry_dir(e), full, out);
    }
    out[full] = n;
  }
}
}  // namespace

Listing LibraryListing(tornak::iso* image) {
  Listing out;
  tornak::iso::const_dir* root = image->root();
  EXPECT_NE(root, nullptr) << LastText();
  if (root) WalkInto(root, "", out);
  return out;
}

std::string ReadWhole(tornak::iso::const_file* file, std::uint32_t chunk) {
  std::string data(file->size(), '\0');
  for (std::uint64_t at = 0; at < data.size();) {
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, data.size() - at));
    if (!file->read(at, data.data() + at, n)) {
      ADD_FAILURE() << "read at " << at << ": " << LastText();
      return "";
    }
    at += n;
  }
  return data;
}

const tornak::dir_entry* Find(tornak::iso* image, const std::string& path) {
  tornak::iso::const_dir* d = image->root();
  if (!d) return nullptr;
  std::istringstream in(path);
  std::string part;
  std::vector<std::string> parts;
  while (std::getline(in, part, '/')) parts.push_back(part);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    d->rewind();
    const tornak::dir_entry* hit = nullptr;
    for (const tornak::dir_entry* e = d->next(); e && e->kind != tornak::kEntryEnd; e = d->next()) {
      tornak::iso::fsinfo* info = e->kind == tornak::kEntryFile
                                      ? static_cast<tornak::iso::fsinfo*>(tornak::entry_file(e))
                                      : static_cast<tornak::iso::fsinfo*>(tornak::entry_dir(e));
      const char* nm = info->name(1);
      if (nm && parts[i] == nm) {
        hit = e;
        break;
      }
    }
    if (!hit) return nullptr;
    if (i + 1 == parts.size()) return hit;
    d = tornak::entry_dir(hit);
    if (!d) return nullptr;
  }
  return nullptr;
}

std::string LastText() {
  const tornak::last_error* e = lasterr();
  return e->text ? e->text : "(null)";
}
int LastCode() { return lasterr()->code; }

std::uint64_t RecordPosition(const std::string& image, std::uint32_t extent, std::uint64_t size,
                             const std::string& name) {
  constexpr std::uint64_t kBlock = 2048;
  const std::uint64_t start = std::uint64_t{extent} * kBlock;
  for (std::uint64_t at = start; at < start + size && at + 34 <= image.size();) {
    const auto len = static_cast<std::uint8_t>(image[at]);
    if (len == 0) {
      at = (at / kBlock + 1) * kBlock;
      continue;
    }
    const auto idLen = static_cast<std::uint8_t>(image[at + 32]);
    if (idLen == name.size() && image.compare(at + 33, idLen, name) == 0) return at;
    at += len;
  }
  ADD_FAILURE() << "no record " << name << " in the directory at " << extent;
  return 0;
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

Tree InterfaceTree() { return {{"a.txt", "hello"}, {"docs/b.txt", "bee"}}; }

Tree SmallTree() {
  Tree t{{"a.txt", "hello"}, {"docs/b.txt", "bee"}, {"docs/sub/c.txt", "sea"}, {"boot.img", Pattern(2048, 1)}};
  for (int i = 0; i < 60; ++i) t["many/entry_number_" + std::to_string(i) + ".txt"] = "x";
  return t;
}

const Tree& BmTree() {
  static const Tree t{
      {"bm_mbr", Pattern(2048, 10)},
      {"BM.BIN", Pattern(1500, 11)},
      {"bm_stat", std::string(512, '\0')},
      {"bm_hide", Pattern(600, 12)},
      {"a.txt", "plain file"},
      {"boot/vmlinuz", Pattern(10000, 13)},
      {"boot/cmdline.txt", "root=/dev/ram0 quiet"},
      {"boot/initrd.gz", Pattern(30000, 14)},
      {"boot/alt/vmlinuz2", Pattern(8000, 15)},
      {"boot/empty.dat", ""},
  };
  return t;
}

std::vector<std::string> BmToolArgs(const std::string& tool) {
  std::vector<std::string> argv = tool == "xorriso" ? std::vector<std::string>{"xorriso", "-as", "mkisofs"}
                                                     : std::vector<std::string>{"genisoimage", "-quiet"};
  argv.insert(argv.end(), {"-no-pad", "-b", "bm_mbr", "-no-emul-boot", "-boot-load-size", "4"});
  return argv;
}

}  // namespace tornaktest
