#pragma once
// The regional settings dialog of the code-page question: the time zone and
// the language of file names used when names are converted between NTFS and
// FAT, and whether to confirm them before each conversion.
#include <cstdint>

#include "gui/dialogs/InputDialogs.h"
#include "platform/masking/masking.h"

// The choice: code page, name index within its file, time-zone index, bias.
struct RegionalChoice {
  std::uint16_t codePage = 0, nameIndex = 0, timeZone = 0;
  std::int16_t bias = 0;
};

class CRegionalDialog : public CTemplateWindow {
 public:
  // The remembered choice comes from the session's settings.
  CRegionalDialog();
  // 0 confirmed (the check box then goes to the settings), -1 otherwise.
  int Run(MAS::Dialog* parent);
  RegionalChoice ReadChoice() const;
  // Writes the choice's code page and bias into the question record.
  void ApplyChoice(std::uint8_t* record) const;
  void HandleEvent(MAS::Widget& obj, int msg, int arg1 = 0, int arg2 = 0) override;

  MAS::ComboBox *timeZoneBox, *codePageBox;
  MAS::CheckBox* confirmBox;
  MAS::Button* okButton;
  RegionalChoice initial;
  int result = -1;
};
