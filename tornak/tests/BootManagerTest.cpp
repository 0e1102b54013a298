// The boot manager of a recovery image: an image made by xorriso or
// genisoimage with the four boot-manager files, its catalogue given the three
// plain entries and its state file filled in, as the image builder does.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "common/Packed.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/Regex.h"
#include "tornak/BootManagerRecords.h"
#include "tornak/IsoRecords.h"
#include "tornak/Tornak.h"
#include "tornak/tests/IsoTestSupport.h"

namespace {

using namespace tornaktest;
namespace od = tornak::ondisk;

// Serves as both block and sector size here, so an extent number times kBlock is a byte position
// in the image.
constexpr std::uint32_t kBlock = 2048;

struct StateEntry {
  std::string label;
  std::uint64_t kernel = 0, options = 0, initrd = 0;  // image positions of directory records; 0 none
};

// A recovery image under construction, in memory.
struct BmImage {
  std::string bytes;
  std::string path;  // the image as the tool wrote it
  Listing listing;   // isoinfo -l, names with versions
  std::uint32_t catalogue = 0;

  std::uint32_t Extent(const std::string& p) const { return listing.at(p).extent; }
  // `byte` counts from the start of the catalogue, where entries are 32 bytes each: validation at
  // 0, default at 32, and the three plain ones at 64, 96 and 128.
  std::size_t CatalogueAt(std::size_t byte) const { return std::size_t{catalogue} * kBlock + byte; }

  // Byte position of the record `name` (with version) in directory `dir`.
  std::uint64_t RecordPosition(const std::string& dir, const std::string& name) const {
    // The root's extent comes from the primary descriptor, and only one block of it is searched,
    // so the record must lie in the root's first block.
    if (dir.empty()) return tornaktest::RecordPosition(bytes, RootExtent(), kBlock, name);
    return tornaktest::RecordPosition(bytes, Extent(dir), listing.at(dir).size, name);
  }
  // The root's record starts at byte 156 of sector 16, and its extent's little-endian half is 2
  // bytes in: 16 * 2048 + 158 = 32926.
  std::uint32_t RootExtent() const { return zbits::GetLE32(&bytes[16 * kBlock + 156 + 2]); }

  // Needs `catalogue` to be set. A failed ASSERT in this helper, as in WriteState, leaves only the
  // helper; the calling test goes on.
  void SetExtra(int i, std::uint32_t rba, std::uint16_t sectors) {
    od::ElToritoEntry e{};
    e.loadRba = rba;
    e.sectorCount = sectors;
    ASSERT_TRUE(StoreRecord(e, bytes.data(), bytes.size(), CatalogueAt(64 + 32 * i)));
  }

  // Writes the state file into BM_STAT.'s block, each entry relative to one
  // base sector below every record it names.
  void WriteState(const std::vector<StateEntry>& entries, std::uint16_t reserved = 0, std::uint32_t magic = od::kBmStatMagic) {
    std::string data(512, '\0');
    od::BmStatHeader h{};
    h.magic = magic;
    h.count = static_cast<std::uint8_t>(entries.size());
    h.reserved = reserved;
    ASSERT_TRUE(StoreRecord(h, data.data(), data.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const StateEntry& s = entries[i];
      // Options and initrd may be 0 for "none", and such a zero must not count as the lowest
      // position.
      std::uint64_t lowest = s.kernel;
      for (std::uint64_t p : {s.options, s.initrd})
        if (p) lowest = std::min(lowest, p);
      // Going one sector below the lowest record keeps each offset at 512 or more, so a real
      // record never gets offset 0, the mark for "none". A record at 57380 lies in sector 112; the
      // base is 111 and the offset 57380 - 56832 = 548.
      const std::uint64_t base = lowest / 512 - 1;
      od::BmStatEntry e{};
      // Labels are padded with spaces and cut at the field's size, with no terminator written.
      // That is why the tests expect trailing blanks and a shortened first label.
      std::memset(e.label, ' ', sizeof e.label);
      std::memcpy(e.label, s.label.data(), std::min(s.label.size(), sizeof e.label));
      e.baseSector = static_cast<std::uint32_t>(base);
      e.kernelRecord = s.kernel ? static_cast<std::uint32_t>(s.kernel - base * 512) : 0;
      e.optionsRecord = s.options ? static_cast<std::uint32_t>(s.options - base * 512) : 0;
      e.initrdRecord = s.initrd ? static_cast<std::uint32_t>(s.initrd - base * 512) : 0;
      if (!StoreRecord(e, data.data(), data.size(), sizeof h + i * sizeof e)) {
        data.resize(data.size() + sizeof e);  // tables longer than the file, on purpose
        ASSERT_TRUE(StoreRecord(e, data.data(), data.size(), sizeof h + i * sizeof e));
      }
    }
    // Replaces as many bytes as it writes, so nothing behind the state file moves and the extents
    // in the listing stay right.
    bytes.replace(std::size_t{Extent("BM_STAT.;1")} * kBlock, data.size(), data);
  }

  // The three entries cover the shapes a state file may have: all files named, no options with an
  // initrd shared with the first entry, and a kernel alone that the first entry already names.
  std::vector<StateEntry> DefaultState() const {
    const std::uint64_t k = RecordPosition("BOOT", "VMLINUZ.;1");
    const std::uint64_t c = RecordPosition("BOOT", "CMDLINE.TXT;1");
    const std::uint64_t r = RecordPosition("BOOT", "INITRD.GZ;1");
    const std::uint64_t k2 = RecordPosition("BOOT/ALT", "VMLINUZ2.;1");
    return {{"Recovery Linux label", k, c, r}, {"Alternative", k2, 0, r}, {"Same kernel", k, 0, 0}};
  }
};

// The tool's image of BmTree() (shared by the tests), its catalogue given
// its plain entries and its state file filled, in memory.
BmImage MakeBmImage(const std::string& tool, const testrig::TempDir& dir) {
  BmImage img;
  img.path = testrig::SharedImage("tornak-bm-" + tool);
  // The empty `bytes` returned here makes the assertion in SetUp stop the test.
  if (img.path.empty()) return img;
  img.bytes = testrig::ReadFile(img.path);
  img.listing = IsoinfoListing(img.path, {}, true);
  od::IsoBootRecord br;
  // EXPECT is used because ASSERT cannot return from a function that gives a value.
  EXPECT_TRUE(LoadRecord(br, img.bytes.data(), img.bytes.size(), 17 * kBlock));
  // Has to come before the SetExtra calls, which find their slots through it.
  img.catalogue = br.catalogueSector;
  img.SetExtra(0, img.Extent("BM.BIN;1"), 3);
  // One 512-byte sector is the length the catalogue states for the state file; the tests of an
  // overlong table and of a file without sectors rely on it.
  img.SetExtra(1, img.Extent("BM_STAT.;1"), 1);
  img.SetExtra(2, img.Extent("BM_HIDE.;1"), 2);
  img.WriteState(img.DefaultState());
  return img;
}

// Gives a printable text for a null file too, so a missing one shows up as a failed comparison and
// not as a crash.
std::string Name(tornak::iso::const_file* f) {
  const char* n = f ? f->name(1) : nullptr;
  return n ? n : "(none)";
}

class BootManager : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ZREQUIRE_TOOL(GetParam());
    // Needed whichever tool wrote the image, because the listing behind the extents and record
    // positions is isoinfo's output.
    ZREQUIRE_TOOL("isoinfo");
    m_img = MakeBmImage(GetParam(), m_dir);
    ASSERT_FALSE(m_img.bytes.empty());
  }
  // Opens the (changed) bytes and asks for the boot manager; the image stays
  // open in m_image.
  tornak::iso::const_bm* Open(const std::string& bytes) {
    // The open image keeps a raw pointer to m_reader, so it must be destroyed before the reader is
    // replaced.
    Close();
    m_reader = std::make_unique<MemoryReader>(bytes);
    m_image = open_iso(m_reader.get(), 2048);
    EXPECT_NE(m_image, nullptr) << LastText();
    return m_image ? m_image->boot_manager() : nullptr;
  }
  // Clearing the pointer lets Close run again, as it does in TearDown, without destroying the
  // image twice.
  void Close() {
    if (m_image) m_image->destroy();
    m_image = nullptr;
  }
  void TearDown() override { Close(); }

  testrig::TempDir m_dir;
  BmImage m_img;
  std::unique_ptr<MemoryReader> m_reader;
  tornak::iso* m_image = nullptr;
};

TEST_P(BootManager, EntriesNameTheFilesOfTheStateFile) {
  // tornak/fuzz/make-corpus.sh collects this image as a fuzzing seed.
  if (const char* corpus = std::getenv("TORNAK_CORPUS_DIR"))
    testrig::WriteFile(std::string(corpus) + "/bootmanager-" + GetParam() + ".iso", m_img.bytes);
  tornak::iso::const_bm* bm = Open(m_img.bytes);
  ASSERT_NE(bm, nullptr) << LastCode() << " " << LastText();
  EXPECT_EQ(m_image->flags(), 0x100u);
  ASSERT_EQ(bm->count(), 3u);
  const tornak::boot_entry* e0 = bm->entry(0);
  const tornak::boot_entry* e1 = bm->entry(1);
  const tornak::boot_entry* e2 = bm->entry(2);
  // The label written has 20 characters and 15 come back; the shorter one below is filled up to 15
  // with blanks.
  EXPECT_STREQ(e0->label, "Recovery Linux ");
  EXPECT_STREQ(e1->label, "Alternative    ");
  EXPECT_EQ(Name(e0->kernel), "VMLINUZ.");
  EXPECT_EQ(Name(e0->options), "CMDLINE.TXT");
  EXPECT_EQ(Name(e0->initrd), "INITRD.GZ");
  EXPECT_EQ(Name(e1->kernel), "VMLINUZ2.");
  EXPECT_EQ(e1->options, nullptr);
  EXPECT_EQ(e1->initrd, e0->initrd);
  EXPECT_EQ(e2->kernel, e0->kernel) << "two entries naming one record share its file";
  EXPECT_EQ(e2->initrd, nullptr);
  // With three entries, index 3 is the first one past the end.
  EXPECT_EQ(bm->entry(3), nullptr);

  // The files are the tree's own objects, with the data the tools wrote.
  EXPECT_EQ(e0->kernel, tornak::entry_file(Find(m_image, "BOOT/VMLINUZ.")));
  EXPECT_EQ(e0->kernel->extent(), m_img.Extent("BOOT/VMLINUZ.;1"));
  EXPECT_EQ(ReadWhole(e0->kernel), BmTree().at("boot/vmlinuz"));
  EXPECT_EQ(ReadWhole(e0->options), BmTree().at("boot/cmdline.txt"));
  EXPECT_EQ(ReadWhole(e1->kernel), BmTree().at("boot/alt/vmlinuz2"));

  // A second call answers from memory.
  const int reads = m_reader->reads;
  EXPECT_EQ(m_image->boot_manager(), bm);
  EXPECT_EQ(m_reader->reads, reads);

  // xorriso reads the same default entry: the boot-manager loader, 4 sectors.
  testrig::WriteFile(m_dir.File("patched.iso"), m_img.bytes);
  testrig::RunResult r = testrig::RunTool({"xorriso", "-indev", m_dir.File("patched.iso"), "-report_el_torito", "plain"});
  ASSERT_TRUE(r.ok()) << r.err;
  testrig::RegexGroups m;
  // The two skipped columns stand before the load size and the block address, which are the
  // captured groups.
  static const std::string kImg(R"(El Torito boot img :\s+1\s+BIOS\s+y\s+none\s+\S+\s+\S+\s+(\d+)\s+(\d+))");
  ASSERT_TRUE(testrig::RegexSearch(r.out, kImg, &m)) << r.out;
  EXPECT_EQ(m[1], "4");
  EXPECT_EQ(m[2], std::to_string(m_img.Extent("BM_MBR.;1")));
  EXPECT_EQ(tornak::entry_file(Find(m_image, "BM_MBR."))->extent(), m_img.Extent("BM_MBR.;1"));
}

// A state file with a valid header and a count of 0 gives an object with no entries, which callers
// can tell from the null of a failure.
TEST_P(BootManager, ZeroEntriesGiveAnEmptyBootManager) {
  m_img.WriteState({});
  tornak::iso::const_bm* bm = Open(m_img.bytes);
  ASSERT_NE(bm, nullptr) << LastText();
  EXPECT_EQ(bm->count(), 0u);
}

TEST_P(BootManager, BrokenCataloguesAndStateFilesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(BmImage&)> change;
    int code;
  };
  // Each case makes one kind of change to a sound image. Catalogue bytes 33 and 50 are bytes 1 and
  // 18 of the default entry, and 96 + 20 lies in the second plain entry. A record's name starts at
  // byte 33, so + 34 turns "BM.BIN" into "Bm.BIN".
  const Case cases[] = {
      {"validation sum", [](BmImage& b) { b.bytes[b.CatalogueAt(4)] ^= 1; }, tornak::kErrBadFormat},
      {"key bytes swapped",
       [](BmImage& b) {
         // A validation entry ends in 0x55, 0xAA. Written the other way round, the last
         // little-endian word changes from 0xAA55 to 0x55AA, which upsets the entry's sum as well.
         b.bytes[b.CatalogueAt(30)] = '\xAA';
         b.bytes[b.CatalogueAt(31)] = '\x55';
       },
       tornak::kErrBadFormat},
      {"boot system id", [](BmImage& b) { b.bytes[17 * kBlock + 7] = 'e'; }, tornak::kErrBadFormat},
      {"hard disk emulation", [](BmImage& b) { b.bytes[b.CatalogueAt(33)] = 4; }, tornak::kErrUnsupported},
      {"default reserved byte", [](BmImage& b) { b.bytes[b.CatalogueAt(50)] = 1; }, tornak::kErrUnsupported},
      {"section header at 64", [](BmImage& b) { b.bytes[b.CatalogueAt(64)] = '\x91'; }, tornak::kErrUnsupported},
      {"entry reserved byte", [](BmImage& b) { b.bytes[b.CatalogueAt(96 + 20)] = 1; }, tornak::kErrUnsupported},
      {"same load block twice", [](BmImage& b) { b.SetExtra(2, b.Extent("BM.BIN;1"), 1); }, tornak::kErrUnsupported},
      {"file in a subdirectory", [](BmImage& b) { b.SetExtra(2, b.Extent("BOOT/VMLINUZ.;1"), 1); },
       tornak::kErrUnsupported},
      {"other name at the load block", [](BmImage& b) { b.SetExtra(0, b.Extent("A.TXT;1"), 1); },
       tornak::kErrUnsupported},
      {"name differs in case", [](BmImage& b) { b.bytes[b.RecordPosition("", "BM.BIN;1") + 34] = 'm'; },
       tornak::kErrUnsupported},
      {"state magic", [](BmImage& b) { b.WriteState(b.DefaultState(), 0, 0x12345678); }, tornak::kErrBadFormat},
      {"state reserved", [](BmImage& b) { b.WriteState(b.DefaultState(), 1); }, tornak::kErrUnsupported},
      {"kernel offset 0",
       [](BmImage& b) {
         auto s = b.DefaultState();
         s[1].kernel = 0;
         // The entry keeps a valid initrd, so the missing kernel is all that is wrong with it: 0
         // means "none" for the other two files but is refused here.
         s[1].initrd = b.RecordPosition("BOOT", "INITRD.GZ;1");
         b.WriteState(s);
       },
       tornak::kErrBadFormat},
      {"table past the state file's sectors",
       [](BmImage& b) {
         auto s = b.DefaultState();
         // Nine copies of the first entry lengthen the table to twelve, while the catalogue still
         // gives the state file one 512-byte sector.
         s.resize(12, s[0]);
         b.WriteState(s);
       },
       tornak::kErrBadFormat},
      {"state file of no sectors", [](BmImage& b) { b.SetExtra(1, b.Extent("BM_STAT.;1"), 0); },
       tornak::kErrBadFormat},
      {"record outside the image",
       [](BmImage& b) {
         auto s = b.DefaultState();
         // The base sector becomes 2^40 / 512 - 1 = 2147483647, which still fits its 32-bit field,
         // and each offset is 512. The position therefore reaches the library unshortened.
         s[0].kernel = s[0].options = s[0].initrd = std::uint64_t{1} << 40;
         b.WriteState(s);
       },
       tornak::kErrBadFormat},
      {"length differs from the named record",
       [](BmImage& b) {
         // A copy of the kernel's record, one byte longer, in the state file's
         // unused bytes.
         const std::uint64_t k = b.RecordPosition("BOOT", "VMLINUZ.;1");
         const std::size_t fake = std::size_t{b.Extent("BM_STAT.;1")} * kBlock + 400;
         auto s = b.DefaultState();
         s[2].kernel = fake;
         b.WriteState(s);
         // Must follow WriteState, which rewrites the first 512 bytes of the block and would wipe
         // a copy placed at byte 400 earlier. The 34 bytes are the record's fixed 33 and the first
         // character of its name.
         b.bytes.replace(fake, 34, b.bytes, k, 34);
         zbits::PutLE32(&b.bytes[fake + 10], 10001);
       },
       tornak::kErrBadFormat},
      {"extent of no file",
       [](BmImage& b) {
         const std::uint64_t k = b.RecordPosition("BOOT", "VMLINUZ.;1");
         const std::size_t fake = std::size_t{b.Extent("BM_STAT.;1")} * kBlock + 400;
         auto s = b.DefaultState();
         s[2].kernel = fake;
         b.WriteState(s);
         b.bytes.replace(fake, 34, b.bytes, k, 34);
         // The copied length stays correct, so only the extent keeps this reference from matching
         // a file of the tree.
         zbits::PutLE32(&b.bytes[fake + 2], 9999);
       },
       tornak::kErrBadFormat},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    BmImage changed = m_img;
    c.change(changed);
    // These images still open, since the changes lie outside what open checks; the refusal comes
    // from boot_manager(). A failure to open would also give null here, but Open reports that
    // itself.
    EXPECT_EQ(Open(changed.bytes), nullptr) << c.what;
    EXPECT_EQ(LastCode(), c.code) << c.what << ": " << LastText();
    // Nothing was kept: the next call fails the same way.
    if (m_image) {
      EXPECT_EQ(m_image->boot_manager(), nullptr) << c.what;
      EXPECT_EQ(LastCode(), c.code) << c.what;
    }
  }
}

TEST_P(BootManager, EmptyFilesSharingABlockArePassedOver) {
  // Some writers give an empty file the block of the file written next; such
  // a file must not hide the boot-manager file or the kernel at that block.
  BmImage b = m_img;
  const std::uint64_t empty = b.RecordPosition("BOOT", "EMPTY.DAT;1");
  const std::uint32_t kernel = b.Extent("BOOT/VMLINUZ.;1");
  // A directory record holds its extent twice, little-endian at byte 2 and big-endian at byte 6,
  // so both halves are changed to keep them equal.
  zbits::PutLE32(&b.bytes[empty + 2], kernel);
  zbits::PutBE32(&b.bytes[empty + 6], kernel);
  tornak::iso::const_bm* bm = Open(b.bytes);
  ASSERT_NE(bm, nullptr) << LastCode() << " " << LastText();
  EXPECT_EQ(Name(bm->entry(0)->kernel), "VMLINUZ.");
}

TEST_P(BootManager, CancelAndReaderFailure) {
  ASSERT_NE(Open(m_img.bytes), nullptr);
  // A fresh image: the walks meet the cancel check.
  Close();
  m_reader = std::make_unique<MemoryReader>(m_img.bytes);
  m_image = open_iso(m_reader.get(), 2048);
  ASSERT_NE(m_image, nullptr);
  // Installed after open_iso, so the reads made at open do not use up the countdown and the cancel
  // falls inside the boot manager's build.
  CountdownCancel cancel(3);
  m_image->set_cancel(&cancel, nullptr);
  EXPECT_EQ(m_image->boot_manager(), nullptr);
  EXPECT_EQ(LastCode(), tornak::kErrCancelled);
  EXPECT_EQ(LastText(), "");
  // The cancel check runs before each read, so it has to be removed for the reader's own failure
  // to be the one reported.
  m_image->set_cancel(nullptr, nullptr);
  m_reader->fail = true;
  EXPECT_EQ(m_image->boot_manager(), nullptr);
  EXPECT_EQ(LastCode(), tornak::kErrOther);
  EXPECT_EQ(LastText(), "error reading from image");
  m_reader->fail = false;
  // Succeeds on the same image object after a cancelled and a failed attempt, which shows that
  // neither left a half-built boot manager or a claimed extent in the way.
  EXPECT_NE(m_image->boot_manager(), nullptr) << "a failed build leaves nothing behind; " << LastText();
}

// Runs each test above once per tool, as the two may lay out the same tree differently.
INSTANTIATE_TEST_SUITE_P(Tools, BootManager, ::testing::Values("xorriso", "genisoimage"));

}  // namespace
