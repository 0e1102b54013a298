#include "gui/Questions.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
#include "gui/dialogs/InputDialogs.h"
#include "gui/dialogs/MessageBoxes.h"
#include "gui/dialogs/MessageWindow.h"
#include "gui/regional/RegionalDialog.h"
#include "vavezu/fat/FatDefrag.h"
#include "vossel/vossel.h"
#include "ZYNK_SDK/src/ZYNK.h"

bool LiloNotePending = false;
bool RestartAnswered = false;

namespace {
// Formatted question texts.
char g_text[4096];

const char* Msg(std::uint32_t n) {
  const char* t = getMessage(n);
  return t ? t : "";
}

void Refresh() { MainIdle(); }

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
  Refresh();
  return answer;
}
int OkCancel(const char* text, const char* detail = nullptr, const char* title = nullptr) {
  const int answer = ShowMessageBox(text, detail, 0, title) ? 1 : 0;
  Refresh();
  return answer;
}
int Question(const char* title, const char* text) {
  CMessageDialog d(title, text, 1);
  const int answer = d.Run(Parent());
  Refresh();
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
    yes = ShowMessageBox(Msg(1556), Msg(1557), 1);
  } else {
    yes = ShowMessageBox(Msg(1465), nullptr, 1, Msg(1464));
    if (yes && code == 2) yes = ShowMessageBox(Msg(1554), Msg(1555), 1);
  }
  if (yes) return 1;
  MainSetCursor(4);
  SetMainStatus(3);
  return 0;
}

int AskRestart() {
  MainSetCursor(4);
  const int answer = Question(Msg(2), Msg(210));
  if (answer == 1) {
    RestartAnswered = true;
    SetMainStatus(3);
    OpenProgressWindow(false, false);
  }
  return answer;
}

int AskPassword(int code) {
  std::uint32_t capacity = 0;
  std::uint8_t* out = Record(code, 16, &capacity);
  CPasswordDialog d(Msg(1549));
  const int r = d.Run(Parent());
  Refresh();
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
  std::snprintf(g_text, sizeof g_text, Msg(1073), r && r[6] ? Msg(1578) : Msg(1577), name.c_str(),
                static_cast<unsigned long>(fragments));
  return Question(Msg(2), g_text);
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
  std::snprintf(g_text, sizeof g_text, "%s: %lu(0x%lx) %s %lu(0x%lx).", Msg(102), first, first, Msg(97), last, last);
  CMessageWindow w(Msg(114), g_text, nullptr, nullptr, nullptr, Msg(291), Msg(292), Msg(289));
  const int b = w.Run(Parent());
  Refresh();
  return b == 1 ? 0 : b == 3 ? 2 : 1;
}

int AskVolumeInUse(int code) {
  const std::uint8_t* r = Record(code, 9);
  const char* name = r ? getActCodeComment(static_cast<std::int32_t>(zbits::GetLE32(r))) : nullptr;
  char line1[512], line2[512];
  std::snprintf(line1, sizeof line1, Msg(1650), name ? name : "");
  const char letter = r ? static_cast<char>(r[8]) : ' ';
  char drive[4] = {letter, ':', '/', 0};
  if (letter == ' ' || letter == 0) std::strcpy(drive, " ");
  std::snprintf(line2, sizeof line2, Msg(1651), drive);
  CMessageWindow w(Msg(144), line1, line2, Msg(1652), nullptr, Msg(1433), Msg(94));
  const int b = w.Run(Parent());
  Refresh();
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
  std::snprintf(g_text, sizeof g_text, Msg(1625), disc.c_str());
  // The tray of the drive that holds the archive's folder opens for the disc.
  const char* archive = reinterpret_cast<const char*>(r + 56);
  std::string folder(archive, strnlen(archive, capacity - 56));
  const auto slash = folder.rfind('/');
  folder = slash == std::string::npos ? "" : folder.substr(0, slash);
  unsigned drive = 0;
  if (!folder.empty() && GetCDROMNumberByMountPath(folder.c_str(), &drive) == 0) EjectCDROM(drive);
  CMessageWindow w(Msg(144), g_text, Msg(1626), Msg(1627), nullptr, Msg(1433), Msg(94), Msg(1434));
  const int b = w.Run(Parent());
  Refresh();
  return b == 1 ? 1 : b == 3 ? 0 : -1;
}

int AskMapFile(int code) {
  std::uint8_t* r = Record(code, 20);
  if (!r) return 0;
  const char* mapPath = Text(static_cast<int>(zbits::GetLE32(r + 4)));
  const char* archivePath = Text(static_cast<int>(zbits::GetLE32(r)));
  if (!mapPath || !std::strpbrk(mapPath, "/\\")) {
    zbits::PutLE32(r + 12, 0);
    zbits::PutLE32(r + 16, 2);
    return 0;
  }
  std::string mapName = FileNamePart(mapPath);
  const auto dot = mapName.rfind('.');
  if (dot != std::string::npos) mapName = mapName.substr(0, dot) + ".kxw";
  CKxwMissingDialog d(mapName.c_str(), FileNamePart(archivePath).c_str());
  const int result = d.Run(Parent());
  Refresh();
  if (result < 0) {
    zbits::PutLE32(r + 12, 1);
    return 0;
  }
  zbits::PutLE32(r + 12, 0);
  zbits::PutLE32(r + 16, static_cast<std::uint32_t>(result));
  // Browsing for the map needs the file browser, which this program does not
  // have yet: no path is given, so the archive side goes on without the map.
  return 0;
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
  const bool answer = ShowMessageBox(shown.c_str(), nullptr, type, Msg(kTitles[titleBits]), (code >> 27) & 1);
  Refresh();
  return answer ? 1 : 0;
}

int ShowUnknown(int question, int additional) {
  std::snprintf(g_text, sizeof g_text, "CritAns 0x%x unknown. AddCode: 0x%lx", static_cast<unsigned>(question),
                static_cast<unsigned long>(static_cast<std::uint32_t>(additional)));
  ShowMessageBox(g_text, nullptr, 2, "Unknown critans");
  Refresh();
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
  Refresh();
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
  Refresh();
  return r == 0 ? 1 : 0;
}
}  // namespace

int CritAnsHandler(int question, int additional) {
  const auto code = static_cast<std::uint32_t>(additional);
  switch (question) {
    case 0:
      if (LiloNotePending) {
        ShowMessageBox(Msg(771), nullptr, 2, Msg(145));
        LiloNotePending = false;
        Refresh();
      }
      return 0;
    case 1:
      return 1;
    case 2: {
      std::snprintf(g_text, sizeof g_text, Msg(164), additional);
      CMessageWindow w(Msg(147), g_text, nullptr, nullptr, nullptr, Msg(320), Msg(1433), Msg(291), Msg(321));
      const int b = w.Run(Parent());
      Refresh();
      return b >= 1 && b <= 3 ? b - 1 : 3;
    }
    case 3:
      return AskInterrupt(additional);
    case 4:
      return AskRestart();
    case 5:
      return YesNo(Msg(44));
    case 6:
      return YesNo(Msg(additional == 1 ? 246 : 245));
    case 7:
      return YesNo(Msg(122));
    case 8: {
      if (additional == 0) return OkCancel(Msg(1431));
      const char* name = Text(additional);
      std::snprintf(g_text, sizeof g_text, Msg(1432), name ? name : "");
      return OkCancel(g_text);
    }
    case 22: {
      const char* text = getErrorDescription(code);
      ShowErrorMessage(text ? text : "");
      Refresh();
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
      std::snprintf(g_text, sizeof g_text, Msg(1066), possible, now);
      return Question(Msg(2), g_text);
    }
    case 51:
      std::snprintf(g_text, sizeof g_text, Msg(1072), static_cast<unsigned long>(code));
      return Question(Msg(2), g_text);
    case 52:
      return AskPlacement(additional);
    case 53:
      return ShowFragmentationReport(additional);
    case 54:
      return ShowMessageBox(Msg(1074), nullptr, 2) ? 1 : 0;
    case 55:
      return AppendZero(additional);
    case 56:
    case 57:
      std::snprintf(g_text, sizeof g_text, Msg(question == 56 ? 1100 : 1101), static_cast<unsigned long>(code));
      return OkCancel(g_text, nullptr, Msg(146));
    case 256:
    case 257:
      // Choosing the next volume needs the file browser, which this program
      // does not have yet: the volume is not given.
      return 0;
    case 258:
      if (additional == 1) return OkCancel(Msg(183));
      if (additional == 2) {
        CEraseMediaDialog d;
        d.Run(Parent());
        Refresh();
        return d.choice >= 2 && d.choice <= 4 ? d.choice - 1 : 0;
      }
      return 0;
    case 259:
      return AskIntegrity(additional);
    case 264:
      return 0;
    case 265: {
      std::snprintf(g_text, sizeof g_text, Msg(1623), FileNamePart(Text(additional)).c_str());
      return OkCancel(g_text, Msg(1624));
    }
    case 266:
      ShowErrorMessage(Msg(301));
      Refresh();
      return 0;
    case 267:
      return AskMapFile(additional);
    case 268:
      ShowErrorMessage(Msg(209));
      Refresh();
      return 0;
    case 269:
      return AskDisc(additional);
    case 270:
      std::snprintf(g_text, sizeof g_text, Msg(173), additional);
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
      return YesNo(Msg(1105));
    case 280:
      return YesNo(Msg(1106));
    default:
      return ShowUnknown(question, additional);
  }
}

// ---- question 37 ----

namespace {
// iconv's converter from the code page to UTF-16LE or back; (iconv_t)-1 when
// it has none.
iconv_t OpenCodePage(std::uint32_t codePage, bool toUtf16) {
  char name[16];
  std::snprintf(name, sizeof name, "CP%u", codePage);
  return toUtf16 ? iconv_open("UTF-16LE", name) : iconv_open(name, "UTF-16LE");
}
}  // namespace

bool CodePageAvailable(std::uint32_t codePage) {
  if (codePage == 0 || codePage > 99999) return false;
  iconv_t cd = OpenCodePage(codePage, true);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

int CodePageToUtf16(std::uint32_t codePage, const char* source, std::uint32_t size, char16_t* destination) {
  if (!source || !destination || size == 0) return -1;
  iconv_t cd = OpenCodePage(codePage, true);
  if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
  char* in = const_cast<char*>(source);
  std::size_t inLeft = std::strlen(source);
  char* out = reinterpret_cast<char*>(destination);
  std::size_t outLeft = static_cast<std::size_t>(size - 1) * 2;
  const std::size_t r = iconv(cd, &in, &inLeft, &out, &outLeft);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1) && errno != E2BIG) return -1;
  const std::size_t written = (static_cast<std::size_t>(size - 1) * 2 - outLeft) / 2;
  destination[written] = 0;
  return static_cast<int>(written);
}

int CodePageFromUtf16(std::uint32_t codePage, const char16_t* source, std::uint32_t size, char* destination) {
  if (!source || !destination || size == 0) return -1;
  iconv_t cd = OpenCodePage(codePage, false);
  if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
  int replaced = 0;
  std::uint32_t at = 0;
  for (const char16_t* p = source; *p && at + 1 < size; ++p) {
    char unit[2] = {static_cast<char>(*p & 0xFF), static_cast<char>(*p >> 8)};
    char* in = unit;
    std::size_t inLeft = 2;
    char bytes[8];
    char* out = bytes;
    std::size_t outLeft = sizeof bytes;
    const std::size_t r = iconv(cd, &in, &inLeft, &out, &outLeft);
    const std::size_t n = sizeof bytes - outLeft;
    if (r == static_cast<std::size_t>(-1) || n == 0 || at + n >= size) {
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      destination[at++] = '?';
      ++replaced;
      continue;
    }
    std::memcpy(destination + at, bytes, n);
    at += static_cast<std::uint32_t>(n);
  }
  destination[at] = 0;
  iconv_close(cd);
  return replaced;
}

int AnswerRegionalQuestion(std::uint8_t* r) {
  zbits::PutLE32(r + 10, RegisterCodePageFromUtf16(CodePageFromUtf16));
  zbits::PutLE32(r + 14, RegisterCodePageToUtf16(CodePageToUtf16));
  zbits::PutLE32(r + 6, 0);
  if (r[5]) {
    const std::uint32_t cp = zbits::GetLE16(r);
    if (!CodePageAvailable(cp)) return 0;
    zbits::PutLE32(r + 6, cp);
    return 1;
  }
  EngineSession* s = Session();
  if (!s) return 0;
  if (r[4] && s->settings.confirmRegional) {
    CRegionalDialog d;
    const int confirmed = d.Run(Parent());
    Refresh();
    if (confirmed != 0) return 0;
    d.ApplyChoice(r);
    CEngineClient::SaveSettings();
    // A choice whose code page cannot be converted is no answer either.
    const std::uint32_t cp = zbits::GetLE16(r);
    if (!CodePageAvailable(cp)) return 0;
    zbits::PutLE32(r + 6, cp);
    return 1;
  }
  const std::uint32_t cp = s->settings.oemCodePage;
  zbits::PutLE16(r, static_cast<std::uint16_t>(cp));
  zbits::PutLE16(r + 2, static_cast<std::uint16_t>(s->settings.timeShift.Get()));
  // A converter that cannot be had is no answer: the engine would convert
  // names with nothing.
  if (!CodePageAvailable(cp)) {
    if (r[4]) ShowErrorMessage(Msg(147), "CP");
    return 0;
  }
  zbits::PutLE32(r + 6, cp);
  return 1;
}
