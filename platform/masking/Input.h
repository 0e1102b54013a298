#pragma once
// The toolkit's input queue. Allegro's keyboard and mouse feed it while a
// screen runs; programs and tests may add events of their own, which the
// event loop handles exactly like real ones and in order.
#include <cstddef>

namespace MAS::Input {

enum Kind { KEY, MOVE, DOWN, UP, WHEEL };

struct Event {
  Kind kind = KEY;
  int key = 0;     // KEY: scan code << 8 | character
  int shifts = 0;  // KEY: Allegro shift flags (1 shift, 2 ctrl, 4 alt)
  int x = 0, y = 0;
  int button = 1;  // DOWN/UP: 1 left, 2 right
  int delta = 0;   // WHEEL
};

void Push(const Event& e);
void PushKey(int scancode, int character = 0, int shifts = 0);
void PushClick(int x, int y, int button = 1);  // move, press and release a button (1 left, 2 right)
bool Pop(Event& e);
std::size_t Pending();
// How many key events the loop has taken from the queue so far: a test that
// sends keys from outside knows by it when they have all been handled.
int KeysTaken();
void Clear();
// Reads what Allegro's keyboard and mouse have for the queue.
void PollDevices();
// Where the mouse is (the last position the queue reported).
int MouseX();
int MouseY();
// Without a screen nothing can come from the user: a modal loop that finds
// the queue empty closes its window as if it was closed without a button,
// and this counts how often that happened.
int Starved();
void ResetStarved();
void NoteStarved();

}  // namespace MAS::Input
