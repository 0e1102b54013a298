// A test program: the recovery program with its main screen, and once the
// screen is up, one scene of engine work whose questions the user answers in
// the program's own windows. What the scene got is written to the state file
// ("scene.*" pairs) and the main screen stays until Alt-X.
//
//   zgui-scenes volumes ARCHIVE [recoverygui options]
//     writes a split archive to ARCHIVE whose volume names are asked (the
//     next-volume question), closes it, opens it again and reads it back
//   zgui-scenes regional [recoverygui options]
//     asks the code-page question six times: may ask, may ask, names code
//     page 932, may not ask, may ask, may ask
//   zgui-scenes questions [recoverygui options]
//     asks the engine's questions whose additional code is a number, one
//     after the other, each answer as "scene.q.<n>" (n counts from 1)
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backup/archive/Archive.h"
#include "common/Packed.h"
#include "engine/core/EngineServices.h"
#include "engine/core/EngineState.h"
#include "gui/Questions.h"
#include "gui/recovery/RecoveryProgram.h"
#include "gui/regional/RegionalDialog.h"

namespace {

// Two volumes of 64 sectors hold the archive's three blocks of 32.
constexpr std::uint32_t kBlockSectors = 32, kBlocks = 3, kVolumeSectors = 64;

std::vector<std::uint8_t> Reference(const std::string& path) {
  std::vector<std::uint8_t> ref(trannic::kReferenceRoom);
  trannic::MakeFileReference(ref.data(), ref.size(), 6, 0, "", path.c_str());
  return ref;
}

std::string WriteArchive(const std::string& path, const std::vector<std::uint8_t>& data) {
  backup::CArchive a(nullptr);
  if (EngineError e = a.SetReference(Reference(path).data())) return "reference " + std::to_string(e);
  std::vector<std::uint8_t> params(1211, 0), header(3000, 0);
  zbits::PutLE32(&params[0], 1211);
  zbits::PutLE32(&params[16], 0);  // the user names every volume after the first
  zbits::PutLE32(&header[trannic::kHdrLength], 3000);
  zbits::PutLE32(&header[trannic::kHdrBlockSize], kBlockSectors);
  if (EngineError e = a.Create(params.data(), kVolumeSectors, 3, header.data(), nullptr))
    return "create " + std::to_string(e);
  for (std::uint32_t i = 0; i < kBlocks; ++i) {
    std::uint8_t rec[trannic::kBlockRecordSize] = {};
    zbits::PutLE32(rec + trannic::kBlockFirst, i * kBlockSectors);
    zbits::PutLE32(rec + trannic::kBlockCount, kBlockSectors);
    std::uint8_t speed[60] = {};
    const std::uint8_t* block = &data[std::size_t(i) * kBlockSectors * 512];
    if (EngineError e = a.WriteNextBlock(rec, nullptr, const_cast<std::uint8_t*>(block), speed, nullptr))
      return "write " + std::to_string(e);
  }
  // Its map beside it: reading it back needs no search.
  if (EngineError e = a.WriteMaps(false, true)) return "map " + std::to_string(e);
  if (EngineError e = a.Close()) return "close " + std::to_string(e);
  return "0";
}

std::string ReadArchive(const std::string& path, const std::vector<std::uint8_t>& data) {
  backup::CArchive a(nullptr);
  EngineError e = a.SetReference(Reference(path).data());
  if (e == 0) e = a.Open();
  if (e) return "open " + std::to_string(e);
  if ((e = a.LoadMap()) != 0) {
    a.Close();
    return "map " + std::to_string(e);
  }
  std::vector<std::uint8_t> got(data.size());
  std::uint32_t done = 0;
  e = naArchAbsRW2(0, a.GetLibraryArchive(), 0, std::uint32_t(data.size() / 512), got.data(), &done);
  a.Close();
  if (e) return "read " + std::to_string(e);
  return got == data ? "equal" : "different";
}

void VolumesScene(const std::string& path) {
  std::vector<std::uint8_t> data(std::size_t(kBlocks) * kBlockSectors * 512);
  std::mt19937 rng(7);
  for (auto& b : data) b = std::uint8_t(rng());
  // The archive is written as the engine writes one when it carries out a
  // backup: in its real mode, where the browser's changes reach the disks.
  engine::EnterRealMode();
  const std::string written = WriteArchive(path, data);
  engine::LeaveRealMode();
  SetUiState("scene.write", written);
  SetUiState("scene.read", written == "0" ? ReadArchive(path, data) : "-");
  SetUiState("scene", "done");
}

// One code-page question; the answer, the code page and bias it gives and
// what the code page it stored makes of a few bytes.
std::string AskCodePage(std::uint8_t mayAsk, std::uint16_t named) {
  std::uint8_t r[kQuestion37Size] = {};
  r[4] = mayAsk;
  if (named) {
    zbits::PutLE16(r, named);
    r[5] = 1;
  }
  const int answer = AskCodePageQuestion(r);
  std::string out = std::to_string(answer);
  if (answer != 1) return out;
  // Two single bytes and a pair that is one character in double-byte code pages.
  char16_t units[8] = {};
  const char bytes[] = "\x80\x83\x41";
  const int n = CodePageToUtf16(zbits::GetLE32(r + 6), bytes, 8, units);
  char text[128];
  int at = std::snprintf(text, sizeof text, " cp=%u bias=%d units=", zbits::GetLE16(r),
                         static_cast<std::int16_t>(zbits::GetLE16(r + 2)));
  for (int i = 0; i < n && i < 8 && at < 100; ++i)
    at += std::snprintf(text + at, sizeof text - at, "%s%04X", i ? " " : "", static_cast<unsigned>(units[i]));
  return out + text;
}

void RegionalScene() {
  const struct {
    std::uint8_t mayAsk;
    std::uint16_t named;
  } steps[] = {{1, 0}, {1, 0}, {0, 932}, {0, 0}, {1, 0}, {1, 0}};
  int i = 0;
  for (const auto& s : steps) SetUiState("scene.q37." + std::to_string(++i), AskCodePage(s.mayAsk, s.named));
  SetUiState("scene", "done");
}

// The questions in the order the test answers them.
const int kQuestions[][2] = {{2, 1},    {5, 0},  {6, 1},     {7, 0},   {8, 0},   {22, 65562}, {49, 0x0302},
                             {54, 0},   {56, 5}, {258, 1},   {266, 0}, {268, 0}, {270, 2},    {273, static_cast<int>(0x9000002Cu)},
                             {279, 0},  {280, 0}, {300, 5}};

void QuestionsScene() {
  int i = 0;
  for (const auto& q : kQuestions) SetUiState("scene.q." + std::to_string(++i), std::to_string(CritAnsHandler(q[0], q[1])));
  SetUiState("scene", "done");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zgui-scenes volumes ARCHIVE | regional | questions [options]\n");
    return 2;
  }
  const std::string scene = argv[1];
  int skip = 2;
  MainScreenScene run;
  if (scene == "volumes" && argc >= 3) {
    const std::string path = argv[2];
    skip = 3;
    run = [path](CMainScreen&) { VolumesScene(path); };
  } else if (scene == "regional") {
    run = [](CMainScreen&) { RegionalScene(); };
  } else if (scene == "questions") {
    run = [](CMainScreen&) { QuestionsScene(); };
  } else {
    std::fprintf(stderr, "unknown scene %s\n", scene.c_str());
    return 2;
  }
  // The program's own options follow the scene's.
  std::vector<char*> args = {argv[0]};
  for (int i = skip; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  return RunRecoveryProgram(static_cast<int>(args.size()) - 1, args.data(), std::move(run));
}
