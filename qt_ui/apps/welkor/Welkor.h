#pragma once
// The network configuration program: its whole run from the command line
// ("-kill NAME", a settings file, or nothing), ending with its exit code.
namespace welkor {
int WelkorMain(int argc, char** argv);
}
