// The library's entries, its last-error record and the operations that only
// answer "not implemented".
#include <dlfcn.h>

#include <memory>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/fixtures/Fixtures.h"
#include "tornak/Tornak.h"
#include "tornak/tests/IsoTestSupport.h"

namespace {

using namespace tornaktest;

// A small image made by xorriso (InterfaceTree(), shared), held in memory.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string iso = testrig::SharedImage("tornak-interface");
    ASSERT_FALSE(iso.empty());
    m_reader = std::make_unique<MemoryReader>(testrig::ReadFile(iso));
    m_image = open_iso(m_reader.get(), 2048);
    ASSERT_NE(m_image, nullptr) << LastText();
  }
  void TearDown() override {
    if (m_image) m_image->destroy();
  }
  testrig::TempDir m_dir;
  std::unique_ptr<MemoryReader> m_reader;
  tornak::iso* m_image = nullptr;
};

TEST(TornakOpen, SectorSizeIsCheckedBeforeTheImage) {
  MemoryReader empty("");
  struct Case {
    std::uint32_t size;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {65536, tornak::kErrOther, "bad numeric conversion: positive overflow"},
      {0xFFFFFFFFu, tornak::kErrOther, "bad numeric conversion: positive overflow"},
      {1024, tornak::kErrBadArgument, "bad lssize"},
      {6144, tornak::kErrBadArgument, "bad lssize"},
      {0, tornak::kErrBadArgument, "bad lssize"},
      {2047, tornak::kErrBadArgument, "bad lssize"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open_iso(&empty, c.size), nullptr) << c.size;
    EXPECT_EQ(LastCode(), c.code) << c.size;
    EXPECT_EQ(LastText(), c.text) << c.size;
  }
  EXPECT_EQ(empty.reads, 0) << "nothing may be read before the sector size is accepted";
  // Accepted sizes get as far as reading the (empty) image.
  for (std::uint32_t ok : {2048u, 4096u, 8192u, 16384u, 32768u}) {
    EXPECT_EQ(open_iso(&empty, ok), nullptr);
    EXPECT_EQ(LastCode(), tornak::kErrBadFormat) << ok;
  }
  EXPECT_EQ(open_iso(nullptr, 2048), nullptr);
  EXPECT_EQ(LastCode(), tornak::kErrBadArgument);
}

TEST(TornakOpen, TruncatedOrForeignBytesAreRefused) {
  MemoryReader junk(Pattern(40 * 2048, 7));
  EXPECT_EQ(open_iso(&junk, 2048), nullptr);
  EXPECT_EQ(LastCode(), tornak::kErrBadFormat);
  EXPECT_EQ(LastText(), "ISO 9660:1999 Bad Data Format");
  MemoryReader failing(std::string(40 * 2048, '\0'));
  failing.fail = true;
  EXPECT_EQ(open_iso(&failing, 2048), nullptr);
  EXPECT_EQ(LastCode(), tornak::kErrOther);
  EXPECT_EQ(LastText(), "error reading from image");
}

TEST_F(ImageTest, ASuccessLeavesTheLastFailureInPlace) {
  MemoryReader empty("");
  ASSERT_EQ(open_iso(&empty, 1024), nullptr);
  ASSERT_NE(m_image->root(), nullptr);
  tornak::iso* again = create_editableiso(m_reader.get(), 2048);
  ASSERT_NE(again, nullptr);
  again->destroy();
  EXPECT_EQ(LastCode(), tornak::kErrBadArgument);
  EXPECT_EQ(LastText(), "bad lssize");
}

TEST_F(ImageTest, PlainImageIsNotBootable) {
  EXPECT_EQ(m_image->flags(), 0u);
  EXPECT_EQ(m_image->block_size(), 2048);
  EXPECT_EQ(m_image->boot_manager(), nullptr);
  EXPECT_EQ(LastCode(), tornak::kErrOther);
  EXPECT_EQ(LastText(), "not bootable");
}

TEST_F(ImageTest, RootIsMadeOnceAndNothingIsReadBeforeItIsNeeded) {
  const int afterOpen = m_reader->reads;
  tornak::iso::const_dir* root = m_image->root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(m_reader->reads, afterOpen) << "the root's extent is read on the first next";
  EXPECT_EQ(m_image->root(), root);
  ASSERT_NE(root->next(), nullptr);
  EXPECT_EQ(m_reader->reads, afterOpen + 1) << "one request for the whole extent";
  EXPECT_STREQ(root->name(1), "");
}

TEST_F(ImageTest, NameKindsAndUnimplementedOperations) {
  const tornak::dir_entry* fileEntry = Find(m_image, "A.TXT");
  const tornak::dir_entry* dirEntry = Find(m_image, "DOCS");
  ASSERT_NE(fileEntry, nullptr);
  ASSERT_NE(dirEntry, nullptr);
  tornak::iso::const_file* file = tornak::entry_file(fileEntry);
  tornak::iso::const_dir* dir = tornak::entry_dir(dirEntry);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(tornak::entry_dir(fileEntry), nullptr);
  EXPECT_EQ(tornak::entry_file(dirEntry), nullptr);

  for (tornak::iso::fsinfo* info : {static_cast<tornak::iso::fsinfo*>(file), static_cast<tornak::iso::fsinfo*>(dir)}) {
    struct Case {
      int kind;
      const char* text;
    };
    for (const Case& c : {Case{0, "not implemented"}, Case{2, "not implemented"}, Case{3, "not present"},
                          Case{4, ""}, Case{-1, ""}}) {
      EXPECT_EQ(info->name(c.kind), nullptr) << c.kind;
      EXPECT_EQ(LastCode(), tornak::kErrOther);
      EXPECT_EQ(LastText(), c.text) << c.kind;
    }
    EXPECT_FALSE(info->rename(1, "X"));
    EXPECT_EQ(LastText(), "not implemented");
    EXPECT_FALSE(info->set_attributes(1, 1));
    EXPECT_EQ(LastText(), "not implemented");
    info->reserved_fsinfo_0();
  }
  EXPECT_STREQ(dir->info_text(0), "");
  EXPECT_EQ(file->info_text(0), nullptr);
  EXPECT_EQ(LastText(), "not implemented");

  // Editing slots of the image object.
  EXPECT_EQ(m_image->commit(), 0u);
  EXPECT_EQ(LastText(), "not impl");
  EXPECT_FALSE(m_image->set_volume_text(0, "X", 0));
  EXPECT_FALSE(m_image->set_boot_image(file));
  EXPECT_FALSE(m_image->save(m_reader.get()));
  EXPECT_EQ(LastText(), "not impl");
  m_image->reserved_iso_5();

  // Editing slots of a directory; some leave the last error alone.
  ASSERT_EQ(open_iso(m_reader.get(), 1024), nullptr);
  EXPECT_EQ(dir->create_file("X", m_reader.get(), 0), nullptr);
  EXPECT_EQ(dir->create_dir("X", 0), nullptr);
  EXPECT_FALSE(dir->move_entry(fileEntry, dir, "X"));
  EXPECT_EQ(LastText(), "bad lssize");
  EXPECT_FALSE(dir->remove_entry(fileEntry));
  EXPECT_EQ(LastText(), "not implemented");
  EXPECT_FALSE(static_cast<tornak::iso::file*>(file)->remove());
  EXPECT_FALSE(static_cast<tornak::iso::dir*>(dir)->remove());
}

TEST_F(ImageTest, ScanModesAndCancellation) {
  tornak::iso::const_dir* root = m_image->root();
  struct Case {
    std::uint32_t mode;
    const char* text;
  };
  for (const Case& c : {Case{0, "bad flags"}, Case{2, "not impl-ed"}, Case{3, "not impl-ed"}, Case{4, "bad flags"},
                        Case{6, "not impl-ed"}}) {
    EXPECT_FALSE(root->scan(c.mode, true)) << c.mode;
    EXPECT_EQ(LastCode(), tornak::kErrOther);
    EXPECT_EQ(LastText(), c.text);
  }
  EXPECT_TRUE(root->scan(1, false));
  EXPECT_TRUE(root->scan(1, true));
  // The walk leaves the cursor at the end until rewind.
  EXPECT_EQ(root->next()->kind, tornak::kEntryEnd);
  EXPECT_EQ(root->next()->kind, tornak::kEntryEnd);
  ASSERT_TRUE(root->rewind());
  EXPECT_NE(root->next()->kind, tornak::kEntryEnd);

  CountdownCancel cancel(1);
  m_image->set_cancel(&cancel, reinterpret_cast<void*>(0x1234));
  EXPECT_FALSE(root->scan(1, true));
  EXPECT_EQ(LastCode(), tornak::kErrCancelled);
  EXPECT_EQ(LastText(), "");
  // Listed children come from memory; reading asks the check again. A file
  // read reports even a cancellation as code 0.
  tornak::iso::const_file* file = tornak::entry_file(Find(m_image, "A.TXT"));
  ASSERT_NE(file, nullptr);
  char buf[5];
  EXPECT_FALSE(file->read(0, buf, 5));
  EXPECT_EQ(LastCode(), tornak::kErrOther);
  EXPECT_EQ(LastText(), "");
  m_image->set_cancel(nullptr, nullptr);
  EXPECT_TRUE(file->read(0, buf, 5));
  EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST_F(ImageTest, FileReadsAreBoundedByTheImage) {
  tornak::iso::const_file* file = tornak::entry_file(Find(m_image, "A.TXT"));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->size(), 5u);
  char buf[16];
  for (std::uint64_t offset : {std::uint64_t{1} << 40, ~std::uint64_t{0}, ~std::uint64_t{0} - 2048 * 40}) {
    EXPECT_FALSE(file->read(offset, buf, sizeof buf)) << offset;
    EXPECT_EQ(LastCode(), tornak::kErrOther) << "a file read reports everything as code 0";
    EXPECT_EQ(LastText(), "ISO 9660:1999 Bad Data Format");
  }
  m_reader->fail = true;
  EXPECT_FALSE(file->read(0, buf, 5));
  EXPECT_EQ(LastCode(), tornak::kErrOther);
  EXPECT_EQ(LastText(), "error reading from image");
}

TEST(TornakImageInImage, AFileOpensAsAnImage) {
  ZREQUIRE_TOOL("xorriso");
  testrig::TempDir dir;
  StageTree(dir.File("inner"), {{"deep/x.bin", Pattern(3000, 3)}});
  StageTree(dir.File("outer"), {{"note.txt", "n"}});
  ASSERT_FALSE(BuildIso(dir.File("outer/inner.iso"), {"xorriso", "-as", "mkisofs"}, dir.File("inner")).empty());
  std::string outer = BuildIso(dir.File("outer.iso"), {"xorriso", "-as", "mkisofs"}, dir.File("outer"));
  ASSERT_FALSE(outer.empty());
  MemoryReader source(testrig::ReadFile(outer));
  tornak::iso* image = open_iso(&source, 2048);
  ASSERT_NE(image, nullptr) << LastText();
  tornak::iso::const_file* innerFile = tornak::entry_file(Find(image, "INNER.ISO"));
  ASSERT_NE(innerFile, nullptr);
  tornak::iso* inner = open_iso(innerFile, 2048);
  ASSERT_NE(inner, nullptr) << LastText();
  tornak::iso::const_file* x = tornak::entry_file(Find(inner, "DEEP/X.BIN"));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(ReadWhole(x, 1000), Pattern(3000, 3));
  inner->destroy();
  image->destroy();
}

TEST(TornakLibrary, LoadsByFileNameAndExportsOnlyItsEntries) {
  const std::string path = TORNAK_LIBRARY_FILE;
  ASSERT_GE(path.size(), std::string(tornak::kLibraryFile).size());
  EXPECT_EQ(path.substr(path.size() - std::string(tornak::kLibraryFile).size()), tornak::kLibraryFile);
  void* lib = dlopen(path.c_str(), RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto open = reinterpret_cast<tornak::open_iso_fn>(dlsym(lib, "open_iso"));
  auto editable = reinterpret_cast<tornak::open_iso_fn>(dlsym(lib, "create_editableiso"));
  auto last = reinterpret_cast<tornak::lasterr_fn>(dlsym(lib, "lasterr"));
  auto memfuns = reinterpret_cast<tornak::setmemfuns_fn>(dlsym(lib, "setmemfuns"));
  ASSERT_NE(open, nullptr);
  ASSERT_NE(last, nullptr);
  ASSERT_NE(memfuns, nullptr);
  EXPECT_EQ(open, editable) << "one entry under two names";
  memfuns(nullptr, nullptr);
  MemoryReader empty("");
  EXPECT_EQ(open(&empty, 1024), nullptr);
  EXPECT_EQ(last()->code, tornak::kErrBadArgument);
  dlclose(lib);

  testrig::RunResult nm = testrig::RunTool({"nm", "-D", "--defined-only", path});
  ASSERT_TRUE(nm.ok()) << nm.err;
  std::istringstream in(nm.out);
  std::set<std::string> exported;
  std::string addr, type, name;
  while (in >> addr >> type >> name)
    if (type == "T") exported.insert(name);
  EXPECT_EQ(exported, (std::set<std::string>{"create_editableiso", "lasterr", "open_iso", "setmemfuns"}));
}

}  // namespace
