// The console's image collection. The pictures are small drawings made on
// first use: a tinted plate with a sign, in the sizes the console lays its
// widgets out for.
#include "ostrel/Corvane/ImageCollection.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include "qt_ui/lib/holvane/Resources.h"

namespace corvaneimages {
namespace {

struct Entry {
  const char* name;
  int width, height;
  bool alpha;
  unsigned rgb;
  const char* sign;
};

// 73 pictures.
const Entry kEntries[] = {
    {"017-computer.png", 16, 16, true, 0x3A6EA5, "C"},
    {"019-monitor.png", 16, 16, true, 0x3A6EA5, "M"},
    {"031-clock.png", 16, 16, true, 0x2E8B57, "T"},
    {"212-thunderbolt.png", 16, 16, true, 0xE0A000, "!"},
    {"624-business_object.png", 16, 16, true, 0x8A5A2B, "B"},
    {"623-application.png", 16, 16, true, 0x4060A0, "A"},
    {"_623-application.png", 32, 32, true, 0x4060A0, "A"},
    {"232-point_green.png", 16, 16, true, 0x22AA22, "o"},
    {"233-point_red.png", 16, 16, true, 0xCC2222, "o"},
    {"234-point_yellow.png", 16, 16, true, 0xDDCC22, "o"},
    {"216-warning.png", 16, 16, true, 0xE0A000, "!"},
    {"_046-doc_app.png", 32, 32, true, 0x607080, "D"},
    {"_043-doc_add.png", 32, 32, true, 0x2E8B57, "+"},
    {"_031-clock.png", 32, 32, true, 0x2E8B57, "T"},
    {"work1_small.png", 16, 16, true, 0x607080, "W"},
    {"cancel_small.png", 16, 16, true, 0xCC2222, "x"},
    {"shevron_down.png", 19, 19, true, 0x7080A0, "v"},
    {"shevron_up.png", 19, 19, true, 0x7080A0, "^"},
    {"titlebar_close_button_red.png", 16, 48, false, 0xC04040, "x"},
    {"setting32.png", 32, 32, true, 0x607080, "S"},
    {"print_preview32.png", 32, 32, true, 0x607080, "L"},
    {"new_task32.png", 32, 32, true, 0x2E8B57, "N"},
    {"task32.png", 32, 32, true, 0x3A6EA5, "T"},
    {"task16.png", 16, 16, true, 0x3A6EA5, "T"},
    {"change_task32.png", 32, 32, true, 0x3A6EA5, "E"},
    {"delete_task32.png", 32, 32, true, 0xCC2222, "D"},
    {"client32.png", 32, 32, true, 0x3A6EA5, "C"},
    {"client16.png", 16, 16, true, 0x3A6EA5, "c"},
    {"group32.png", 32, 32, true, 0x7A4FA0, "G"},
    {"group16.png", 16, 16, true, 0x7A4FA0, "g"},
    {"change_client32.png", 32, 32, true, 0x3A6EA5, "E"},
    {"new_group32.png", 32, 32, true, 0x7A4FA0, "+"},
    {"remote_backup3.png", 500, 400, false, 0x2B4C7E, "Corvane"},
    {"_033-copy.png", 32, 32, true, 0x8A5A2B, "+"},
    {"_624-business_object.png", 32, 32, true, 0x8A5A2B, "B"},
    {"002-folder_add.png", 16, 16, true, 0xD0A030, "+"},
    {"_006-category_edit.png", 32, 32, true, 0xD0A030, "E"},
    {"Category_16.png", 16, 16, true, 0xD0A030, ""},
    {"Category_16_hot.png", 16, 16, true, 0xF0C050, ""},
    {"acRenCategory.png", 16, 16, true, 0xD0A030, "r"},
    {"acDelCategory.png", 16, 16, true, 0xCC2222, "-"},
    {"acDelCategory_disabled.png", 16, 16, true, 0xA0A0A0, "-"},
    {"acNewTask.png", 16, 16, true, 0x2E8B57, "+"},
    {"acNewTask_disabled.png", 16, 16, true, 0xA0A0A0, "+"},
    {"acInheritTask.png", 16, 16, true, 0x8A5A2B, "+"},
    {"acInheritTask_disabled.png", 16, 16, true, 0xA0A0A0, "+"},
    {"acChangeTask.png", 16, 16, true, 0x3A6EA5, "e"},
    {"acChangeTask_disabled.png", 16, 16, true, 0xA0A0A0, "e"},
    {"acDeleteTask.png", 16, 16, true, 0xCC2222, "x"},
    {"acDeleteTask_disabled.png", 16, 16, true, 0xA0A0A0, "x"},
    {"acNewGroup.png", 16, 16, true, 0x7A4FA0, "+"},
    {"acNewGroup_disabled.png", 16, 16, true, 0xA0A0A0, "+"},
    {"acEditGroup.png", 16, 16, true, 0x7A4FA0, "G"},
    {"acEditGroup_disabled.png", 16, 16, true, 0xA0A0A0, "G"},
    {"acDeleteGroup.png", 15, 16, true, 0xCC2222, "x"},
    {"acDeleteGroup_disabled.png", 16, 16, true, 0xA0A0A0, "x"},
    {"acChangeClient.png", 16, 16, true, 0x3A6EA5, "e"},
    {"acChangeClient_disabled.png", 16, 16, true, 0xA0A0A0, "e"},
    {"acDeleteAllTasks.png", 16, 16, true, 0xCC2222, "X"},
    {"acDeleteAllTasks_disabled.png", 16, 16, true, 0xA0A0A0, "X"},
    {"acRefresh.png", 16, 16, true, 0x2E8B57, "R"},
    {"acRefresh_disabled.png", 16, 16, true, 0xA0A0A0, "R"},
    {"acExpandAll.png", 16, 16, true, 0x607080, "+"},
    {"acExpandAll_disabled.png", 16, 16, true, 0xA0A0A0, "+"},
    {"acCollapseAll.png", 16, 16, true, 0x607080, "-"},
    {"acCollapseAll_disabled.png", 16, 16, true, 0xA0A0A0, "-"},
    {"helpContentsAction.png", 16, 16, true, 0x3A6EA5, "?"},
    {"helpContentsAction_disabled.png", 16, 16, true, 0xA0A0A0, "?"},
    {"helpAboutAction.png", 16, 16, true, 0x3A6EA5, "i"},
    {"helpAboutAction_disabled.png", 16, 16, true, 0xA0A0A0, "i"},
    {"acShowClients.png", 16, 16, true, 0x3A6EA5, "C"},
    {"acShowTasks.png", 16, 16, true, 0x3A6EA5, "T"},
    {"acSettingsAction.png", 16, 16, true, 0x607080, "S"},
};

QHash<QString, QImage>& Cache() {
  static QHash<QString, QImage> cache;
  return cache;
}

int g_decodes = 0;
bool g_registered = false;

QImage Draw(const Entry& e) {
  QImage image(e.width, e.height, e.alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  image.fill(e.alpha ? Qt::transparent : QColor(0xF0F0F0));
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor base(e.rgb);
  const int side = std::min(e.width, e.height);
  const QRectF plate = QRectF(0.5, 0.5, e.width - 1.0, e.height - 1.0);
  if (e.width >= 100) {
    QLinearGradient g(0, 0, 0, e.height);
    g.setColorAt(0, base.lighter(150));
    g.setColorAt(1, base);
    p.fillRect(image.rect(), g);
  } else if (std::string_view(e.sign) == "o") {
    p.setBrush(base);
    p.setPen(base.darker(130));
    p.drawEllipse(QRectF(side * 0.2, side * 0.2, side * 0.6, side * 0.6));
    return image;
  } else {
    p.setBrush(base);
    p.setPen(base.darker(140));
    p.drawRoundedRect(plate.adjusted(side / 16.0, side / 16.0, -side / 16.0, -side / 16.0), side / 5.0, side / 5.0);
  }
  if (*e.sign) {
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(e.width >= 100 ? 48 : std::max(8, side * 11 / 16));
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(image.rect(), Qt::AlignCenter, QString::fromUtf8(e.sign));
  }
  return image;
}

// The library asks for a name as given and for it with ".png" added.
QImage Source(const QString& name) {
  QImage image = Lookup(name);
  return image.isNull() ? Lookup(name + QStringLiteral(".png")) : image;
}

}  // namespace

QImage Lookup(const QString& name) {
  auto& cache = Cache();
  const auto hit = cache.constFind(name);
  if (hit != cache.constEnd()) return *hit;
  for (const Entry& e : kEntries) {
    if (name == QString::fromUtf8(e.name)) {
      ++g_decodes;
      QImage image = Draw(e);
      cache.insert(name, image);
      return image;
    }
  }
  return QImage();
}

QPixmap Pixmap(const char* name) { return QPixmap::fromImage(Lookup(QString::fromLatin1(name))); }

int Count() { return int(sizeof kEntries / sizeof kEntries[0]); }
int DecodeCount() { return g_decodes; }

void Register() {
  if (g_registered) return;
  AddImageSource(&Source);
  g_registered = true;
}

void Unregister() {
  if (!g_registered) return;
  RemoveImageSource(&Source);
  Cache().clear();
  g_registered = false;
}

}  // namespace corvaneimages
