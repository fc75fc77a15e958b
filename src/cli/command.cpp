/*
 * Builds a command tree, finds the subcommand named in the arguments and runs it. Execute adds the
 * default subcommands to the root, and Find walks down the tree by words left once flags are
 * stripped. ExecuteCommand then parses flags, handles help, checks required flags and calls the
 * action, reporting errors with or without the usage text.
 */
#include "cli/command.h"

#include <fmt/format.h>

#include <ostream>

#include "base/quote.h"
#include "cli/defaults.h"
#include "cli/flags.h"

namespace tallowgate::cli {

Command::Command(std::string use, std::string shortDesc, std::string longDesc)
    : use_(std::move(use)), short_(std::move(shortDesc)), long_(std::move(longDesc)), flags_(std::make_unique<FlagSet>()) {
  // Every command gets its own help flag, read in ExecuteCommand.
  BoolFlag(&helpFlag_, "help", 'h', false, "help for " + Name());
}

Command::~Command() = default;

// The name is the first word of the use line.
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::CommandPath() const { return parent_ ? parent_->CommandPath() + " " + Name() : Name(); }

Command& Command::AddCommand(std::unique_ptr<Command> sub) {
  // The parent link feeds CommandPath for error messages.
  sub->parent_ = this;
  commands_.push_back(std::move(sub));
  return *commands_.back();
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : commands_)
    if (c->Name() == name) return c.get();
  return nullptr;
}

void Command::StringFlag(std::string* target, std::string name, char shorthand, std::string defaultValue,
                         std::string usage) {
  *target = defaultValue;
  flags_->Add(Flag{.Name = std::move(name), .Shorthand = shorthand, .Usage = std::move(usage),
                   .DefaultValue = std::move(defaultValue), .Text = target});
}

void Command::BoolFlag(bool* target, std::string name, char shorthand, bool defaultValue, std::string usage) {
  *target = defaultValue;
  flags_->Add(Flag{.Name = std::move(name), .Shorthand = shorthand, .Usage = std::move(usage),
                   .DefaultValue = defaultValue ? "true" : "false", .Boolean = target});
}

Status Command::MarkFlagRequired(std::string_view name) {
  Flag* f = flags_->Lookup(name);
  if (!f) return Fail(fmt::format("no such flag -{}", name));
  f->Required = true;
  return {};
}

Error Command::UnknownCommandError(std::string_view arg) const {
  return Error(ErrUnknownCommand,
               fmt::format("unknown command {} for {}{}", Quote(arg), Quote(CommandPath()), SuggestionsFor(arg)),
               UnknownCommand{CommandPath()});
}

Result<std::pair<Command*, std::vector<std::string>>> Command::Find(std::span<const std::string> args) {
  Command* cmd = this;
  std::vector<std::string> rest(args.begin(), args.end());
  // The walk stops at a leaf or at a command that takes its arguments raw.
  while (!cmd->commands_.empty() && !cmd->disableFlagParsing_) {
    const std::vector<std::string> words = cmd->flags_->StripFlags(rest);
    if (words.empty()) break;
    Command* next = cmd->FindChild(words[0]);
    if (!next) return Fail(cmd->UnknownCommandError(words[0]));
    // Drop the first occurrence of the subcommand's name; flags before it
    // stay and are parsed by the subcommand.
    for (auto it = rest.begin(); it != rest.end(); ++it) {
      if (*it == words[0]) {
        rest.erase(it);
        break;
      }
    }
    cmd = next;
  }
  return std::pair{cmd, std::move(rest)};
}

int Command::Execute(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  // Defaults are added before Find so that "help" and the completion commands can be found.
  AddDefaults();
  auto found = Find(args);
  if (!found) {
    err << "Error: " << found.error().Message() << "\n";
    // The detail names the command where lookup failed, so the hint points at that command's help.
    const UnknownCommand* unknown = found.error().Detail<UnknownCommand>();
    err << fmt::format("Run '{} --help' for usage.\n", unknown ? unknown->CommandPath : CommandPath());
    return 1;
  }
  return ExecuteCommand(*found->first, std::move(found->second), out, err);
}

int Command::ExecuteCommand(Command& cmd, std::vector<std::string> args, std::ostream& out, std::ostream& err) {
  const auto fail = [&](const Error& e) {
    err << "Error: " << e.Message() << "\n" << cmd.UsageString() << "\n";
    return 1;
  };
  // Such a command gets its arguments unparsed, flags included.
  if (cmd.disableFlagParsing_) {
    Status st = cmd.action_(Invocation{cmd, std::move(args), out, err});
    return st ? 0 : fail(st.error());
  }
  std::vector<std::string> positional;
  if (Status st = cmd.flags_->Parse(args, &positional); !st) return fail(st.error());
  // A command that cannot run prints its help and succeeds.
  if (cmd.helpFlag_ || !cmd.Runnable()) {
    out << cmd.HelpString();
    return 0;
  }
  std::vector<std::string> missing;
  // A required flag counts as set only when it was given on the command line, not by its default.
  for (const Flag* f : cmd.flags_->Sorted())
    if (f->Required && !f->Changed) missing.push_back(f->Name);
  if (!missing.empty()) return fail(Error(fmt::format("required flag(s) \"{}\" not set", fmt::join(missing, "\", \""))));
  // A command with subcommands takes no arguments of its own: a word here
  // is a subcommand name that was mistyped (or came after "--").
  if (!cmd.commands_.empty() && !positional.empty()) {
    err << "Error: " << cmd.UnknownCommandError(positional[0]).Message() << "\n";
    err << fmt::format("Run '{} --help' for usage.\n", cmd.CommandPath());
    return 1;
  }
  Status st = cmd.action_(Invocation{cmd, std::move(positional), out, err});
  // With silenceUsage_, a failing action reports only its message and not the usage.
  if (!st && cmd.silenceUsage_) {
    err << "Error: " << st.error().Message() << "\n";
    return 1;
  }
  return st ? 0 : fail(st.error());
}

void Command::AddDefaults() {
  // Only the root gets defaults. The "help" check keeps a second Execute from adding them again.
  if (parent_ || FindChild("help")) return;
  AddCommand(NewHelpCommand(Name()));
  AddCommand(NewCompletionCommand(Name()));
  AddCommand(NewCompleteRequestCommand());
}

}  // namespace tallowgate::cli
