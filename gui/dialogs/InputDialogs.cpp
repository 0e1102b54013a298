#include "gui/dialogs/InputDialogs.h"

#include <cstdio>
#include <cstring>

#include "gui/GuiEnv.h"
#include "platform/masking/AllegroApi.h"
#include "vossel/vossel.h"

namespace {
// Alt keys of the two standard buttons: "&Ok" O; "&Cancel" C, and per
// language C (1), U (3), A (5), C (8).
#define OK_KEYS KEY_O, {}, 0
#define CANCEL_KEYS KEY_C, {KEY_C, 0, KEY_U, 0, KEY_A, 0, 0, KEY_C, 0}, 0

DlgItemTemplate PasswordItems[] = {
    {DLG_SIZE, -1, 0, 0, 180, 66, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_GROUP, 0, 7, 7, 166, 33, 203, 0, 0, 0, {}, 0, 0, 0},
    {DLG_EDIT, 10, 17, 19, 146, 12, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, 20, 68, 47, 50, 14, 1125, 0, 0, OK_KEYS, 0, 0},
    {DLG_BUTTON, 21, 123, 47, 50, 14, 1124, 0, 0, CANCEL_KEYS, 0, 0},
    {DLG_END, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
};

DlgItemTemplate TextInputItems[] = {
    {DLG_SIZE, -1, 0, 0, 160, 59, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_GROUP, -1, 7, 0, 146, 32, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, 10, 48, 39, 50, 14, 1125, 0, 0, KEY_O, {KEY_O, 0, KEY_O, 0, KEY_O, 0, 0, 0, 0}, 0, 0, 0},
    {DLG_BUTTON, 12, 103, 39, 50, 14, 1124, 0, 0, CANCEL_KEYS, 0, 0},
    {DLG_EDIT, 11, 12, 12, 136, 12, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_END, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
};

DlgItemTemplate EraseItems[] = {
    {DLG_SIZE, -1, 0, 0, 200, 100, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_ATTENTION, 1, 7, 9, 29, 28, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_WRAPLABEL, 2, 40, 11, 155, 38, 214, 0, 0, 0, {}, 0, 0, 0},
    {DLG_SEPARATOR, -1, 7, 36, 186, 1, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_RADIO, 30, 40, 43, 130, 10, 294, 0, 0, 0, {}, 0, 0, 0},
    {DLG_RADIO, 31, 40, 58, 130, 10, 290, 0, 0, 0, {}, 0, 0, 0},
    {DLG_SEPARATOR, -1, 7, 71, 186, 1, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, 89, 7, 81, 60, 14, 295, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, 90, 72, 81, 60, 14, 293, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, 91, 143, 81, 50, 14, 1124, 0, 0, CANCEL_KEYS, 0, 0},
    {DLG_END, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
};

DlgItemTemplate KxwMissingItems[] = {
    {DLG_SIZE, -1, 0, 0, 277, 116, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_ATTENTION, 1, 7, 9, 29, 28, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_WRAPLABEL, 10, 40, 7, 230, 30, 1571, 0, 0, 0, {}, 0, 0, 0},
    {DLG_SEPARATOR, -1, 7, 39, 263, 1, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_RADIO, 11, 12, 45, 263, 10, 299, 0, 0, 0, {}, 0, 0, 0},
    {DLG_RADIO, 12, 12, 58, 263, 10, 298, 0, 0, 0, {}, 0, 0, 0},
    {DLG_RADIO, 13, 12, 71, 263, 10, 1572, 0, 0, 0, {}, 0, 0, 0},
    {DLG_SEPARATOR, -1, 7, 85, 263, 1, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, 20, 165, 95, 50, 14, 1125, 0, 0, OK_KEYS, 0, 0},
    {DLG_BUTTON, 21, 220, 95, 50, 14, 1124, 0, 0, CANCEL_KEYS, 0, 0},
    {DLG_END, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
};
static_assert(sizeof(KxwMissingItems) == 968);

DlgItemTemplate ServiceWaitItems[] = {
    {DLG_SIZE, -1, 0, 0, 150, 66, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_GROUP, -1, 7, 3, 136, 36, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_WRAPLABEL, 20, 10, 12, 130, 11, 1325, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, 14, 50, 46, 50, 14, 1124, 0, 0, CANCEL_KEYS, 0, 0},
    {DLG_END, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
};

template <class T>
T* As(MAS::Widget* w) {
  return static_cast<T*>(w);
}
}  // namespace

void CTemplateWindow::BuildFrom(const char* title, DlgItemTemplate* table, int size) {
  SetTitle(title);
  ClearFlag(MAS::W_RESIZABLE);
  dialogTemplate.Build(this, table, size);
  Centre();
}

// ---- Password ----

CPasswordDialog::CPasswordDialog(const char* title) {
  BuildFrom(title, PasswordItems, 0);
  okButton = As<MAS::Button>(Item(20));
  okButton->MakeExit();
  entry = As<MAS::EditBox>(Item(10));
  entry->SetType(MAS::EditBox::PASSWORD);
  // The entry holds no more than an archive password can: a longer one
  // would otherwise be cut without a word when it is stored.
  entry->SetText("", kMaxPasswordLength);
  Item(21)->MakeExit();
}

int CPasswordDialog::Run(MAS::Dialog* parent) {
  result = -1;
  entry->SetText("", kMaxPasswordLength);
  Popup(parent, x(), y(), entry);
  return result;
}

void CPasswordDialog::HandleEvent(MAS::Widget& obj, int msg, int arg1, int arg2) {
  Window::HandleEvent(obj, msg, arg1, arg2);
  if (msg == MAS::MSG_ACTIVATE && &obj == okButton) result = 0;
}

// ---- Text input ----

CTextInputDialog::CTextInputDialog(const char* title, const char* initialText, bool noBlank, bool restricted,
                                   int limit)
    : noBlankText(noBlank) {
  if (limit < 1) limit = 512;
  BuildFrom(title, TextInputItems, 0);
  okButton = As<MAS::Button>(Item(10));
  cancelButton = As<MAS::Button>(Item(12));
  entry = As<MAS::EditBox>(Item(11));
  okButton->MakeExit();
  cancelButton->MakeExit();
  cancelled = true;
  if (initialText) {
    entry->SetText(initialText, limit);
    entry->Select();
  } else {
    entry->SetText("", limit);
  }
  if (restricted) entry->SetType(MAS::EditBox::FILENAME);
  Validate();
}

void CTextInputDialog::Validate() {
  const std::string& t = entry->GetText();
  if (t.empty() || (noBlankText && IsBlankText(t.c_str())))
    okButton->Disable();
  else
    okButton->Enable();
  Redraw();
}

int CTextInputDialog::Run(MAS::Dialog* parent) {
  Popup(parent, x(), y(), entry);
  return cancelled ? -1 : 0;
}

void CTextInputDialog::HandleEvent(MAS::Widget& obj, int msg, int arg1, int arg2) {
  if (msg == MAS::MSG_ACTIVATE && &obj == cancelButton) {
    cancelled = true;
    Close(cancelButton);
  } else if (msg == MAS::MSG_ACTIVATE && &obj == okButton) {
    cancelled = false;
    Close(okButton);
  } else if (&obj == entry && (msg == MAS::MSG_CHAR || msg == MAS::MSG_LOSTFOCUS || msg == MAS::MSG_ACTIVATE)) {
    Validate();
  }
  Window::HandleEvent(obj, msg, arg1, arg2);
}

// ---- Erase media ----

CEraseMediaDialog::CEraseMediaDialog() {
  BuildFrom(getMessage(144), EraseItems, 0);
  eraseButton = As<MAS::Button>(Item(89));
  newMediaButton = As<MAS::Button>(Item(90));
  cancelButton = As<MAS::Button>(Item(91));
  quickRadio = As<MAS::RadioButton>(Item(30));
  fullRadio = As<MAS::RadioButton>(Item(31));
  for (MAS::Button* b : {eraseButton, newMediaButton, cancelButton}) b->MakeExit();
  quickRadio->SetGroup(0);
  fullRadio->SetGroup(0);
  quickRadio->Select();
  fullRadio->Deselect();
}

void CEraseMediaDialog::MsgInitSkin() {
  Window::MsgInitSkin();
  quickRadio->SetFont(1);
  fullRadio->SetFont(1);
}

void CEraseMediaDialog::HandleEvent(MAS::Widget& obj, int msg, int arg1, int arg2) {
  Window::HandleEvent(obj, msg, arg1, arg2);
  if (msg != MAS::MSG_ACTIVATE) return;
  if (&obj == quickRadio) {
    quick = true;
  } else if (&obj == fullRadio) {
    quick = false;
  } else if (&obj == eraseButton) {
    result = 0;
    choice = quick ? 2 : 3;
  } else if (&obj == newMediaButton) {
    choice = 4;
    result = 0;
  } else if (&obj == cancelButton) {
    choice = 1;
    result = -1;
  }
}

int CEraseMediaDialog::Run(MAS::Dialog* parent) {
  Popup(parent, x(), y(), eraseButton);
  return result;
}

// ---- Missing kxw file ----

CKxwMissingDialog::CKxwMissingDialog(const char* kxwFileName, const char* archiveName) {
  BuildFrom(getMessage(1570), KxwMissingItems, static_cast<int>(sizeof KxwMissingItems));
  char text[512];
  std::snprintf(text, sizeof text, getMessage(1571), archiveName ? archiveName : "");
  As<MAS::Label>(Item(10))->SetText(text);
  generateRadio = As<MAS::RadioButton>(Item(11));
  browseRadio = As<MAS::RadioButton>(Item(12));
  databaseRadio = As<MAS::RadioButton>(Item(13));
  std::snprintf(text, sizeof text, getMessage(298), kxwFileName ? kxwFileName : "");
  browseRadio->SetText(text);
  for (MAS::RadioButton* r : {generateRadio, browseRadio, databaseRadio}) r->SetGroup(0);
  generateRadio->Select();
  okButton = As<MAS::Button>(Item(20));
  okButton->MakeExit();
  Item(21)->MakeExit();
}

void CKxwMissingDialog::HandleEvent(MAS::Widget& obj, int msg, int arg1, int arg2) {
  Window::HandleEvent(obj, msg, arg1, arg2);
  if (msg == MAS::MSG_ACTIVATE && &obj == okButton) result = 0;
}

int CKxwMissingDialog::Run(MAS::Dialog* parent) {
  Popup(parent, 0x8000, 0x8000, nullptr);
  if (result != 0) return -1;
  if (generateRadio->Selected()) return 2;
  if (browseRadio->Selected()) return 0;
  if (databaseRadio->Selected()) return 1;
  return 2;
}

// ---- Service wait ----

CServiceWaitWindow::CServiceWaitWindow(const char* watched, bool absence) : waitForAbsence(absence) {
  // A path that does not fit the field is refused whole: waiting on a cut
  // path would wait on some other file.
  path[0] = '\0';
  if (watched && std::strlen(watched) < sizeof path) {
    std::memcpy(path, watched, std::strlen(watched) + 1);
    m_pathOk = true;
  }
  BuildFrom(getMessage(1114), ServiceWaitItems, 0);
  As<MAS::Label>(Item(20))->SetAlignment(MAS::Label::CENTRE);
  cancelButton = As<MAS::Button>(Item(14));
  cancelButton->MakeExit();
  cancelButton->Key(KEY_C);
  shortcut.Setup(KEY_C, KB_ALT_FLAG, nullptr);
  Add(shortcut);
  waiting = true;
  busyBar.Shape(dialogTemplate.ScaleRect(20, 24, 110, 10));
  busyBar.SetPosition(0);
  busyBar.SetOrientation(MAS::HORIZONTAL);
  busyBar.SetRange(0, 100);
  busyBar.SetIncrement(1);
  Add(busyBar);
  timerId = MAS::Timer::Install(this, 50);
}

CServiceWaitWindow::~CServiceWaitWindow() {
  MAS::Timer::Kill(timerId);
  Remove(shortcut);
  Remove(busyBar);
}

bool CServiceWaitWindow::IsDone() {
  busyBar.Increment();
  if (!m_pathOk) return true;
  const bool exists = FileExists(path);
  return (exists && !waitForAbsence) || (!exists && waitForAbsence);
}

void CServiceWaitWindow::MsgTimer(int id) {
  Window::MsgTimer(id);
  if (id == timerId && IsDone()) {
    waiting = false;
    Close(nullptr);
  }
}

void CServiceWaitWindow::HandleEvent(MAS::Widget& obj, int msg, int arg1, int arg2) {
  Window::HandleEvent(obj, msg, arg1, arg2);
  if (msg == MAS::MSG_ACTIVATE && &obj == &shortcut) Close(nullptr);
}

int CServiceWaitWindow::Run(MAS::Dialog* parent) {
  Popup(parent, x(), y(), cancelButton);
  return waiting ? 0 : 1;
}

#undef OK_KEYS
#undef CANCEL_KEYS
