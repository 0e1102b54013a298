// The attributes and run lists the engine reads equal what sleuthkit's istat
// and ntfsinfo show, over a sample of records that covers every kind of file
// in the fixture: system files, large directories, compressed, sparse and
// multi-stream files, hard links and attribute lists.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>
#include <sstream>

#include "platform/mirlo/mirlo.h"
#include "tests/fixtures/Regex.h"
#include "vavezu/ntfs/Lznt1.h"
#include "vavezu/ntfs/NtfsNames.h"
#include "vavezu/ntfs/tests/NtfsTestRig.h"

using namespace ntfstest;

namespace {

// One attribute reduced to what both readers can report, so that Ours and Istat fill the same
// fields. A resident attribute leaves the cluster list empty and repeats its size as the
// initialized size. A nameless one is called "N/A" on both sides.
struct AttrView {
  std::string name;
  bool resident = false;
  std::uint64_t size = 0;
  std::uint64_t initialized = 0;
  std::vector<std::uint64_t> clusters;  // one per VCN, 0 where sparse
};
// The name is left out because it is part of the map key, so the views in one list share it. A new
// field must be added here, or neither the sort nor the equality below will see it.
bool operator<(const AttrView& a, const AttrView& b) {
  return std::tie(a.resident, a.size, a.initialized, a.clusters) < std::tie(b.resident, b.size, b.initialized, b.clusters);
}
// Built on the order above, so that two views are equal exactly when sorting cannot tell them
// apart.
bool operator==(const AttrView& a, const AttrView& b) { return !(a < b) && !(b < a); }
// Attributes by type and name (sleuthkit numbers the attributes of extension
// records its own way, so ids do not match); several of one kind, such as
// the names of a file with hard links, compare as a sorted list.
using AttrKey = std::pair<std::uint32_t, std::string>;
using AttrMap = std::map<AttrKey, std::vector<AttrView>>;
void Sort(AttrMap& m) {
  for (auto& [k, v] : m) std::sort(v.begin(), v.end());
}

// The length counts UTF-16 units, not bytes. The copy gives the converter the terminating zero
// that a name inside a record lacks. Null or empty text becomes istat's "N/A", and a failed
// conversion becomes "?". At 255 units, the most a one-byte length can say, UTF-8 needs 765 bytes
// and a terminator, which fits the buffer.
std::string Utf8Name(const std::uint8_t* name, std::uint32_t length) {
  if (!name || !length) return "N/A";
  std::vector<std::uint16_t> units(length + 1, 0);
  std::memcpy(units.data(), name, 2 * length);
  char out[1024];
  return utf16stoutf8s(out, units.data(), sizeof out) < 0 ? "?" : out;
}

// Builds the engine's view of one record. It uses EXPECT because gtest's ASSERT macros return
// without a value and so cannot stand in a function that returns a map. A failed read is therefore
// reported and the walk goes on with whatever was loaded.
AttrMap Ours(CNtfsVolume& v, std::uint64_t number) {
  AttrMap out;
  CMftRecord r(&v);
  EXPECT_EQ(r.Read(CUInt64::FromValue(number)), 0u) << number;
  EXPECT_EQ(r.LoadAttributes(false, true), 0u) << number;
  for (CAttribute* a = r.FirstAttr(); a; a = a->next) {
    AttrView view;
    NtfsAttrHeader h = a->View();
    view.name = Utf8Name(a->Name(), a->NameLength());
    view.resident = !a->IsNonResident();
    if (view.resident) {
      // A resident value has no initialized size of its own. Istat fills the field the same way
      // when the tool prints none.
      view.size = view.initialized = h.ValueLength();
    } else {
      view.size = h.DataSize().Value();
      view.initialized = h.InitializedSize().Value();
      // Runs are spread out to one number per VCN, the form istat prints. A run of length 3 at LCN
      // 50 gives 50, 51, 52, and a hole of length 3 gives 0, 0, 0.
      for (const RunNode* n = a->Runs().GetFirstRun(); n; n = n->next)
        for (std::uint64_t i = 0; i < n->length; ++i) view.clusters.push_back(n->sparse ? 0 : n->lcn + i);
      // istat lists the clusters that hold the data size.
      const std::uint64_t shown = (view.size + v.clusterSize - 1) / v.clusterSize;
      // Runs may cover more than the data needs. With 5000 bytes in 4096-byte clusters the count
      // is (5000 + 4095) / 4096 = 2, so a list of 16 is cut to 2. The check keeps a shorter list
      // from being padded with zeros, which would look like holes.
      if (view.clusters.size() > shown) view.clusters.resize(shown);
    }
    out[{a->Type(), view.name}].push_back(view);
  }
  // The attribute list is the record's own, not part of the chain.
  if (r.HasList()) {
    // The view takes a mutable pointer, hence the cast; the header is only read through it here.
    NtfsAttrHeader h(const_cast<std::uint8_t*>(r.ListHeader()));
    AttrView view;
    view.name = "N/A";
    view.resident = !h.IsNonResident();
    view.size = view.initialized = r.ListLength();
    if (!view.resident) {
      view.initialized = h.InitializedSize().Value();
      for (const RunNode* n = r.ListRuns().GetFirstRun(); n; n = n->next)
        for (std::uint64_t i = 0; i < n->length; ++i) view.clusters.push_back(n->sparse ? 0 : n->lcn + i);
    }
    out[{ntfs::kAttrList, view.name}].push_back(view);
  }
  Sort(out);
  return out;
}

// Runs istat and turns its attribute section into the same map as Ours. A "Type:" line opens a new
// view, and the lines of numbers after it add clusters to that view.
AttrMap Istat(const std::string& image, std::uint64_t number) {
  AttrMap out;
  const auto r = testrig::RunTool({"istat", image, std::to_string(number)});
  EXPECT_TRUE(r.ok()) << r.err;
  // For "Type: $DATA (128-1)   Name: N/A   Non-Resident   size: 5000  init_size: 4096" the groups
  // used are 1 = 128, 3 = N/A, 4 = Non-Resident, 5 = 5000 and 7 = 4096. The name is matched
  // lazily, so it may hold spaces and still ends before the residency word. Flags such as ",
  // Sparse" are skipped.
  static const std::string kType(
      R"(^Type: \S+ \((\d+)-(\d+)\)\s+Name: (.*?)\s+(Resident|Non-Resident)(?:, \w+)*\s+size: (\d+)(\s+init_size: (\d+))?)");
  // When the heading is missing, find gives npos, and substr would throw on it. The smaller of the
  // two yields an empty text instead, hence an empty map, which the test rejects.
  std::istringstream in(r.out.substr(std::min(r.out.size(), r.out.find("\nAttributes:"))));
  AttrView* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    testrig::RegexGroups m;
    if (testrig::RegexSearch(line, kType, &m)) {
      auto& list = out[{static_cast<std::uint32_t>(std::stoul(m[1])), m[3]}];
      // Growing the vector may move its elements, and with them the view that current points at.
      // That does no harm because current is set again before its next use.
      list.emplace_back();
      AttrView& view = list.back();
      view.name = m[3];
      view.resident = m[4] == "Resident";
      view.size = std::stoull(m[5]);
      view.initialized = m[7].empty() ? view.size : std::stoull(m[7]);
      current = &view;
    } else if (current && !line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
      std::istringstream nums(line);
      for (std::uint64_t c; nums >> c;) current->clusters.push_back(c);
    }
  }
  Sort(out);
  return out;
}

// ntfsinfo's run list of one attribute, as (VCN, LCN or all ones for a hole, length).
using RunEntry = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
// Parses the verbose dump with three pieces of state: the attribute's type, its name and whether
// its run list is being read. Only attributes with at least one run enter the map, so resident
// ones are absent. Run lists of the same type and name are appended to one vector.
std::map<std::pair<std::uint32_t, std::string>, std::vector<RunEntry>> NtfsinfoRuns(const std::string& image,
                                                                              std::uint64_t number) {
  std::map<std::pair<std::uint32_t, std::string>, std::vector<RunEntry>> out;
  const auto r = testrig::RunTool({"ntfsinfo", "-v", "-i", std::to_string(number), image});
  std::istringstream in(r.out);
  static const std::string kDump(R"(^Dumping attribute \S+ \(0x([0-9a-f]+)\))");
  static const std::string kName(R"(Attribute name:\s+'(.*)')");
  // All three columns are hexadecimal. The first and third groups leave out the 0x, while the
  // second keeps it so that it can also match "<HOLE>".
  static const std::string kRun(R"(^\s+0x([0-9a-f]+)\s+(0x[0-9a-f]+|<HOLE>)\s+0x([0-9a-f]+)\s*$)");
  std::uint32_t type = 0;
  std::string name = "N/A";
  bool inRuns = false;
  for (std::string line; std::getline(in, line);) {
    testrig::RegexGroups m;
    if (testrig::RegexSearch(line, kDump, &m)) {
      type = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
      // Without this reset a nameless attribute would inherit the name of the one dumped before
      // it.
      name = "N/A";
      inRuns = false;
    } else if (testrig::RegexSearch(line, kName, &m)) {
      name = m[1];
    } else if (line.find("Runlist:") != std::string::npos) {
      inRuns = true;
    } else if (inRuns && testrig::RegexSearch(line, kRun, &m)) {
      // A hole becomes all ones rather than 0, so it stays distinct from a run at LCN 0.
      const std::uint64_t lcn = m[2] == "<HOLE>" ? ~0ull : std::stoull(std::string(m[2]).substr(2), nullptr, 16);
      out[{type, name}].emplace_back(std::stoull(m[1], nullptr, 16), lcn, std::stoull(m[3], nullptr, 16));
    } else {
      // The first line that is not a run ends the list, so later lines with similar columns are
      // not taken for runs.
      inRuns = false;
    }
  }
  return out;
}

// Joins runs that continue each other, so two listings of one run list compare.
std::vector<RunEntry> Merged(std::vector<RunEntry> runs) {
  std::vector<RunEntry> out;
  for (const RunEntry& r : runs) {
    if (!out.empty()) {
      auto& [v, l, n] = out.back();
      const bool hole = l == ~0ull;
      // Holes are tested apart because their LCN is all ones: adding a length of 1 would wrap to 0
      // and seem to continue into a run at LCN 0.
      if ((hole && std::get<1>(r) == ~0ull) || (!hole && l + n == std::get<1>(r))) {
        n += std::get<2>(r);
        continue;
      }
    }
    out.push_back(r);
  }
  return out;
}

// The records of the sample, by name from one listing of the volume.
std::vector<std::uint64_t> Sample(const std::string& image) {
  const auto r = testrig::RunTool({"ntfsls", "-R", "-a", "-i", image});
  EXPECT_TRUE(r.ok()) << r.err;
  const std::set<std::string> wanted = {"many",        "comp",     "numbers.txt",  "mixed.bin",        "zeros.bin",
                                        "random.bin",  "sparse.bin", "alist",      "target.txt",       "manystreams.txt",
                                        "streams.txt", "linked.txt", "leaf.txt",   "Long File Name.text", "f00001.dat",
                                        "f03000.dat",  "café.txt",   "level7"};
  // The system files are put in by number, so the sample has them whether or not the listing shows
  // them.
  std::vector<std::uint64_t> sample = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::istringstream in(r.out);
  static const std::string kLine(R"(^\s*(\d+)\s+(.*)$)");
  for (std::string line; std::getline(in, line);) {
    testrig::RegexGroups m;
    if (testrig::RegexMatch(line, kLine, &m) && wanted.count(m[2])) sample.push_back(std::stoull(m[1]));
  }
  // A file with several hard links is listed once for each name with the same record number.
  // Sorting brings the repeats together, as unique needs.
  std::sort(sample.begin(), sample.end());
  sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
  return sample;
}

}  // namespace

TEST(VolumeCompare, AttributesAndClustersEqualIstat) {
  ZREQUIRE_TOOL("istat");
  ZREQUIRE_TOOL("ntfsls");
  const std::string image = testrig::SharedImage("ntfs-big");
  ASSERT_FALSE(image.empty());
  CNtfsDisk disk(image, false);
  VolumePtr v = Mount(disk);
  ASSERT_TRUE(v);
  const auto sample = Sample(image);
  // The twelve system records and at least sixteen found by name. This fails when the listing no
  // longer parses, where the loop would otherwise pass on the system files alone.
  ASSERT_GE(sample.size(), 28u);
  for (std::uint64_t n : sample) {
    const auto ours = Ours(*v, n);
    const auto theirs = Istat(image, n);
    ASSERT_FALSE(theirs.empty()) << n;
    for (const auto& [key, t] : theirs) {
      // The bad-cluster stream's sparse run is not kept by the lenient reader.
      if (n == ntfs::kBadClusRecord && key.second == "$Bad") continue;
      auto it = ours.find(key);
      ASSERT_NE(it, ours.end()) << "record " << n << " attribute " << key.first << " " << key.second;
      EXPECT_EQ(it->second, t) << "record " << n << " attribute " << key.first << " " << key.second;
    }
    // The loop only proves that istat's attributes are among ours; equal counts rule out extra
    // ones on our side. The skipped $Bad key is still counted on both sides.
    EXPECT_EQ(ours.size(), theirs.size()) << "record " << n;
  }
}

TEST(VolumeCompare, RunListsEqualNtfsinfo) {
  ZREQUIRE_TOOL("ntfsinfo");
  const std::string image = testrig::SharedImage("ntfs-big");
  ASSERT_FALSE(image.empty());
  CNtfsDisk disk(image, false);
  VolumePtr v = Mount(disk);
  ASSERT_TRUE(v);
  // The inner loop does nothing when the tool's output yields no runs, so the comparisons are
  // counted and a minimum is required at the end.
  std::size_t compared = 0;
  for (std::uint64_t n : Sample(image)) {
    const auto theirs = NtfsinfoRuns(image, n);
    CMftRecord r(v.get());
    ASSERT_EQ(r.Read(CUInt64::FromValue(n)), 0u);
    ASSERT_EQ(r.LoadAttributes(false, true), 0u);
    for (const auto& [key, runs] : theirs) {
      if (n == ntfs::kBadClusRecord) continue;
      if (key.first == ntfs::kAttrList) {
        // The record keeps its list's runs itself.
        std::vector<RunEntry> ours;
        std::uint64_t vcn = 0;
        // The VCN is the sum of the lengths before a run, so it must be advanced before x moves
        // on. Runs of 8 and 4 clusters start at VCN 0 and 8.
        for (const RunNode* x = r.ListRuns().GetFirstRun(); x; vcn += x->length, x = x->next)
          ours.emplace_back(vcn, x->sparse ? ~0ull : x->lcn, x->length);
        EXPECT_EQ(Merged(ours), Merged(runs)) << "record " << n << " attribute list";
        ++compared;
        continue;
      }
      // Each byte becomes one UTF-16 unit, which is right for ASCII attribute names only.
      const std::vector<std::uint16_t> name(key.second.begin(), key.second.end());
      CAttribute* a = key.second == "N/A" ? r.FindAttribute(key.first) : r.FindAttribute(key.first, name.data(), name.size());
      ASSERT_TRUE(a && a->IsNonResident()) << n << " " << key.first << " " << key.second;
      std::vector<RunEntry> ours;
      std::uint64_t vcn = 0;
      for (const RunNode* x = a->Runs().GetFirstRun(); x; vcn += x->length, x = x->next)
        ours.emplace_back(vcn, x->sparse ? ~0ull : x->lcn, x->length);
      EXPECT_EQ(Merged(ours), Merged(runs)) << "record " << n << " attribute " << key.first << " " << key.second;
      ++compared;
    }
  }
  EXPECT_GE(compared, 15u);
}

namespace {

// Every directory of the volume as ntfsls -R lists it: path -> names in order.
using Listing = std::map<std::string, std::vector<std::string>>;

// A line such as "/many:" opens a directory, and the lines after it are its entries.
Listing NtfslsTree(const std::string& image, bool dosNames) {
  std::vector<std::string> argv = {"ntfsls", "-R", "-a", image};
  // Position 3 is just before the image, which stays the last argument.
  if (dosNames) argv.insert(argv.begin() + 3, "-x");
  const auto r = testrig::RunTool(argv);
  EXPECT_TRUE(r.ok()) << r.err;
  Listing out;
  std::istringstream in(r.out);
  std::string dir;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line.back() == ':' && line[0] == '/') {
      dir = line.substr(0, line.size() - 1);
      // Makes an entry for a directory even when it is empty. EngineTree does the same, and
      // without it the two maps would differ.
      out[dir];
    } else if (line != "." && line != "..") {
      out[dir].push_back(line);
    }
  }
  return out;
}

// The same walk through the engine's directory indexes, in key order.
void EngineTree(CNtfsVolume& v, std::uint64_t record, const std::string& path, bool dosNames, Listing& out, int depth) {
  // Ends the descent if directories lead back to themselves. ASSERT leaves only the current call,
  // so the calling levels go on with their remaining folders.
  ASSERT_LT(depth, 40);
  CMftRecord r(&v);
  ASSERT_EQ(r.Read(CUInt64::FromValue(record)), 0u) << path;
  CIndexI30 index(&v);
  ASSERT_EQ(index.Open(r, false), 0u) << path;
  // With the tree loaded, NextEntry goes in key order, which the caller checks, rather than in the
  // order the blocks are stored.
  ASSERT_EQ(index.LoadTree(), 0u) << path;
  // The root comes in as an empty path, so that its children become "/many" and not "//many".
  auto& names = out[path.empty() ? "/" : path];
  // Subfolders are gathered here and entered only after this folder's walk has ended without an
  // error.
  std::vector<std::pair<std::string, std::uint64_t>> subdirs;
  index.Rewind();
  EngineError error = 0;
  for (std::uint8_t* e = index.NextEntry(nullptr, dosNames, &error); e; e = index.NextEntry(e, dosNames, &error)) {
    const std::uint8_t* key = ntfs::EntryKey(e);
    const std::uint64_t child = NtfsFileRef::Load(e).GetRecordNumber().Value();
    // This also drops the root's own "." entry, which refers to record 5, the root itself, and
    // would start the walk over.
    if (child < 16) continue;  // the system files
    // A file with a separate DOS name has two entries in the index; for the long listing the short
    // one is left out, or the file would count twice.
    if (!dosNames && key[ntfs::kFnNamespace] == ntfs::kDosName) continue;
    const std::string name = Utf8Name(ntfs::FileNameText(key), key[ntfs::kFnNameLength]);
    names.push_back(name);
    // The directory flag is taken from the index key, so the child's record need not be read to
    // decide this.
    if (ntfs::U32(key, ntfs::kFnAttributes) & ZYNK::NTFS_FILE_ATTR_DIRECTORY_INDEX)
      subdirs.emplace_back(path + "/" + name, child);
  }
  ASSERT_EQ(error, 0u) << path;
  for (const auto& [sub, child] : subdirs) EngineTree(v, child, sub, dosNames, out, depth + 1);
}

}  // namespace

// Every directory as sleuthkit's fls -r lists it (long names, in index
// order), leaving out the system files, streams and orphans.
Listing FlsTree(const std::string& image) {
  const auto r = testrig::RunTool({"fls", "-r", "-p", image});
  EXPECT_TRUE(r.ok()) << r.err;
  Listing out;
  out["/"];
  std::istringstream in(r.out);
  // For "d/d 83-144-2:\tmany" group 1 is d and group 3 is many, so "many" is added under "/" and
  // an entry "/many" is made. The optional star is fls's mark for a deleted entry.
  static const std::string kLine(R"(^(\S)/\S \*?\s*(\d+)[-0-9]*:\t(.*)$)");
  for (std::string line; std::getline(in, line);) {
    testrig::RegexGroups m;
    if (!testrig::RegexMatch(line, kLine, &m)) continue;
    const std::string path = m[3];
    // A colon marks a named stream. The dollar sign is looked for only at the start of the whole
    // path, so a name beginning with it inside a folder is kept.
    if (path.find(':') != std::string::npos || path[0] == '$') continue;
    const auto slash = path.rfind('/');
    // "comp/numbers.txt" splits into the directory "/comp" and the name "numbers.txt". A path
    // without a slash belongs to the root.
    const std::string dir = slash == std::string::npos ? "/" : "/" + path.substr(0, slash);
    out[dir].push_back(slash == std::string::npos ? path : path.substr(slash + 1));
    if (m[1] == "d") out["/" + path];
  }
  return out;
}

// The tools walk the index tree node by node; the engine lists in key
// order. The names of each directory compare sorted.
Listing Sorted(Listing l) {
  for (auto& [dir, names] : l) std::sort(names.begin(), names.end());
  return l;
}

// Walks the whole tree twice, once for long names and once for DOS names. Key order is checked
// before the listings are sorted, since sorting would hide a wrong order.
TEST(VolumeCompare, DirectoriesEnumerateLikeFlsAndNtfsls) {
  ZREQUIRE_TOOL("ntfsls");
  ZREQUIRE_TOOL("fls");
  const std::string image = testrig::SharedImage("ntfs-big");
  ASSERT_FALSE(image.empty());
  CNtfsDisk disk(image, false);
  VolumePtr v = Mount(disk);
  ASSERT_TRUE(v);
  for (bool dos : {false, true}) {
    Listing ours;
    EngineTree(*v, ntfs::kRootRecord, "", dos, ours, 0);
    EXPECT_EQ(ours.at("/many").size(), 3000u);
    // Key order: in the large ASCII-named folders each name sorts after the one before.
    for (const char* dir : {"/many", "/alist"}) {
      const auto& names = ours.at(dir);
      for (std::size_t i = 1; i < names.size(); ++i) {
        const auto a = U16(names[i - 1]);
        const auto b = U16(names[i]);
        // The last unit that U16 returns is not part of the name, hence the minus one. The
        // comparison is strict, so a name returned twice in a row fails too.
        EXPECT_LT(NtfsNameCompare(a.data(), a.size() - 1, b.data(), b.size() - 1, false), 0) << dir << " " << names[i];
      }
    }
    EXPECT_EQ(Sorted(ours), Sorted(NtfslsTree(image, dos))) << (dos ? "DOS names" : "long names");
    // FlsTree holds long names, so it can only be compared in that pass.
    if (!dos) EXPECT_EQ(Sorted(ours), Sorted(FlsTree(image)));
    const auto& root = ours.at("/");
    // The same file must appear exactly once under the name this pass asks for and not at all
    // under its other name.
    EXPECT_EQ(std::count(root.begin(), root.end(), dos ? "LONGFI~1.TEX" : "Long File Name.text"), 1);
    EXPECT_EQ(std::count(root.begin(), root.end(), dos ? "Long File Name.text" : "LONGFI~1.TEX"), 0);
  }
}

TEST(VolumeCompare, StoredOrderHoldsTheSameEntriesAsKeyOrder) {
  const std::string image = testrig::SharedImage("ntfs-big");
  ASSERT_FALSE(image.empty());
  CNtfsDisk disk(image, false);
  VolumePtr v = Mount(disk);
  ASSERT_TRUE(v);
  // The folder's record number is tied to the image. If a rebuilt image gives the folder another
  // number, this has to change with it; the count of 3000 below would show it.
  const std::uint64_t many = 83;
  CMftRecord r(v.get());
  ASSERT_EQ(r.Read(CUInt64::FromValue(many)), 0u);
  CIndexI30 stored(v.get());
  ASSERT_EQ(stored.Open(r, true), 0u);
  ASSERT_TRUE(stored.HasAllocation() || stored.BlockCount() != 0u);
  // A multiset ignores the order, which differs between the two walks, but still notices an entry
  // returned twice.
  std::multiset<std::string> fromBlocks;
  stored.Rewind();
  EngineError error = 0;
  for (std::uint8_t* e = stored.NextEntry(nullptr, false, &error); e; e = stored.NextEntry(e, false, &error))
    fromBlocks.insert(Utf8Name(ntfs::FileNameText(ntfs::EntryKey(e)), ntfs::EntryKey(e)[ntfs::kFnNameLength]));
  ASSERT_EQ(error, 0u);
  std::multiset<std::string> fromTree;
  // The same index object changes from stored blocks to the tree here, so the second walk needs
  // its own Rewind.
  ASSERT_EQ(stored.LoadTree(), 0u);
  stored.Rewind();
  for (std::uint8_t* e = stored.NextEntry(nullptr, false, &error); e; e = stored.NextEntry(e, false, &error))
    fromTree.insert(Utf8Name(ntfs::FileNameText(ntfs::EntryKey(e)), ntfs::EntryKey(e)[ntfs::kFnNameLength]));
  EXPECT_EQ(fromBlocks.size(), 3000u);
  EXPECT_EQ(fromBlocks, fromTree);
  // More than one node shows that the walk had to cross between nodes and was not served from the
  // root alone.
  EXPECT_GT(stored.Tree()->CountNodes(nullptr), 1u);
  std::uint8_t* found = nullptr;
  // Upper case on purpose: the stored name is "f01234.dat", so the lookup must ignore case.
  const auto name = U16("F01234.DAT");
  ASSERT_EQ(stored.FindFileName(name.data(), 10, false, &found), 0u);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(Utf8Name(ntfs::FileNameText(ntfs::EntryKey(found)), 10), "f01234.dat");
}

TEST(VolumeCompare, CompressedUnitsExpandToWhatNtfscatReads) {
  ZREQUIRE_TOOL("ntfscat");
  const std::string image = testrig::SharedImage("ntfs-big");
  ASSERT_FALSE(image.empty());
  CNtfsDisk disk(image, false);
  VolumePtr v = Mount(disk);
  ASSERT_TRUE(v);
  auto V = [](std::uint64_t x) { return CUInt64::FromValue(x); };
  for (const char* file : {"numbers.txt", "mixed.bin", "random.bin"}) {
    const auto cat = testrig::RunTool({"ntfscat", image, std::string("/comp/") + file});
    ASSERT_TRUE(cat.ok()) << cat.err;
    // The file's record through the folder's index.
    const std::uint64_t number = FindInDirectory(*v, FindInRoot(*v, "comp"), file);
    ASSERT_GE(number, 16u) << file;
    CMftRecord r(v.get());
    ASSERT_EQ(r.Read(CUInt64::FromValue(number)), 0u);
    ASSERT_EQ(r.LoadAttributes(false, true), 0u);
    CAttribute* data = r.FindAttribute(ntfs::kData);
    ASSERT_TRUE(data && data->IsNonResident() && (data->View().Flags() & ntfs::kCompressed)) << file;
    // Unit by unit: sixteen clusters of real data are stored as they are, fewer are LZNT1.
    const std::uint32_t unit = 16 * v->clusterSize;
    std::string out;
    std::vector<std::uint8_t> in16(unit), expanded(unit);
    const std::uint64_t units = data->Runs().GetClusterCount().Value() / 16;
    bool sawCompressed = false;
    for (std::uint64_t u = 0; u < units; ++u) {
      std::uint32_t real = 0;
      // Counts the clusters stored at the front of the unit; the first LCN of 0 marks where its
      // holes begin.
      for (; real < 16; ++real) {
        if (data->Runs().GetLcn(V(u * 16 + real)) == 0u) break;
      }
      // Only the stored clusters are read. With 5 of them at 4096 bytes, 20480 bytes go to the
      // decompressor, which may produce up to 65536.
      if (real) ASSERT_EQ(data->Runs().Io(V(u * 16), V(real), in16.data(), ntfs::kRead, 0), 0u);
      if (real == 16) {
        out.append(in16.begin(), in16.end());
      } else if (real == 0) {
        out.append(unit, '\0');
      } else {
        sawCompressed = true;
        const std::uint32_t n = NtfsDecompress(expanded.data(), unit, in16.data(), real * v->clusterSize);
        ASSERT_GT(n, 0u) << file << " unit " << u;
        out.append(expanded.begin(), expanded.begin() + n);
        // A unit may expand to less than its full size. Padding with zeros keeps the next one at
        // offset u * unit.
        out.append(unit - n, '\0');
      }
    }
    // Whole units overshoot the end of the file: 100000 bytes take two units of 65536, and the
    // 131072 bytes gathered are cut back to 100000.
    out.resize(data->View().DataSize().Value());
    EXPECT_EQ(out.size(), cat.out.size()) << file;
    // Compared as a truth value, so a mismatch does not print both files; the line above already
    // reports differing lengths.
    EXPECT_TRUE(out == cat.out) << file;
    // Makes sure that the decompressing branch ran at least once; files stored only as whole or
    // empty units would pass without it.
    if (std::string(file) == "numbers.txt") EXPECT_TRUE(sawCompressed);
    // The run list's own walk over the stream expands every unit.
    EXPECT_EQ(data->Runs().DecompressTo(data->View().DataSize(), false, nullptr), 0u) << file;
  }
}
