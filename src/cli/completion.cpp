// Shell completion: the scripts of "completion SHELL" and the hidden
// "__complete" command they call on every <TAB>, so that the candidates
// always come from the command tree of the running binary.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ostream>

#include "cli/command.h"
#include "cli/defaults.h"
#include "cli/flags.h"

namespace tallowgate::cli {
namespace {

// The last line of every __complete reply is one of these two directives. Each script reads it
// after the candidates and falls back to the shell's own file-name completion only when it reads
// ":0" and no candidates came.
constexpr const char* kFilesDirective = ":0";    // no candidates: the shell may complete file names
constexpr const char* kNoFilesDirective = ":4";  // the candidates are all there is

// The scripts use "@P@" for the program name and "@F@" for it as an
// identifier.
constexpr const char* kBash = R"(# bash completion for @P@
# Load it in this shell:   source <(@P@ completion bash)
# or for every session:    @P@ completion bash > /etc/bash_completion.d/@P@
_@F@_complete() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local out
    out=$("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD-1}" "$cur" 2>/dev/null) || return 0
    local -a lines
    mapfile -t lines <<<"$out"
    local directive=${lines[${#lines[@]}-1]}
    unset 'lines[${#lines[@]}-1]'
    COMPREPLY=()
    local line
    for line in "${lines[@]}"; do
        [[ -n $line ]] && COMPREPLY+=("$line")
    done
    if [[ ${#COMPREPLY[@]} -eq 0 && $directive == ":0" ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return 0
}
complete -F _@F@_complete @P@
)";

constexpr const char* kZsh = R"(#compdef @P@
# zsh completion for @P@
# Load it in this shell:   source <(@P@ completion zsh)
# or for every session:    @P@ completion zsh > "${fpath[1]}/_@P@"
_@F@() {
  local out directive
  local -a lines candidates
  out=$("${words[1]}" __complete "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null) || return 1
  lines=("${(@f)out}")
  directive=${lines[-1]}
  candidates=("${(@)lines[1,-2]}")
  if (( ${#candidates} )); then
    compadd -Q -- "${candidates[@]}"
  elif [[ $directive == ":0" ]]; then
    _files
  fi
}
if [[ "$funcstack[1]" == "_@F@" ]]; then
  _@F@ "$@"
else
  compdef _@F@ @P@
fi
)";

constexpr const char* kFish = R"(# fish completion for @P@
# Load it in this shell:   @P@ completion fish | source
# or for every session:    @P@ completion fish > ~/.config/fish/completions/@P@.fish
function __@F@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out (command $tokens[1] __complete $tokens[2..-1] "$current" 2>/dev/null)
    or return
    set -l directive $out[-1]
    set -e out[-1]
    if test (count $out) -gt 0
        printf '%s\n' $out
    else if test "$directive" = ":0"
        __fish_complete_path "$current"
    end
end
complete -c @P@ -f -a '(__@F@_complete)'
)";

// The completer keeps only the elements that start before the cursor and drops the word being
// typed from them. The program thus gets the finished words and then the current word as the last
// argument, as the other scripts pass them.
constexpr const char* kPowerShell = R"(# powershell completion for @P@
# Load it in this shell:   @P@ completion powershell | Out-String | Invoke-Expression
# or for every session, add that line to your $PROFILE.
Register-ArgumentCompleter -CommandName '@P@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    $elements = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.ToString() })
    $program = $elements[0]
    if ($WordToComplete -ne '' -and $elements.Count -gt 1) {
        $elements = $elements[0..($elements.Count - 2)]
    }
    $before = @()
    if ($elements.Count -gt 1) { $before = $elements[1..($elements.Count - 1)] }
    $current = $WordToComplete
    # Older PowerShell drops an empty argument on its way to a native program.
    if ($current -eq '' -and $PSVersionTable.PSVersion -lt [version]'7.3') { $current = '""' }
    $out = @(& $program __complete @before $current 2>$null)
    if ($out.Count -lt 2) { return }
    $candidates = $out[0..($out.Count - 2)]
    foreach ($c in $candidates) {
        [System.Management.Automation.CompletionResult]::new($c, $c, 'ParameterValue', $c)
    }
}
)";

// Puts the program name in place of @P@, and a copy with every non-alphanumeric byte turned into
// '_' in place of @F@. A program named "tallow-gate" gives the bash function name
// "_tallow_gate_complete".
std::string Fill(const char* script, const std::string& program) {
  std::string ident = program;
  for (char& c : ident)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  std::string out = script;
  for (auto [from, to] : {std::pair<std::string, const std::string&>{"@P@", program}, {"@F@", ident}}) {
    // The search resumes after the inserted text, so a replacement that itself contains a marker
    // is not expanded again.
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
      out.replace(at, from.size(), to);
  }
  return out;
}

// The candidates for the word `current` after the words `before`.
void Complete(Command& root, std::span<const std::string> before, const std::string& current, std::ostream& out) {
  // When the finished words name no command, there is nothing to offer, so only ":4" is printed
  // and the shell completes nothing.
  auto found = root.Find(before);
  if (!found) {
    out << kNoFilesDirective << "\n";
    return;
  }
  Command& cmd = *found->first;
  // The value of a flag: "--config <TAB>" or "-c <TAB>".
  if (!before.empty()) {
    // If the previous word is a flag that still needs its value, the current word is that value
    // and may be any text, so file names are allowed. "--config" and "-c" qualify; "--config=x"
    // does not, because its value is already in the word.
    const std::string& prev = before.back();
    const Flag* f = nullptr;
    if (prev.starts_with("--") && prev.find('=') == std::string::npos) f = cmd.Flags().Lookup(prev.substr(2));
    else if (prev.size() == 2 && prev[0] == '-' && prev[1] != '-') f = cmd.Flags().LookupShort(prev[1]);
    if (f && f->TakesValue()) {
      out << kFilesDirective << "\n";
      return;
    }
  }
  if (current.starts_with("-")) {
    // "--config=<TAB>": the value is being typed inside the word, so only ":0" is printed and the
    // shell completes it as a file name.
    if (current.starts_with("--") && current.find('=') != std::string::npos) {
      out << kFilesDirective << "\n";
      return;
    }
    // Every flag whose long form starts with the typed text is offered, with its shorthand too
    // unless two dashes were typed. "-" offers "--config" and "-c"; "--c" offers only "--config";
    // "-c" offers only "-c".
    for (const Flag* f : cmd.Flags().Sorted()) {
      const std::string longForm = "--" + f->Name;
      if (longForm.starts_with(current)) out << longForm << "\n";
      if (f->Shorthand && !current.starts_with("--")) {
        const std::string shortForm = std::string("-") + f->Shorthand;
        if (shortForm.starts_with(current)) out << shortForm << "\n";
      }
    }
    out << kNoFilesDirective << "\n";
    return;
  }
  // "help <TAB>" offers what "<TAB>" would.
  const Command& names = cmd.Name() == "help" && cmd.Parent() ? *cmd.Parent() : cmd;
  std::vector<std::string> candidates;
  // Hidden commands, __complete among them, are never offered. The names are sorted, so the output
  // does not depend on the order in which commands were added.
  for (const auto& sub : names.Commands())
    if (!sub->Hidden() && sub->Name().starts_with(current)) candidates.push_back(sub->Name());
  std::sort(candidates.begin(), candidates.end());
  for (const std::string& c : candidates) out << c << "\n";
  out << kNoFilesDirective << "\n";
}

}  // namespace

// Builds "completion" with one child per shell. Each child's long help is the loading lines of its
// own filled script, and its action prints that script, which is filled once here.
std::unique_ptr<Command> NewCompletionCommand(const std::string& program) {
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for " + program + " for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.");
  const std::pair<const char*, const char*> shells[] = {
      {"bash", kBash}, {"zsh", kZsh}, {"fish", kFish}, {"powershell", kPowerShell}};
  for (const auto& [shell, script] : shells) {
    const std::string text = Fill(script, program);
    // The script's own header says how to load it.
    std::string usage;
    // Collects the header lines that begin "# Load it" or "# or ", with the leading "# " cut off.
    // For bash the help then shows "Load it in this shell:   source <(tallowgate completion bash)"
    // and the line after it.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string_view line = std::string_view(text).substr(at, end - at);
      if (line.starts_with("# Load it") || line.starts_with("# or ")) usage += std::string(line.substr(2)) + "\n";
    }
    auto cmd = std::make_unique<Command>(
        shell, fmt::format("Generate the autocompletion script for {}", shell),
        fmt::format("Generate the autocompletion script for {} for the {} shell.\n\n{}", program, shell, usage));
    // The script is captured by value, so the action still holds it after this loop iteration's
    // text is gone.
    cmd->SetAction([text](const Invocation& inv) -> Status {
      inv.Out << text;
      return {};
    });
    completion->AddCommand(std::move(cmd));
  }
  return completion;
}

std::unique_ptr<Command> NewCompleteRequestCommand() {
  auto cmd = std::make_unique<Command>("__complete", "Request shell completion candidates");
  cmd->SetHidden(true);
  // Flag parsing is off, so partial words such as "--con" reach the action as they are instead of
  // failing as unknown flags.
  cmd->SetDisableFlagParsing(true);
  cmd->SetAction([](const Invocation& inv) -> Status {
    // Climbs from the command the action runs for up to the root, because Complete resolves the
    // words itself, starting from the root.
    Command* root = &inv.Target;
    while (root->Parent()) root = root->Parent();
    std::vector<std::string> before = inv.Args;
    std::string current;
    // The last argument is the word under the cursor and may be empty. With no arguments at all,
    // both current and before are empty, so the root's subcommands are offered.
    if (!before.empty()) {
      current = before.back();
      before.pop_back();
    }
    Complete(*root, before, current, inv.Out);
    return {};
  });
  return cmd;
}

}  // namespace tallowgate::cli
