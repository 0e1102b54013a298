#include "platform/masking/Widget.h"

#include "platform/masking/AllegroApi.h"

#include <algorithm>
#include <chrono>

#include "platform/masking/Input.h"

namespace MAS {
bool HaveScreen();
bool TimerOwnedByLayer(Dialog* layer);

namespace {
bool g_dirty = true;
std::vector<Dialog*> g_layers;  // bottom to top
Widget* g_capture = nullptr;    // the widget that got the last press
int g_cursor = 0;
Widget* g_lastClickTarget = nullptr;
std::chrono::steady_clock::time_point g_lastClick;

Dialog* TopLayer() { return g_layers.empty() ? nullptr : g_layers.back(); }

void ForgetWidget(Widget* w) {
  if (g_capture == w) g_capture = nullptr;
  if (g_lastClickTarget == w) g_lastClickTarget = nullptr;
}

Shortcut* FindShortcut(Dialog& d, int scan, int shifts) {
  for (Widget* c : d.Children()) {
    if (c->Hidden() || c->Disabled()) continue;
    if (auto* s = dynamic_cast<Shortcut*>(c)) {
      if (s->Matches(scan, shifts)) return s;
    } else if (c->IsDialog()) {
      if (Shortcut* s = FindShortcut(static_cast<Dialog&>(*c), scan, shifts)) return s;
    }
  }
  return nullptr;
}

void DrawPointer(Bitmap& canvas, int x, int y) {
  if (g_cursor == 2) {
    // Busy: a small hourglass.
    for (int i = 0; i < 7; ++i) {
      canvas.HLine(x + i, y + i, x + 12 - i, Color::black);
      canvas.HLine(x + i, y + 14 - i, x + 12 - i, Color::black);
    }
    canvas.Rectangle(x, y, x + 12, y + 14, Color::white);
    return;
  }
  for (int i = 0; i < 12; ++i) canvas.HLine(x, y + i, x + i / 2, Color::white);
  canvas.Line(x, y, x, y + 12, Color::black);
  canvas.Line(x, y, x + 7, y + 11, Color::black);
  canvas.Line(x, y + 12, x + 7, y + 11, Color::black);
}

void DrawAll() {
  Bitmap& canvas = Canvas();
  if (canvas.IsNull()) return;
  canvas.Clear(Color::black);
  for (Dialog* d : g_layers) {
    if (d->Hidden()) continue;
    const Point p = d->ScreenPos();
    Bitmap sub = canvas.Sub(p.x, p.y, d->w(), d->h());
    if (!sub.IsNull()) d->Draw(sub);
  }
  if (HaveScreen()) {
    if (Settings::showMouse && mouse_driver) DrawPointer(canvas, Input::MouseX(), Input::MouseY());
    acquire_screen();
    blit(canvas.Raw(), screen, 0, 0, 0, 0, canvas.w(), canvas.h());
    release_screen();
  }
  g_dirty = false;
}

void HandleKey(Dialog& layer, const Input::Event& e) {
  const int scan = e.key >> 8;
  const int modifiers = e.shifts & (KB_ALT_FLAG | KB_CTRL_FLAG);
  if (modifiers) {
    if (Shortcut* s = FindShortcut(layer, scan, e.shifts)) {
      s->Fire();
      return;
    }
  }
  Widget* f = layer.Focus();
  if (scan == KEY_TAB && !modifiers) {
    // The focused widget sees the key first (it may act on it) but Tab
    // always moves on.
    if (f && f->GetParent()) f->GetParent()->HandleEvent(*f, MSG_CHAR, e.key);
    layer.MoveFocus((e.shifts & KB_SHIFT_FLAG) ? -1 : 1);
    return;
  }
  bool used = false;
  if (f && f->Usable()) {
    used = f->MsgChar(e.key);
    if (f->GetParent()) f->GetParent()->HandleEvent(*f, MSG_CHAR, e.key);
  }
  if (used) return;
  if (Shortcut* s = FindShortcut(layer, scan, e.shifts)) {
    s->Fire();
    return;
  }
  layer.MsgChar(e.key);
}

void HandleMouse(Dialog& layer, const Input::Event& e) {
  const Point lp = layer.ScreenPos();
  if (e.kind == Input::MOVE) {
    if (g_capture) {
      const Point p = g_capture->ScreenPos();
      g_capture->MsgMousemove(e.x - p.x, e.y - p.y);
    }
    if (Settings::showMouse) g_dirty = true;
    return;
  }
  if (e.kind == Input::WHEEL) {
    Widget* t = layer.WidgetAt(Input::MouseX() - lp.x, Input::MouseY() - lp.y);
    if (t && t->Usable()) t->MsgWheel(e.delta);
    return;
  }
  // The right button goes to the widget under the mouse, without taking
  // the focus or the mouse from the left button's widget.
  if (e.button == 2) {
    Widget* t = layer.WidgetAt(e.x - lp.x, e.y - lp.y);
    if (!t || !t->Usable()) return;
    const Point p = t->ScreenPos();
    if (e.kind == Input::DOWN) t->MsgRPress(e.x - p.x, e.y - p.y);
    else if (e.kind == Input::UP) t->MsgRRelease(e.x - p.x, e.y - p.y);
    return;
  }
  if (e.button != 1) return;
  if (e.kind == Input::DOWN) {
    Widget* t = layer.WidgetAt(e.x - lp.x, e.y - lp.y);
    if (!t && layer.CloseOnOutsideClick()) {
      layer.Close(nullptr);
      return;
    }
    if (!t || !t->Usable()) return;
    if (t->MsgWantfocus()) layer.MoveFocus(t);
    const Point p = t->ScreenPos();
    const auto now = std::chrono::steady_clock::now();
    const bool dbl = t == g_lastClickTarget &&
                     now - g_lastClick < std::chrono::milliseconds(Settings::doubleClickDelay);
    g_capture = t;
    t->MsgLPress(e.x - p.x, e.y - p.y);
    if (dbl) {
      t->MsgDClick(e.x - p.x, e.y - p.y);
      g_lastClickTarget = nullptr;
    } else {
      g_lastClickTarget = t;
      g_lastClick = now;
    }
  } else if (e.kind == Input::UP && g_capture) {
    Widget* t = g_capture;
    g_capture = nullptr;
    const Point p = t->ScreenPos();
    t->MsgLRelease(e.x - p.x, e.y - p.y);
  }
}

// Runs a layer until it closes; the layer is already on the stack.
Widget* RunLayer(Dialog& d, bool& closeFlag, Widget*& closedBy) {
  for (;;) {
    Dialog::Step();
    if (closeFlag) {
      closeFlag = false;
      if (d.MsgClose()) break;
      closedBy = nullptr;
    }
    if (!HaveScreen() && Input::Pending() == 0 && !TimerOwnedByLayer(&d)) {
      // Nothing can come any more: end as if closed without a button.
      Input::NoteStarved();
      closedBy = nullptr;
      break;
    }
  }
  return closedBy;
}
}  // namespace

struct LoopAccess {
  static bool& Close(Dialog& d) { return d.m_closeRequested; }
  static Widget*& By(Dialog& d) { return d.m_closedBy; }
  static void SetLayer(Dialog& d, bool on) { d.m_isLayer = on; }
  static void SetRunning(Dialog& d, bool on) { d.m_running = on; }
  static void ClearFocus(Dialog& d, Widget* w) {
    if (d.m_focus == w) d.m_focus = nullptr;
  }
};

void DeliverTimer(Dialog* owner, int id) {
  owner->MsgTimer(id);
  g_dirty = true;
}

// ---- Widget ----

Widget::Widget() {
  for (int s = 0; s < 4; ++s) {
    m_fontColor[s] = Color::black;
    m_shadowColor[s] = Color::transparent;
  }
}

Widget::~Widget() {
  ForgetWidget(this);
  for (Dialog* l : g_layers) LoopAccess::ClearFocus(*l, this);
  if (m_parent) m_parent->Remove(*this);
  g_dirty = true;
}

void Widget::Setup(int x, int y, int w, int h, int key, int flags) {
  Shape(x, y, w, h);
  m_key = key;
  m_flags = flags;
}

void Widget::Shape(int x, int y, int w, int h) {
  m_rect = Rect(x, y, w < 0 ? 0 : w, h < 0 ? 0 : h);
  UpdateSize();
  Redraw();
}

void Widget::Place(int x, int y) {
  m_rect.x = x;
  m_rect.y = y;
  Redraw();
}

void Widget::Resize(int w, int h) {
  m_rect.w = w < 0 ? 0 : w;
  m_rect.h = h < 0 ? 0 : h;
  UpdateSize();
  Redraw();
}

Point Widget::ScreenPos() const {
  const Dialog* self = IsDialog() ? static_cast<const Dialog*>(this) : nullptr;
  if (!m_parent || (self && self->m_isLayer)) return {m_rect.x, m_rect.y};
  const Point p = m_parent->ScreenPos();
  const Point o = m_parent->ClientOffset();
  return {p.x + o.x + m_rect.x, p.y + o.y + m_rect.y};
}

void Widget::Hide() {
  if (Hidden()) return;
  SetFlag(D_HIDDEN);
  if (HasFocus()) {
    Dialog* root = m_parent ? m_parent->LayerRoot() : nullptr;
    if (root) root->MoveFocus(1);
  }
}
void Widget::Unhide() { ClearFlag(D_HIDDEN); }
void Widget::Enable() { ClearFlag(D_DISABLED); }
void Widget::Disable() { SetFlag(D_DISABLED); }
void Widget::Select() { SetFlag(D_SELECTED); }
void Widget::Deselect() { ClearFlag(D_SELECTED); }

bool Widget::Usable() const {
  for (const Widget* w = this; w; w = w->m_parent) {
    if (w->Hidden() || w->Disabled()) return false;
    if (w->IsDialog() && static_cast<const Dialog*>(w)->m_isLayer) break;
  }
  return true;
}

bool Widget::HasFocus() const {
  const Widget* w = this;
  while (w->m_parent && !(w->IsDialog() && static_cast<const Dialog*>(w)->m_isLayer)) w = w->m_parent;
  return w->IsDialog() && static_cast<const Dialog*>(w)->Focus() == this;
}

void Widget::SetFont(int fontIndex, int state) {
  for (int s = 0; s < 4; ++s)
    if (state < 0 || state == s) m_fontIndex[s] = fontIndex;
  Redraw();
}

void Widget::SetFontColor(Color text, Color shadow, int state) {
  for (int s = 0; s < 4; ++s)
    if (state < 0 || state == s) {
      m_fontColor[s] = text;
      m_shadowColor[s] = shadow;
      m_customColor[s] = true;
    }
  Redraw();
}

int Widget::State() const {
  if (Disabled()) return STATE_DISABLED;
  if (HasFocus()) return STATE_FOCUSED;
  return STATE_NORMAL;
}

const Font& Widget::GetFont() const {
  const int s = State();
  return TheSkin().GetFont(m_fontIndex[s] >= 0 ? m_fontIndex[s] : TheSkin().stateFont[s]);
}

Color Widget::TextColor() const {
  const int s = State();
  return m_customColor[s] && s != STATE_DISABLED ? m_fontColor[s] : TheSkin().stateText[s];
}

Color Widget::ShadowColor() const {
  const int s = State();
  return m_customColor[s] ? m_shadowColor[s] : TheSkin().stateShadow[s];
}

void Widget::Redraw() { g_dirty = true; }
void Widget::Draw(Bitmap&) {}
bool Widget::MsgChar(int) { return false; }
void Widget::MsgLPress(int, int) {}
void Widget::MsgLRelease(int, int) {}
void Widget::MsgRPress(int, int) {}
void Widget::MsgRRelease(int, int) {}
void Widget::MsgDClick(int, int) {}
void Widget::MsgMousemove(int, int) {}
void Widget::MsgWheel(int) {}
void Widget::MsgGotfocus() { Redraw(); }
void Widget::MsgLostfocus() { Redraw(); }
bool Widget::MsgWantfocus() { return true; }
bool Widget::MsgWantTab() { return MsgWantfocus(); }
void Widget::MsgShortcut() {
  Dialog* root = m_parent ? m_parent->LayerRoot() : nullptr;
  if (root && MsgWantfocus()) root->MoveFocus(this);
}
void Widget::MsgStart() {}
void Widget::MsgInitSkin() { Redraw(); }
void Widget::MsgIdle() {}
void Widget::UpdateSize() {}

Widget* Widget::WidgetAt(int px, int py) {
  return (px >= 0 && py >= 0 && px < m_rect.w && py < m_rect.h) ? this : nullptr;
}

void Widget::Notify(int msg, int arg1, int arg2) {
  if (m_parent) m_parent->HandleEvent(*this, msg, arg1, arg2);
}

// ---- Dialog ----

Dialog::Dialog() { Shape(0, 0, ScreenW(), ScreenH()); }

Dialog::~Dialog() {
  Timer::KillAll(this);
  for (Widget* c : m_children) {
    c->SetParent(nullptr);
    for (Dialog* l : g_layers) LoopAccess::ClearFocus(*l, c);
  }
  m_children.clear();
  g_layers.erase(std::remove(g_layers.begin(), g_layers.end(), this), g_layers.end());
}

void Dialog::Add(Widget& w) {
  if (w.GetParent() == this) return;
  if (w.GetParent()) w.GetParent()->Remove(w);
  m_children.push_back(&w);
  w.SetParent(this);
  // A window that was popped up before now lives inside this dialog.
  if (w.IsDialog()) static_cast<Dialog&>(w).m_isLayer = false;
  if (m_running || LayerRoot()->m_running) w.MsgInitSkin();
  Redraw();
}

void Dialog::Remove(Widget& w) {
  auto it = std::find(m_children.begin(), m_children.end(), &w);
  if (it == m_children.end()) return;
  m_children.erase(it);
  Dialog* root = LayerRoot();
  const bool hadFocus = w.HasFocus();
  w.SetParent(nullptr);
  ForgetWidget(&w);
  if (w.IsDialog()) {
    std::vector<Widget*> inner;
    static_cast<Dialog&>(w).CollectTabOrder(inner);
    for (Widget* i : inner)
      if (root->m_focus == i) root->m_focus = nullptr;
  }
  if (hadFocus || root->m_focus == &w) root->m_focus = nullptr;
  Redraw();
}

bool Dialog::Contains(const Widget& w) const {
  return std::find(m_children.begin(), m_children.end(), &w) != m_children.end();
}

void Dialog::HandleEvent(Widget& obj, int msg, int, int) {
  if (msg == MSG_ACTIVATE && obj.IsExit()) Close(&obj);
}

bool Dialog::MsgClose() { return true; }
void Dialog::MsgTimer(int) {}

void Dialog::MsgStart() {
  for (std::size_t i = 0; i < m_children.size(); ++i) m_children[i]->MsgStart();
}

void Dialog::MsgInitSkin() {
  for (std::size_t i = 0; i < m_children.size(); ++i) m_children[i]->MsgInitSkin();
  Redraw();
}

void Dialog::MsgIdle() {
  for (std::size_t i = 0; i < m_children.size(); ++i) m_children[i]->MsgIdle();
}

Dialog* Dialog::LayerRoot() {
  Dialog* d = this;
  while (!d->m_isLayer && d->m_parent) d = d->m_parent;
  return d;
}

Dialog* Dialog::Top() { return TopLayer(); }

void Dialog::Repaint() { DrawAll(); }

void Dialog::Step() {
  Timer::Dispatch();
  Input::PollDevices();
  int handled = 0;
  Input::Event e;
  while (Dialog* top = TopLayer()) {
    if (top->m_closeRequested || !Input::Pop(e)) break;
    ++handled;
    g_dirty = true;
    if (e.kind == Input::KEY)
      HandleKey(*top, e);
    else
      HandleMouse(*top, e);
  }
  for (std::size_t i = 0; i < g_layers.size(); ++i) g_layers[i]->MsgIdle();
  if (g_dirty) DrawAll();
  if (!handled && Settings::yield && HaveScreen()) rest(1);
}

Widget* Dialog::Execute(Widget* focus) {
  Shape(0, 0, ScreenW(), ScreenH());
  g_layers.push_back(this);
  m_isLayer = true;
  m_running = true;
  m_closeRequested = false;
  m_closedBy = nullptr;
  MsgInitSkin();
  if (focus) MoveFocus(focus);
  DrawAll();
  MsgStart();
  Widget* by = RunLayer(*this, m_closeRequested, m_closedBy);
  m_running = false;
  m_isLayer = false;
  g_layers.erase(std::remove(g_layers.begin(), g_layers.end(), this), g_layers.end());
  g_dirty = true;
  return by;
}

Widget* Dialog::Popup(Dialog* parent, int px, int py, Widget* focus) {
  // The parent is only borrowed for the popup: a window must not keep a
  // pointer to a dialog that may go away before it.
  Dialog* const savedParent = m_parent;
  if (parent && !(m_parent && m_parent->Contains(*this))) SetParent(parent);
  if (px == 0x8000 || py == 0x8000) {
    Rect over(0, 0, ScreenW(), ScreenH());
    if (parent) {
      const Point pp = parent->ScreenPos();
      over = Rect(pp.x, pp.y, parent->w(), parent->h());
    }
    if (px == 0x8000) px = over.x + (over.w - w()) / 2;
    if (py == 0x8000) py = over.y + (over.h - h()) / 2;
  }
  m_rect.x = px;
  m_rect.y = py;
  g_layers.push_back(this);
  m_isLayer = true;
  m_running = true;
  m_closeRequested = false;
  m_closedBy = nullptr;
  Widget* savedCapture = g_capture;
  g_capture = nullptr;
  MsgInitSkin();
  if (focus && focus->MsgWantfocus())
    MoveFocus(focus);
  else if (!m_focus)
    MoveFocus(0);
  MsgStart();
  Widget* by = RunLayer(*this, m_closeRequested, m_closedBy);
  m_running = false;
  g_layers.erase(std::remove(g_layers.begin(), g_layers.end(), this), g_layers.end());
  if (!(m_parent && m_parent->Contains(*this))) m_parent = savedParent;
  g_capture = savedCapture;
  g_dirty = true;
  return by;
}

void Dialog::Close(Widget* by) {
  Dialog* root = LayerRoot();
  root->m_closeRequested = true;
  root->m_closedBy = by;
}

void Dialog::Centre() {
  int pw = ScreenW(), ph = ScreenH();
  if (m_parent && !m_isLayer) {
    const Size s = m_parent->ClientSize();
    pw = s.w;
    ph = s.h;
  }
  Place((pw - w()) / 2, (ph - h()) / 2);
}

void Dialog::CollectTabOrder(std::vector<Widget*>& out) {
  for (Widget* c : m_children) {
    if (c->Hidden() || c->Disabled()) continue;
    if (c->IsDialog())
      static_cast<Dialog*>(c)->CollectTabOrder(out);
    else if (c->MsgWantTab())
      out.push_back(c);
  }
}

Widget* Dialog::Focus() const {
  const Dialog* d = this;
  while (!d->m_isLayer && d->m_parent) d = d->m_parent;
  return d->m_focus;
}

void Dialog::MoveFocus(Widget* w) {
  Dialog* root = LayerRoot();
  Widget* old = root->m_focus;
  if (old == w) return;
  root->m_focus = w;
  if (old) {
    old->MsgLostfocus();
    old->Notify(MSG_LOSTFOCUS);
  }
  if (w) {
    w->MsgGotfocus();
    w->Notify(MSG_GOTFOCUS);
  }
  Redraw();
}

void Dialog::MoveFocus(int steps) {
  Dialog* root = LayerRoot();
  std::vector<Widget*> order;
  root->CollectTabOrder(order);
  if (order.empty()) {
    MoveFocus(static_cast<Widget*>(nullptr));
    return;
  }
  const int n = static_cast<int>(order.size());
  int at = -1;
  for (int i = 0; i < n; ++i)
    if (order[i] == root->m_focus) at = i;
  int next;
  if (at < 0)
    next = steps < 0 ? n - 1 : 0;
  else
    next = ((at + (steps == 0 ? 1 : steps)) % n + n) % n;
  MoveFocus(order[next]);
}

void Dialog::SetMouseCursor(int cursor) {
  g_cursor = cursor;
  Redraw();
}

int Dialog::MouseCursor() { return g_cursor; }

void Dialog::ResizeClientArea(int w, int h) { Resize(w, h); }

Size Dialog::ClientSize() const {
  const Point o = ClientOffset();
  return Size(m_rect.w - 2 * o.x, m_rect.h - o.y - o.x);
}

void Dialog::UpdateSize() {}

void Dialog::DrawChildren(Bitmap& canvas) {
  const Point o = ClientOffset();
  // Two passes so that topmost windows inside the dialog come out on top.
  for (int pass = 0; pass < 2; ++pass)
    for (Widget* c : m_children) {
      if (c->Hidden() || c->TestFlag(W_TOPMOST) != (pass == 1)) continue;
      if (c->x() + o.x < 0 || c->y() + o.y < 0) continue;
      Bitmap sub = canvas.Sub(o.x + c->x(), o.y + c->y(), c->w(), c->h());
      if (!sub.IsNull()) c->Draw(sub);
    }
}

void Dialog::Draw(Bitmap& canvas) {
  canvas.Clear(m_background);
  DrawChildren(canvas);
}

Widget* Dialog::WidgetAt(int px, int py) {
  if (px < 0 || py < 0 || px >= m_rect.w || py >= m_rect.h) return nullptr;
  const Point o = ClientOffset();
  for (int pass = 1; pass >= 0; --pass)
    for (auto it = m_children.rbegin(); it != m_children.rend(); ++it) {
      Widget* c = *it;
      if (c->Hidden() || c->TestFlag(W_TOPMOST) != (pass == 1)) continue;
      if (Widget* hit = c->WidgetAt(px - o.x - c->x(), py - o.y - c->y())) return hit;
    }
  return this;
}

// ---- Window ----

Window::Window() {
  Shape(0, 0, 200, 100);
  m_background = TheSkin().GetColor(Skin::DIALOG_BACK);
}

int Window::TitleHeight() { return TheSkin().GetFont(1).TextHeight() + 8; }

Point Window::ClientOffset() const { return {kBorder, kBorder + TitleHeight()}; }

void Window::ResizeClientArea(int w, int h) { Resize(w + 2 * kBorder, h + 2 * kBorder + TitleHeight()); }

Rect Window::CloseBoxRect() const {
  const int s = TitleHeight() - 6;
  return Rect(m_rect.w - kBorder - s - 2, kBorder + 3, s, s);
}

void Window::Draw(Bitmap& canvas) {
  Skin& sk = TheSkin();
  m_background = sk.GetColor(Skin::DIALOG_BACK);
  const int W = m_rect.w, H = m_rect.h, T = TitleHeight();
  canvas.Clear(m_background);
  canvas.Draw3DFrame(0, 0, W - 1, H - 1, Color::transparent, sk.GetColor(Skin::LIGHT), sk.GetColor(Skin::DARK));
  canvas.Draw3DFrame(1, 1, W - 2, H - 2, Color::transparent, sk.GetColor(Skin::FACE), sk.GetColor(Skin::SHADOW));
  const bool active = TopLayer() == this || (m_parent && TopLayer() == LayerRoot());
  canvas.RectFill(kBorder, kBorder, W - kBorder - 1, kBorder + T - 2,
                  sk.GetColor(active ? Skin::TITLE_BACK : Skin::TITLE_INACTIVE));
  const Font& f = sk.GetFont(1);
  canvas.Text(f, m_title.c_str(), kBorder + 4, kBorder + (T - 1 - f.TextHeight()) / 2, sk.GetColor(Skin::TITLE_TEXT));
  if (m_closeBox) {
    const Rect r = CloseBoxRect();
    canvas.Draw3DFrame(r.x, r.y, r.x + r.w - 1, r.y + r.h - 1, sk.GetColor(Skin::FACE), sk.GetColor(Skin::LIGHT),
                       sk.GetColor(Skin::DARK));
    canvas.Line(r.x + 3, r.y + 3, r.x + r.w - 4, r.y + r.h - 4, Color::black);
    canvas.Line(r.x + r.w - 4, r.y + 3, r.x + 3, r.y + r.h - 4, Color::black);
  }
  Bitmap client = canvas.Sub(0, 0, W, H);
  DrawChildren(client);
}

void Window::MsgLPress(int x, int y) {
  if (m_closeBox && CloseBoxRect().Contains(x, y)) Close(nullptr);
}

bool Window::MsgChar(int c) {
  if ((c >> 8) == KEY_ESC && m_escapeCloses) {
    Close(nullptr);
    return true;
  }
  return false;
}

Widget* Window::WidgetAt(int px, int py) {
  if (px < 0 || py < 0 || px >= m_rect.w || py >= m_rect.h) return nullptr;
  if (py < kBorder + TitleHeight()) return this;
  return Dialog::WidgetAt(px, py);
}

// ---- ClearScreen and Shortcut ----

void ClearScreen::Draw(Bitmap& canvas) { canvas.Clear(m_color); }

void Shortcut::Setup(int scancode, int shifts, Widget* target) {
  m_scan = scancode;
  m_shifts = shifts;
  m_target = target;
}

bool Shortcut::Matches(int scancode, int shifts) const {
  if (m_scan == 0 || scancode != m_scan) return false;
  const int held = shifts & (KB_ALT_FLAG | KB_CTRL_FLAG);
  if (m_shifts == 0) return held == 0;
  return (shifts & m_shifts) == m_shifts;
}

void Shortcut::Fire() {
  if (m_target) {
    if (m_target->Usable()) m_target->MsgShortcut();
  } else {
    Notify(MSG_ACTIVATE);
  }
}

}  // namespace MAS
