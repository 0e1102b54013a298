#include "gui/dialogs/DialogTemplate.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "gui/GuiEnv.h"
#include "gui/dialogs/CustomWidgets.h"
#include "vossel/vossel.h"

namespace {
constexpr int kAltFlag = 4;  // Allegro's shift flag of the Alt key

const char* Text(int id) { return id ? getMessage(static_cast<std::uint32_t>(id)) : ""; }

// Under the "MAC" skin buttons are 13 units high: 14 grows down a unit, 12 up.
void MacButtonHeight(DlgItemTemplate& it) {
  if (!IsMacSkin()) return;
  if (it.height == 14) {
    it.height = 13;
    it.y += 1;
  } else if (it.height == 12) {
    it.height = 13;
    it.y -= 1;
  }
}
}  // namespace

CDialogTemplate::CDialogTemplate()
    : scaleX(std::bit_cast<float>(0x3FD27621u)), scaleY(std::bit_cast<float>(0x3FE00000u)) {}

CDialogTemplate::~CDialogTemplate() { Clear(); }

const char* PathSeparatorText() { return "/"; }

MAS::Widget* CDialogTemplate::WidgetOf(const DlgItemTemplate& it) const {
  return it.widget > 0 && it.widget <= static_cast<int>(m_widgets.size()) ? m_widgets[it.widget - 1] : nullptr;
}

MAS::Widget* CDialogTemplate::MakeWidget(DlgItemTemplate& it) {
  const MAS::Rect r = ScaleRect(it.x, it.y, it.width, it.height);
  switch (it.kind) {
    case DLG_SIZE:
      owner->ResizeClientArea(ScaleSize(it.width, it.height));
      return nullptr;
    case DLG_EDIT: {
      auto* w = new MAS::EditBox;
      w->Shape(r);
      if (it.option) w->SetType(1);
      w->SetText(" ", 8);
      return w;
    }
    case DLG_IPADDRESS: {
      auto* w = new CIpAddressBox(it.height == 1);
      w->Place(ScaleX(it.x), ScaleY(it.y), ScaleY(it.width));
      return w;
    }
    case DLG_LABEL:
    case DLG_WRAPLABEL: {
      auto* w = new MAS::Label;
      w->Shape(r);
      w->ClearFlag(MAS::D_AUTOSIZE);
      if (it.kind == DLG_WRAPLABEL) w->SetWordWrap(true);
      w->SetText(Text(it.textId));
      return w;
    }
    case DLG_PERCENTBAR: {
      auto* w = new CPercentBar(true, false);
      w->Shape(r);
      w->SetOrientation(MAS::HORIZONTAL);
      w->SetRange(0, 100);
      w->SetPosition(0);
      return w;
    }
    case DLG_GROUP: {
      auto* w = new CGroupFrame;
      w->Shape(r);
      w->SetCaption(it.textId ? Text(it.textId) : nullptr);
      return w;
    }
    case DLG_BUTTON:
    case DLG_FLATBUTTON: {
      MacButtonHeight(it);
      const MAS::Rect br = ScaleRect(it.x, it.y, it.width, it.height);
      if (it.kind == DLG_FLATBUTTON) {
        auto* w = new CFlatButton;
        w->Shape(br);
        return w;
      }
      auto* w = new MAS::Button;
      w->Shape(br);
      int text = it.textId;
      if (IsMacSkin() && it.id == 111) text = 1123;
      if (IsMacSkin() && it.id == 112) text = 1121;
      w->SetText(Text(text));
      return w;
    }
    case DLG_LIST: {
      auto* w = new MAS::ListBox;
      w->Shape(r);
      return w;
    }
    case DLG_COMBO: {
      auto* w = new MAS::ComboBox;
      w->Shape(r);
      w->Disable();
      return w;
    }
    case DLG_SPIN: {
      auto* w = new MAS::SpinBox;
      w->Shape(r);
      w->Editor().SetText(" ", 8);
      w->Editor().SetType(1);
      return w;
    }
    case DLG_RADIO: {
      auto* w = new MAS::RadioButton;
      w->Shape(r);
      w->SetText(it.textId ? Text(it.textId) : " ");
      return w;
    }
    case DLG_CHECK: {
      auto* w = new MAS::CheckBox;
      w->Shape(r);
      w->SetText(it.textId ? Text(it.textId) : " ");
      return w;
    }
    case DLG_TEXTAREA: {
      auto* w = new MAS::TextArea;
      w->Shape(r);
      w->ClearFlag(MAS::D_AUTOSIZE);
      w->SetText(Text(it.textId));
      return w;
    }
    case DLG_SLIDER: {
      auto* w = new MAS::Slider;
      w->Shape(r);
      return w;
    }
    case DLG_SEPARATOR: {
      auto* w = new MAS::Separator;
      w->Shape(r);
      w->SetOrientation(MAS::HORIZONTAL);
      return w;
    }
    case DLG_PANEL: {
      auto* w = new MAS::Panel;
      w->Shape(r);
      return w;
    }
    case DLG_VALUELABEL: {
      auto* w = new CValueLabel;
      w->Shape(r);
      w->SetText(0, Text(it.textId));
      return w;
    }
    case DLG_ATTENTION: {
      auto* w = new MAS::Image;
      w->Shape(r);
      w->SetBitmap(&SharedImages().attention);
      return w;
    }
    case DLG_BAND:
    case DLG_BACKRECT: {
      if (!MAS::Settings::antialiasing) return nullptr;
      auto* w = new CColourPanel;
      hasBackground = true;
      if (it.kind == DLG_BACKRECT) {
        w->Shape(r);
        backgroundHeight = it.height;
      } else if (it.x == 0) {
        const int h = it.y ? it.y : 30;
        w->Shape(0, 0, ScaleX(340), ScaleY(h));
        backgroundHeight = h;
      } else if (it.x == 1) {
        w->Shape(ScaleRect(115, 0, 225, 200));
        backgroundHeight = 200;
      }
      return w;
    }
    case DLG_PICTURE: {
      if (it.x < 1) return nullptr;
      auto* w = new MAS::Image;
      const int width = ScaleX(it.width) > ScaleX(115) ? ScaleX(115) : ScaleX(it.width);
      w->Shape(0, ScaleY(it.y), width, ScaleY(it.height));
      if (it.x == 7) w->SetBitmap(&SharedImages().wizard);
      return w;
    }
    case DLG_SMALLPICTURE: {
      if (it.x < 1) return nullptr;
      auto* w = new MAS::Image;
      w->Shape(ScaleX(304), 9, 50, 50);
      return w;
    }
    case DLG_HYPERTEXT: {
      auto* w = new MAS::HyperText;
      w->Shape(r);
      w->SetText(Text(it.textId));
      w->MakeExit();
      return w;
    }
    default:
      return nullptr;
  }
}

void CDialogTemplate::Build(MAS::Dialog* ownerDialog, DlgItemTemplate* table, int size) {
  Clear();
  items = table;
  ownsItems = false;
  if (size > 0 && table) {
    // The copy is whole records only, so a size that cuts a record cannot
    // leave a half item to be read.
    const std::size_t count = static_cast<std::size_t>(size) / sizeof(DlgItemTemplate);
    if (count > 0) {
      auto* copy = static_cast<DlgItemTemplate*>(std::calloc(count + 1, sizeof(DlgItemTemplate)));
      if (copy) {
        std::memcpy(copy, table, count * sizeof(DlgItemTemplate));
        items = copy;
        ownsItems = true;
      }
    }
  }
  owner = ownerDialog;
  if (!items || items[0].kind == DLG_END || !owner) return;
  const int lang = GetInterfaceLanguage();
  for (DlgItemTemplate* it = items; it->kind != DLG_END; ++it) {
    it->widget = 0;
    it->shortcut = 0;
    MAS::Widget* w = MakeWidget(*it);
    if (!w) continue;
    owner->Add(*w);
    m_widgets.push_back(w);
    it->widget = static_cast<std::int32_t>(m_widgets.size());
    int key = 0, shifts = 0;
    if (it->fixedKey) {
      key = it->fixedKey;
    } else {
      key = lang >= 1 && lang <= 9 && it->languageKeys[lang - 1] ? it->languageKeys[lang - 1] : it->defaultKey;
      shifts = kAltFlag;
    }
    if (key) {
      w->Key(key);
      auto* s = new MAS::Shortcut;
      s->Setup(key, shifts, w);
      owner->Add(*s);
      m_shortcuts.push_back(s);
      it->shortcut = static_cast<std::int32_t>(m_shortcuts.size());
    }
  }
}

MAS::Widget* CDialogTemplate::FindWidget(int id) const {
  if (!items) return nullptr;
  for (const DlgItemTemplate* it = items; it->kind != DLG_END; ++it)
    if (it->id == id) return WidgetOf(*it);
  return nullptr;
}

void CDialogTemplate::SetTextOverBackground(bool force) {
  if (!items) return;
  if (!((hasBackground && backgroundHeight > 0) || force)) return;
  for (const DlgItemTemplate* it = items; it->kind != DLG_END; ++it) {
    MAS::Widget* w = WidgetOf(*it);
    if (!w || it->kind > DLG_HYPERTEXT || !(force || it->y < backgroundHeight)) continue;
    switch (it->kind) {
      case DLG_LABEL: case DLG_WRAPLABEL: case DLG_RADIO: case DLG_CHECK: case DLG_HYPERTEXT:
        w->SetTextMode(MAS::Color::white);
        break;
      case DLG_VALUELABEL: static_cast<CValueLabel*>(w)->SetBackground(MAS::Color::white); break;
      case DLG_GROUP: static_cast<CGroupFrame*>(w)->SetCaptionBackground(MAS::Color::white); break;
      default: break;
    }
  }
}

void CDialogTemplate::Clear() {
  if (items)
    for (DlgItemTemplate* it = items; it->kind != DLG_END; ++it) {
      it->widget = 0;
      it->shortcut = 0;
    }
  for (MAS::Shortcut* s : m_shortcuts) delete s;
  for (MAS::Widget* w : m_widgets) delete w;
  m_shortcuts.clear();
  m_widgets.clear();
  if (ownsItems) std::free(items);
  items = nullptr;
  ownsItems = false;
  hasBackground = false;
  backgroundHeight = 0;
}
