// What the process start hands the layer: the arguments the command line is built from.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Keeps the arguments of `main` for GetCommandLineW; called once before the program's entry routine.
void SetProcessArguments(int argc, char** argv);

// The command line of a process started with `arguments`: the program name (quoted when it holds a blank),
// then each further argument after a blank, exactly as given.
std::u16string BuildCommandLine(const std::vector<std::string>& arguments);

}  // namespace platform
