// Every test program that links the block layer (the test binaries and the
// corpus replays) keeps the layer's trace and logs in a folder of its own,
// removed when the program ends: the defaults name one fixed file and folder
// of the system's temporary folder, which every test run on the machine would
// append to. Tests that read the trace point the paths at their own folder on
// top of this one.
#include "bio/BioEnv.h"
#include "tests/fixtures/Fixtures.h"

namespace {

class CTestLogFolder {
 public:
  CTestLogFolder() : m_saved(bio::BioPaths()) {
    if (m_dir.path().empty()) return;  // the defaults stay: no folder could be made
    bio::BioPaths().traceFile = m_dir.File("bio.c.log");
    bio::BioPaths().logFolder = m_dir.path() + "/";
  }
  ~CTestLogFolder() { bio::BioPaths() = m_saved; }
  CTestLogFolder(const CTestLogFolder&) = delete;
  CTestLogFolder& operator=(const CTestLogFolder&) = delete;

 private:
  testrig::TempDir m_dir;
  bio::CBioPaths m_saved;
};

// Set before main runs, undone (and the folder removed) after it returns.
CTestLogFolder g_logFolder;

}  // namespace
