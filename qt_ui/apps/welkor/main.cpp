#include "qt_ui/apps/welkor/Welkor.h"

int main(int argc, char** argv) { return welkor::WelkorMain(argc, argv); }
