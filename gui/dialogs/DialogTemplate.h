#pragma once
// Fixed dialogs described by tables of item records, in layout units; a
// dialog's template creates the widgets and shortcuts of its table, keeps
// them, finds them by identifier and converts layout units to pixels.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/masking/masking.h"

// One item of a dialog table: 22 words. The last two are filled by Build:
// the number (from 1) of the widget and of the shortcut the building
// template made for the item, 0 for none; the template maps them back.
struct DlgItemTemplate {
  std::int32_t kind;  // 0 ends the table
  std::int32_t id;
  std::int32_t x, y, width, height;  // layout units
  std::int32_t textId;
  std::int32_t option;
  std::int32_t spare;
  std::int32_t defaultKey;
  std::int32_t languageKeys[9];  // languages 1-9
  std::int32_t fixedKey;
  std::int32_t widget;
  std::int32_t shortcut;
};
static_assert(sizeof(DlgItemTemplate) == 88);
static_assert(offsetof(DlgItemTemplate, defaultKey) == 36);
static_assert(offsetof(DlgItemTemplate, fixedKey) == 76);
static_assert(offsetof(DlgItemTemplate, shortcut) == 84);

// Item kinds.
enum DlgItemKind {
  DLG_END = 0, DLG_SIZE = 1, DLG_EDIT = 2, DLG_IPADDRESS = 3, DLG_LABEL = 4, DLG_WRAPLABEL = 5, DLG_NONE = 6,
  DLG_PERCENTBAR = 7, DLG_GROUP = 8, DLG_BUTTON = 9, DLG_LIST = 10, DLG_COMBO = 11, DLG_SPIN = 12, DLG_RADIO = 13,
  DLG_CHECK = 14, DLG_TEXTAREA = 15, DLG_SLIDER = 16, DLG_SEPARATOR = 17, DLG_PANEL = 18, DLG_VALUELABEL = 19,
  DLG_FLATBUTTON = 20, DLG_ATTENTION = 21, DLG_BAND = 22, DLG_BACKRECT = 23, DLG_PICTURE = 24, DLG_SMALLPICTURE = 25,
  DLG_HYPERTEXT = 26,
};

class CDialogTemplate {
 public:
  CDialogTemplate();
  ~CDialogTemplate();
  CDialogTemplate(const CDialogTemplate&) = delete;
  CDialogTemplate& operator=(const CDialogTemplate&) = delete;

  // size < 1: work on the caller's table; otherwise on a private copy of
  // `size` bytes (which must hold the whole table with its end record).
  void Build(MAS::Dialog* owner, DlgItemTemplate* table, int size);
  MAS::Widget* FindWidget(int id) const;
  int ScaleX(int units) const { return static_cast<int>(static_cast<float>(units) * scaleX); }
  int ScaleY(int units) const { return static_cast<int>(static_cast<float>(units) * scaleY); }
  MAS::Size ScaleSize(int w, int h) const { return MAS::Size(ScaleX(w), ScaleY(h)); }
  MAS::Rect ScaleRect(int x, int y, int w, int h) const { return MAS::Rect(ScaleX(x), ScaleY(y), ScaleX(w), ScaleY(h)); }
  void SetTextOverBackground(bool force);
  void Clear();

  bool HasBackground() const { return hasBackground; }
  int BackgroundHeight() const { return backgroundHeight; }
  const DlgItemTemplate* Items() const { return items; }

  float scaleX, scaleY;

 private:
  DlgItemTemplate* items = nullptr;
  MAS::Dialog* owner = nullptr;
  bool ownsItems = false;
  bool hasBackground = false;
  int backgroundHeight = 0;
  std::vector<MAS::Widget*> m_widgets;     // what the table's widget numbers name
  std::vector<MAS::Shortcut*> m_shortcuts;
  MAS::Widget* MakeWidget(DlgItemTemplate& it);
  MAS::Widget* WidgetOf(const DlgItemTemplate& it) const;
};

// The text that joins path components.
const char* PathSeparatorText();
