#pragma once
// A private folder for one test, removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kadremtest {

class TestDir {
 public:
  // inMemory: on /dev/shm where there is one, for tests of many writes whose
  // subject is not the disk (a flush there costs nothing).
  explicit TestDir(bool inMemory = false) {
    std::error_code ec;
    const std::filesystem::path base = inMemory && std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "kadrem-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace kadremtest
