#include "medbrin/Medbrin.h"

int main(int argc, char** argv) { return medbrin::RunMedbrin(argc, argv); }
