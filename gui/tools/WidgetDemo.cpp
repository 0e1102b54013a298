// zgui-demo: one dialog with every kind of widget of the toolkit and of the
// program, built from a dialog table. It writes the widgets' states to the
// file named by --state whenever they change (written whole, then renamed,
// so a reader never sees half a file), which lets scripted input be checked.
#include <cstdio>
#include <cstring>
#include <string>

#include "gui/GuiEnv.h"
#include "gui/dialogs/CustomWidgets.h"
#include "gui/dialogs/DialogTemplate.h"
#include "gui/dialogs/InputDialogs.h"
#include "gui/dialogs/MessageWindow.h"
#include "platform/masking/AllegroApi.h"

namespace {
DlgItemTemplate DemoItems[] = {
    {DLG_SIZE, -1, 0, 0, 370, 240, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BAND, -1, 0, 20, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LABEL, 1, 7, 6, 200, 8, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_CHECK, 10, 7, 24, 100, 10, 0, 0, 0, KEY_K, {}, 0, 0, 0},
    {DLG_RADIO, 11, 7, 36, 80, 10, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_RADIO, 12, 90, 36, 80, 10, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_EDIT, 13, 7, 50, 100, 12, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_SPIN, 14, 115, 50, 50, 12, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_IPADDRESS, 15, 7, 66, 12, 0, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_SLIDER, 16, 115, 66, 100, 12, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LIST, 17, 7, 84, 100, 50, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_COMBO, 18, 115, 84, 100, 12, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_TEXTAREA, 19, 225, 24, 138, 60, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_PERCENTBAR, 20, 115, 102, 100, 12, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_GROUP, 21, 225, 88, 138, 48, 203, 0, 0, 0, {}, 0, 0, 0},
    {DLG_VALUELABEL, 22, 230, 98, 128, 10, 1328, 0, 0, 0, {}, 0, 0, 0},
    {DLG_FLATBUTTON, 23, 230, 112, 20, 14, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_HYPERTEXT, 24, 260, 114, 80, 10, 165, 0, 0, 0, {}, 0, 0, 0},
    {DLG_SEPARATOR, 25, 0, 140, 370, 1, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_PANEL, 26, 7, 146, 60, 30, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_ATTENTION, 27, 75, 146, 29, 28, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, 28, 300, 220, 60, 14, 1125, 0, 0, KEY_O, {}, 0, 0, 0},
    {DLG_BUTTON, 29, 160, 220, 60, 14, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, 30, 230, 220, 60, 14, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_END, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
};

std::string g_statePath;

class DemoWindow : public MAS::Window {
 public:
  CDialogTemplate dialogTemplate;
  MAS::Scroller scroller;
  MAS::ListView listView;
  CBusyBar busy;
  int flatPresses = 0, linkPresses = 0;
  // What the two dialog buttons last got back, and which dialog is up.
  int messageAnswer = -9, inputCode = -9;
  std::string inputText, popup = "-";
  std::string lastState;
  int timer = -1;

  template <class T>
  T& W(int id) {
    return *static_cast<T*>(dialogTemplate.FindWidget(id));
  }

  DemoWindow() {
    SetTitle("zgui-demo");
    dialogTemplate.Build(this, DemoItems, 0);
    W<MAS::Label>(1).SetText("Every widget of the toolkit");
    W<MAS::CheckBox>(10).SetText("Chec&k box");
    W<MAS::RadioButton>(11).SetText("First");
    W<MAS::RadioButton>(12).SetText("Second");
    W<MAS::RadioButton>(11).Select();
    W<MAS::EditBox>(13).SetText("", 20);
    W<MAS::SpinBox>(14).SetRange(0, 9);
    W<MAS::SpinBox>(14).SetValue(0);
    W<MAS::Slider>(16).SetRange(0, 100);
    for (const char* s : {"alpha", "beta", "gamma", "delta"}) W<MAS::ListBox>(17).AddItem(s);
    W<MAS::ComboBox>(18).Enable();
    for (const char* s : {"red", "green", "blue"}) W<MAS::ComboBox>(18).AddItem(s);
    W<MAS::ComboBox>(18).SetSelection(0);
    std::string text;
    for (int i = 1; i <= 20; ++i) text += "Line " + std::to_string(i) + " of the text area\n";
    W<MAS::TextArea>(19).SetText(text.c_str());
    W<CPercentBar>(20).SetPosition(60);
    W<CValueLabel>(22).SetText(1, "512 Mb");
    W<CFlatButton>(23).SetIcon(8);
    W<MAS::HyperText>(24).ClearFlag(MAS::D_EXIT);  // counted here instead of closing
    W<MAS::Button>(28).MakeExit();
    W<MAS::Button>(29).SetText("Message...");
    W<MAS::Button>(30).SetText("Input...");
    dialogTemplate.SetTextOverBackground(false);
    scroller.Shape(dialogTemplate.ScaleRect(115, 118, 100, 9));
    scroller.SetOrientation(MAS::HORIZONTAL);
    scroller.SetRange(40);
    scroller.SetVisible(10);
    Add(scroller);
    listView.Shape(dialogTemplate.ScaleRect(115, 146, 140, 50));
    listView.AddColumn("Name", 80);
    listView.AddColumn("Size", 80);
    listView.InsertItem(new MAS::ListItemString("one\t1 Kb"));
    listView.InsertItem(new MAS::ListItemString("two\t2 Kb"));
    Add(listView);
    busy.Shape(dialogTemplate.ScaleRect(265, 146, 98, 10));
    busy.SetRange(0, 100);
    Add(busy);
    Centre();
  }
  ~DemoWindow() override {
    Remove(scroller);
    Remove(listView);
    Remove(busy);
    dialogTemplate.Clear();
  }

  void HandleEvent(MAS::Widget& obj, int msg, int a1, int a2) override {
    Window::HandleEvent(obj, msg, a1, a2);
    if (msg != MAS::MSG_ACTIVATE) return;
    if (&obj == dialogTemplate.FindWidget(23)) ++flatPresses;
    if (&obj == dialogTemplate.FindWidget(24)) ++linkPresses;
    if (&obj == dialogTemplate.FindWidget(29)) {
      CMessageWindow ask("Question", "Save the changes?", nullptr, nullptr, nullptr, "Yes", "No", "Cancel");
      popup = "message";
      messageAnswer = ask.Run(GetMainDialog());
      popup = "-";
    }
    if (&obj == dialogTemplate.FindWidget(30)) {
      CTextInputDialog input("Name", "", true, true, 0);
      popup = "input";
      inputCode = input.Run(GetMainDialog());
      inputText = input.Text();
      popup = "-";
    }
  }

  std::string FocusName() {
    MAS::Widget* f = Focus();
    if (!f) return "none";
    if (f == &scroller) return "scroller";
    if (f == &listView) return "listview";
    auto& ip = W<CIpAddressBox>(15);
    for (int i = 0; i < 4; ++i)
      if (f == &ip.Field(i)) return "ip" + std::to_string(i + 1);
    for (const DlgItemTemplate* it = DemoItems; it->kind; ++it)
      if (dialogTemplate.FindWidget(it->id) == f) return std::to_string(it->id);
    return "other";
  }

  std::string State(const char* closedBy) {
    auto& ip = W<CIpAddressBox>(15);
    const MAS::Point cb = W<MAS::CheckBox>(10).ScreenPos();
    char buf[2048];
    std::snprintf(buf, sizeof buf,
                  "ready=1\nfocus=%s\ncheck=%d\nradio=%d\nedit=%s\nspin=%d\nip=%d.%d.%d.%d\nslider=%d\nlist=%d\n"
                  "combo=%d\ntext_top=%d\nflat=%d\nlink=%d\nscroll=%d\nlistview=%d\ncheck_at=%d,%d\nclosed=%s\n"
                  "popup=%s\nmessage=%d\ninput=%s\ninput_code=%d\n",
                  FocusName().c_str(), W<MAS::CheckBox>(10).Selected() ? 1 : 0,
                  W<MAS::RadioButton>(12).Selected() ? 2 : 1, W<MAS::EditBox>(13).GetText().c_str(),
                  W<MAS::SpinBox>(14).Value(), ip.Value(0), ip.Value(1), ip.Value(2), ip.Value(3),
                  W<MAS::Slider>(16).Value(), W<MAS::ListBox>(17).Selection(), W<MAS::ComboBox>(18).Selection(),
                  W<MAS::TextArea>(19).TopLine(), flatPresses, linkPresses, scroller.Position(), listView.Selection(),
                  cb.x, cb.y, closedBy, popup.c_str(), messageAnswer, inputText.c_str(), inputCode);
    return buf;
  }

  void WriteState(const std::string& s) {
    if (g_statePath.empty() || s == lastState) return;
    lastState = s;
    const std::string tmp = g_statePath + ".tmp";
    if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
      std::fputs(s.c_str(), f);
      std::fclose(f);
      std::rename(tmp.c_str(), g_statePath.c_str());
    }
  }

  void MsgStart() override {
    Window::MsgStart();
    timer = MAS::Timer::Install(this, 100);
  }
  void MsgTimer(int id) override {
    Window::MsgTimer(id);
    if (id == timer) busy.Redraw();
  }
  void MsgIdle() override {
    Window::MsgIdle();
    WriteState(State("-"));
  }
};

class DemoScreen : public MAS::Dialog {
 public:
  MAS::ClearScreen background;
  std::string result = "none";
  DemoScreen() {
    background.Shape(0, 0, MAS::ScreenW(), MAS::ScreenH());
    background.SetColor(MAS::Color(0, 78, 152));
    Add(background);
  }
  void MsgStart() override {
    Dialog::MsgStart();
    DemoWindow window;
    MAS::Widget* by = window.Popup(this, window.x(), window.y(), nullptr);
    result = by == window.dialogTemplate.FindWidget(28) ? "28" : "none";
    window.lastState.clear();
    window.WriteState(window.State(result.c_str()));
    Close(nullptr);
  }
};
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--state") == 0) g_statePath = argv[i + 1];
  MAS::Settings::gfxMode = 1;
  MAS::Settings::fullscreen = false;
  MAS::Settings::screenWidth = 640;
  MAS::Settings::screenHeight = 480;
  MAS::Settings::colorDepth = 32;
  if (MAS::Error e = MAS::InstallMASkinG(nullptr, GetInterfaceLanguage())) {
    e.Report();
    return 2;
  }
  set_window_title("zgui-demo");
  DrawAttentionIcon(SharedImages().attention);
  DrawProgressPicture(SharedImages().progress);
  {
    DemoScreen screen;
    SetMainDialog(&screen);
    screen.Execute();
    SetMainDialog(nullptr);
  }
  MAS::ExitMASkinG();
  return 0;
}
