// Version resources, version codes, kind bits and display names.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "winboot/WinVersion.h"
#include "winboot/WinVolume.h"
#include "winboot/tests/WinLayout.h"
#include "winboot/tests/WinTestFiles.h"

namespace {

// A volume of files in memory; folders are implied by the paths.
class CMemFilesVolume : public IWinVolume {
 public:
  explicit CMemFilesVolume(std::map<std::string, std::string> files) {
    for (auto& [path, data] : files) m_files[Upper("/" + path)] = data;
  }
  bool Find(const std::string& path, VolumeFileInfo* info) override {
    const std::string key = Upper(path);
    if (auto it = m_files.find(key); it != m_files.end()) {
      if (info) *info = {it->second.size(), false, path};
      return true;
    }
    for (const auto& [p, d] : m_files)
      if (p.starts_with(key + "/")) {
        if (info) *info = {0, true, path};
        return true;
      }
    return false;
  }
  EngineError ListRoot(std::vector<VolumeFileInfo>* entries) override {
    entries->clear();
    for (const auto& [p, d] : m_files) {
      const std::size_t slash = p.find('/', 1);
      VolumeFileInfo e{0, slash != std::string::npos, p.substr(1, slash == std::string::npos ? p.npos : slash - 1)};
      if (entries->empty() || entries->back().name != e.name) entries->push_back(e);
    }
    return zerr::kSuccess;
  }
  EngineError ReadAll(const std::string& path, std::uint32_t limit, std::vector<std::uint8_t>* data) override {
    auto it = m_files.find(Upper(path));
    if (it == m_files.end() || it->second.size() > limit) return zerr::kReadFile;
    data->assign(it->second.begin(), it->second.end());
    return zerr::kSuccess;
  }

 private:
  static std::string Upper(std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    return s;
  }
  std::map<std::string, std::string> m_files;
};

int Parse(const std::string& file, std::uint32_t* ms, std::uint32_t* ls) {
  return ParseFileVersion(reinterpret_cast<const std::uint8_t*>(file.data()), file.size(), ms, ls);
}

TEST(WinVersion, VersionResourcesOfPeAndNeFiles) {
  std::uint32_t ms = 0, ls = 0;
  ASSERT_EQ(Parse(wintest::PeWithVersion(0x50001, wintest::kXpSp2), &ms, &ls), 0);
  EXPECT_EQ(ms, 0x50001u);
  EXPECT_EQ(ls, wintest::kXpSp2);
  ASSERT_EQ(Parse(wintest::NeWithVersion(0x4000A, 2222), &ms, &ls), 0);
  EXPECT_EQ(ms, 0x4000Au);
  EXPECT_EQ(ls, 2222u);

  std::string farHeader = wintest::PeWithVersion(0x50001, 1);
  wintest::Put32(farHeader, 60, 0xFFFFFFF0u);
  std::string badSignature = wintest::PeWithVersion(0x50001, 1);
  wintest::Put32(badSignature, 0x258 + 40, 0x12345678);
  std::string loopedDirectory = wintest::PeWithVersion(0x50001, 1);
  wintest::Put32(loopedDirectory, 0x200 + 20, 0x80000000u | 0x7FFFFFF0u);
  const struct {
    const char* what;
    std::string file;
  } refused[] = {
      {"no language entry", wintest::PeWithVersion(0x50001, 1, {.languageEntry = false})},
      {"version block below 92 bytes", wintest::PeWithVersion(0x50001, 1, {.blockLength = 80})},
      {"file ends inside the block", wintest::PeWithVersion(0x50001, 1, {.truncateInResource = true})},
      {"new header beyond the file", farHeader},
      {"no fixed-version signature", badSignature},
      {"subdirectory offset beyond the file", loopedDirectory},
      {"not an executable", std::string(200, 'x')},
      {"shorter than 64 bytes", std::string("MZ")},
  };
  for (const auto& c : refused) EXPECT_EQ(Parse(c.file, &ms, &ls), 1) << c.what;
}

TEST(WinVersion, CodesFromTheVersionTable) {
  const struct {
    bool nineX;
    std::uint32_t ms, ls;
    WinVersionCode code;
  } cases[] = {
      {false, 0x50001, wintest::kXpSp2, 0x5102},   {false, 0x50001, wintest::kXpPreSp1, 0x5100},
      {false, 0x50001, 0x0A280452, 0x5101},        {false, 0x40000, 0x565014F, 0x4006},
      {false, 0x50000, 0x8931A3D, 0x5004},         {false, 0x50002, 0xECE0726, 0x5201},
      {false, 0x60000, 0xFFFFFFFF, 0x6000},        {false, 0x50003, 0, 0},
      {true, 0x4000A, 2222, 0x4101},               {true, 0x4000A, 2221, 0x4100},
      {true, 0x40000, 1111, 0x4001},               {true, 0x4005A, 3000, 0x4900},
      {true, 0x50001, wintest::kXpSp2, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ClassifyFileVersion(c.nineX, c.ms, c.ls), c.code) << std::hex << c.ms << " " << c.ls;
}

TEST(WinVersion, FolderKindsAndNames) {
  const std::string xp = wintest::PeWithVersion(0x50001, wintest::kXpSp2);
  const struct {
    const char* what;
    std::map<std::string, std::string> files;
    WinVersionCode code;
    std::uint32_t bits;
    const char* name;
    const char* detailed;
  } cases[] = {
      {"XP Professional", {{"W/SYSTEM32/NTOSKRNL.EXE", xp}, {"W/system32/secpol.msc", "x"}}, 0x5122, 0x400,
       "Microsoft Windows XP Professional", "Microsoft Windows XP Professional (SP 2)"},
      {"XP Home", {{"W/SYSTEM32/NTOSKRNL.EXE", xp}}, 0x5112, 0x200, "Microsoft Windows XP Home Edition",
       "Microsoft Windows XP Home Edition (SP 2)"},
      {"XP with a server marker", {{"W/SYSTEM32/NTOSKRNL.EXE", xp}, {"W/SYSTEM32/LLSMGR.EXE", "x"}}, 0x5132, 0x800,
       "Microsoft Windows XP Server", "Microsoft Windows XP Server (SP 2)"},
      {"Server 2008", {{"W/SYSTEM32/NTOSKRNL.EXE", wintest::PeWithVersion(0x60000, 1)}, {"W/SYSTEM32/DCPROMO.EXE", "x"}},
       0x6030, 0x8000, "Microsoft Windows Vista Server", "Microsoft Windows Vista Server"},
      {"Vista", {{"W/SYSTEM32/NTOSKRNL.EXE", wintest::PeWithVersion(0x60000, 1)}}, 0x6020, 0x4000,
       "Microsoft Windows Vista Professional", "Microsoft Windows Vista Professional"},
      {"2003 without markers", {{"W/SYSTEM32/NTOSKRNL.EXE", wintest::PeWithVersion(0x50002, 0xECE0726)}}, 0x5221,
       0x1000, "Microsoft Windows 2003 Professional", "Microsoft Windows 2003 Professional (SP 1)"},
      {"NT 4.0 Workstation", {{"W/SYSTEM32/NTOSKRNL.EXE", wintest::PeWithVersion(0x40000, 0x5650004)}}, 0x4023,
       0x20, "Microsoft Windows NT 4.0 Workstation", "Microsoft Windows NT 4.0 Workstation (SP 3)"},
      {"NT beside USER.EXE", {{"W/SYSTEM32/NTOSKRNL.EXE", xp}, {"W/SYSTEM/USER.EXE", wintest::NeWithVersion(0x4000A, 2222)}},
       0x5112, 0x200, "Microsoft Windows XP Home Edition", "Microsoft Windows XP Home Edition (SP 2)"},
      {"98 SE", {{"W/SYSTEM/USER.EXE", wintest::NeWithVersion(0x4000A, 2222)}}, 0x41F1, 0x2,
       "Microsoft Windows 98", "Microsoft Windows 98 SE"},
      {"95 OSR 2", {{"W/SYSTEM/USER.EXE", wintest::NeWithVersion(0x40000, 1111)}}, 0x40F1, 0x1,
       "Microsoft Windows 95", "Microsoft Windows 95 OSR 2"},
      {"kernel 5.3", {{"W/SYSTEM32/NTOSKRNL.EXE", wintest::PeWithVersion(0x50003, 1)}}, 0, 0, nullptr, nullptr},
      {"damaged kernel", {{"W/SYSTEM32/NTOSKRNL.EXE", "MZ"}}, 0, 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    CMemFilesVolume volume(c.files);
    const WinVersionCode code = GetFolderVersionCode(&volume, "W");
    EXPECT_EQ(code, c.code) << c.what;
    EXPECT_EQ(GetWindowsVersionFlags(&volume, "w"), c.bits) << c.what;
    if (!c.name) continue;
    char name[64] = {};
    GetWindowsName(code, name, sizeof name, false);
    EXPECT_STREQ(name, c.name) << c.what;
    GetWindowsName(code, name, sizeof name, true);
    EXPECT_STREQ(name, c.detailed) << c.what;
  }
}

TEST(WinVersion, RootFoldersAreCombinedAndOverlongNamesSkipped) {
  const std::string name237(237, 'a'), name238(238, 'b');
  CMemFilesVolume volume({{"XP/SYSTEM32/NTOSKRNL.EXE", wintest::PeWithVersion(0x50001, 1)},
                     {"OLD/SYSTEM/USER.EXE", wintest::NeWithVersion(0x4005A, 1)},
                     {name237 + "/SYSTEM32/NTOSKRNL.EXE", wintest::PeWithVersion(0x60000, 1)},
                     {name238 + "/SYSTEM32/NTOSKRNL.EXE", wintest::PeWithVersion(0x50000, 1)},
                     {"BOOT.INI", "x"}});
  EXPECT_EQ(GetWindowsVersionFlags(&volume, nullptr), 0x200u | 0x4u | 0x4000u);
  EXPECT_EQ(GetWindowsVersionFlags(&volume, ""), 0x200u | 0x4u | 0x4000u);
  EXPECT_EQ(GetWindowsVersionFlags(&volume, name238.c_str()), 0u);
  EXPECT_EQ(GetWindowsVersionFlags(static_cast<IWinVolume*>(nullptr), nullptr), 0u);
}

TEST(WinVersion, NamesNeedRoomAndUnknownVersionsSayNoMore) {
  char small[63];
  std::memset(small, 'x', sizeof small);
  GetWindowsName(0x5122, small, sizeof small, true);
  EXPECT_EQ(small[0], 'x');
  GetWindowsName(0x5122, nullptr, 64, true);
  char name[80];
  GetWindowsName(0x7023, name, sizeof name, true);
  EXPECT_STREQ(name, "Microsoft Windows NT Unknown version");
  GetWindowsName(0x30F1, name, sizeof name, true);
  EXPECT_STREQ(name, "Microsoft Windows 9x Unknown version");
  GetWindowsName(0x49F1, name, sizeof name, true);
  EXPECT_STREQ(name, "Microsoft Windows ME");
  AppendVolumeSuffix(3, name, sizeof name);
  EXPECT_STREQ(name, "Microsoft Windows ME (on Volume 3)");
  char tight[24] = "Microsoft Windows ME";
  AppendVolumeSuffix(12, tight, sizeof tight);
  EXPECT_STREQ(tight, "Microsoft Windows ME (o");
}

}  // namespace
