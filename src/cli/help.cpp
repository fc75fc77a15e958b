// Help and usage texts, did-you-mean suggestions and the "help" command.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ostream>

#include "base/quote.h"
#include "cli/command.h"
#include "cli/defaults.h"
#include "cli/flags.h"

namespace tallowgate::cli {
namespace {

// Names in "Available Commands" are padded to at least this width, so short names still line up
// with their descriptions.
constexpr size_t kMinNamePadding = 11;
// A command is suggested when its lower-cased name is within this many single-character edits of
// the typed word, or starts with it.
constexpr size_t kSuggestionDistance = 2;

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edit distance kept in one row: diag holds the previous row's value at j-1 before it is
// overwritten. "stat" against "start" gives 1, one insertion.
size_t Levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string TrimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Shown in "Available Commands" and offered as suggestions.
bool Listed(const Command& c) { return !c.Hidden(); }

}  // namespace

// The match ignores case: "Completoin" (two edits away) and "complet" (a prefix) both find
// "completion". "help" is never suggested, and the heading is added only when some name matched.
std::string Command::SuggestionsFor(std::string_view typed) const {
  const std::string lowered = ToLower(typed);
  std::vector<const Command*> sorted;
  for (const auto& c : commands_) sorted.push_back(c.get());
  std::sort(sorted.begin(), sorted.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  std::string out;
  for (const Command* c : sorted) {
    if (!Listed(*c) || c->Name() == "help") continue;
    const std::string name = ToLower(c->Name());
    if (Levenshtein(lowered, name) <= kSuggestionDistance || name.starts_with(lowered)) out += "\t" + c->Name() + "\n";
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

std::string Command::UsageString() const {
  std::vector<const Command*> listed;
  for (const auto& c : commands_)
    if (Listed(*c)) listed.push_back(c.get());
  std::sort(listed.begin(), listed.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });

  std::string out = "Usage:";
  if (Runnable()) {
    // The command's own use text, synopsis included, goes under its parent's path, as in
    // "tallowgate help [command]". A command without an action gets only the "[command]" line.
    std::string line = parent_ ? parent_->CommandPath() + " " + use_ : use_;
    if (!flags_->Empty()) line += " [flags]";
    out += "\n  " + line;
  }
  if (!listed.empty()) out += "\n  " + CommandPath() + " [command]";
  if (!listed.empty()) {
    size_t pad = kMinNamePadding;
    for (const Command* c : listed) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : listed) out += fmt::format("\n  {:<{}} {}", c->Name(), pad, c->Short());
  }
  // TrimRight drops the final newline of Usages, so the blocks are joined by exactly one blank
  // line.
  if (!flags_->Empty()) out += "\n\nFlags:\n" + TrimRight(flags_->Usages());
  if (!listed.empty()) out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", CommandPath());
  return out + "\n";
}

std::string Command::HelpString() const {
  // An empty long description falls back to the short one; an empty text leaves only the usage.
  const std::string& text = long_.empty() ? short_ : long_;
  std::string out;
  if (!text.empty()) out = TrimRight(text) + "\n\n";
  return out + UsageString();
}

std::unique_ptr<Command> NewHelpCommand(const std::string& program) {
  auto help = std::make_unique<Command>("help [command]", "Help about any command",
                                        "Help provides help for any command in the application.\n"
                                        "Simply type " + program + " help [path to command] for full details.");
  // Looks the topic up from the root, not from help's own node, so "help completion bash" shows
  // that command's help. An unknown topic goes to Out and still returns success.
  help->SetAction([](const Invocation& inv) -> Status {
    Command* root = &inv.Target;
    while (root->Parent()) root = root->Parent();
    auto found = root->Find(inv.Args);
    if (!found) {
      std::string topics;
      // Joins the topic words with single spaces for the message.
      for (const std::string& a : inv.Args) topics += (topics.empty() ? "" : " ") + a;
      inv.Out << "Unknown help topic " << Quote(topics) << "\n" << root->UsageString();
      return {};
    }
    inv.Out << found->first->HelpString();
    return {};
  });
  return help;
}

}  // namespace tallowgate::cli
