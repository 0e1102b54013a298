#include <QApplication>

#include "launchers/menu/Launcher.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  launcher::TfMain window(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString());
  if (window.StartRefused()) return 0;
  window.show();
  return QApplication::exec();
}
