// The recovery program: checks that it runs as root, starts the toolkit,
// runs the main screen over the machine's disks (the images of ZDISK_IMAGES
// in tests) and stops everything in order. Exit code 0 only when the
// session started (or resumed the operations of a restart) and ended, and
// every operation applied meanwhile succeeded; 1 otherwise.
//
//   recoverygui [/restart] [/nochs] [/ebios] [/cdbe] [/nowizard] [/wait=FILE]
//               [/respath=FILE] [--state FILE]
//
// Without /nowizard the one-button copy wizard runs and the program ends
// with it; with it the main screen stays for partition work until Alt-X.
// --state FILE: the model, the disk map and the open windows as text,
// rewritten when it changes. ZGUI_CONFIG (default etc/allegro beside the
// program when it has a config.ini there, else /etc/allegro): the folder of
// cfg1.cfg, config.ini, the translations and images/.
// ZGUI_ROOT (default "/"): the working folder of the main loop, where
// restart.log is looked for. ZGUI_ENGINE_DIR (default the program's own
// folder): the engine's folder, for its logs; layout.ini goes to its parent.
#include "gui/recovery/RecoveryProgram.h"

int main(int argc, char** argv) { return RunRecoveryProgram(argc, argv); }
