// The ext2 engine's tests run with the driver's journal calls connected,
// as the programs that link the driver do.
#include <gtest/gtest.h>

#include "zynkhost/Ext3Journal.h"

namespace {

class DriverJournals : public ::testing::Environment {
 public:
  void SetUp() override { RegisterExt3Journals(); }
  void TearDown() override { UnregisterExt3Journals(); }
};

[[maybe_unused]] ::testing::Environment* const g_journals = ::testing::AddGlobalTestEnvironment(new DriverJournals);

}  // namespace
