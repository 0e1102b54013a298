#include "platform/masking/Input.h"

#include "platform/masking/AllegroApi.h"

#include <deque>
#include <mutex>

#include "platform/masking/Core.h"

namespace MAS {
bool HaveScreen();
}

namespace MAS::Input {
namespace {
std::mutex g_lock;
std::deque<Event> g_queue;
int g_mouseX = 0, g_mouseY = 0, g_mouseZ = 0;
int g_starved = 0;
int g_keysTaken = 0;
bool g_callbackSet = false;
constexpr std::size_t kMaxQueued = 4096;  // a stuck consumer must not grow memory forever

// Allegro reports button changes from its own input thread; queueing them
// there keeps a quick click (press and release between two polls) whole.
void ButtonCallback(int flags) {
  Event e;
  e.x = mouse_x;
  e.y = mouse_y;
  auto push = [&](Kind k, int button) {
    e.kind = k;
    e.button = button;
    std::lock_guard<std::mutex> g(g_lock);
    if (g_queue.size() < kMaxQueued) g_queue.push_back(e);
  };
  if (flags & MOUSE_FLAG_LEFT_DOWN) push(DOWN, 1);
  if (flags & MOUSE_FLAG_LEFT_UP) push(UP, 1);
  if (flags & MOUSE_FLAG_RIGHT_DOWN) push(DOWN, 2);
  if (flags & MOUSE_FLAG_RIGHT_UP) push(UP, 2);
}
END_OF_FUNCTION(ButtonCallback)

// Keys are taken as Allegro's input thread sees them, so that the shift
// flags are those held at the time of the key, not at the time of a poll.
int KeyCallback(int key) {
  Event e;
  e.kind = KEY;
  e.key = key;
  e.shifts = key_shifts & (KB_SHIFT_FLAG | KB_CTRL_FLAG | KB_ALT_FLAG);
  std::lock_guard<std::mutex> g(g_lock);
  if (g_queue.size() < kMaxQueued) g_queue.push_back(e);
  return 0;  // the key is queued here, not in Allegro's buffer
}
END_OF_FUNCTION(KeyCallback)
bool g_keyCallbackSet = false;
}  // namespace

void Push(const Event& e) {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_queue.size() < kMaxQueued) g_queue.push_back(e);
}

void PushKey(int scancode, int character, int shifts) {
  Event e;
  e.kind = KEY;
  e.key = (scancode << 8) | (character & 0xFF);
  e.shifts = shifts;
  Push(e);
}

void PushClick(int x, int y, int button) {
  Event e;
  e.x = x;
  e.y = y;
  e.kind = MOVE;
  Push(e);
  e.button = button;
  e.kind = DOWN;
  Push(e);
  e.kind = UP;
  Push(e);
}

bool Pop(Event& e) {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_queue.empty()) return false;
  e = g_queue.front();
  g_queue.pop_front();
  if (e.kind == KEY) ++g_keysTaken;
  if (e.kind != KEY && e.kind != WHEEL) {
    g_mouseX = e.x;
    g_mouseY = e.y;
  }
  return true;
}

int KeysTaken() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_keysTaken;
}

std::size_t Pending() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_queue.size();
}

void Clear() {
  std::lock_guard<std::mutex> g(g_lock);
  g_queue.clear();
}

void PollDevices() {
  if (!HaveScreen()) return;
  if (mouse_driver && !g_callbackSet) {
    LOCK_FUNCTION(ButtonCallback);
    mouse_callback = ButtonCallback;
    g_callbackSet = true;
    g_mouseZ = mouse_z;
  }
  if (!g_keyCallbackSet && keyboard_driver) {
    LOCK_FUNCTION(KeyCallback);
    keyboard_callback = KeyCallback;
    g_keyCallbackSet = true;
  }
  if (keyboard_needs_poll()) poll_keyboard();
  while (keypressed()) {
    const int k = readkey();
    PushKey(k >> 8, k & 0xFF, key_shifts & (KB_SHIFT_FLAG | KB_CTRL_FLAG | KB_ALT_FLAG));
  }
  if (mouse_driver) {
    if (mouse_needs_poll()) poll_mouse();
    const int mx = mouse_x, my = mouse_y, mz = mouse_z;
    if (mx != g_mouseX || my != g_mouseY) {
      Event e;
      e.kind = MOVE;
      e.x = mx;
      e.y = my;
      Push(e);
    }
    if (mz != g_mouseZ) {
      Event e;
      e.kind = WHEEL;
      e.delta = mz - g_mouseZ;
      g_mouseZ = mz;
      Push(e);
    }
  }
}

int MouseX() { return g_mouseX; }
int MouseY() { return g_mouseY; }
int Starved() { return g_starved; }
void ResetStarved() { g_starved = 0; }
void NoteStarved() { ++g_starved; }

}  // namespace MAS::Input
