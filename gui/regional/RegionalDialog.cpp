/*
 * Lets the user pick a time zone and a file-name language, and answers the engine's code-page
 * question with the result. AnswerRegionalQuestion takes the code page from the record, from the
 * dialog or straight from the session's settings, and stores a loaded object's handle in the
 * record. The dialog starts from the settings, and a confirmed choice goes back into them, so the
 * settings are the state one question passes to the next. The engine later calls the two
 * converters with that handle.
 */
#include "gui/regional/RegionalDialog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/Packed.h"
#include "engine/core/EngineServices.h"
#include "gui/EngineClient.h"
#include "gui/GuiEnv.h"
#include "gui/MainScreen.h"
#include "gui/regional/CodePage.h"
#include "platform/masking/AllegroApi.h"
#include "vossel/vossel.h"

namespace {
// The second value of each row is the id the constructor passes to Item(). Its casts are
// unchecked, so a row's type must stay in step with the cast: 30 and 40 are combo boxes, 70 the
// check box, 20 the button.
DlgItemTemplate RegionalItems[] = {
    {DLG_SIZE, -1, 0, 0, 280, 146, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LABEL, -1, 7, 7, 265, 8, 1539, 0, 0, 0, {}, 0, 0, 0},
    {DLG_SEPARATOR, -1, 7, 39, 265, 1, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LABEL, -1, 7, 47, 265, 8, 1540, 0, 0, 0, {}, 0, 0, 0},
    {DLG_WRAPLABEL, -1, 19, 57, 253, 16, 1541, 0, 0, 0, {}, 0, 0, 0},
    {DLG_CHECK, 70, 7, 98, 265, 8, 1542, 0, 0, 0, {}, 0, 0, 0},
    {DLG_SEPARATOR, -1, 7, 115, 265, 1, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, 20, 167, 125, 50, 14, 1125, 0, 0, KEY_O, {}, 0, 0, 0},
    {DLG_BUTTON, 21, 222, 125, 50, 14, 1124, 0, 0, KEY_C, {KEY_C, 0, KEY_U, 0, KEY_A, 0, 0, KEY_C, 0}, 0, 0, 0},
    {DLG_COMBO, 30, 19, 19, 253, 13, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_COMBO, 40, 19, 77, 253, 13, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_END, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
};
constexpr int kListHeight = 180;

// Without a session the choice stays all zeros.
RegionalChoice RememberedChoice() {
  RegionalChoice c;
  if (const EngineSession* s = Session()) {
    const LayoutSettings& st = s->settings;
    c.codePage = st.oemCodePage;
    c.nameIndex = st.langNumber;
    c.timeZone = st.timeZone;
    c.bias = st.timeShift;
  }
  return c;
}

// The state file names the open dialog's two choices and its check box,
// for tests.
void ReportDialog(const MAS::ComboBox* zones, const MAS::ComboBox* pages, const MAS::CheckBox* confirm) {
  SetUiState("regional", zones ? std::string(zones->GetText()) + " | " + pages->GetText() + " | " +
                                     (confirm->Selected() ? "confirm" : "no confirm")
                               : "");
}
}  // namespace

CCodePageItem::CCodePageItem(const char* n, std::uint16_t index, std::uint16_t cp)
    : name(n ? n : ""), nameIndex(index), codePage(cp) {
  // The text is sized to the name: a long name is shown whole.
  std::vector<char> text(name.size() + 32);
  // The longest prefix, "[CP 65535] ", has 11 characters, so the 32 spare bytes hold it and the
  // terminator.
  std::snprintf(text.data(), text.size(), "[CP %d] %s", cp, name.c_str());
  SetText(text.data());
}

bool CompareCodePageItems(const CCodePageItem& a, const CCodePageItem& b) {
  // ustrcmp is Allegro's comparison by character value, so upper and lower case sort apart.
  return ustrcmp(a.name.c_str(), b.name.c_str()) < 0;
}

CRegionalLists::CRegionalLists(MAS::ComboBox* timeZones, MAS::ComboBox* codePages, const RegionalChoice& choice)
    : timeZoneBox(timeZones), codePageBox(codePages), initial(choice) {
  FillTimeZones();
  FillCodePages();
}

void CRegionalLists::FillTimeZones() {
  timeZoneBox->SetListHeight(kListHeight);
  std::int32_t count = 0;
  const TimeZoneEntry* zones = getTimeZones(&count);
  if (!zones || count <= 0) {
    timeZoneBox->Disable();
    return;
  }
  timeZoneBox->Enable();
  // The zone's index travels in the item's data, where ReadChoice picks it up.
  for (std::int32_t i = 0; i < count; ++i) timeZoneBox->List().InsertItem(new MAS::ListItemString(zones[i].name, i), i);
  // A remembered index past the table falls back to the first zone: with 75 zones, 80 selects 0.
  timeZoneBox->SetSelection(initial.timeZone < count ? initial.timeZone : 0);
  timeZoneBox->List().ScrollToSelection();
}

void CRegionalLists::FillCodePages() {
  char folder[1024];
  if (FindNlsFolder(ProgramFolder(), folder, sizeof folder) != 0) {
    codePageBox->Disable();
    return;
  }
  codePageBox->SetListHeight(kListHeight);
  std::vector<int> numbers(4096);
  // On the way in, count is the room in numbers; the call replaces it with the number found.
  int count = static_cast<int>(numbers.size());
  ListCodePageFiles(folder, &count, numbers.data());
  std::vector<std::unique_ptr<CCodePageItem>> items;
  for (int i = 0; i < count; ++i) {
    char names[2048];
    // Numbers that do not fit a non-zero 16-bit code page are skipped, as are files whose names
    // cannot be read or whose list is empty.
    if (numbers[i] <= 0 || numbers[i] > 0xFFFF || ReadCodePageNames(folder, numbers[i], sizeof names, names) != 0 ||
        names[0] == 0)
      continue;
    std::uint16_t index = 0;
    // Names lie end to end and an empty one ends them: "Russian", "Ukrainian", "" gives indexes 0
    // and 1. The index is taken before sorting, so it remains the name's place in its file.
    for (const char* n = names; *n && n < names + sizeof names; n += std::strlen(n) + 1)
      items.push_back(std::make_unique<CCodePageItem>(n, index++, static_cast<std::uint16_t>(numbers[i])));
  }
  if (items.empty()) {
    codePageBox->Disable();
    return;
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return CompareCodePageItems(*a, *b); });
  // Code page and name index must both match, since one file can give several entries. Without a
  // match the first entry is selected.
  int selected = 0;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i]->codePage == initial.codePage && items[i]->nameIndex == initial.nameIndex) {
      selected = static_cast<int>(i);
      break;
    }
  // release() empties the pointers in items, so the search for the selection has to come before
  // this loop.
  for (auto& item : items) codePageBox->List().InsertItem(item.release());
  codePageBox->Enable();
  codePageBox->SetSelection(selected);
  codePageBox->List().ScrollToSelection();
}

RegionalChoice CRegionalLists::ReadChoice() const {
  // Starting from the initial choice keeps the remembered values for a box that is disabled or has
  // no valid selection.
  RegionalChoice c = initial;
  std::int32_t count = 0;
  const TimeZoneEntry* zones = getTimeZones(&count);
  const int zone = timeZoneBox->Selection();
  if (!timeZoneBox->Disabled() && zones && zone >= 0 && zone < count) {
    c.timeZone = static_cast<std::uint16_t>(timeZoneBox->List().GetItem(zone)->data);
    if (c.timeZone < count) c.bias = static_cast<std::int16_t>(zones[c.timeZone].bias & 0xFFFF);
  }
  if (!codePageBox->Disabled())
    if (const auto* item = dynamic_cast<const CCodePageItem*>(codePageBox->List().GetItem(codePageBox->Selection()))) {
      c.codePage = item->codePage;
      c.nameIndex = item->nameIndex;
    }
  return c;
}

CRegionalDialog::CRegionalDialog(const std::uint8_t*) {
  // The widgets exist only after this call, so the Item() lookups must follow it.
  BuildFrom(getMessage(1568), RegionalItems, sizeof RegionalItems);
  okButton = static_cast<MAS::Button*>(Item(20));
  okButton->MakeExit();
  Item(21)->MakeExit();
  confirmBox = static_cast<MAS::CheckBox*>(Item(70));
  if (const EngineSession* s = Session(); s && s->settings.confirmRegional) confirmBox->Select();
  lists = std::make_unique<CRegionalLists>(static_cast<MAS::ComboBox*>(Item(30)), static_cast<MAS::ComboBox*>(Item(40)),
                                           RememberedChoice());
}

void CRegionalDialog::ApplyChoice(std::uint8_t* record) const {
  const RegionalChoice c = ReadChoice();
  zbits::PutLE16(record, c.codePage);
  zbits::PutLE16(record + 2, static_cast<std::uint16_t>(c.bias));
  // Slot 0 is the one for the user's own choice. A failed load shows its error and leaves handle
  // 0, which the caller turns into the answer 0.
  CCodePage* cp = GetCodePage(c.codePage, 0, true);
  zbits::PutLE32(record + 6, cp ? cp->Handle() : 0);
  // The confirmed choice is the one remembered: the next question that
  // does not ask answers with it, and layout.ini keeps it.
  if (EngineSession* s = Session()) {
    LayoutSettings& st = s->settings;
    st.oemCodePage = c.codePage;
    st.langNumber = static_cast<std::uint8_t>(c.nameIndex);
    st.timeZone = static_cast<std::uint8_t>(c.timeZone);
    st.timeShift = c.bias;
  }
}

void CRegionalDialog::HandleEvent(MAS::Widget& obj, int msg, int arg1, int arg2) {
  // Set before the base class handles the message, so the result is ready if that handling closes
  // the dialog.
  if (msg == MAS::MSG_ACTIVATE && &obj == okButton) result = 0;
  CTemplateWindow::HandleEvent(obj, msg, arg1, arg2);
  if (msg == MAS::MSG_ACTIVATE) ReportDialog(lists->timeZoneBox, lists->codePageBox, confirmBox);
}

int CRegionalDialog::Run(MAS::Dialog* parent) {
  // Only the OK button changes this, so closing the dialog in another way counts as cancelling.
  result = -1;
  ReportDialog(lists->timeZoneBox, lists->codePageBox, confirmBox);
  Popup(parent, x(), y(), okButton);
  ReportDialog(nullptr, nullptr, nullptr);
  if (result != 0) return -1;
  // Reached only after OK: cancelling discards a changed check box.
  if (EngineSession* s = Session()) s->settings.confirmRegional = confirmBox->Selected() ? 1 : 0;
  return 0;
}

// ---- question 37 ----

int CodePageToUtf16(std::uint32_t handle, const char* source, std::uint32_t size, char16_t* destination) {
  // The handle is looked up at each call, so no object pointer is kept between calls.
  const CCodePage* cp = CodePageOfHandle(handle);
  return cp ? CodePageToUnicode(cp, source, size, destination) : -1;
}

int CodePageFromUtf16(std::uint32_t handle, const char16_t* source, std::uint32_t size, char* destination) {
  const CCodePage* cp = CodePageOfHandle(handle);
  return cp ? UnicodeToCodePage(cp, source, size, destination) : -1;
}

int AnswerRegionalQuestion(std::uint8_t* r) {
  zbits::PutLE32(r + 10, RegisterCodePageFromUtf16(CodePageFromUtf16));
  zbits::PutLE32(r + 14, RegisterCodePageToUtf16(CodePageToUtf16));
  // Cleared first, so each early return leaves no old handle in the record.
  zbits::PutLE32(r + 6, 0);
  auto store = [r](CCodePage* cp) {
    zbits::PutLE32(r + 6, cp ? cp->Handle() : 0);
    // Only a loaded code page is an answer: the engine would otherwise
    // convert names with nothing.
    return zbits::GetLE32(r + 6) != 0 ? 1 : 0;
  };
  // A set byte 5 means the record already names the code page. It loads into slot 1, leaving the
  // user's choice in slot 0, and needs no session.
  if (r[5]) return store(GetCodePage(zbits::GetLE16(r), 1, true));
  EngineSession* s = Session();
  if (!s) return 0;
  if (r[4] && s->settings.confirmRegional) {
    CRegionalDialog d(r);
    const int confirmed = d.Run(GetMainDialog());
    MainIdle();
    if (confirmed != 0) return 0;
    // Must come before SaveSettings, which would otherwise write the previous choice.
    d.ApplyChoice(r);
    CEngineClient::SaveSettings();
    return zbits::GetLE32(r + 6) != 0 ? 1 : 0;
  }
  zbits::PutLE16(r, s->settings.oemCodePage);
  // The signed bias is stored as its 16-bit pattern: -660 becomes 0xFD6C, bytes 6C FD.
  zbits::PutLE16(r + 2, static_cast<std::uint16_t>(s->settings.timeShift.Get()));
  // Load errors are shown only when byte 4 allowed asking the user.
  return store(GetCodePage(s->settings.oemCodePage, 0, r[4] != 0));
}
