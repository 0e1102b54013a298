#pragma once
// The folder of the product's configuration: config.ini with the custom
// strings, and beside it the recovery program's toolkit settings,
// translations and pictures. Every program that takes the shipped custom
// strings finds them here, as the recovery program does.
#include <string>

namespace vossel {

// ZGUI_CONFIG when it is set (tests); else etc/allegro beside the program
// when it holds a config.ini (the build tree); else /etc/allegro.
std::string ConfigFolder(const std::string& programFolder);

}  // namespace vossel
