#include "ludmar/Ludmar.h"

int main(int argc, char** argv) { return ludmar::RunLudmar(argc, argv); }
