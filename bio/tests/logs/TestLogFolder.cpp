// Every test program that links the block layer keeps the layer's trace and
// logs in a folder of its own, removed when the program ends: the defaults
// name one fixed file and folder of the system's temporary folder, which
// every test run on the machine would append to. Tests that read the trace
// point the paths at their own folder on top of this one.
#include <gtest/gtest.h>

#include <memory>

#include "bio/BioEnv.h"
#include "tests/fixtures/Fixtures.h"

namespace {

class CTestLogFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    m_dir = std::make_unique<testrig::TempDir>();
    ASSERT_FALSE(m_dir->path().empty()) << "no folder for the block layer's logs";
    m_saved = bio::BioPaths();
    bio::BioPaths().traceFile = m_dir->File("bio.c.log");
    bio::BioPaths().logFolder = m_dir->path() + "/";
  }
  void TearDown() override {
    bio::BioPaths() = m_saved;
    m_dir.reset();
  }

 private:
  std::unique_ptr<testrig::TempDir> m_dir;
  bio::CBioPaths m_saved;
};

// Registered before main runs; gtest owns the environment.
[[maybe_unused]] ::testing::Environment* const g_logFolder =
    ::testing::AddGlobalTestEnvironment(new CTestLogFolder);

}  // namespace
