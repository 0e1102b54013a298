// Records that lie, on a volume made by mkntfs and filled through ntfs-3g,
// each with one field of an MFT record changed: a size that the data
// attribute's runs cannot hold makes the file's open fail with the driver's
// damage error; a size they can hold is read, and never past it; a folder
// entry naming its own folder is damage, never a tree without end.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "ZYNK_SDK/tests/ntfs/NtfsTestKit.h"
#include "common/Packed.h"
#include "tests/fixtures/Fixtures.h"

namespace {

constexpr std::uint64_t kBigBytes = 65536 + 100;  // 17 clusters of 4 KiB, the last one mostly tail
constexpr std::uint32_t kCluster = 4096;

// One MFT record of an image with its update sequence undone, to be edited
// and put back with the sequence laid over it again.
class CRecord {
 public:
  CRecord(const std::string& image, std::uint32_t number) : m_image(image) {
    const ntfstest::MftPlaces places = ntfstest::ReadMftPlaces(image);
    m_at = places.mft + number * places.recordBytes;
    bytes = testrig::ReadRange(image, m_at, places.recordBytes);
    for (std::uint32_t s = 1; s <= Sectors(); ++s) {
      bytes[s * 512 - 2] = bytes[Usa() + 2 * s];
      bytes[s * 512 - 1] = bytes[Usa() + 2 * s + 1];
    }
  }
  void Save() {
    std::string out = bytes;
    for (std::uint32_t s = 1; s <= Sectors(); ++s) {
      out[Usa() + 2 * s] = out[s * 512 - 2];
      out[Usa() + 2 * s + 1] = out[s * 512 - 1];
      out[s * 512 - 2] = out[Usa()];
      out[s * 512 - 1] = out[Usa() + 1];
    }
    testrig::WriteRange(m_image, m_at, out);
  }
  // Where the first attribute of a type starts in the record.
  std::uint32_t Attribute(std::uint32_t type) const {
    for (std::uint32_t a = zbits::GetLE16(&bytes[20]); a + 24 <= bytes.size();) {
      const std::uint32_t t = zbits::GetLE32(&bytes[a]), length = zbits::GetLE32(&bytes[a + 4]);
      if (t == 0xFFFFFFFF || length == 0) break;
      if (t == type) return a;
      a += length;
    }
    ADD_FAILURE() << "no attribute 0x" << std::hex << type;
    return 0;
  }
  std::uint64_t Get(std::uint32_t at, int width) const {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | std::uint8_t(bytes[at + i]);
    return v;
  }
  void Set(std::uint32_t at, int width, std::uint64_t v) {
    for (int i = 0; i < width; ++i) bytes[at + i] = char(std::uint8_t(v >> (8 * i)));
  }
  std::string bytes;

 private:
  std::uint32_t Usa() const { return zbits::GetLE16(&bytes[4]); }
  std::uint32_t Sectors() const { return zbits::GetLE16(&bytes[6]) - 1; }
  std::string m_image;
  std::uint64_t m_at = 0;
};

// The size field a case raises, as an offset in the record and a width.
struct t_Field {
  std::uint32_t at;
  int width;
};

class NtfsLyingSizes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new testrig::TempDir;
    s_pristine = s_dir->File("pristine.img");
    s_files = {{"big.bin", fattest::Pattern(kBigBytes, 7)},
               {"small.txt", std::string(100, 's')},
               {"a/b/leaf.txt", "leaf"}};
    testrig::FormatOptions opt;
    opt.files = s_files;
    opt.extraArgs = {"-c", std::to_string(kCluster)};
    s_made = testrig::FormatFile(s_pristine, 16 * testrig::kMiB, testrig::Fs::kNtfs, opt);
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    ZREQUIRE_TOOL("mkntfs");
    ZREQUIRE_TOOL("ntfs-3g");
    ASSERT_EQ(testrig::FacilityMissing(testrig::Facility::kFuse), "");
    ASSERT_TRUE(s_made);
    m_image = m_dir.File("lie.img");
    testrig::CopyRange(s_pristine, 0, m_image, 0, 16 * testrig::kMiB);
  }
  std::uint32_t RecordOf(const std::string& path) {
    fattest::CMounted m(m_image, 512, true);
    EXPECT_EQ(m.rc(), 0u);
    ZYNK::t_FileInfo info{};
    EXPECT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_CHAR, path.c_str(), info), 0u);
    return info.objectId;
  }
  // Opens a file through the driver and reads it to its end in pieces of
  // 4000 bytes; `*read` is all it handed out, at most `cap` bytes.
  std::uint32_t ReadAll(const std::string& path, std::string* read, std::uint64_t cap = 4 * kBigBytes) {
    read->clear();
    fattest::CMounted m(m_image, 512, true);
    if (m.rc() != 0) return m.rc();
    void* h = nullptr;
    std::uint32_t rc = m.z()->Open(h, ZYNK::STR_CHAR, path.c_str(), 0);
    if (rc != 0) return rc;
    char buffer[4000];
    for (std::uint32_t done = 1; rc == 0 && done > 0 && read->size() < cap;) {
      rc = m.z()->Read(done, buffer, sizeof buffer, h);
      if (rc == 0) read->append(buffer, done);
    }
    const std::uint32_t closed = m.z()->Close(h);
    return rc != 0 ? rc : closed;
  }
  testrig::TempDir m_dir;
  std::string m_image;
  static testrig::TempDir* s_dir;
  static std::string s_pristine;
  static std::map<std::string, std::string> s_files;
  static bool s_made;
};

testrig::TempDir* NtfsLyingSizes::s_dir = nullptr;
std::string NtfsLyingSizes::s_pristine;
std::map<std::string, std::string> NtfsLyingSizes::s_files;
bool NtfsLyingSizes::s_made = false;

TEST_F(NtfsLyingSizes, TheVolumeReadsAsItWasWritten) {
  std::string read;
  for (const auto& [name, data] : s_files) {
    ASSERT_EQ(ReadAll("/" + name, &read), 0u) << name;
    EXPECT_EQ(read, data) << name;
  }
  CRecord big(m_image, RecordOf("/big.bin"));
  const std::uint32_t data = big.Attribute(0x80);
  ASSERT_EQ(big.bytes[data + 8], 1) << "big.bin's data is not in runs";
  EXPECT_EQ(big.Get(data + 48, 8), kBigBytes);
  EXPECT_EQ(big.Get(data + 40, 8), 17u * kCluster);
}

// Sizes the runs cannot hold: the open is refused and nothing is read.
TEST_F(NtfsLyingSizes, SizesPastTheRunsAreDamage) {
  const std::uint32_t number = RecordOf("/big.bin");
  const std::string pristine = testrig::ReadRange(m_image, 0, 16 * testrig::kMiB);
  struct {
    const char* what;
    std::uint32_t offset;  // in the data attribute's header
    int width;
    std::uint64_t value;
  } cases[] = {
      {"data size", 48, 8, 1ULL << 62},
      {"data size past the allocation", 48, 8, 17 * kCluster + 1},
      {"allocated size", 40, 8, 1ULL << 40},
      {"allocated size by one cluster", 40, 8, 18 * kCluster},
      {"allocated size past 32-bit clusters", 40, 8, 1ULL << 62},
      {"initialized size", 56, 8, 1ULL << 62},
      {"last cluster number", 24, 8, 16 + 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testrig::WriteRange(m_image, 0, pristine);
    CRecord big(m_image, number);
    const std::uint32_t data = big.Attribute(0x80);
    ASSERT_GT(c.value, big.Get(data + c.offset, c.width));
    big.Set(data + c.offset, c.width, c.value);
    big.Save();
    std::string read;
    EXPECT_EQ(ReadAll("/big.bin", &read), ZYNK::ZYNK_ERR_INCONSISTENT);
    EXPECT_EQ(read, "");
  }
  // A run longer than the attribute's clusters.
  testrig::WriteRange(m_image, 0, pristine);
  CRecord big(m_image, number);
  const std::uint32_t data = big.Attribute(0x80);
  const std::uint32_t pairs = data + std::uint32_t(big.Get(data + 32, 2));
  ASSERT_EQ(big.Get(pairs, 1) & 0x0F, 1u) << "the first run's length is not one byte";
  big.Set(pairs + 1, 1, 0x7F);
  big.Save();
  std::string read;
  EXPECT_EQ(ReadAll("/big.bin", &read), ZYNK::ZYNK_ERR_INCONSISTENT);
  EXPECT_EQ(read, "");
  // A resident value longer than its attribute.
  testrig::WriteRange(m_image, 0, pristine);
  CRecord small(m_image, RecordOf("/small.txt"));
  const std::uint32_t value = small.Attribute(0x80);
  ASSERT_EQ(small.bytes[value + 8], 0) << "small.txt's data is not resident";
  small.Set(value + 16, 4, 1u << 20);
  small.Save();
  EXPECT_EQ(ReadAll("/small.txt", &read), ZYNK::ZYNK_ERR_INCONSISTENT);
  EXPECT_EQ(read, "");
  // The other file is still read whole.
  ASSERT_EQ(ReadAll("/big.bin", &read), 0u);
  EXPECT_EQ(read, s_files["big.bin"]);
}

// Sizes the runs hold: the file is read up to its data size, and what lies
// past its initialized size reads as zeros.
TEST_F(NtfsLyingSizes, SizesTheRunsHoldAreReadNoFurther) {
  const std::uint32_t number = RecordOf("/big.bin");
  const std::string pristine = testrig::ReadRange(m_image, 0, 16 * testrig::kMiB);
  const std::string& data = s_files["big.bin"];
  {
    // The data size up to the whole allocation: the tail of the last
    // cluster was never written, so it reads as zeros.
    CRecord big(m_image, number);
    big.Set(big.Attribute(0x80) + 48, 8, 17 * kCluster);
    big.Save();
    std::string read;
    ASSERT_EQ(ReadAll("/big.bin", &read), 0u);
    EXPECT_EQ(read.size(), 17u * kCluster);
    EXPECT_EQ(read.substr(0, data.size()), data);
    EXPECT_EQ(read.substr(data.size()), std::string(17 * kCluster - data.size(), '\0'));
  }
  {
    // An initialized size past the data size ends at the data size.
    testrig::WriteRange(m_image, 0, pristine);
    CRecord big(m_image, number);
    big.Set(big.Attribute(0x80) + 56, 8, 17 * kCluster);
    big.Save();
    std::string read;
    ASSERT_EQ(ReadAll("/big.bin", &read), 0u);
    EXPECT_EQ(read, data);
  }
  {
    // The sizes the file's name carries do not make the data longer.
    testrig::WriteRange(m_image, 0, pristine);
    CRecord big(m_image, number);
    const std::uint32_t name = big.Attribute(0x30);
    const std::uint32_t value = name + std::uint32_t(big.Get(name + 20, 2));
    big.Set(value + 40, 8, 1ULL << 62);
    big.Set(value + 48, 8, 1ULL << 62);
    big.Save();
    std::string read;
    ASSERT_EQ(ReadAll("/big.bin", &read), 0u);
    EXPECT_EQ(read, data);
  }
}

// The entry of folder b in folder a is made to name a itself: b becomes a
// folder inside itself. Opening it, walking into it or changing anything
// below it is damage, and the volume is not written.
TEST_F(NtfsLyingSizes, AFolderEntryNamingItsOwnFolderIsDamage) {
  const std::uint32_t a = RecordOf("/a");
  ASSERT_NE(RecordOf("/a/b"), a);
  {
    CRecord folder(m_image, a);
    const std::uint32_t root = folder.Attribute(0x90);
    const std::uint32_t value = root + std::uint32_t(folder.Get(root + 20, 2));
    // The index header follows the 16-byte root header; its first entry
    // lies that many bytes into it, and the only entry before the end is b.
    std::uint32_t entry = value + 16 + std::uint32_t(folder.Get(value + 16, 4));
    ASSERT_EQ(folder.Get(entry + 16 + 64, 1), 1u) << "a's first entry has a name of another length";
    ASSERT_EQ(folder.Get(entry + 16 + 66, 2), std::uint64_t('b'));
    const std::uint64_t sequence = folder.Get(16, 2);
    folder.Set(entry, 8, a | (sequence << 48));
    folder.Save();
  }
  const std::string before = testrig::Sha256(m_image);
  {
    fattest::CMounted m(m_image);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    std::set<std::string> names;
    ASSERT_EQ(fattest::ListFolder(z, u"/a", &names), 0u);
    EXPECT_EQ(names, (std::set<std::string>{"b/"}));
    void* d = nullptr;
    EXPECT_EQ(z->OpenDir(ZYNK::STR_CHAR, "/a/b", d), ZYNK::ZYNK_ERR_INCONSISTENT);
    ZYNK::t_FileInfo info{};
    EXPECT_EQ(z->GetFSObjInfo(ZYNK::STR_CHAR, "/a/b/leaf.txt", info), ZYNK::ZYNK_ERR_INCONSISTENT);
    testrig::TempDir out;
    EXPECT_EQ(fattest::CopyTreeOut(z, u"/a", out.File("a")), ZYNK::ZYNK_ERR_INCONSISTENT);
    EXPECT_EQ(z->MkDir(ZYNK::STR_CHAR, "/a/b/new"), ZYNK::ZYNK_ERR_INCONSISTENT);
    EXPECT_EQ(ntfstest::Put(z, "/a/b/new.txt", "x"), ZYNK::ZYNK_ERR_INCONSISTENT);
  }
  EXPECT_EQ(testrig::Sha256(m_image), before);
}

}  // namespace
