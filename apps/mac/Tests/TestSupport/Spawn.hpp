// Starting a program for a test with chosen standard streams, as both child-process helpers do.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vesk::testing {

// Starts `program` with `args` (argv[0] included) and exactly the environment `env`
// ("NAME=value"), with `in`, `out` and `err` as its standard streams and SIGPIPE at its default
// action. Throws std::system_error when it cannot be started.
pid_t spawnProgram(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
                   int in, int out, int err);

// A wait status as one number: the exit status, or 128 + the signal that ended the program.
int statusOf(int waitStatus);

}  // namespace vesk::testing
