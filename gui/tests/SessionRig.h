#pragma once
// What the GUI tests that talk to the engine share: image disks in the
// test's scratch folder as the engine's disks, the engine's own folder
// beside it, and the session started without windows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "engine/core/StubAct.h"
#include "gui/EngineClient.h"
#include "tests/fixtures/Fixtures.h"

namespace guitest {

// The images (a ':' list) as the engine's disks, in ZDISK_IMAGES, and the
// engine pointed at dir/eng. Call through ASSERT_NO_FATAL_FAILURE.
inline void UseEngineDisks(const testrig::TempDir& dir, const std::string& images) {
  ::setenv("ZDISK_IMAGES", images.c_str(), 1);
  const std::string engine = dir.File("eng");
  ::mkdir(engine.c_str(), 0700);
  std::string module = engine + "/./.";
  ASSERT_EQ(stubAct(0, 528, module.data(), 0), 0u);
}

// A 64 MiB image with the sfdisk script's table as the engine's only disk.
inline void PrepareEngineDisk(const testrig::TempDir& dir, const std::string& image, const std::string& table) {
  testrig::MakeImage(image, 64 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(image, table));
  UseEngineDisks(dir, image);
}

// The program's session as it starts, without its windows.
inline void StartQuietSession() {
  char* argv[] = {const_cast<char*>("recoverygui"), nullptr};
  ASSERT_EQ(StartEngine(true, 1, argv), StartResult::kReady);
}

}  // namespace guitest
