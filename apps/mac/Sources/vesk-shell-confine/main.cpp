// vesk-shell-confine: the sandboxed shell's launcher, which bubblewrap runs inside the sandbox in
// place of the shell; it confines the run's writes to its own places, then becomes the shell
// (Platform/linux/ShellLauncher.hpp).
//
//   vesk-shell-confine LANDLOCK-VERSION WRITABLE-FOLDER... -- PROGRAM ARGUMENT...

#include "Platform/linux/ShellLauncher.hpp"

int main(int argc, char** argv) { return vesk::platform::runShellLauncher(argc, argv); }
