/*
 * Builds images from host folders and turns the text output of xorriso, isoinfo and diff into sets
 * of paths or a yes/no answer that tests can compare. The listings share one path form, starting
 * with a slash and relative to the listed root, so a host folder and each view of an image can be
 * compared as sets. Tools run through one wrapper that fixes the locale; without it, non-ASCII
 * names could come out differently.
 */
#include "cdb/tests/CdbTestTree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace cdbtest {

testrig::RunResult Tool(const std::vector<std::string>& argv) {
  return testrig::RunTool(argv, "", {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
}

namespace {
// The prefix grows with the recursion: from "", an entry a becomes /a and its child b becomes
// /a/b. A link to a directory is listed but not entered, as lstat reports the link itself.
void ListInto(const std::string& folder, const std::string& prefix, std::set<std::string>& out) {
  // lstat only: a link whose target cannot even be looked up is listed too.
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    out.insert(prefix + "/" + name);
    struct stat st;
    if (lstat(e.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ListInto(e.path().string(), prefix + "/" + name, out);
  }
}
}  // namespace

std::set<std::string> HostListing(const std::string& folder) {
  std::set<std::string> out;
  ListInto(folder, "", out);
  return out;
}

std::set<std::string> XorrisoListing(const std::string& image, bool rockRidge) {
  std::vector<std::string> argv{"xorriso", "-charset", "UTF-8"};
  if (!rockRidge) {
    argv.push_back("-rockridge");
    argv.push_back("off");
  }
  argv.insert(argv.end(), {"-indev", image, "-find", "/"});
  testrig::RunResult r = Tool(argv);
  std::set<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // Only lines wholly in single quotes are paths; the length check keeps a lone quote from
    // passing as both ends.
    if (line.size() < 2 || line.front() != '\'' || line.back() != '\'') continue;
    std::string path = line.substr(1, line.size() - 2);
    // xorriso writes a quote inside a name as '"'"'
    for (size_t p; (p = path.find("'\"'\"'")) != std::string::npos;) path.replace(p, 5, "'");
    if (path != "/") out.insert(path);
  }
  return out;
}

std::set<std::string> IsoinfoListing(const std::string& image, const std::string& view) {
  std::vector<std::string> argv{"isoinfo"};
  if (!view.empty()) argv.push_back(view);
  argv.insert(argv.end(), {"-l", "-i", image});
  testrig::RunResult r = Tool(argv);
  std::set<std::string> out;
  std::string dir;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const std::string header = "Directory listing of ";
    if (line.rfind(header, 0) == 0) {
      dir = line.substr(header.size());
      continue;
    }
    // The name starts after the bracket that closes the extent column. The directory comes from
    // the last header line seen and already ends in a slash.
    size_t bracket = line.find("]  ");
    if (line.empty() || bracket == std::string::npos) continue;
    std::string name = line.substr(bracket + 3);
    // Only a line whose mode starts with l loses its arrow and target, so a plain file with an
    // arrow in its name keeps it. Other lines lose one trailing blank.
    if (line[0] == 'l' && name.find(" -> ") != std::string::npos) name.resize(name.find(" -> "));
    else if (!name.empty() && name.back() == ' ') name.pop_back();
    if (name == "." || name == ".." || name.empty()) continue;
    // The version number is not part of the name.
    if (view != "-R" && name.size() > 2 && name.compare(name.size() - 2, 2, ";1") == 0) name.resize(name.size() - 2);
    out.insert(dir + name);
  }
  return out;
}

bool BuildImage(const std::string& folder, const std::string& image, CdbImageKind kind, const std::string& volumeId) {
  CdbImageOptions o;
  o.kind = kind;
  o.volumeId = volumeId;
  Ccdb_BaseFileSystem* f = nullptr;
  int32_t s = CdbCreateImageFileSystem(o, &f);
  // Each step runs only while the status is 0, and the delete below is reached either way; on a
  // null pointer it does nothing.
  if (s == 0) s = CdbAddHostTree(f, f->GetRootNode(), folder);
  if (s == 0) s = CdbWriteImageFile(f, image);
  delete f;
  EXPECT_EQ(s, 0) << "building " << image;
  return s == 0;
}

Ccdb_BaseTreeNode* FindChild(Ccdb_BaseTreeNode* dir, const std::string& name) {
  for (Ccdb_BaseTreeNode* c = dir ? dir->FirstChild() : nullptr; c; c = c->NextSibling())
    if (CdbNodeHostName(c) == name) return c;
  return nullptr;
}

void WritePattern(const std::string& path, size_t size, unsigned seed) {
  std::string data(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    // Unsigned arithmetic wraps by definition, so a seed gives the same bytes on each run. Bits 16
    // to 23 are used because the low bits of such a generator repeat quickly.
    x = x * 1103515245u + 12345u;
    data[i] = static_cast<char>(x >> 16);
  }
  testrig::WriteFile(path, data);
}

bool SameTree(const std::string& a, const std::string& b, std::string* why) {
  testrig::RunResult r = Tool({"diff", "-r", "--no-dereference", a, b});
  if (!r.ok()) {
    if (why) *why = r.out + r.err;
    return false;
  }
  // diff has already matched names, contents and link targets, but it ignores modes, so these are
  // compared here. Walking one side is enough once the names agree.
  for (const std::string& p : HostListing(a)) {
    struct stat x, y;
    if (lstat((a + p).c_str(), &x) != 0 || lstat((b + p).c_str(), &y) != 0) {
      if (why) *why = "missing " + p;
      return false;
    }
    if (!S_ISLNK(x.st_mode) && (x.st_mode & 07777) != (y.st_mode & 07777)) {
      if (why) *why = "mode of " + p;
      return false;
    }
  }
  return true;
}

}  // namespace cdbtest
