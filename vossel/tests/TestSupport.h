#pragma once
// A fresh message module in a temporary working folder, since the module finds
// config.ini, settings.xml and its catalogues relative to the working folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vossel/ModuleState.h"

namespace vossel_test {

class CModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vossel-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(m_dir);
    vossel::ResetModuleForTests();
  }
  void TearDown() override {
    vossel::ResetModuleForTests();
    std::filesystem::current_path(m_oldCwd);
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  void WriteFile(const std::string& name, const std::string& text) {
    std::filesystem::path p = m_dir / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::filesystem::path m_dir;
  std::filesystem::path m_oldCwd;
};

}  // namespace vossel_test
