#include <QApplication>

#include "launchers/tesslo/Tesslo.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  tesslo::TForm1 window(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString());
  window.show();
  return QApplication::exec();
}
