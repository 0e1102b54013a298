#include "gui/Questions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bio/DiskDescription.h"
#include "common/HandleTable.h"
#include "common/Packed.h"
#include "engine/core/EngineServices.h"
#include "engine/model/VObject.h"
#include "gui/EngineClient.h"
#include "gui/GuiEnv.h"
#include "gui/MainScreen.h"
#include "gui/ProgressWindow.h"
#include "gui/ReportViews.h"
#include "gui/browser/FileBrowser.h"
#include "gui/dialogs/InputDialogs.h"
#include "gui/dialogs/MessageBoxes.h"
#include "gui/dialogs/MessageWindow.h"
#include "gui/regional/RegionalDialog.h"
#include "vavezu/core/DefragRecords.h"
#include "vossel/vossel.h"
#include "ZYNK_SDK/src/ZYNK.h"

bool LiloNotePending = false;
bool NoteInSummary = false;
bool RestartAnswered = false;
bool RestartDeclined = false;

namespace {
// Formatted question texts.
char g_text[4096];

MAS::Dialog* Parent() { return GetMainDialog(); }

// The record behind a buffer handle, when it holds at least `size` bytes.
std::uint8_t* Record(int code, std::uint32_t size, std::uint32_t* capacity = nullptr) {
  ZRecordBuffer* b = ResolveBuffer(static_cast<ZHandle>(static_cast<std::uint32_t>(code)));
  if (!b || !b->data || b->capacity < size) return nullptr;
  if (capacity) *capacity = b->capacity;
  return static_cast<std::uint8_t*>(b->data);
}

// A text given as a buffer handle (NUL within its capacity) or a text handle.
const char* Text(int code) {
  std::uint32_t capacity = 0;
  if (std::uint8_t* r = Record(code, 1, &capacity)) {
    return std::memchr(r, 0, capacity) ? reinterpret_cast<const char*>(r) : nullptr;
  }
  return ResolveEngineText(static_cast<std::uint32_t>(code));
}

// The part of a path after its last slash or backslash.
std::string FileNamePart(const char* path) {
  if (!path) return "";
  const char* cut = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') cut = p + 1;
  return cut;
}

int YesNo(const char* text, const char* detail = nullptr) {
  const int answer = ShowMessageBox(text, detail, 1) ? 1 : 0;
  MainIdle();
  return answer;
}
int OkCancel(const char* text, const char* detail = nullptr, const char* title = nullptr) {
  const int answer = ShowMessageBox(text, detail, 0, title) ? 1 : 0;
  MainIdle();
  return answer;
}
int Question(const char* title, const char* text) {
  CMessageDialog d(title, text, 1);
  const int answer = d.Run(Parent());
  MainIdle();
  return answer;
}

int AskInterrupt(int code) {
  MainSetCursor(4);
  if (code == 4) {
    if (CEngineClient* c = EngineClient()) c->Break2();
    return 1;
  }
  bool yes;
  if (code == 1) {
    yes = ShowMessageBox(MessageText(1556), MessageText(1557), 1);
  } else {
    yes = ShowMessageBox(MessageText(1465), nullptr, 1, MessageText(1464));
    if (yes && code == 2) yes = ShowMessageBox(MessageText(1554), MessageText(1555), 1);
  }
  if (yes) return 1;
  MainSetCursor(4);
  SetMainStatus(3);
  return 0;
}

int AskRestart() {
  MainSetCursor(4);
  const int answer = Question(MessageText(2), MessageText(210));
  if (answer == 1) {
    RestartAnswered = true;
  } else {
    RestartDeclined = true;
  }
  SetMainStatus(3);
  OpenProgressWindow(false, false);
  return answer;
}

int AskPassword(int code) {
  std::uint32_t capacity = 0;
  std::uint8_t* out = Record(code, 16, &capacity);
  CPasswordDialog d(MessageText(1549));
  const int r = d.Run(Parent());
  MainIdle();
  if (r != 0) return 0;
  if (out) {
    // The buffer is the engine's 16 characters: never past it.
    std::memset(out, 0, 16);
    std::strncpy(reinterpret_cast<char*>(out), d.Password(), 15);
  }
  return 1;
}

int AskPlacement(int code) {
  std::uint32_t capacity = 0;
  const std::uint8_t* r = Record(code, 7, &capacity);
  std::uint32_t fragments = r ? zbits::GetLE32(r) : 0;
  std::string name;
  if (r && zbits::GetLE16(r + 4) != 0) {
    const char* n = reinterpret_cast<const char*>(r + 7);
    name.assign(n, strnlen(n, capacity - 7));
  }
  std::snprintf(g_text, sizeof g_text, MessageText(1073), r && r[6] ? MessageText(1578) : MessageText(1577), name.c_str(),
                static_cast<unsigned long>(fragments));
  return Question(MessageText(2), g_text);
}

int AppendZero(int code) {
  std::uint32_t capacity = 0;
  std::uint8_t* r = Record(code, 1, &capacity);
  if (!r || !std::memchr(r, 0, capacity)) return 0;
  const std::size_t n = std::strlen(reinterpret_cast<char*>(r));
  if (n > 62 || n + 2 > capacity) return 0;
  r[n] = '0';
  r[n + 1] = 0;
  return 1;
}

int AskIntegrity(int code) {
  const std::uint8_t* r = Record(code, 8);
  const unsigned long first = r ? zbits::GetLE32(r) : 0, last = r ? zbits::GetLE32(r + 4) : 0;
  std::snprintf(g_text, sizeof g_text, "%s: %lu(0x%lx) %s %lu(0x%lx).", MessageText(102), first, first, MessageText(97), last, last);
  CMessageWindow w(MessageText(114), g_text, nullptr, nullptr, nullptr, MessageText(291), MessageText(292), MessageText(289));
  const int b = w.Run(Parent());
  MainIdle();
  return b == 1 ? 0 : b == 3 ? 2 : 1;
}

int AskVolumeInUse(int code) {
  const std::uint8_t* r = Record(code, 9);
  const char* name = r ? getActCodeComment(static_cast<std::int32_t>(zbits::GetLE32(r))) : nullptr;
  char line1[512], line2[512];
  std::snprintf(line1, sizeof line1, MessageText(1650), name ? name : "");
  const char letter = r ? static_cast<char>(r[8]) : ' ';
  char drive[4] = {letter, ':', '/', 0};
  if (letter == ' ' || letter == 0) std::strcpy(drive, " ");
  std::snprintf(line2, sizeof line2, MessageText(1651), drive);
  CMessageWindow w(MessageText(144), line1, line2, MessageText(1652), nullptr, MessageText(1433), MessageText(94));
  const int b = w.Run(Parent());
  MainIdle();
  return b == 1 ? 1 : 2;
}

int AskDisc(int code) {
  std::uint32_t capacity = 0;
  const std::uint8_t* r = Record(code, 57, &capacity);
  if (!r) return 0;
  const char* labelText = reinterpret_cast<const char*>(r + 20);
  const std::string label(labelText, strnlen(labelText, 36));
  const auto colon = label.rfind(':');
  if (label.empty() || colon == std::string::npos) return 0;
  const std::string disc = "CD" + label.substr(colon + 1);
  std::snprintf(g_text, sizeof g_text, MessageText(1625), disc.c_str());
  // The tray of the drive that holds the archive's folder opens for the disc.
  const char* archive = reinterpret_cast<const char*>(r + 56);
  std::string folder(archive, strnlen(archive, capacity - 56));
  const auto slash = folder.rfind('/');
  folder = slash == std::string::npos ? "" : folder.substr(0, slash);
  unsigned drive = 0;
  if (!folder.empty() && GetCDROMNumberByMountPath(folder.c_str(), &drive) == 0) EjectCDROM(drive);
  CMessageWindow w(MessageText(144), g_text, MessageText(1626), MessageText(1627), nullptr, MessageText(1433), MessageText(94), MessageText(1434));
  const int b = w.Run(Parent());
  MainIdle();
  return b == 1 ? 1 : b == 3 ? 0 : -1;
}

// A start record for a path of the running system with the file name
// preselected.
BrowseResult StartAt(const std::string& path) {
  BrowseResult start;
  start.location.kind = !path.empty() && path[0] == '/' ? kPlaceRoot : kPlaceMounted;
  std::snprintf(start.path, sizeof start.path, "%s", path.c_str());
  std::snprintf(start.fileName, sizeof start.fileName, "%s", FileNamePart(path.c_str()).c_str());
  return start;
}

// The folder part of a path, without its last separator.
std::string FolderPart(const std::string& path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

int AskMapFile(int code) {
  std::uint32_t capacity = 0;
  std::uint8_t* r = Record(code, 20, &capacity);
  if (!r) return 0;
  const char* mapPath = Text(static_cast<int>(zbits::GetLE32(r + 4)));
  const char* archivePathText = Text(static_cast<int>(zbits::GetLE32(r)));
  if (!mapPath || !std::strpbrk(mapPath, "/\\")) {
    zbits::PutLE32(r + 12, 0);
    zbits::PutLE32(r + 16, 2);
    return 0;
  }
  const std::string archivePath = archivePathText ? archivePathText : "";
  std::string mapName = FileNamePart(mapPath);
  const auto dot = mapName.rfind('.');
  if (dot != std::string::npos) mapName = mapName.substr(0, dot) + ".kxw";
  const std::string archiveName = FileNamePart(archivePath.c_str());
  for (;;) {
    CKxwMissingDialog d(mapName.c_str(), archiveName.c_str());
    const int result = d.Run(Parent());
    MainIdle();
    if (result < 0) {
      zbits::PutLE32(r + 12, 1);
      return 0;
    }
    zbits::PutLE32(r + 12, 0);
    zbits::PutLE32(r + 16, static_cast<std::uint32_t>(result));
    if (result != 0 && result != 1) return 0;
    const std::string name = result == 1 ? archiveName : mapName;
    const std::string folder = result == 1 ? FolderPart(archivePath) : FolderPart(mapPath);
    const BrowseResult start = StartAt(folder + "/" + name);
    std::snprintf(g_text, sizeof g_text, MessageText(298), name.c_str());
    CEngineClient* client = EngineClient();
    CFileManagerDialog browser(g_text, &start, MessageText(1573), kBrowseNoDriver, client ? client->GetRootModel(false) : nullptr);
    BrowseResult chosen;
    const bool picked = browser.Run(Parent()) == 0 && browser.FillResult(&chosen);
    MainIdle();
    if (!picked) continue;  // the choice is asked again
    const std::size_t room = capacity - 20;
    if (std::strlen(chosen.path) + 1 > room) {
      ShowErrorMessage(getErrorDescription(0x11017));
      MainIdle();
      continue;
    }
    std::memset(r + 20, 0, room);
    std::memcpy(r + 20, chosen.path, std::strlen(chosen.path));
    return 0;
  }
}

// Questions 256 and 257: the next volume of an archive, chosen in the browser.
int AskNextVolume(int question, int code) {
  constexpr std::uint32_t kPathAt = 56;
  std::uint32_t capacity = 0;
  std::uint8_t* r = Record(code, kPathAt + 1, &capacity);
  if (!r) return 0;
  const char* pathText = reinterpret_cast<const char*>(r + kPathAt);
  const std::string path(pathText, strnlen(pathText, capacity - kPathAt));
  std::string extension = ".zqa";
  const std::string name = FileNamePart(path.c_str());
  if (const auto dot = name.rfind('.'); dot != std::string::npos && name.size() - dot <= 15) extension = name.substr(dot);
  BrowseResult start = StartAt(path);
  if (zbits::GetLE32(r + 4) == 3) {
    start.location.kind = kPlaceDriver;
    start.location.disk = static_cast<std::int32_t>(zbits::GetLE32(r + 8));
    start.location.partitionNumber = static_cast<std::int32_t>(zbits::GetLE32(r + 12));
    start.location.topLevel = r[16];
  }
  char filter[512];
  std::snprintf(filter, sizeof filter, MessageText(1576), extension.c_str());
  const bool saving = question == 256;
  CEngineClient* client = EngineClient();
  std::unique_ptr<CGuiComputer> model(client ? client->GetCurrentModel(true) : nullptr);
  CFileManagerDialog browser(MessageText(saving ? 1575 : 1574), &start, filter, saving ? 0xA5u : 0x20u, model.get());
  BrowseResult chosen;
  const bool picked = browser.Run(Parent()) == 0 && browser.FillResult(&chosen);
  MainIdle();
  if (!picked) return 0;
  const std::size_t length = std::strlen(chosen.path);
  // The engine's record is the room there is: a longer path is refused, never cut.
  if (kPathAt + length + 1 > capacity) {
    ShowErrorMessage(getErrorDescription(0x11017));
    MainIdle();
    return 0;
  }
  // On a partition read through the driver the path is inside its file
  // system; every other place gives a path of the running system.
  if (chosen.location.kind == kPlaceDriver) {
    zbits::PutLE32(r + 4, 3);
    zbits::PutLE32(r + 8, static_cast<std::uint32_t>(chosen.location.disk));
    zbits::PutLE32(r + 12, static_cast<std::uint32_t>(chosen.location.partitionNumber));
    r[16] = static_cast<std::uint8_t>(chosen.location.topLevel);
  } else {
    zbits::PutLE32(r + 4, 0);
  }
  std::memset(r + kPathAt, 0, capacity - kPathAt);
  std::memcpy(r + kPathAt, chosen.path, length);
  return 1;
}

int ShowDescribedBox(std::uint32_t code) {
  const std::uint32_t number = code & 0xFFFFFF;
  const std::uint32_t kindBits = (code >> 28) & 3, titleBits = (code >> 30) & 3;
  const int type = kindBits == 1 ? 1 : kindBits == 2 ? 0 : 2;
  static const std::uint32_t kTitles[4] = {144, 147, 145, 146};
  const char* text = getMessage(number);
  std::string shown = text ? text : "";
  if (titleBits == 1 && shown.empty()) {
    const char* error = getErrorDescription(number);
    if (error && *error) shown = error;
  }
  const bool answer = ShowMessageBox(shown.c_str(), nullptr, type, MessageText(kTitles[titleBits]), (code >> 27) & 1);
  MainIdle();
  return answer ? 1 : 0;
}

int ShowUnknown(int question, int additional) {
  std::snprintf(g_text, sizeof g_text, "CritAns 0x%x unknown. AddCode: 0x%lx", static_cast<unsigned>(question),
                static_cast<unsigned long>(static_cast<std::uint32_t>(additional)));
  ShowMessageBox(g_text, nullptr, 2, "Unknown critans");
  MainIdle();
  return 0;
}

// The check result of question 277: a record, or the bare status word.
int ShowCheckReport(int code) {
  ZYNK::CHKDSK_INFO info{};
  if (const std::uint8_t* r = Record(code, sizeof(ZYNK::CHKDSK_INFO)))
    std::memcpy(&info, r, sizeof info);
  else
    info.status = static_cast<std::uint32_t>(code);
  MainSetCursor(4);
  CCheckReportWindow w(info);
  w.Run(Parent());
  MainIdle();
  return 0;
}

int ShowFragmentationReport(int code) {
  auto* report = static_cast<FsReport*>(
      CHandleTable::Instance().Lookup(static_cast<ZHandle>(static_cast<std::uint32_t>(code)), fatdefrag::kReportKind));
  FsReport copy{};
  if (!report) {
    if (const std::uint8_t* r = Record(code, sizeof(FsReport))) std::memcpy(&copy, r, sizeof copy);
    report = &copy;
  }
  MainSetCursor(4);
  CFragmentationReportWindow w(*report);
  const int r = w.Run(Parent());
  MainIdle();
  return r == 0 ? 1 : 0;
}
}  // namespace

int CritAnsHandler(int question, int additional) {
  const auto code = static_cast<std::uint32_t>(additional);
  switch (question) {
    case 0:
      // Shown once, among the results, never as a box over them.
      if (LiloNotePending && !NoteInSummary) {
        if (ProgressWindow) {
          ProgressWindow->AddLog(MessageText(771), false);
        } else {
          ShowMessageBox(MessageText(771), nullptr, 2, MessageText(145));
        }
        LiloNotePending = false;
        MainIdle();
      }
      return 0;
    case 1:
      return 1;
    case 2: {
      std::snprintf(g_text, sizeof g_text, MessageText(164), additional);
      CMessageWindow w(MessageText(147), g_text, nullptr, nullptr, nullptr, MessageText(320), MessageText(1433), MessageText(291), MessageText(321));
      const int b = w.Run(Parent());
      MainIdle();
      return b >= 1 && b <= 3 ? b - 1 : 3;
    }
    case 3:
      return AskInterrupt(additional);
    case 4:
      return AskRestart();
    case 5:
      return YesNo(MessageText(44));
    case 6:
      return YesNo(MessageText(additional == 1 ? 246 : 245));
    case 7:
      return YesNo(MessageText(122));
    case 8: {
      if (additional == 0) return OkCancel(MessageText(1431));
      const char* name = Text(additional);
      std::snprintf(g_text, sizeof g_text, MessageText(1432), name ? name : "");
      return OkCancel(g_text);
    }
    case 22: {
      const char* text = getErrorDescription(code);
      ShowErrorMessage(text ? text : "");
      MainIdle();
      return 0;
    }
    case 32:
      return AskPassword(additional);
    case 36:
      LiloNotePending = true;
      return 0;
    case 37: {
      std::uint8_t* r = Record(additional, kQuestion37Size);
      return r ? AnswerRegionalQuestion(r) : 0;
    }
    case 49: {
      const std::uint32_t now = code / 256, possible = code % 256;
      if (code <= 255 || now == 1 || now < possible) return 0;
      std::snprintf(g_text, sizeof g_text, MessageText(1066), possible, now);
      return Question(MessageText(2), g_text);
    }
    case 51:
      std::snprintf(g_text, sizeof g_text, MessageText(1072), static_cast<unsigned long>(code));
      return Question(MessageText(2), g_text);
    case 52:
      return AskPlacement(additional);
    case 53:
      return ShowFragmentationReport(additional);
    case 54:
      return ShowMessageBox(MessageText(1074), nullptr, 2) ? 1 : 0;
    case 55:
      return AppendZero(additional);
    case 56:
    case 57:
      std::snprintf(g_text, sizeof g_text, MessageText(question == 56 ? 1100 : 1101), static_cast<unsigned long>(code));
      return OkCancel(g_text, nullptr, MessageText(146));
    case 256:
    case 257:
      return AskNextVolume(question, additional);
    case 258:
      if (additional == 1) return OkCancel(MessageText(183));
      if (additional == 2) {
        CEraseMediaDialog d;
        d.Run(Parent());
        MainIdle();
        return d.choice >= 2 && d.choice <= 4 ? d.choice - 1 : 0;
      }
      return 0;
    case 259:
      return AskIntegrity(additional);
    case 264:
      return 0;
    case 265: {
      std::snprintf(g_text, sizeof g_text, MessageText(1623), FileNamePart(Text(additional)).c_str());
      return OkCancel(g_text, MessageText(1624));
    }
    case 266:
      ShowErrorMessage(MessageText(301));
      MainIdle();
      return 0;
    case 267:
      return AskMapFile(additional);
    case 268:
      ShowErrorMessage(MessageText(209));
      MainIdle();
      return 0;
    case 269:
      return AskDisc(additional);
    case 270:
      std::snprintf(g_text, sizeof g_text, MessageText(173), additional);
      return OkCancel(g_text);
    case 271:
      return AskVolumeInUse(additional);
    case 273:
      return ShowDescribedBox(code);
    case 276:
      return 0;
    case 277:
      return ShowCheckReport(additional);
    case 279:
      return YesNo(MessageText(1105));
    case 280:
      return YesNo(MessageText(1106));
    default:
      return ShowUnknown(question, additional);
  }
}
