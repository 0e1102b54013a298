#pragma once
// The toolkit's foundation: geometry, colours, bitmaps, fonts, the skin, the
// settings, errors, timers and the start and stop of the toolkit. Allegro's
// own header is kept out of here (its macros clash with ordinary C++ names);
// the few Allegro types the interface hands out are declared opaque.
#include <cstdint>
#include <string>
#include <vector>

struct BITMAP;
struct FONT;

namespace MAS {

struct Point {
  int x = 0, y = 0;
};

struct Size {
  int w = 0, h = 0;
  Size() = default;
  Size(int width, int height) : w(width), h(height) {}
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  Rect() = default;
  Rect(int x_, int y_, int w_, int h_) : x(x_), y(y_), w(w_), h(h_) {}
  bool Contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

// A colour as 8-bit red, green and blue; converted to the screen's pixel
// format only when something is drawn. `transparent` draws nothing.
class Color {
 public:
  constexpr Color() = default;
  constexpr Color(int r, int g, int b) : m_r(r), m_g(g), m_b(b), m_valid(true) {}
  constexpr int r() const { return m_r; }
  constexpr int g() const { return m_g; }
  constexpr int b() const { return m_b; }
  constexpr bool IsTransparent() const { return !m_valid; }
  int Pixel() const;  // the value for the current colour depth; -1 when transparent
  static Color FromPixel(int pixel);
  constexpr bool operator==(const Color&) const = default;

  static const Color black, white, red, green, blue, yellow, cyan, magenta, maroon, darkgreen, darkblue,
      gray, darkgray, lightgray, orange, transparent;

 private:
  int m_r = 0, m_g = 0, m_b = 0;
  bool m_valid = false;
};

class Font;

// An Allegro bitmap with the drawing operations the widgets use. A Bitmap
// either owns its BITMAP or refers to one (a screen buffer, a sub-bitmap).
class Bitmap {
 public:
  Bitmap() = default;
  explicit Bitmap(BITMAP* borrowed) : m_bmp(borrowed) {}
  Bitmap(int w, int h);  // a new memory bitmap in the current colour depth
  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  Bitmap(Bitmap&& other) noexcept;
  Bitmap& operator=(Bitmap&& other) noexcept;

  BITMAP* Raw() const { return m_bmp; }
  bool IsNull() const { return m_bmp == nullptr; }
  int w() const;
  int h() const;
  // A bitmap for the rectangle (clamped into this one) sharing its pixels.
  Bitmap Sub(int x, int y, int w, int h) const;
  bool Load(const char* path);  // any format Allegro has a loader for
  void Adopt(BITMAP* owned);    // takes ownership

  void Clear(Color c);
  void PutPixel(int x, int y, Color c);
  Color GetPixel(int x, int y) const;
  void Line(int x1, int y1, int x2, int y2, Color c);
  void HLine(int x1, int y, int x2, Color c);
  void VLine(int x, int y1, int y2, Color c);
  void Rectangle(int x1, int y1, int x2, int y2, Color c);
  void RectFill(int x1, int y1, int x2, int y2, Color c);
  void CircleFill(int x, int y, int r, Color c);
  void Polygon(const std::vector<Point>& points, Color c);  // closed outline
  // A frame whose top-left edges take `light` and bottom-right edges `dark`;
  // raised when light is the brighter one, sunken the other way round.
  void Draw3DFrame(int x1, int y1, int x2, int y2, Color face, Color light, Color dark);
  void Blit(const Bitmap& dest, int sx, int sy, int dx, int dy, int w, int h) const;
  void DrawSprite(const Bitmap& dest, int x, int y) const;  // mask colour left out
  void Stretch(const Bitmap& dest, int dx, int dy, int dw, int dh) const;
  // Copies the bitmap into the rectangle; the corners keep their size, the
  // edges and the middle are repeated, so any size can be filled.
  void TiledBlit(const Bitmap& dest, int dx, int dy, int dw, int dh, int tilesX = 1, int tilesY = 1) const;
  // Text with `fg` (and a one-pixel shadow when `shadow` is not transparent);
  // `bg` fills the text's box unless transparent. Returns the text's width.
  int Text(const Font& f, const char* text, int x, int y, Color fg, Color bg = Color::transparent,
           Color shadow = Color::transparent);
  // The same with '&' marking the next character as the shortcut (underlined).
  int MnemonicText(const Font& f, const char* text, int x, int y, Color fg, Color shadow = Color::transparent);

  // The tiling sizes TiledBlit keeps for this picture: the size of its
  // middle part, which is what is repeated.
  int tileW = 0, tileH = 0;

 private:
  BITMAP* m_bmp = nullptr;
  bool m_owned = false;
};

// A font: an Allegro FONT drawn at a whole-number scale, optionally bold
// (drawn twice, one pixel apart).
class Font {
 public:
  Font() = default;
  Font(FONT* f, int scale, bool bold) : m_font(f), m_scale(scale < 1 ? 1 : scale), m_bold(bold) {}
  FONT* Raw() const;
  int TextLength(const char* text) const;  // pixels
  int TextHeight() const;
  // Lines the text needs when wrapped at word boundaries to `width` pixels.
  int CountLines(const char* text, int width) const;
  // The text broken into lines that fit `width` (line feeds always break).
  std::vector<std::string> WrapLines(const char* text, int width) const;
  int Scale() const { return m_scale; }
  bool Bold() const { return m_bold; }
  void Draw(Bitmap& canvas, const char* text, int x, int y, Color fg) const;

 private:
  FONT* m_font = nullptr;
  int m_scale = 1;
  bool m_bold = false;
};

// Widget states for the skin's per-state fonts and colours.
enum WidgetState { STATE_NORMAL = 0, STATE_SELECTED = 1, STATE_DISABLED = 2, STATE_FOCUSED = 3 };

// The look of every widget: its name, fonts, colours and the pictures the
// widgets are drawn from. The default skin is drawn here at start, from
// nothing but these colours, so no picture file is needed.
class Skin {
 public:
  enum ColorId {
    FACE, LIGHT, SHADOW, DARK, DIALOG_BACK, TEXT, TEXT_DISABLED, TEXT_SHADOW, SELECT_BACK, SELECT_TEXT,
    EDIT_BACK, TITLE_BACK, TITLE_TEXT, TITLE_INACTIVE, FOCUS, HEADER_TEXT, LABEL_TEXT, LABEL_SHADOW, TEXT_MODE,
    COLOR_COUNT
  };
  // Pictures by number (their numbers are part of the toolkit's interface).
  enum BitmapId { BMP_BUTTON = 1, BMP_CHECK = 2, BMP_RADIO = 3, BMP_LIST = 18, BMP_PANEL = 30, BITMAP_SLOTS = 32 };

  std::string name;  // "" for the default skin; "MAC" and "XPS" change some layouts
  const Font& GetFont(int i) const;
  void SetFont(int i, const Font& f);
  Color GetColor(ColorId id) const { return m_colors[id]; }
  void SetColor(ColorId id, Color c) { m_colors[id] = c; }
  // Font and text colours per widget state (0 normal, 1 selected, 2 disabled, 3 focused).
  int stateFont[4] = {0, 0, 0, 0};
  Color stateText[4];
  Color stateShadow[4];
  Bitmap& GetBitmap(int id);

  void MakeDefault();  // fonts, colours and generated pictures

 private:
  Font m_fonts[3];
  Color m_colors[COLOR_COUNT];
  Bitmap m_bitmaps[BITMAP_SLOTS];
};

Skin& TheSkin();

// Settings of the toolkit; read from the settings file InstallMASkinG is
// given ("key = value" lines), then used when it starts the screen.
struct Settings {
  static int gfxMode;          // 0 no screen (memory canvas), 1 autodetect
  static bool fullscreen;
  static int screenWidth, screenHeight, colorDepth;
  static bool antialiasing;
  static bool showMouse;
  static int mouseSpeed;
  static int doubleClickDelay;  // ms
  static int logicFrameRate;    // idle steps per second the loop aims at
  static bool yield;            // give the processor away while idle
  static std::string skinName;
  static bool Load(const char* path);  // false when the file cannot be read
};

// A start error of the toolkit. Kind 5 means no screen mode could be set.
class Error {
 public:
  enum Kind { NONE = 0, ALLEGRO = 1, KEYBOARD = 2, MOUSE = 3, TIMER = 4, GFX_MODE = 5, SKIN = 6, CONFIG = 7 };
  Error() = default;
  Error(Kind k, std::string text) : m_kind(k), m_text(std::move(text)) {}
  Kind kind() const { return m_kind; }
  const std::string& Text() const { return m_text; }
  explicit operator bool() const { return m_kind != NONE; }
  void Report() const;  // tells the user through Allegro's message output

 private:
  Kind m_kind = NONE;
  std::string m_text;
};

// Starts the toolkit: Allegro, keyboard, mouse, timer, the screen mode of the
// settings and the default skin. `settingsFile` may be null (settings as they
// stand). The second argument is the interface language index, kept for the
// widgets that draw language-dependent texts.
Error InstallMASkinG(const char* settingsFile, int language = 0);
void ExitMASkinG();
bool IsInstalled();
int LanguageIndex();

// The canvas everything is drawn on: the screen's back buffer.
Bitmap& Canvas();
int ScreenW();
int ScreenH();

class Dialog;

// Toolkit timers: each tick reaches its owner's MsgTimer. Ticks come from
// the event loop, so they arrive only while some loop runs.
class Timer {
 public:
  static int Install(Dialog* owner, int intervalMs);  // returns the id, -1 when no slot is free
  static void Kill(int id);
  static void KillAll(Dialog* owner);
  static void Dispatch();  // runs due ticks; called by the event loop
  static bool Pending();
};

}  // namespace MAS
