#pragma once
// Small dialogs that ask the user for one thing: a password, a line of text,
// what to do with a rewritable disc that is not empty, where to find a
// missing map (kxw) file, and whether to go on waiting for services.
#include <string>

#include "gui/dialogs/CustomWidgets.h"
#include "gui/dialogs/DialogTemplate.h"
#include "platform/masking/masking.h"

// The longest archive password the system keeps.
constexpr int kMaxPasswordLength = 13;

class CTemplateWindow : public MAS::Window {
 public:
  ~CTemplateWindow() override { dialogTemplate.Clear(); }
  CDialogTemplate dialogTemplate;
  MAS::Widget* Item(int id) const { return dialogTemplate.FindWidget(id); }

 protected:
  void BuildFrom(const char* title, DlgItemTemplate* table, int size);
};

class CPasswordDialog : public CTemplateWindow {
 public:
  explicit CPasswordDialog(const char* title);
  int Run(MAS::Dialog* parent);  // 0 OK, -1 otherwise
  const char* Password() const { return entry->GetText().c_str(); }
  void HandleEvent(MAS::Widget& obj, int msg, int arg1 = 0, int arg2 = 0) override;
  MAS::EditBox* entry;
  MAS::Button* okButton;
  int result = -1;
};

class CTextInputDialog : public CTemplateWindow {
 public:
  CTextInputDialog(const char* title, const char* initialText, bool noBlankText, bool restricted, int limit);
  int Run(MAS::Dialog* parent);  // 0 OK, -1 otherwise
  const char* Text() const { return entry->GetText().c_str(); }
  void HandleEvent(MAS::Widget& obj, int msg, int arg1 = 0, int arg2 = 0) override;
  void Validate();
  MAS::Button* okButton;
  MAS::Button* cancelButton;
  MAS::EditBox* entry;
  bool cancelled = true;
  bool noBlankText;
};

class CEraseMediaDialog : public CTemplateWindow {
 public:
  CEraseMediaDialog();
  int Run(MAS::Dialog* parent);  // `result`; then `choice`: 1 cancel, 2 quick, 3 full, 4 new media
  void HandleEvent(MAS::Widget& obj, int msg, int arg1 = 0, int arg2 = 0) override;
  void MsgInitSkin() override;
  MAS::Button *eraseButton, *newMediaButton, *cancelButton;
  MAS::RadioButton *quickRadio, *fullRadio;
  bool quick = true;
  int choice = 1;
  int result = -1;
};

class CKxwMissingDialog : public CTemplateWindow {
 public:
  CKxwMissingDialog(const char* kxwFileName, const char* archiveName);
  // -1 not ended with OK; else 2 generate (or nothing chosen), 0 browse, 1 database path.
  int Run(MAS::Dialog* parent);
  void HandleEvent(MAS::Widget& obj, int msg, int arg1 = 0, int arg2 = 0) override;
  MAS::Button* okButton;
  MAS::RadioButton *generateRadio, *browseRadio, *databaseRadio;
  int result = -1;
};

class CServiceWaitWindow : public CTemplateWindow {
 public:
  CServiceWaitWindow(const char* path, bool waitForAbsence);
  ~CServiceWaitWindow() override;
  bool IsDone();
  int Run(MAS::Dialog* parent);  // 1 the condition was met, 0 cancelled
  void MsgTimer(int id) override;
  void HandleEvent(MAS::Widget& obj, int msg, int arg1 = 0, int arg2 = 0) override;
  bool PathAccepted() const { return m_pathOk; }
  char path[260];
  bool waitForAbsence;
  bool waiting = true;
  MAS::Button* cancelButton;
  MAS::Shortcut shortcut;
  CBusyBar busyBar;
  int timerId = -1;

 private:
  bool m_pathOk = false;
};
