#include <QApplication>

#include "launchers/pellow/Pellow.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  pellow::TfMain window;
  if (!window.Ready()) return 0;
  window.show();
  return QApplication::exec();
}
