// Internal to the cli module: the commands every root gets.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"

namespace tallowgate::cli {

// "help [command]": the help of the named command.
std::unique_ptr<Command> NewHelpCommand(const std::string& program);
// "completion bash|zsh|fish|powershell": prints a completion script.
std::unique_ptr<Command> NewCompletionCommand(const std::string& program);
// The hidden "__complete WORDS... CURRENT" that the scripts call: prints one
// candidate per line, then ":0" (the shell may complete file names) or ":4"
// (nothing else fits).
std::unique_ptr<Command> NewCompleteRequestCommand();

}  // namespace tallowgate::cli
