#include "gui/regional/RegionalDialog.h"

#include "common/Packed.h"
#include "gui/EngineClient.h"
#include "platform/masking/AllegroApi.h"
#include "vossel/vossel.h"

namespace {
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
}  // namespace

CRegionalDialog::CRegionalDialog() {
  BuildFrom(getMessage(1568), RegionalItems, sizeof RegionalItems);
  okButton = static_cast<MAS::Button*>(Item(20));
  okButton->MakeExit();
  Item(21)->MakeExit();
  confirmBox = static_cast<MAS::CheckBox*>(Item(70));
  timeZoneBox = static_cast<MAS::ComboBox*>(Item(30));
  codePageBox = static_cast<MAS::ComboBox*>(Item(40));
  if (EngineSession* s = Session()) {
    const LayoutSettings& st = s->settings;
    if (st.confirmRegional) confirmBox->Select();
    initial.codePage = st.oemCodePage;
    initial.nameIndex = st.langNumber;
    initial.timeZone = st.timeZone;
    initial.bias = st.timeShift;
  }
  std::int32_t count = 0;
  const TimeZoneEntry* zones = getTimeZones(&count);
  if (!zones || count <= 0) {
    timeZoneBox->Disable();
  } else {
    timeZoneBox->Enable();
    for (std::int32_t i = 0; i < count; ++i) timeZoneBox->AddItem(zones[i].name, i);
    timeZoneBox->SetSelection(initial.timeZone < count ? initial.timeZone : 0);
    timeZoneBox->List().ScrollToSelection();
  }
  // The file-name languages come from the code-page information files,
  // which this program does not read yet: the remembered code page stands.
  codePageBox->Disable();
}

RegionalChoice CRegionalDialog::ReadChoice() const {
  RegionalChoice c = initial;
  std::int32_t count = 0;
  const TimeZoneEntry* zones = getTimeZones(&count);
  if (!timeZoneBox->Disabled() && zones && timeZoneBox->Selection() >= 0 && timeZoneBox->Selection() < count) {
    c.timeZone = static_cast<std::uint16_t>(timeZoneBox->Selection());
    c.bias = static_cast<std::int16_t>(zones[c.timeZone].bias & 0xFFFF);
  }
  return c;
}

void CRegionalDialog::ApplyChoice(std::uint8_t* record) const {
  const RegionalChoice c = ReadChoice();
  zbits::PutLE16(record, c.codePage);
  zbits::PutLE16(record + 2, static_cast<std::uint16_t>(c.bias));
}

void CRegionalDialog::HandleEvent(MAS::Widget& obj, int msg, int arg1, int arg2) {
  if (msg == MAS::MSG_ACTIVATE && &obj == okButton) result = 0;
  CTemplateWindow::HandleEvent(obj, msg, arg1, arg2);
}

int CRegionalDialog::Run(MAS::Dialog* parent) {
  result = -1;
  Popup(parent, x(), y(), okButton);
  if (result != 0) return -1;
  if (EngineSession* s = Session()) {
    LayoutSettings& st = s->settings;
    st.confirmRegional = confirmBox->Selected() ? 1 : 0;
    // The confirmed time zone is remembered too, so the next question that
    // does not ask answers with it.
    const RegionalChoice c = ReadChoice();
    st.timeZone = static_cast<std::uint8_t>(c.timeZone);
    st.timeShift = c.bias;
  }
  return 0;
}
