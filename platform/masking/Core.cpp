/*
 * Runs the base of a GUI toolkit on top of Allegro: colours, bitmaps that own their pixels, text
 * measuring and drawing, a built-in skin, settings, start-up and shut-down, and polled timers.
 * InstallMASkinG reads the settings first, starts Allegro and, unless gfxMode is 0, a real screen,
 * then builds the canvas and the skin at the chosen colour depth. Making a sized Bitmap or
 * measuring text before that starts Allegro in memory-only mode, and a later install with a screen
 * restarts it. The shared state sits in file-level globals without locks, and Timer::Dispatch has
 * to be called regularly for timers to tick.
 */
#include "platform/masking/Core.h"

#include "platform/masking/AllegroApi.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/masking/Input.h"
#include "platform/masking/Widget.h"

namespace MAS {

const Color Color::black{0, 0, 0};
const Color Color::white{255, 255, 255};
const Color Color::red{255, 0, 0};
const Color Color::green{0, 255, 0};
const Color Color::blue{0, 0, 255};
const Color Color::yellow{255, 255, 0};
const Color Color::cyan{0, 255, 255};
const Color Color::magenta{255, 0, 255};
const Color Color::maroon{128, 0, 0};
const Color Color::darkgreen{0, 128, 0};
const Color Color::darkblue{0, 0, 128};
const Color Color::gray{128, 128, 128};
const Color Color::darkgray{64, 64, 64};
const Color Color::lightgray{192, 192, 192};
const Color Color::orange{255, 128, 0};
// Default-constructed, so it holds no RGB value; the drawing methods below take it as a request to
// leave that part out.
const Color Color::transparent{};

namespace {
bool g_allegro = false;     // allegro itself started (by us)
bool g_allegroHeadless = false;  // started without a system driver
bool g_installed = false;   // the toolkit started
bool g_haveScreen = false;  // a real screen (else a memory canvas)
int g_language = 0;
Bitmap g_canvas;
Skin g_skin;

// Allegro must be started before any bitmap exists; a program that only
// draws into memory (the tests) gets it without a screen.
void EnsureAllegro() {
  // Returns in either mode, so a real driver started by InstallMASkinG is never replaced by the
  // memory-only one.
  if (g_allegro) return;
  install_allegro(SYSTEM_NONE, &errno, nullptr);
  set_color_depth(32);
  g_allegro = true;
  g_allegroHeadless = true;
}
}  // namespace

// The value depends on the colour depth in force at the call, so pixels must not be kept across a
// change of depth. The -1 for a colour without a value is also what Allegro's text calls take as
// "no background".
int Color::Pixel() const {
  if (!m_valid) return -1;
  return makecol(m_r, m_g, m_b);
}

Color Color::FromPixel(int p) { return Color(getr(p), getg(p), getb(p)); }

// Sizes below 1 become 1, so only a failed allocation leaves the object null. Allegro does not
// clear new bitmaps, hence the fill with black.
Bitmap::Bitmap(int w, int h) {
  EnsureAllegro();
  m_bmp = create_bitmap(w > 0 ? w : 1, h > 0 ? h : 1);
  m_owned = m_bmp != nullptr;
  if (m_bmp) clear_to_color(m_bmp, makecol(0, 0, 0));
}

Bitmap::~Bitmap() {
  // For a bitmap made by Sub this frees only the view, not the pixels, which belong to the parent.
  // The parent must therefore outlive its sub-bitmaps.
  if (m_owned && m_bmp) destroy_bitmap(m_bmp);
}

Bitmap::Bitmap(Bitmap&& o) noexcept : tileW(o.tileW), tileH(o.tileH), m_bmp(o.m_bmp), m_owned(o.m_owned) {
  // The source must give up the pointer, or both destructors would free the same bitmap.
  o.m_bmp = nullptr;
  o.m_owned = false;
}

Bitmap& Bitmap::operator=(Bitmap&& o) noexcept {
  if (this != &o) {
    if (m_owned && m_bmp) destroy_bitmap(m_bmp);
    m_bmp = o.m_bmp;
    m_owned = o.m_owned;
    tileW = o.tileW;
    tileH = o.tileH;
    o.m_bmp = nullptr;
    o.m_owned = false;
  }
  return *this;
}

int Bitmap::w() const { return m_bmp ? m_bmp->w : 0; }
int Bitmap::h() const { return m_bmp ? m_bmp->h : 0; }

Bitmap Bitmap::Sub(int x, int y, int w, int h) const {
  Bitmap b;
  if (!m_bmp) return b;
  // Allegro refuses sub-bitmaps that leave their parent, so clamp first.
  int x2 = x + w, y2 = y + h;
  // The far edges were computed from the unclamped origin, so clamping trims the area instead of
  // shifting it: x = -5 with w = 20 gives x2 = 15 and a view 15 wide starting at 0. An area wholly
  // outside yields a null Bitmap.
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  if (x2 > m_bmp->w) x2 = m_bmp->w;
  if (y2 > m_bmp->h) y2 = m_bmp->h;
  if (x2 <= x || y2 <= y) return b;
  b.m_bmp = create_sub_bitmap(m_bmp, x, y, x2 - x, y2 - y);
  b.m_owned = b.m_bmp != nullptr;
  return b;
}

bool Bitmap::Load(const char* path) {
  EnsureAllegro();
  if (!path) return false;
  BITMAP* b = load_bitmap(path, nullptr);
  // On failure the picture held so far stays in place. On success tileW and tileH keep their old
  // values, so a caller that needs other tile sizes sets them after loading.
  if (!b) return false;
  Adopt(b);
  return true;
}

// Takes over ownership; the bitmap held so far is destroyed first, so the argument has to be a
// different one. Null simply empties the object.
void Bitmap::Adopt(BITMAP* owned) {
  if (m_owned && m_bmp) destroy_bitmap(m_bmp);
  m_bmp = owned;
  m_owned = owned != nullptr;
}

void Bitmap::Clear(Color c) {
  if (m_bmp && !c.IsTransparent()) clear_to_color(m_bmp, c.Pixel());
}
void Bitmap::PutPixel(int x, int y, Color c) {
  if (m_bmp && !c.IsTransparent()) putpixel(m_bmp, x, y, c.Pixel());
}
Color Bitmap::GetPixel(int x, int y) const {
  if (!m_bmp || x < 0 || y < 0 || x >= m_bmp->w || y >= m_bmp->h) return Color::transparent;
  return Color::FromPixel(getpixel(m_bmp, x, y));
}
void Bitmap::Line(int x1, int y1, int x2, int y2, Color c) {
  if (m_bmp && !c.IsTransparent()) line(m_bmp, x1, y1, x2, y2, c.Pixel());
}
void Bitmap::HLine(int x1, int y, int x2, Color c) {
  if (m_bmp && !c.IsTransparent()) hline(m_bmp, x1, y, x2, c.Pixel());
}
void Bitmap::VLine(int x, int y1, int y2, Color c) {
  if (m_bmp && !c.IsTransparent()) vline(m_bmp, x, y1, y2, c.Pixel());
}
void Bitmap::Rectangle(int x1, int y1, int x2, int y2, Color c) {
  if (m_bmp && !c.IsTransparent()) rect(m_bmp, x1, y1, x2, y2, c.Pixel());
}
void Bitmap::RectFill(int x1, int y1, int x2, int y2, Color c) {
  if (m_bmp && !c.IsTransparent()) rectfill(m_bmp, x1, y1, x2, y2, c.Pixel());
}
void Bitmap::CircleFill(int x, int y, int r, Color c) {
  if (m_bmp && !c.IsTransparent()) circlefill(m_bmp, x, y, r, c.Pixel());
}
void Bitmap::Polygon(const std::vector<Point>& pts, Color c) {
  if (!m_bmp || c.IsTransparent() || pts.size() < 2) return;
  // The modulo closes the outline: three points give the edges 0-1, 1-2 and 2-0. The inside is not
  // filled.
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const Point& a = pts[i];
    const Point& b = pts[(i + 1) % pts.size()];
    line(m_bmp, a.x, a.y, b.x, b.y, c.Pixel());
  }
}

// Light goes on the top and left, dark on the bottom and right. Dark is drawn last and so owns the
// top-right and bottom-left corner pixels. Swapping the two colours turns a raised frame into a
// sunken one, and a transparent face leaves the inside untouched.
void Bitmap::Draw3DFrame(int x1, int y1, int x2, int y2, Color face, Color light, Color dark) {
  if (!m_bmp) return;
  if (!face.IsTransparent() && x2 - x1 > 1 && y2 - y1 > 1) RectFill(x1 + 1, y1 + 1, x2 - 1, y2 - 1, face);
  HLine(x1, y1, x2, light);
  VLine(x1, y1, y2, light);
  HLine(x1, y2, x2, dark);
  VLine(x2, y1, y2, dark);
}

// Copies every pixel, including those in Allegro's mask colour, which DrawSprite and Stretch leave
// out. The destination's pixels change although it is passed as const.
void Bitmap::Blit(const Bitmap& dest, int sx, int sy, int dx, int dy, int w, int h) const {
  if (m_bmp && dest.m_bmp) blit(m_bmp, dest.m_bmp, sx, sy, dx, dy, w, h);
}

void Bitmap::DrawSprite(const Bitmap& dest, int x, int y) const {
  if (m_bmp && dest.m_bmp) draw_sprite(dest.m_bmp, m_bmp, x, y);
}

void Bitmap::Stretch(const Bitmap& dest, int dx, int dy, int dw, int dh) const {
  if (m_bmp && dest.m_bmp && dw > 0 && dh > 0) stretch_sprite(dest.m_bmp, m_bmp, dx, dy, dw, dh);
}

// Draws a picture as a frame of any size by cutting it into three by three cells around a centre
// tile of tileW by tileH. A tile size that is unset or not smaller than the picture counts as the
// whole picture in that direction.
void Bitmap::TiledBlit(const Bitmap& dest, int dx, int dy, int dw, int dh, int tilesX, int tilesY) const {
  if (!m_bmp || !dest.m_bmp || dw <= 0 || dh <= 0) return;
  const int sw = m_bmp->w, sh = m_bmp->h;
  const int tw = tileW > 0 && tileW < sw ? tileW : sw;
  const int th = tileH > 0 && tileH < sh ? tileH : sh;
  // A 16-pixel picture with a 10-pixel tile has corners of (16 - 10) / 2 = 3 pixels, so its
  // columns start at 0, 3 and 13. Drawn 100 wide, they land at 0, 3 and 97 with a middle of 94.
  const int cw = (sw - tw) / 2, ch = (sh - th) / 2;  // corner sizes
  if (cw == 0 && ch == 0) {
    stretch_sprite(dest.m_bmp, m_bmp, dx, dy, dw, dh);
    return;
  }
  (void)tilesX;
  (void)tilesY;
  // Corners as they are; edges and the middle stretched over what is left.
  const int midW = dw - 2 * cw > 0 ? dw - 2 * cw : 0;
  const int midH = dh - 2 * ch > 0 ? dh - 2 * ch : 0;
  const int xs[3] = {0, cw, cw + tw}, ws[3] = {cw, tw, cw};
  const int dxs[3] = {dx, dx + cw, dx + cw + midW}, dws[3] = {cw, midW, cw};
  const int ys[3] = {0, ch, ch + th}, hs[3] = {ch, th, ch};
  const int dys[3] = {dy, dy + ch, dy + ch + midH}, dhs[3] = {ch, midH, ch};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // Empty cells occur when only one direction has corners, or when the target is no larger
      // than two corners and nothing is left for the middle.
      if (ws[c] <= 0 || hs[r] <= 0 || dws[c] <= 0 || dhs[r] <= 0) continue;
      masked_stretch_blit(m_bmp, dest.m_bmp, xs[c], ys[r], ws[c], hs[r], dxs[c], dys[r], dws[c], dhs[r]);
    }
}

int Bitmap::Text(const Font& f, const char* text, int x, int y, Color fg, Color bg, Color shadow) {
  if (!text) return 0;
  const int w = f.TextLength(text);
  // The width is returned even without pixels to draw on, so a null Bitmap can serve for
  // measuring.
  if (!m_bmp) return w;
  if (!bg.IsTransparent()) RectFill(x, y, x + w - 1, y + f.TextHeight() - 1, bg);
  // The shadow goes first so that the text itself covers it where the two overlap.
  if (!shadow.IsTransparent()) f.Draw(*this, text, x + 1, y + 1, shadow);
  f.Draw(*this, text, x, y, fg);
  return w;
}

// Draws text whose & marks the shortcut character: "&Save && exit" appears as "Save & exit" with
// the S underlined. Only the first mark counts; later single ones and one at the very end are
// dropped without a trace.
int Bitmap::MnemonicText(const Font& f, const char* text, int x, int y, Color fg, Color shadow) {
  if (!text) return 0;
  std::string plain;
  int underline = -1;
  for (const char* p = text; *p; ++p) {
    if (*p == '&') {
      if (p[1] == '&') {
        plain += '&';
        ++p;
      } else if (p[1] && underline < 0) {
        underline = static_cast<int>(plain.size());
      }
      continue;
    }
    plain += *p;
  }
  const int w = Text(f, plain.c_str(), x, y, fg, Color::transparent, shadow);
  if (underline >= 0 && m_bmp) {
    // The position is measured on the text with the marks already removed, since that is what was
    // drawn. The line runs in the row just below the text height.
    const int ux = x + f.TextLength(plain.substr(0, underline).c_str());
    const int uw = f.TextLength(plain.substr(underline, 1).c_str());
    HLine(ux, y + f.TextHeight(), ux + uw - 1, fg);
  }
  return w;
}

FONT* Font::Raw() const {
  EnsureAllegro();
  return m_font ? m_font : ::font;
}

int Font::TextLength(const char* text) const {
  if (!text || !*text) return 0;
  // The extra pixel for bold makes room for the second pass that Draw places one pixel to the
  // right.
  return text_length(Raw(), text) * m_scale + (m_bold ? 1 : 0);
}

int Font::TextHeight() const { return text_height(Raw()) * m_scale; }

// Null gives no lines, while an empty text gives one empty line. Each newline ends a paragraph, so
// "a\n" gives "a" and an empty line; carriage returns are dropped, which makes CRLF texts wrap
// like LF ones.
std::vector<std::string> Font::WrapLines(const char* text, int width) const {
  std::vector<std::string> out;
  if (!text) return out;
  std::string para;
  auto flush = [&](const std::string& p) {
    // Break one paragraph at blanks; a word wider than the line is cut.
    std::string line;
    std::size_t i = 0;
    if (p.empty()) {
      out.push_back("");
      return;
    }
    while (i < p.size()) {
      std::size_t j = p.find(' ', i);
      std::string word = p.substr(i, j == std::string::npos ? std::string::npos : j - i);
      std::string candidate = line.empty() ? word : line + " " + word;
      // With 8-pixel characters and a width of 40, "abc defg" would need 64 pixels, so "abc" is
      // finished and "defg" starts the next line.
      if (!line.empty() && TextLength(candidate.c_str()) > width) {
        out.push_back(line);
        line = word;
      } else {
        line = candidate;
      }
      while (TextLength(line.c_str()) > width && line.size() > 1) {
        // Cut between characters, never inside a UTF-8 sequence, and after
        // at least the first one.
        auto inside = [&](std::size_t at) { return (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80; };
        // Becomes the byte length of the first character, 2 for a two-byte UTF-8 sequence. No cut
        // falls below it, so every pass shortens the line and the loop ends.
        std::size_t first = 1;
        while (first < line.size() && inside(first)) ++first;
        // A single character wider than the line is kept whole; this also ends the loop for a
        // width of zero or less.
        if (first >= line.size()) break;
        auto back = [&](std::size_t at) {
          while (at > first && inside(at)) --at;
          return at;
        };
        // The whole line is known to be too wide, so the search starts at its last character and
        // steps back one character at a time. At 8 pixels each and a width of 40, "abcdefgh" is
        // cut into "abcde" and "fgh", and the next word may still join "fgh".
        std::size_t cut = back(line.size() - 1);
        while (cut > first && TextLength(line.substr(0, cut).c_str()) > width) cut = back(cut - 1);
        out.push_back(line.substr(0, cut));
        line = line.substr(cut);
      }
      if (j == std::string::npos) break;
      i = j + 1;
    }
    out.push_back(line);
  };
  for (const char* p = text;; ++p) {
    if (*p == '\n' || *p == '\0') {
      flush(para);
      para.clear();
      if (*p == '\0') break;
    } else if (*p != '\r') {
      para += *p;
    }
  }
  return out;
}

int Font::CountLines(const char* text, int width) const {
  return static_cast<int>(WrapLines(text, width).size());
}

void Font::Draw(Bitmap& canvas, const char* text, int x, int y, Color fg) const {
  if (!canvas.Raw() || !text || fg.IsTransparent()) return;
  FONT* f = Raw();
  if (m_scale == 1) {
    textout_ex(canvas.Raw(), f, text, x, y, fg.Pixel(), -1);
    // Bold is made by drawing the same text again one pixel to the right; the -1 keeps the second
    // pass from erasing the first.
    if (m_bold) textout_ex(canvas.Raw(), f, text, x + 1, y, fg.Pixel(), -1);
    return;
  }
  // Larger sizes: draw once at the font's own size, then stretch.
  const int w = text_length(f, text) + 1, h = text_height(f);
  BITMAP* tmp = create_bitmap(w, h);
  if (!tmp) return;
  // The stretch below skips pixels in the mask colour, so this fill keeps the background of the
  // canvas visible between the letters. The bitmap is one pixel wider than the text to hold the
  // bold pass.
  clear_to_color(tmp, bitmap_mask_color(tmp));
  textout_ex(tmp, f, text, 0, 0, fg.Pixel(), -1);
  if (m_bold) textout_ex(tmp, f, text, 1, 0, fg.Pixel(), -1);
  stretch_sprite(canvas.Raw(), tmp, x, y, w * m_scale, h * m_scale);
  destroy_bitmap(tmp);
}

// An index out of range reads font 0, but SetFont ignores it, so a wrong index can't overwrite a
// font.
const Font& Skin::GetFont(int i) const { return m_fonts[i >= 0 && i < 3 ? i : 0]; }
void Skin::SetFont(int i, const Font& f) {
  if (i >= 0 && i < 3) m_fonts[i] = f;
}
Bitmap& Skin::GetBitmap(int id) { return m_bitmaps[id >= 0 && id < BITMAP_SLOTS ? id : 0]; }

// The pictures are created at the current colour depth, so this has to run after set_color_depth.
void Skin::MakeDefault() {
  EnsureAllegro();
  m_fonts[0] = Font(::font, 1, false);
  m_fonts[1] = Font(::font, 1, true);
  m_fonts[2] = Font(::font, 2, true);
  const Color face{212, 208, 200};
  m_colors[FACE] = face;
  m_colors[LIGHT] = Color::white;
  m_colors[SHADOW] = Color::gray;
  m_colors[DARK] = Color::darkgray;
  m_colors[DIALOG_BACK] = face;
  m_colors[TEXT] = Color::black;
  m_colors[TEXT_DISABLED] = Color::gray;
  m_colors[TEXT_SHADOW] = Color::transparent;
  m_colors[SELECT_BACK] = Color{10, 36, 106};
  m_colors[SELECT_TEXT] = Color::white;
  m_colors[EDIT_BACK] = Color::white;
  m_colors[TITLE_BACK] = Color{10, 36, 106};
  m_colors[TITLE_TEXT] = Color::white;
  m_colors[TITLE_INACTIVE] = Color{128, 128, 128};
  m_colors[FOCUS] = Color::black;
  m_colors[HEADER_TEXT] = Color::black;
  m_colors[LABEL_TEXT] = Color::black;
  m_colors[LABEL_SHADOW] = Color::transparent;
  m_colors[TEXT_MODE] = face;
  for (int s = 0; s < 4; ++s) {
    stateFont[s] = 0;
    stateText[s] = s == STATE_DISABLED ? Color::gray : Color::black;
    stateShadow[s] = s == STATE_DISABLED ? Color::white : Color::transparent;
  }
  // Has to follow the loop, which gives this state black text like the other enabled ones.
  stateText[STATE_SELECTED] = Color::white;
  // The list frame picture: a sunken 3-pixel border around a white middle,
  // with the middle as its tile so any list size is filled.
  Bitmap list(16, 16);
  list.Clear(Color::white);
  list.Draw3DFrame(0, 0, 15, 15, Color::transparent, Color::gray, Color::white);
  list.Draw3DFrame(1, 1, 14, 14, Color::transparent, Color::darkgray, face);
  list.tileW = 10;
  list.tileH = 10;
  // The move carries the tile sizes along with the pixels; TiledBlit needs them to find the
  // corners, 3 pixels here and 2 for the panel below.
  m_bitmaps[BMP_LIST] = std::move(list);
  Bitmap panel(16, 16);
  panel.Clear(face);
  panel.Draw3DFrame(0, 0, 15, 15, Color::transparent, Color::white, Color::gray);
  panel.tileW = 12;
  panel.tileH = 12;
  m_bitmaps[BMP_PANEL] = std::move(panel);
  Bitmap button(16, 16);
  button.Clear(face);
  button.Draw3DFrame(0, 0, 15, 15, Color::transparent, Color::white, Color::darkgray);
  button.Draw3DFrame(1, 1, 14, 14, Color::transparent, face, Color::gray);
  button.tileW = 10;
  button.tileH = 10;
  m_bitmaps[BMP_BUTTON] = std::move(button);
}

Skin& TheSkin() { return g_skin; }

// 0 means no screen, only a memory canvas; other values open a window or, with fullscreen set, the
// full screen.
int Settings::gfxMode = 1;
bool Settings::fullscreen = false;
int Settings::screenWidth = 640;
int Settings::screenHeight = 480;
int Settings::colorDepth = 32;
bool Settings::antialiasing = true;
bool Settings::showMouse = true;
int Settings::mouseSpeed = 2;
int Settings::doubleClickDelay = 300;
int Settings::logicFrameRate = 100;
bool Settings::yield = true;
std::string Settings::skinName;

// Reads lines of the form key = value. Keys missing from the file keep their present values,
// unknown keys are passed over, and false means only that the file did not open.
bool Settings::Load(const char* path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      const auto a = s.find_first_not_of(" \t\r");
      const auto b = s.find_last_not_of(" \t\r");
      return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    // The split is at the first equals sign, so a value may contain more of them.
    const std::string k = trim(line.substr(0, eq)), v = trim(line.substr(eq + 1));
    // Text that is not a number reads as 0, so switches must be written as numbers: "fullscreen =
    // yes" turns it off and "fullscreen = 1" turns it on.
    const int n = std::atoi(v.c_str());
    if (k == "gfx_mode") gfxMode = n;
    else if (k == "fullscreen") fullscreen = n != 0;
    else if (k == "width") screenWidth = n;
    else if (k == "height") screenHeight = n;
    else if (k == "color_depth") colorDepth = n;
    else if (k == "antialiasing") antialiasing = n != 0;
    else if (k == "show_mouse") showMouse = n != 0;
    else if (k == "mouse_speed") mouseSpeed = n;
    else if (k == "double_click") doubleClickDelay = n;
    else if (k == "frame_rate") logicFrameRate = n > 0 ? n : 100;
    else if (k == "yield") yield = n != 0;
    else if (k == "skin") skinName = v;
  }
  return true;
}

void Error::Report() const {
  if (m_kind == NONE) return;
  std::string text = "Toolkit error " + std::to_string(m_kind) + ": " + m_text;
  if (g_allegro)
    allegro_message("%s\n", text.c_str());
  else
    std::fprintf(stderr, "%s\n", text.c_str());
}

// May be called again after a failure or after ExitMASkinG: g_allegro remembers that Allegro is
// running, and that step is then skipped. g_installed is set only at the very end, so an early
// return leaves it unchanged.
Error InstallMASkinG(const char* settingsFile, int language) {
  if (settingsFile && !Settings::Load(settingsFile))
    return Error(Error::CONFIG, std::string("cannot read the settings file ") + settingsFile);
  if (g_allegro && g_allegroHeadless && Settings::gfxMode != 0) {
    // Started earlier for memory bitmaps only; a screen needs the real driver.
    g_skin = Skin();
    // The skin's pictures and the canvas are released while Allegro is still running; both are
    // built anew further down.
    g_canvas = Bitmap();
    allegro_exit();
    g_allegro = false;
  }
  if (!g_allegro) {
    const bool headless = Settings::gfxMode == 0;
    if (install_allegro(headless ? SYSTEM_NONE : SYSTEM_AUTODETECT, &errno, nullptr) != 0)
      return Error(Error::ALLEGRO, allegro_error);
    g_allegro = true;
    g_allegroHeadless = headless;
  }
  g_language = language;
  g_haveScreen = false;
  if (Settings::gfxMode != 0) {
    if (install_timer() != 0) return Error(Error::TIMER, allegro_error);
    if (install_keyboard() != 0) return Error(Error::KEYBOARD, allegro_error);
    // Must come before set_gfx_mode, which takes its depth from here, and before the canvas and
    // skin, so that their pixels match the screen.
    set_color_depth(Settings::colorDepth);
    const int card = Settings::fullscreen ? GFX_AUTODETECT_FULLSCREEN : GFX_AUTODETECT_WINDOWED;
    if (set_gfx_mode(card, Settings::screenWidth, Settings::screenHeight, 0, 0) != 0)
      return Error(Error::GFX_MODE, allegro_error);
    // A missing mouse is not an error; the toolkit then runs without a pointer.
    if (install_mouse() < 0) Settings::showMouse = false;
    g_haveScreen = true;
  } else {
    set_color_depth(Settings::colorDepth);
  }
  g_canvas = Bitmap(Settings::screenWidth, Settings::screenHeight);
  if (g_canvas.IsNull()) return Error(Error::GFX_MODE, "no memory for the screen buffer");
  g_skin.MakeDefault();
  g_skin.name = Settings::skinName;
  Input::Clear();
  g_installed = true;
  return Error();
}

// Allegro itself keeps running, so bitmaps held elsewhere stay usable and a later install can go
// on from there. A second call does nothing.
void ExitMASkinG() {
  if (!g_installed) return;
  g_installed = false;
  g_canvas = Bitmap();
  if (g_haveScreen) {
    remove_mouse();
    set_gfx_mode(GFX_TEXT, 0, 0, 0, 0);
  }
  g_haveScreen = false;
}

bool IsInstalled() { return g_installed; }
bool HaveScreen();
bool HaveScreen() { return g_haveScreen; }
int LanguageIndex() { return g_language; }
Bitmap& Canvas() { return g_canvas; }
// Without a canvas, before the install or after the exit, the configured size stands in.
int ScreenW() { return g_canvas.IsNull() ? Settings::screenWidth : g_canvas.w(); }
int ScreenH() { return g_canvas.IsNull() ? Settings::screenHeight : g_canvas.h(); }

namespace {
// A slot is free while owner is null, and its index is the timer's id.
struct TimerSlot {
  Dialog* owner = nullptr;
  int interval = 0;
  std::chrono::steady_clock::time_point due;
};
// The table never grows, so at most 64 timers run at once and Install returns -1 for the next one.
std::vector<TimerSlot> g_timers(64);
}  // namespace

void DeliverTimer(Dialog* owner, int id);

// The owner must not be null, or the slot would still count as free. The first tick comes one full
// interval from now, and intervals below 1 ms are raised to 1.
int Timer::Install(Dialog* owner, int intervalMs) {
  for (std::size_t i = 0; i < g_timers.size(); ++i)
    if (!g_timers[i].owner) {
      g_timers[i].owner = owner;
      g_timers[i].interval = intervalMs > 0 ? intervalMs : 1;
      g_timers[i].due = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_timers[i].interval);
      return static_cast<int>(i);
    }
  return -1;
}

void Timer::Kill(int id) {
  // The range check lets a caller pass on the -1 of a failed Install. A killed id may be handed
  // out again by the next Install, so its former owner should forget it.
  if (id >= 0 && id < static_cast<int>(g_timers.size())) g_timers[id].owner = nullptr;
}

// The slots hold plain pointers, so this has to run before the owner is destroyed.
void Timer::KillAll(Dialog* owner) {
  for (auto& t : g_timers)
    if (t.owner == owner) t.owner = nullptr;
}

bool TimerOwnedByLayer(Dialog* layer) {
  for (auto& t : g_timers)
    if (t.owner && t.owner->LayerRoot() == layer) return true;
  return false;
}

bool Timer::Pending() {
  for (auto& t : g_timers)
    if (t.owner) return true;
  return false;
}

void Timer::Dispatch() {
  // Read once for the whole pass: a timer installed by a tick handler falls due after this moment
  // and waits for a later pass.
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < g_timers.size(); ++i) {
    TimerSlot& t = g_timers[i];
    if (!t.owner || now < t.due) continue;
    // One tick per step even when several are overdue: a slow step must not
    // turn into a burst of ticks.
    t.due = now + std::chrono::milliseconds(t.interval);
    // The next due time is set before this call, so a handler may kill its timer or install
    // another in the same slot without having it overwritten. With an interval of 50, a timer due
    // at 100 and served at 260 ticks once and is next due at 310.
    DeliverTimer(t.owner, static_cast<int>(i));
  }
}

}  // namespace MAS
