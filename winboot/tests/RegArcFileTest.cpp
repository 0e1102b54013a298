// Hives in files of a partition's volume: the write-back goes to the
// volume in one piece, and a failed one leaves the file as it was.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "reg/src/RegApi.h"
#include "reg/src/RegHiveFile.h"
#include "winboot/RegArcFile.h"
#include "winboot/WinVolume.h"

namespace {

// A volume of whole files in memory whose replacement can be made to fail.
class CReplaceFailVolume : public IWinVolume {
 public:
  bool Find(const std::string& path, VolumeFileInfo* info) override {
    auto it = files.find(path);
    if (it == files.end()) return false;
    if (info) *info = {it->second.size(), false, path.substr(path.rfind('/') + 1)};
    return true;
  }
  EngineError ListRoot(std::vector<VolumeFileInfo>* entries) override {
    entries->clear();
    return zerr::kSuccess;
  }
  EngineError ReadAll(const std::string& path, std::uint32_t limit, std::vector<std::uint8_t>* data) override {
    auto it = files.find(path);
    if (it == files.end() || it->second.size() > limit) return zerr::kReadFile;
    *data = it->second;
    return zerr::kSuccess;
  }
  EngineError ReplaceFile(const std::string& path, const void* data, std::size_t size) override {
    ++replaces;
    if (fail) return zerr::kWriteFile;
    const auto* b = static_cast<const std::uint8_t*>(data);
    files[path].assign(b, b + size);
    return zerr::kSuccess;
  }
  std::map<std::string, std::vector<std::uint8_t>> files;
  bool fail = false;
  int replaces = 0;
};

EngineError SetValue(IRegHiveFile* file, const char* name) {
  CRegHive* hive = nullptr;
  ZRETURN_IF_ERROR(RegHiveOpen(file, &hive));
  const std::uint32_t v = 7;
  EngineError e = RegHiveSetValue(hive, 0, name, false, static_cast<std::uint32_t>(std::strlen(name)), 4, &v, 4);
  if (e == zerr::kSuccess) e = RegHiveFlush(hive);
  if (e != zerr::kSuccess) RegHiveSetModified(hive, false);
  (void)RegHiveClose(hive);
  return e;
}

bool HasValue(const std::vector<std::uint8_t>& bytes, const char* name) {
  CRegHiveMemFile file(bytes);
  CRegHive* hive = nullptr;
  if (RegHiveOpen(&file, &hive) != zerr::kSuccess) return false;
  const void* data = nullptr;
  std::uint32_t size = 0, type = 0;
  const bool found = RegHiveQueryValue(hive, 0, name, false, static_cast<std::uint32_t>(std::strlen(name)), &data,
                                       &size, &type) == zerr::kSuccess;
  (void)RegHiveClose(hive);
  return found;
}

TEST(RegArcFile, WriteBackReplacesTheFileOnlyWhenItSucceeds) {
  CReplaceFailVolume volume;
  volume.files["/W/system32/config/system"] = RegBuildEmptyHive(5, "SYSTEM");
  const std::vector<std::uint8_t> original = volume.files["/W/system32/config/system"];

  CRegArcFile missing;
  EXPECT_EQ(missing.Open(&volume, "/W/system32/config/nothing"), zerr::kCantOpenFile);
  std::uint8_t byte = 0;
  EXPECT_EQ(missing.Read(0, &byte, 1), zerr::kReadFile);
  EXPECT_EQ(missing.Write(0, &byte, 1), zerr::kWriteFile);

  CRegArcFile file;
  ASSERT_EQ(file.Open(&volume, "/W/system32/config/system"), zerr::kSuccess);
  volume.fail = true;
  EXPECT_NE(SetValue(&file, "First"), zerr::kSuccess);
  EXPECT_EQ(volume.files["/W/system32/config/system"], original);
  // The file object shows the volume's file again, not the lost write.
  EXPECT_EQ(file.Data(), original);

  volume.fail = false;
  ASSERT_EQ(SetValue(&file, "Second"), zerr::kSuccess);
  EXPECT_TRUE(HasValue(volume.files["/W/system32/config/system"], "Second"));
  EXPECT_FALSE(HasValue(volume.files["/W/system32/config/system"], "First"));
  // The same object goes on from what the volume now holds.
  ASSERT_EQ(SetValue(&file, "Third"), zerr::kSuccess);
  EXPECT_TRUE(HasValue(volume.files["/W/system32/config/system"], "Second"));
  EXPECT_TRUE(HasValue(volume.files["/W/system32/config/system"], "Third"));
  EXPECT_EQ(volume.replaces, 3);

  // An unchanged hive is never written.
  CRegHive* hive = nullptr;
  ASSERT_EQ(RegHiveOpen(&file, &hive), zerr::kSuccess);
  EXPECT_EQ(RegHiveClose(hive), zerr::kSuccess);
  EXPECT_EQ(volume.replaces, 3);
}

}  // namespace
