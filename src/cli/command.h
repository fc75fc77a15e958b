// A small command-line parser: a tree of commands with flags, generated
// help and usage text, a "help" command and shell completion.
//
//   cli::Command root("tallowgate", "DHCP relay agent ...", longText);
//   root.StringFlag(&configFile, "config", 'c', "", "Path to configuration file (required)");
//   root.MarkFlagRequired("config");
//   root.SetAction([&](const cli::Invocation&) { return Run(configFile); });
//   return root.Execute(args, std::cout, std::cerr);
//
// Flags: --name value, --name=value, -n value, -nvalue, -n=value; boolean
// flags take no value (or --name=false); "--" ends the flags. Every command
// gets -h/--help. Execute adds the "help" and "completion" commands to the
// root. Single-threaded: build the tree and call Execute from one thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tallowgate::cli {

class Command;
class FlagSet;

// What an action is handed: its command, the positional arguments left
// after the flags, and the two output streams of Execute.
struct Invocation {
  Command& Target;
  std::vector<std::string> Args;
  std::ostream& Out;
  std::ostream& Err;
};

using Action = std::function<Status(const Invocation&)>;

class Command {
 public:
  // use: the name, optionally followed by an argument synopsis
  // ("help [command]"). longDesc may be empty: help then shows shortDesc.
  Command(std::string use, std::string shortDesc, std::string longDesc = {});
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Name() const;
  const std::string& Short() const { return short_; }
  // "tallowgate", "tallowgate completion bash".
  std::string CommandPath() const;
  Command* Parent() const { return parent_; }

  // A command without an action only prints its help.
  void SetAction(Action action) { action_ = std::move(action); }
  bool Runnable() const { return static_cast<bool>(action_); }
  // Hidden commands are left out of help, suggestions and completion.
  void SetHidden(bool hidden) { hidden_ = hidden; }
  bool Hidden() const { return hidden_; }
  // An error of the action is printed without the usage text after it
  // (errors of the command line itself still get it).
  void SetSilenceUsage(bool silence) { silenceUsage_ = silence; }
  // Everything after the command name goes to the action untouched.
  void SetDisableFlagParsing(bool disable) { disableFlagParsing_ = disable; }

  // Takes ownership of sub and returns it.
  Command& AddCommand(std::unique_ptr<Command> sub);
  const std::vector<std::unique_ptr<Command>>& Commands() const { return commands_; }
  Command* FindChild(std::string_view name) const;

  // A text flag --name (and -shorthand unless it is 0) that writes *target.
  void StringFlag(std::string* target, std::string name, char shorthand, std::string defaultValue,
                  std::string usage);
  void BoolFlag(bool* target, std::string name, char shorthand, bool defaultValue, std::string usage);
  // From then on the command fails, naming the flag, unless it was given.
  // Fails for a name that is no flag of this command.
  Status MarkFlagRequired(std::string_view name);
  FlagSet& Flags() { return *flags_; }
  const FlagSet& Flags() const { return *flags_; }

  // Runs the command line args (without the program name) against this
  // root command. Help, usage after help and completion output go to out;
  // errors and the usage after them to err. Returns the exit status, 0 or 1.
  int Execute(std::span<const std::string> args, std::ostream& out, std::ostream& err);

  // The usage block ("Usage:\n  tallowgate [flags]\n...") and the help text
  // (description, blank line, usage).
  std::string UsageString() const;
  std::string HelpString() const;

  // Finds the command that args name, from this root: the command and the
  // arguments left for it, or the "unknown command" error.
  Result<std::pair<Command*, std::vector<std::string>>> Find(std::span<const std::string> args);

 private:
  int ExecuteCommand(Command& cmd, std::vector<std::string> args, std::ostream& out, std::ostream& err);
  void AddDefaults();
  std::string SuggestionsFor(std::string_view typed) const;
  Error UnknownCommandError(std::string_view arg) const;

  std::string use_, short_, long_;
  Action action_;
  bool hidden_ = false;
  bool disableFlagParsing_ = false;
  bool silenceUsage_ = false;
  bool helpFlag_ = false;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> commands_;
  std::unique_ptr<FlagSet> flags_;
};

// Marks the error of a failed command-line lookup ("unknown command ...");
// its detail is an UnknownCommand.
inline const ErrorKind ErrUnknownCommand{"unknown command"};
struct UnknownCommand {
  std::string CommandPath;  // of the command that has no such subcommand
};

}  // namespace tallowgate::cli
