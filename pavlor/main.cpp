#include "pavlor/Pavlor.h"

int main(int argc, char** argv) { return pavlor::PavlorMain(argc, argv); }
