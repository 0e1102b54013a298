#pragma once
// The regional settings dialog of the code-page question: the time zone and
// the language of file names used when names are converted between NTFS and
// FAT, and whether to confirm them before each conversion; and the answer to
// that question (37) with a loaded code page and its two converters.
#include <cstdint>
#include <memory>
#include <string>

#include "gui/dialogs/InputDialogs.h"
#include "platform/masking/masking.h"

// The choice: code page, name index within its file, time-zone index, bias.
struct RegionalChoice {
  std::uint16_t codePage = 0, nameIndex = 0, timeZone = 0;
  std::int16_t bias = 0;
};

// One file-name language: "[CP 866] Russian".
class CCodePageItem : public MAS::ListItemString {
 public:
  CCodePageItem(const char* name, std::uint16_t nameIndex, std::uint16_t codePage);
  std::string name;
  std::uint16_t nameIndex, codePage;
};
// The order of the language list: by name.
bool CompareCodePageItems(const CCodePageItem& a, const CCodePageItem& b);

// Fills the time-zone and language boxes and reads the choice back.
class CRegionalLists {
 public:
  CRegionalLists(MAS::ComboBox* timeZones, MAS::ComboBox* codePages, const RegionalChoice& initial);
  RegionalChoice ReadChoice() const;
  MAS::ComboBox *timeZoneBox, *codePageBox;
  RegionalChoice initial;

 private:
  void FillTimeZones();
  void FillCodePages();
};

class CRegionalDialog : public CTemplateWindow {
 public:
  // The remembered choice comes from the session's settings.
  explicit CRegionalDialog(const std::uint8_t* question = nullptr);
  // 0 confirmed (the check box then goes to the settings), -1 otherwise.
  int Run(MAS::Dialog* parent);
  RegionalChoice ReadChoice() const { return lists->ReadChoice(); }
  // Writes the choice's code page, bias and loaded code page into the
  // question record and remembers the whole choice in the settings.
  void ApplyChoice(std::uint8_t* record) const;
  void HandleEvent(MAS::Widget& obj, int msg, int arg1 = 0, int arg2 = 0) override;

  MAS::CheckBox* confirmBox;
  MAS::Button* okButton;
  std::unique_ptr<CRegionalLists> lists;
  int result = -1;
};

// Question 37: fills the 18-byte code-page record from the record itself,
// the dialog or the settings; 1 only when a loaded code page was stored.
int AnswerRegionalQuestion(std::uint8_t* record);
// The converters question 37 hands to the engine, called with the handle of
// the code page it was given (-1 for a handle that names none).
int CodePageToUtf16(std::uint32_t codePage, const char* source, std::uint32_t size, char16_t* destination);
int CodePageFromUtf16(std::uint32_t codePage, const char16_t* source, std::uint32_t size, char* destination);
