// The HLS model against Python's colorsys (scaled to 240), gradients and
// rounded outlines drawn into images, and the application palette.
#include <gtest/gtest.h>

#include <QImage>
#include <array>
#include <functional>
#include <QPainter>
#include <sstream>

#include "qt_ui/lib/holvane/app/AppPalette.h"
#include "qt_ui/lib/holvane/commctls/Painting.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

// Both directions for a grid of colours in one python3 run: per line
// "h l s r g b" with h, l, s of the RGB colour and r, g, b of hls(h, l, s)
// given as the line's input.
std::vector<std::array<int, 6>> Colorsys(const std::vector<QColor>& colours, const std::vector<std::array<int, 3>>& hls) {
  std::ostringstream script;
  script << "import colorsys\n";
  script << "rgb=[";
  for (const QColor& c : colours) script << "(" << c.red() << "," << c.green() << "," << c.blue() << "),";
  script << "]\nhls=[";
  for (const auto& v : hls) script << "(" << v[0] << "," << v[1] << "," << v[2] << "),";
  script << "]\n"
            "for (r,g,b),(h,l,s) in zip(rgb,hls):\n"
            "  H,L,S=colorsys.rgb_to_hls(r/255,g/255,b/255)\n"
            "  R,G,B=colorsys.hls_to_rgb(h/240,l/240,s/240)\n"
            "  print(round(H*240),round(L*240),round(S*240),round(R*255),round(G*255),round(B*255))\n";
  const testrig::RunResult r = testrig::RunTool({"python3", "-c", script.str()});
  EXPECT_TRUE(r.ok()) << r.err;
  std::vector<std::array<int, 6>> out;
  std::istringstream lines(r.out);
  std::array<int, 6> row{};
  while (lines >> row[0] >> row[1] >> row[2] >> row[3] >> row[4] >> row[5]) out.push_back(row);
  return out;
}

int HueDistance(int a, int b) {
  const int d = std::abs(a - b) % 240;
  return std::min(d, 240 - d);
}

TEST(HolvanePainting, HlsAgreesWithColorsysWithinOne) {
  std::vector<QColor> colours;
  std::vector<std::array<int, 3>> hls;
  for (int r = 0; r < 256; r += 51)
    for (int g = 0; g < 256; g += 51)
      for (int b = 0; b < 256; b += 51) colours.emplace_back(r, g, b);
  for (QColor c : {QColor(33, 119, 190), QColor(254, 132, 118), QColor(0, 120, 215), QColor(1, 2, 3)}) colours.push_back(c);
  for (int h = 0; h < 240; h += 20)
    for (int l = 0; l <= 240; l += 40)
      for (int s = 0; s <= 240; s += 60) hls.push_back({h, l, s});
  hls.resize(colours.size(), {0, 120, 240});
  const auto theirs = Colorsys(colours, hls);
  ASSERT_EQ(theirs.size(), colours.size());
  for (std::size_t i = 0; i < colours.size(); ++i) {
    int h = 0, l = 0, s = 0;
    RGBToHLS(colours[i], &h, &l, &s);
    const auto& t = theirs[i];
    SCOPED_TRACE(colours[i].name().toStdString());
    EXPECT_LE(std::abs(l - t[1]), 1);
    EXPECT_LE(std::abs(s - t[2]), 1);
    if (s != 0) EXPECT_LE(HueDistance(h, t[0]), 1);
    else EXPECT_EQ(h, 160);  // a grey's hue in this model
    const QColor back = HLSToRGB(hls[i][0], hls[i][1], hls[i][2]);
    EXPECT_LE(std::abs(back.red() - t[3]), 1) << hls[i][0] << "," << hls[i][1] << "," << hls[i][2];
    EXPECT_LE(std::abs(back.green() - t[4]), 1);
    EXPECT_LE(std::abs(back.blue() - t[5]), 1);
  }
}

QImage Draw(const QSize& size, const std::function<void(QPainter&)>& paint) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  paint(p);
  p.end();
  return image;
}

TEST(HolvanePainting, GradientsAndOutlines) {
  holvanetest::App();
  const QColor from = HLSToRGB(100, 230, 116), to = HLSToRGB(100, 190, 116);
  const QImage v = Draw({4, 20}, [&](QPainter& p) { DrawGradient(&p, from, to, QRect(0, 0, 4, 20), 0x9); });
  int h = 0, l = 0, s = 0;
  RGBToHLS(v.pixelColor(0, 0), &h, &l, &s);
  EXPECT_NEAR(l, 230, 1);
  RGBToHLS(v.pixelColor(0, 19), &h, &l, &s);
  EXPECT_NEAR(l, 190, 1);
  const QImage reversed = Draw({20, 4}, [&](QPainter& p) { DrawGradient(&p, Qt::red, Qt::blue, QRect(0, 0, 20, 4), 0x4); });
  EXPECT_EQ(reversed.pixelColor(19, 0), QColor(Qt::red));
  EXPECT_EQ(reversed.pixelColor(0, 0), QColor(Qt::blue));
  const QImage line = Draw({20, 1}, [&](QPainter& p) { DrawGradient(&p, Qt::red, Qt::blue, QRect(0, 0, 20, 1), 0x1); });
  for (int x = 0; x < 20; ++x) EXPECT_EQ(line.pixelColor(x, 0), QColor(Qt::red));
  const QImage same = Draw({5, 5}, [&](QPainter& p) { DrawGradient(&p, Qt::green, Qt::green, QRect(0, 0, 5, 5), 0xFF); });
  EXPECT_EQ(same.pixelColor(4, 4), QColor(Qt::green));

  EXPECT_EQ(MakeRoundRectPolygon(QRect(0, 0, 9, 30)).size(), 4);
  const QPolygon round = MakeRoundRectPolygon(QRect(0, 0, 10, 30));
  EXPECT_GT(round.size(), 8);
  EXPECT_EQ(round.first(), round.last());
  // An invalid fill draws only the outline.
  const QImage outline = Draw({30, 30}, [](QPainter& p) { DrawRoundRect(&p, QRect(2, 2, 26, 26), QColor(), Qt::black, 1); });
  EXPECT_EQ(outline.pixelColor(15, 15), QColor(Qt::white));
  EXPECT_EQ(outline.pixelColor(15, 2), QColor(Qt::black));
  // Pen width 0 draws no outline around a gradient.
  const QPolygon box({QPoint(0, 0), QPoint(0, 19), QPoint(19, 19), QPoint(19, 0)});
  const QImage noPen = Draw({20, 20}, [&](QPainter& p) { DrawGradientPolygon(&p, box, Qt::red, Qt::red, Qt::black, 0, 0); });
  EXPECT_EQ(noPen.pixelColor(10, 10), QColor(Qt::red));
}

TEST(HolvanePalette, ExtendedRolesFollowTheHighlightAndExplicitValuesSurvive) {
  holvanetest::App();
  CAppPalette palette = CAppPalette::Instance();
  EXPECT_FALSE(palette.GetColor(kGroupActive, 16).isValid());
  EXPECT_EQ(palette.GetColor(3), QApplication::palette().color(QPalette::Active, QPalette::Midlight));
  QPalette p = QApplication::palette();
  p.setColor(QPalette::Highlight, QColor(0, 120, 215));
  QApplication::setPalette(p);
  int h = 0, l = 0, s = 0;
  RGBToHLS(QColor(0, 120, 215), &h, &l, &s);
  EXPECT_EQ(palette.GetColor(kCtbBackground), HLSToRGB(h, 144, 116));
  EXPECT_EQ(palette.GetColor(kGroupInactive, kMainViewBackgroundStart), HLSToRGB(h, 230, 116));
  palette.SetColorInAllGroups(kCtbBackground, QColor(1, 2, 3), true);
  palette.SetColorInAllGroups(kQwhStateError, QColor(4, 5, 6), true);
  EXPECT_EQ(palette.GetColor(kQwhStateError), QColor(4, 5, 6));
  p.setColor(QPalette::Highlight, QColor(200, 30, 30));
  QApplication::setPalette(p);
  RGBToHLS(QColor(200, 30, 30), &h, &l, &s);
  EXPECT_EQ(palette.GetColor(kCtbBackground), QColor(1, 2, 3));
  EXPECT_EQ(palette.GetColor(kQwhStateError), QColor(254, 132, 118));
  EXPECT_EQ(palette.GetColor(kCtbItemCaptionEnd), HLSToRGB(h, 190, 116));
  EXPECT_EQ(CAppPalette::RoleOfSettingsName("QWH_ERR_CAPTION"), 32);
  EXPECT_EQ(CAppPalette::RoleOfSettingsName("Shadow"), -1);
  QPixmap strip;
  ASSERT_TRUE(MakeGradientBackground(40, &strip));
  EXPECT_EQ(strip.size(), QSize(10, 40));
}

}  // namespace
