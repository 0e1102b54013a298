// The RegHive* interface over hives in memory: path lookup, enumeration, key
// creation and index growth, values of every storage form, deletion.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <random>

#include "reg/src/RegApi.h"
#include "reg/src/RegHiveFile.h"
#include "reg/tests/HiveTestUtil.h"

namespace {

using namespace regfmt;

struct Mem {
  CRegHiveMemFile file;
  CRegHive* hive = nullptr;
  explicit Mem(std::uint32_t minor = 5) : file(RegBuildEmptyHive(minor)) {
    EXPECT_EQ(RegHiveOpen(&file, &hive), 0u);
  }
  ~Mem() {
    if (hive) RegHiveClose(hive);
  }
  std::uint32_t Create(std::uint32_t parent, const std::string& name) {
    std::uint32_t k = 0;
    EXPECT_EQ(RegHiveCreateKey(hive, parent, name.data(), false, static_cast<std::uint32_t>(name.size()), &k), 0u)
        << name;
    return k;
  }
  EngineError Find(std::uint32_t key, const std::string& path, std::uint32_t* out) {
    return RegHiveOpenKey(hive, key, path.data(), false, static_cast<std::uint32_t>(path.size()), out);
  }
  EngineError Set(std::uint32_t key, const std::string& name, std::uint32_t type, const std::string& data) {
    return RegHiveSetValue(hive, key, name.data(), false, static_cast<std::uint32_t>(name.size()), type,
                           data.data(), static_cast<std::uint32_t>(data.size()));
  }
  std::string Get(std::uint32_t key, const std::string& name, std::uint32_t* type = nullptr) {
    std::vector<char> buf(1 << 20);
    std::uint32_t size = 0, t = 0;
    EngineError e = RegHiveReadValue(hive, key, name.data(), false, static_cast<std::uint32_t>(name.size()),
                                     buf.data(), static_cast<std::uint32_t>(buf.size()), &size, &t);
    if (type) *type = t;
    return e ? "<error>" : std::string(buf.data(), size);
  }
  RegKeyRecord Key(std::uint32_t k) {
    RegKeyRecord r{};
    RegCell c = hive->KeyAt(k);
    EXPECT_TRUE(LoadRecord(r, c.data, c.size));
    return r;
  }
  std::uint16_t IndexSig(std::uint32_t k) { return zbits::GetLE16(hive->Cell(Key(k).subkeyIndex).data); }
};

std::vector<std::uint8_t> U16(const std::string& s) {
  std::vector<std::uint8_t> v;
  for (char c : s) {
    v.push_back(static_cast<std::uint8_t>(c));
    v.push_back(0);
  }
  return v;
}

// A walk over a hive the way a caller does it without RegHiveCheck: every
// subkey by index until the first answer that is not a subkey. Bounded, so a
// walk that loops fails the test instead of hanging it.
EngineError Walk(CRegHive* hive, std::uint32_t key, int depth, int* visited) {
  if (++*visited > 100000 || depth > 64) return 1;
  for (std::uint32_t i = 0;; ++i) {
    const void* name = nullptr;
    bool utf16 = false;
    std::uint32_t length = 0, sub = 0;
    const EngineError e = RegHiveEnumKey(hive, key, i, &name, &utf16, &length, &sub);
    if (e == regerr::kNoMore) return 0;
    if (e) return e;
    ZRETURN_IF_ERROR(Walk(hive, sub, depth + 1, visited));
  }
}

std::string g_hiveLog;

TEST(RegHiveKeys, PathLookupForms) {
  Mem m;
  std::uint32_t sel = m.Create(0, "Select");
  std::uint32_t cs = m.Create(0, "ControlSet001");
  std::uint32_t ctl = m.Create(cs, "Control");
  std::uint32_t k = 0;
  EXPECT_EQ(m.Find(0, "\\Select", &k), 0u);
  EXPECT_EQ(k, sel);
  EXPECT_EQ(m.Find(0, "controlset001\\CONTROL", &k), 0u);
  EXPECT_EQ(k, ctl);
  EXPECT_EQ(m.Find(cs, "", &k), 0u);
  EXPECT_EQ(k, cs);
  EXPECT_EQ(m.Find(0, "ControlSet001\\", &k), 0u);
  EXPECT_EQ(k, cs);
  auto wide = U16("ControlSet001\\Control");
  EXPECT_EQ(RegHiveOpenKey(m.hive, 0, wide.data(), true, 21, &k), 0u);
  EXPECT_EQ(k, ctl);
  EXPECT_EQ(m.Find(0, "ControlSet001\\Contro", &k), regerr::kNotFound);
  EXPECT_EQ(m.Find(sel, "Anything", &k), regerr::kNotFound) << "a key without subkeys";
  EXPECT_EQ(m.Find(0x77777, "x", &k), regerr::kInvalid);
}

TEST(RegHiveKeys, MissingNamesAreNeverNeighbours) {
  for (std::uint32_t minor : {3u, 5u}) {
    Mem m(minor);
    for (const char* n : {"Bb", "Dd", "Ff"}) m.Create(0, n);
    EXPECT_EQ(m.IndexSig(0), minor >= 5 ? kSigLh : kSigLf);
    std::uint32_t k = 0;
    for (const char* n : {"Aa", "Cc", "Ee", "Gg", "B", "Bbb", "D"}) EXPECT_EQ(m.Find(0, n, &k), regerr::kNotFound) << n;
    EXPECT_EQ(m.Find(0, "dD", &k), 0u);
  }
}

TEST(RegHiveKeys, EnumerationIsInNameOrder) {
  Mem m;
  for (const char* n : {"zeta", "Alpha", "mid", "beta"}) m.Create(0, n);
  std::vector<std::string> got;
  for (std::uint32_t i = 0;; ++i) {
    const void* name;
    bool utf16;
    std::uint32_t len, h;
    EngineError e = RegHiveEnumKey(m.hive, 0, i, &name, &utf16, &len, &h);
    if (e == regerr::kNoMore) break;
    ASSERT_EQ(e, 0u);
    EXPECT_FALSE(utf16);
    got.emplace_back(static_cast<const char*>(name), len);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Alpha", "beta", "mid", "zeta"}));
}

TEST(RegHiveKeys, WideNamesAreStoredNarrowWhenTheyCan) {
  Mem m;
  auto narrow = U16("Plain");
  std::vector<std::uint8_t> wide = {'K', 0, 0x16, 0x04, 'x', 0};  // U+0416 in the middle
  std::uint32_t a, b;
  ASSERT_EQ(RegHiveCreateKey(m.hive, 0, narrow.data(), true, 5, &a), 0u);
  ASSERT_EQ(RegHiveCreateKey(m.hive, 0, wide.data(), true, 3, &b), 0u);
  EXPECT_EQ(m.Key(a).flags & kKeyCompName, kKeyCompName);
  EXPECT_EQ(m.Key(a).nameLength, 5);
  EXPECT_EQ(m.Key(b).flags & kKeyCompName, 0);
  EXPECT_EQ(m.Key(b).nameLength, 6);
  std::vector<std::uint8_t> upper = {'k', 0, 0x36, 0x04, 'X', 0};  // lower-case U+0436 finds U+0416
  std::uint32_t k = 0;
  EXPECT_EQ(RegHiveOpenKey(m.hive, 0, upper.data(), true, 3, &k), 0u);
  EXPECT_EQ(k, b);
}

TEST(RegHiveKeys, IndexGrowsFromLfToLiToRiWithLeafSplits) {
  for (std::uint32_t minor : {3u, 5u}) {
    Mem m(minor);
    std::uint32_t parent = m.Create(0, "Many");
    char name[16];
    for (int i = 0; i < 3000; ++i) {
      std::snprintf(name, sizeof name, "k%05d", (i * 7919) % 3000);
      m.Create(parent, name);
      if (i == 506) {
        EXPECT_EQ(m.IndexSig(parent), minor >= 5 ? kSigLh : kSigLf) << minor;
      } else if (i == 507 && minor < 5) {
        EXPECT_EQ(m.IndexSig(parent), kSigLi) << "the 508th key turns lf into li";
      } else if (i == 1012) {
        EXPECT_NE(m.IndexSig(parent), kSigRi);
      } else if (i == 1013) {
        EXPECT_EQ(m.IndexSig(parent), kSigRi) << "the 1,014th key puts an ri above";
      }
    }
    EXPECT_EQ(m.Key(parent).subkeyCount, 3000u);
    RegCell ri = m.hive->Cell(m.Key(parent).subkeyIndex);
    EXPECT_GE(zbits::GetLE16(ri.data + 2), 3) << "full leaves were split";
    for (int i = 0; i < 3000; i += 37) {
      std::snprintf(name, sizeof name, "K%05d", i);
      std::uint32_t k = 0;
      EXPECT_EQ(m.Find(parent, name, &k), 0u) << name;
    }
    std::uint32_t k;
    EXPECT_EQ(m.Find(parent, "k03000", &k), regerr::kNotFound);
    EXPECT_EQ(m.Find(parent, "a", &k), regerr::kNotFound);
    std::string prev;
    for (std::uint32_t i = 0; i < 3000; ++i) {
      const void* n;
      bool w;
      std::uint32_t len, h;
      ASSERT_EQ(RegHiveEnumKey(m.hive, parent, i, &n, &w, &len, &h), 0u);
      std::string s(static_cast<const char*>(n), len);
      EXPECT_LT(prev, s);
      prev = s;
    }
    RegHiveStats st;
    EXPECT_EQ(RegHiveCheck(m.hive, &st), 0u);
    EXPECT_EQ(st.keys, 3002);
    EXPECT_TRUE(m.hive->FreeIndexIsExact());
  }
}

TEST(RegHiveKeys, DeleteRules) {
  Mem m;
  std::uint32_t a = m.Create(0, "A");
  std::uint32_t b = m.Create(a, "B");
  ASSERT_EQ(m.Set(b, "v", 1, std::string("x\0y\0\0\0", 6)), 0u);
  ASSERT_EQ(m.Set(b, "big", 3, std::string(40000, 'q')), 0u);
  std::uint32_t sk = m.Key(a).security;
  std::uint32_t refs = zbits::GetLE32(m.hive->SecurityAt(sk).data + 12);
  EXPECT_EQ(RegHiveDeleteKey(m.hive, a), regerr::kKeyBusy) << "a key with subkeys stays";
  EXPECT_EQ(m.Key(a).subkeyCount, 1u);
  EXPECT_EQ(RegHiveDeleteKey(m.hive, 0), regerr::kKeyBusy) << "the root must not be deleted";
  RegHiveStats before;
  ASSERT_EQ(RegHiveCheck(m.hive, &before), 0u);
  ASSERT_EQ(RegHiveDeleteKey(m.hive, b), 0u);
  EXPECT_EQ(m.Key(a).subkeyCount, 0u);
  EXPECT_EQ(m.Key(a).subkeyIndex, kNoCell);
  EXPECT_EQ(m.Key(a).maxSubkeyName, 0u);
  EXPECT_EQ(zbits::GetLE32(m.hive->SecurityAt(sk).data + 12), refs - 1);
  RegHiveStats after;
  ASSERT_EQ(RegHiveCheck(m.hive, &after), 0u);
  EXPECT_EQ(after.keys, before.keys - 1);
  EXPECT_EQ(after.values, before.values - 2);
  EXPECT_LT(after.dataBytes, before.dataBytes - 40000) << "values, big data and the key were freed";
  ASSERT_EQ(RegHiveDeleteKey(m.hive, a), 0u);
  EXPECT_EQ(m.Key(0).subkeyIndex, kNoCell);
}

TEST(RegHiveKeys, DeletingManyKeysEmptiesLeavesAndTheRi) {
  Mem m;
  std::uint32_t parent = m.Create(0, "P");
  char name[16];
  std::vector<std::uint32_t> keys;
  for (int i = 0; i < 2500; ++i) {
    std::snprintf(name, sizeof name, "n%04d", i);
    keys.push_back(m.Create(parent, name));
  }
  for (int i = 0; i < 2500; ++i) ASSERT_EQ(RegHiveDeleteKey(m.hive, keys[(i * 13) % 2500]), 0u) << i;
  EXPECT_EQ(m.Key(parent).subkeyCount, 0u);
  EXPECT_EQ(m.Key(parent).subkeyIndex, kNoCell);
  RegHiveStats st;
  EXPECT_EQ(RegHiveCheck(m.hive, &st), 0u);
  EXPECT_EQ(st.keys, 2);
  EXPECT_TRUE(m.hive->FreeIndexIsExact());
}

TEST(RegHiveValues, StorageForms) {
  Mem m;
  std::uint32_t k = m.Create(0, "V");
  ASSERT_EQ(m.Set(k, "four", 4, "abcd"), 0u);
  std::uint32_t vk = 0;
  ASSERT_EQ(m.hive->FindValue(k, RegName{"four", false, 4}, nullptr, &vk), 0u);
  RegValueRecord v{};
  ASSERT_TRUE(LoadRecord(v, m.hive->ValueAt(vk).data, 20));
  EXPECT_EQ(v.dataLength, 4u | kResidentBit);
  ASSERT_EQ(m.Set(k, "four", 4, "abcde"), 0u);
  ASSERT_TRUE(LoadRecord(v, m.hive->ValueAt(vk).data, 20));
  EXPECT_EQ(v.dataLength, 5u) << "five bytes move into a data cell";
  EXPECT_EQ(m.Get(k, "four"), "abcde");
  ASSERT_EQ(m.Set(k, "four", 3, "xy"), 0u);
  ASSERT_TRUE(LoadRecord(v, m.hive->ValueAt(vk).data, 20));
  EXPECT_EQ(v.dataLength, 2u | kResidentBit);
  EXPECT_EQ(m.Get(k, "four"), "xy");

  std::uint32_t dw = 0;
  ASSERT_EQ(m.Set(k, "dw", 4, std::string("\x78\x56\x34\x12", 4)), 0u);
  EXPECT_EQ(RegHiveQueryDword(m.hive, k, "dw", false, 2, &dw), 0u);
  EXPECT_EQ(dw, 0x12345678u);
  EXPECT_EQ(RegHiveQueryDword(m.hive, k, "four", false, 4, &dw), regerr::kNotFound) << "not a REG_DWORD";
  EXPECT_EQ(RegHiveQueryDword(m.hive, k, "none", false, 4, &dw), regerr::kNotFound);

  // Empty data keeps its type.
  ASSERT_EQ(m.Set(k, "empty", 1, ""), 0u);
  const void* data;
  std::uint32_t size, type;
  ASSERT_EQ(RegHiveQueryValue(m.hive, k, "empty", false, 5, &data, &size, &type), 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(type, 1u);
}

TEST(RegHiveValues, ShortDataInACellIsReadFromTheCell) {
  Mem m;
  ASSERT_EQ(m.Set(0, "short", 3, "abcde"), 0u);
  std::uint32_t vk = 0;
  ASSERT_EQ(m.hive->FindValue(0, RegName{"short", false, 5}, nullptr, &vk), 0u);
  zbits::PutLE32(m.hive->ValueAt(vk).data + 4, 3);  // as other writers store 3 bytes: in a cell
  const void* n;
  const void* d;
  bool w;
  std::uint32_t len, size, type;
  ASSERT_EQ(RegHiveEnumValue(m.hive, 0, 0, &n, &w, &len, &d, &size, &type), 0u);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(std::string(static_cast<const char*>(d), 3), "abc") << "never the cell offset as data";
  ASSERT_EQ(RegHiveQueryValue(m.hive, 0, "short", false, 5, &d, &size, &type), 0u);
  EXPECT_EQ(std::string(static_cast<const char*>(d), size), "abc");
}

TEST(RegHiveKeys, CreateRefusesDuplicatesAndBackslashes) {
  Mem m;
  std::uint32_t k = 0;
  m.Create(0, "Name");
  EXPECT_EQ(RegHiveCreateKey(m.hive, 0, "NAME", false, 4, &k), regerr::kInvalid);
  EXPECT_EQ(RegHiveCreateKey(m.hive, 0, "a\\b", false, 3, &k), regerr::kInvalid);
  EXPECT_EQ(RegHiveCreateKey(m.hive, 0, "", false, 0, &k), regerr::kInvalid);
  EXPECT_EQ(m.Key(0).subkeyCount, 1u);
  EXPECT_EQ(m.hive->PoisonCode(), 0u) << "refused before any change";
}

// Keys with their own security cell give it back and keep the sk list linked,
// predefined-handle keys included.
TEST(RegHiveKeys, DeletingTheLastReferenceUnlinksTheSecurityCell) {
  for (std::uint16_t extraFlags : {std::uint16_t{0}, regfmt::kKeyPredef}) {
    Mem m;
    std::uint32_t a = m.Create(0, "A");
    std::uint32_t root = m.Key(0).security;
    std::uint32_t own = 0;
    ASSERT_EQ(m.hive->AllocCell(kNoCell, sizeof(RegSecurityRecord) + 20, false, &own), 0u);
    RegSecurityRecord sk{};
    sk.signature = kSigSk;
    sk.next = root;
    sk.prev = root;
    sk.refCount = 1;
    sk.descriptorSize = 20;
    RegCell c = m.hive->Cell(own);
    ASSERT_TRUE(StoreRecord(sk, c.data, c.size));
    RegCell r = m.hive->SecurityAt(root);
    zbits::PutLE32(r.data + offsetof(RegSecurityRecord, next), own);
    zbits::PutLE32(r.data + offsetof(RegSecurityRecord, prev), own);
    zbits::PutLE32(r.data + offsetof(RegSecurityRecord, refCount), zbits::GetLE32(r.data + 12) - 1);
    RegCell kc = m.hive->KeyAt(a);
    zbits::PutLE32(kc.data + offsetof(RegKeyRecord, security), own);
    zbits::PutLE16(kc.data + offsetof(RegKeyRecord, flags), m.Key(a).flags | extraFlags);
    ASSERT_EQ(RegHiveCheck(m.hive, nullptr), 0u);
    ASSERT_EQ(RegHiveDeleteKey(m.hive, a), 0u);
    EXPECT_EQ(m.hive->CellAt(own), nullptr) << "the cell is freed";
    r = m.hive->SecurityAt(root);
    EXPECT_EQ(zbits::GetLE32(r.data + offsetof(RegSecurityRecord, next)), root);
    EXPECT_EQ(zbits::GetLE32(r.data + offsetof(RegSecurityRecord, prev)), root);
    EXPECT_EQ(RegHiveCheck(m.hive, nullptr), 0u);
  }
}

TEST(RegHiveKeys, RenameRefusesATakenName) {
  Mem m;
  std::uint32_t a = m.Create(0, "Alpha");
  m.Create(0, "Beta");
  std::uint32_t out = 0;
  EXPECT_EQ(RegHiveRenameKey(m.hive, a, "BETA", false, 4, &out), regerr::kInvalid);
  EXPECT_EQ(RegHiveRenameKey(m.hive, a, "ALPHA", false, 5, &out), 0u) << "a new case of its own name is fine";
  EXPECT_EQ(RegHiveRenameKey(m.hive, 0, "Root2", false, 5, &out), regerr::kInvalid);
  std::uint32_t k = 0;
  EXPECT_EQ(m.Find(0, "alpha", &k), 0u);
  EXPECT_EQ(std::string(static_cast<const char*>(m.hive->KeyName(m.hive->KeyAt(k)).chars), 5), "ALPHA");
}

TEST(RegHiveValues, BigDataRoundTrip) {
  for (std::uint32_t minor : {3u, 5u}) {
    Mem m(minor);
    std::uint32_t k = m.Create(0, "B");
    std::string big(70000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 251);
    ASSERT_EQ(m.Set(k, "big", 3, big), 0u);
    EXPECT_EQ(m.Get(k, "big"), big);
    const void* data;
    std::uint32_t size, type;
    EXPECT_EQ(RegHiveQueryValue(m.hive, k, "big", false, 3, &data, &size, &type),
              minor >= 5 ? regerr::kBigData : 0u);
    // The same bytes again change nothing.
    ASSERT_EQ(RegHiveFlush(m.hive), 0u);
    ASSERT_EQ(m.Set(k, "big", 3, big), 0u);
    EXPECT_FALSE(m.hive->IsModified());
    // Same length, other bytes: rewritten, old segments given back.
    big[50000] ^= 0x55;
    ASSERT_EQ(m.Set(k, "big", 3, big), 0u);
    EXPECT_EQ(m.Get(k, "big"), big);
    ASSERT_EQ(m.Set(k, "big", 3, "tiny!"), 0u);
    EXPECT_EQ(m.Get(k, "big"), "tiny!");
    RegHiveStats st;
    ASSERT_EQ(RegHiveCheck(m.hive, &st), 0u);
    // Big data gives its segments back; a plain cell is kept for shorter data.
    if (minor >= 5) {
      EXPECT_LT(st.dataBytes, 2000) << "no big data left behind";
    }
  }
}

TEST(RegHiveValues, SameBytesDoNotMarkTheHive) {
  Mem m;
  std::uint32_t k = m.Create(0, "S");
  ASSERT_EQ(m.Set(k, "s", 1, "hello world"), 0u);
  ASSERT_EQ(m.Set(k, "d", 4, "abcd"), 0u);
  ASSERT_EQ(RegHiveFlush(m.hive), 0u);
  ASSERT_EQ(m.Set(k, "s", 1, "hello world"), 0u);
  ASSERT_EQ(m.Set(k, "D", 4, "abcd"), 0u);
  EXPECT_FALSE(m.hive->IsModified());
  ASSERT_EQ(m.Set(k, "s", 1, "hello worle"), 0u);
  EXPECT_TRUE(m.hive->IsModified());
}

TEST(RegHiveValues, DefaultValueName) {
  Mem m;
  std::uint32_t k = m.Create(0, "D");
  ASSERT_EQ(m.Set(k, "@", 1, "at"), 0u);
  EXPECT_EQ(m.Get(k, "@"), "at");
  ASSERT_EQ(m.Set(k, "", 1, "default"), 0u);
  EXPECT_EQ(m.Get(k, ""), "default");
  EXPECT_EQ(m.Get(k, "@"), "at") << "a value named @ comes first in the list";
  Mem n;
  std::uint32_t j = n.Create(0, "D");
  ASSERT_EQ(n.Set(j, "", 1, "default"), 0u);
  EXPECT_EQ(n.Get(j, "@"), "default");
  EXPECT_EQ(n.Get(j, "@foo"), "<error>") << "only @ alone names the default";
  ASSERT_EQ(RegHiveDeleteValue(n.hive, j, "@", false, 1), 0u);
  EXPECT_EQ(n.Get(j, ""), "<error>");
  EXPECT_EQ(RegHiveDeleteValue(n.hive, j, "@", false, 1), regerr::kNoValue);
  EXPECT_EQ(RegHiveDeleteValue(n.hive, j, "", false, 0), regerr::kInvalid);
}

TEST(RegHiveValues, ListCellSizes) {
  Mem m;
  std::uint32_t k = m.Create(0, "L");
  char name[16];
  auto listData = [&] { return m.hive->Cell(m.Key(k).valueList).size; };
  for (int i = 0; i < 129; ++i) {
    std::snprintf(name, sizeof name, "v%d", i);
    ASSERT_EQ(m.Set(k, name, 4, "1234"), 0u);
    if (i == 127) {
      EXPECT_EQ(listData(), 516u) << "128 entries: 512 data bytes in a 520-byte cell";
    } else if (i == 128) {
      EXPECT_EQ(listData(), 1028u) << "129 values: room for 256";
    }
  }
  for (int i = 0; i < 129; i += 2) {
    std::snprintf(name, sizeof name, "V%d", i);
    ASSERT_EQ(RegHiveDeleteValue(m.hive, k, name, false, static_cast<std::uint32_t>(std::strlen(name))), 0u);
  }
  EXPECT_EQ(m.Key(k).valueCount, 64u);
  for (std::uint32_t i = 0; i < 64; ++i) {
    const void* n;
    const void* d;
    bool w;
    std::uint32_t len, size, type;
    ASSERT_EQ(RegHiveEnumValue(m.hive, k, i, &n, &w, &len, &d, &size, &type), 0u);
    EXPECT_EQ(std::string(static_cast<const char*>(n), len), "v" + std::to_string(2 * i + 1));
  }
  EXPECT_EQ(RegHiveDeleteValue(m.hive, k, "v0", false, 2), regerr::kNoValue);
}

TEST(RegHiveValues, IsServer) {
  struct Case {
    const char* text;
    bool server;
  } cases[] = {{"ServerNT", true}, {"servernt", true}, {"LanmanNT", true}, {"WinNT", false}, {"ServerNTX", false}};
  for (const auto& c : cases) {
    Mem m;
    std::uint32_t cs = m.Create(0, "ControlSet002");
    std::uint32_t ctl = m.Create(cs, "Control");
    std::uint32_t po = m.Create(ctl, "ProductOptions");
    auto text = U16(c.text);
    text.push_back(0);
    text.push_back(0);
    ASSERT_EQ(RegHiveSetValue(m.hive, po, "ProductType", false, 11, 1, text.data(),
                              static_cast<std::uint32_t>(text.size())), 0u);
    EXPECT_EQ(RegHiveIsServer(m.hive), c.server) << c.text;
  }
  Mem empty;
  EXPECT_FALSE(RegHiveIsServer(empty.hive));
  EXPECT_FALSE(RegHiveIsServer(nullptr));
}

// A value of two big-data segments needs two new bins. When the first cannot
// be written the change is refused whole and the hive is as it was; when
// the second cannot, the change is half done and the hive is never written
// back. Either way the file keeps its old bytes.
TEST(RegHiveValues, AFailedNewBinRefusesTheChangeAndAHalfDoneOneIsNeverWrittenBack) {
  for (std::uint32_t failFrom : {1u, 2u}) {
    SCOPED_TRACE(failFrom);
    regtest::CFailingFile file(RegBuildEmptyHive(5));
    CRegHive* h = nullptr;
    ASSERT_EQ(RegHiveOpen(&file, &h), 0u);
    auto original = file.Data();
    file.failFrom = failFrom;
    std::string big(30000, 'z');
    EXPECT_EQ(RegHiveSetValue(h, 0, "big", false, 3, 3, big.data(), 30000), zerr::kWriteFile);
    file.failFrom = ~0u;
    if (failFrom == 1) {
      EXPECT_EQ(h->PoisonCode(), 0u);
      std::uint32_t index = 0, vk = 0;
      EXPECT_NE(h->FindValue(0, RegName{"big", false, 3}, &index, &vk), 0u);
      EXPECT_EQ(RegHiveClose(h), 0u);
    } else {
      EXPECT_NE(RegHiveFlush(h), 0u);
      EXPECT_NE(RegHiveClose(h), 0u);
    }
    EXPECT_EQ(std::vector<std::uint8_t>(file.Data().begin(), file.Data().begin() + 8192),
              std::vector<std::uint8_t>(original.begin(), original.end()));
  }
}

// Random creates, sets, renames and deletes against a model of the tree;
// the hive must match the model before and after a write-back and reopen.
TEST(RegHiveKeys, RandomEditsMatchAModel) {
  for (std::uint32_t minor : {3u, 5u}) {
    Mem m(minor);
    std::mt19937 rng(1234 + minor);
    regtest::Tree model;
    model["\\"];
    std::vector<std::string> keys = {"\\"};
    auto handle = [&](const std::string& path) {
      std::uint32_t k = 0;
      std::string rel = path == "\\" ? "" : path;
      EXPECT_EQ(m.Find(0, rel, &k), 0u) << path;
      return k;
    };
    for (int step = 0; step < 4000; ++step) {
      const std::string& parent = keys[rng() % keys.size()];
      int op = static_cast<int>(rng() % 10);
      if (op < 3 && keys.size() < 1500) {
        std::string name = "k" + std::to_string(rng() % 5000);
        std::string path = (parent == "\\" ? "" : parent) + "\\" + name;
        std::uint32_t k = 0;
        if (model.count(path)) continue;
        ASSERT_EQ(RegHiveCreateKey(m.hive, handle(parent), name.data(), false,
                                   static_cast<std::uint32_t>(name.size()), &k), 0u);
        model[path];
        keys.push_back(path);
      } else if (op < 7) {
        std::string name = "v" + std::to_string(rng() % 20);
        std::size_t len = (rng() % 4 == 0) ? 16000 + rng() % 30000 : rng() % 64;
        std::string data(len, static_cast<char>('a' + rng() % 26));
        std::uint32_t type = 1 + rng() % 4;
        ASSERT_EQ(m.Set(handle(parent), name, type, data), 0u);
        model[parent][name] = regtest::Value{type, std::vector<std::uint8_t>(data.begin(), data.end())};
      } else if (op < 8) {
        auto& vals = model[parent];
        if (vals.empty()) continue;
        std::string name = vals.begin()->first;
        ASSERT_EQ(RegHiveDeleteValue(m.hive, handle(parent), name.data(), false,
                                     static_cast<std::uint32_t>(name.size())), 0u);
        vals.erase(name);
      } else if (parent != "\\") {
        bool leaf = true;
        for (const auto& [p, v] : model)
          if (p.size() > parent.size() && p.compare(0, parent.size() + 1, parent + "\\") == 0) leaf = false;
        if (!leaf) continue;
        if (op == 8) {
          ASSERT_EQ(RegHiveDeleteKey(m.hive, handle(parent)), 0u);
          model.erase(parent);
          keys.erase(std::find(keys.begin(), keys.end(), parent));
        } else {
          std::string to = parent.substr(0, parent.rfind('\\') + 1) + "renamed" + std::to_string(step);
          std::uint32_t k = 0;
          std::string name = to.substr(to.rfind('\\') + 1);
          ASSERT_EQ(RegHiveRenameKey(m.hive, handle(parent), name.data(), false,
                                     static_cast<std::uint32_t>(name.size()), &k), 0u);
          model[to] = model[parent];
          model.erase(parent);
          *std::find(keys.begin(), keys.end(), parent) = to;
        }
      }
    }
    EXPECT_EQ(regtest::DiffTrees(model, regtest::ExportWithLibrary(m.hive)), "");
    EXPECT_EQ(RegHiveCheck(m.hive, nullptr), 0u);
    EXPECT_TRUE(m.hive->FreeIndexIsExact());
    ASSERT_EQ(RegHiveFlush(m.hive), 0u);
    CRegHiveMemFile again(m.file.Data());
    CRegHive* h = nullptr;
    ASSERT_EQ(RegHiveOpen(&again, &h), 0u);
    EXPECT_FALSE(h->IsReadOnly());
    EXPECT_EQ(regtest::DiffTrees(model, regtest::ExportWithLibrary(h)), "");
    RegHiveClose(h);
  }
}

}  // namespace

// A key listed as its own descendant, or a list whose count disagrees with
// it, is damage to every walk: enumeration, path lookup and the check.
TEST(RegHiveKeys, AKeyListedAsItsOwnDescendantEndsEveryWalk) {
  struct Tree {
    std::uint32_t a, b, c1, many;
  };
  const auto setField = [](Mem& m, std::uint32_t key, std::size_t at, std::uint32_t value) {
    zbits::PutLE32(m.hive->KeyAt(key).data + at, value);
  };
  // Entry i of a key's leaf index (li: 4-byte entries, lf and lh: 8-byte).
  const auto setEntry = [](Mem& m, std::uint32_t key, std::uint32_t i, std::uint32_t cell) {
    RegCell c = m.hive->Cell(m.Key(key).subkeyIndex);
    zbits::PutLE32(c.data + 4 + i * (zbits::GetLE16(c.data) == kSigLi ? 4 : 8), cell);
  };
  struct Case {
    const char* name;
    std::function<void(Mem&, const Tree&)> damage;
    std::string path;  // a lookup through the damage, from A ("" for none)
  };
  const std::size_t indexAt = offsetof(RegKeyRecord, subkeyIndex), countAt = offsetof(RegKeyRecord, subkeyCount);
  const Case cases[] = {
      {"a key lists itself", [&](Mem& m, const Tree& t) { setEntry(m, t.b, 0, t.b); }, ""},
      {"a key shares its parent's list",
       [&](Mem& m, const Tree& t) {
         setField(m, t.b, indexAt, m.Key(t.a).subkeyIndex);
         setField(m, t.b, countAt, m.Key(t.a).subkeyCount);
       },
       "B\\B"},
      {"a grandchild lists its grandparent",
       [&](Mem& m, const Tree& t) {
         setField(m, t.c1, indexAt, m.Key(t.a).subkeyIndex);
         setField(m, t.c1, countAt, 1);
       },
       "B\\C1\\B"},
      {"a key lists the root", [&](Mem& m, const Tree& t) { setEntry(m, t.b, 1, m.hive->RootCell()); }, ""},
      {"a count far above the list", [&](Mem& m, const Tree& t) { setField(m, t.many, countAt, 0x7FFFFFFF); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mem m;
    Tree t{};
    t.a = m.Create(0, "A");
    t.b = m.Create(t.a, "B");
    t.c1 = m.Create(t.b, "C1");
    m.Create(t.b, "C2");
    t.many = m.Create(0, "Many");
    for (int i = 0; i < 2000; ++i) m.Create(t.many, "K" + std::to_string(i));
    int visited = 0;
    ASSERT_EQ(Walk(m.hive, 0, 0, &visited), 0u);
    ASSERT_EQ(RegHiveCheck(m.hive, nullptr), 0u);

    c.damage(m, t);
    visited = 0;
    EXPECT_EQ(Walk(m.hive, 0, 0, &visited), regerr::kDamaged);
    EXPECT_LE(visited, 2010);
    if (!c.path.empty()) {
      std::uint32_t found = 0;
      EXPECT_EQ(m.Find(t.a, c.path, &found), regerr::kDamaged);
    }
    g_hiveLog.clear();
    m.file.SetLogSink([](const char* line) { g_hiveLog += line; });
    EXPECT_EQ(RegHiveCheck(m.hive, nullptr), regerr::kDamaged);
    if (std::string(c.name) == "a count far above the list") {
      EXPECT_NE(g_hiveLog.find("Incorrect subkeys count"), std::string::npos) << g_hiveLog;
    }
  }
}
