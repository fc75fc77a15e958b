/*
 * Parses a command's flags out of its words and formats them for help. A FlagSet owns each Flag
 * and finds it by long name or shorthand with a linear scan. Parse walks the words once and hands
 * each flag word to ParseLong or ParseShort, which advance the shared index when a flag takes the
 * next word as its value. Every value passes through Flag::Set, which writes the bound variable
 * and marks the flag changed. StripFlags makes the same value-taking decisions without setting
 * anything.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/quote.h"

namespace tallowgate::cli {
namespace {

// Only these twelve spellings are accepted; anything else, such as "yes" or "", gives nullopt.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "True", "TRUE"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "False", "FALSE"})
    if (v == f) return false;
  return std::nullopt;
}

// The flag as errors show it: "-c, --config" with a shorthand, "--config" without.
std::string Spelling(const Flag& f) {
  return f.Shorthand ? fmt::format("-{}, --{}", f.Shorthand, f.Name) : fmt::format("--{}", f.Name);
}

}  // namespace

// A text flag takes the value as given, even when it is empty. A boolean value must parse; on
// failure neither the target nor Changed is touched, so a rejected value does not count as given.
Status Flag::Set(std::string_view value) {
  if (Text) {
    *Text = std::string(value);
  } else {
    auto b = ParseBool(value);
    if (!b) return Fail(fmt::format("invalid argument {} for \"{}\" flag: not a boolean", Quote(value), Spelling(*this)));
    *Boolean = *b;
  }
  Changed = true;
  return {};
}

// Each flag is held by unique_ptr, so the returned reference and the pointers from Lookup stay
// valid as more flags are added.
Flag& FlagSet::Add(Flag flag) {
  flags_.push_back(std::make_unique<Flag>(std::move(flag)));
  return *flags_.back();
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->Name == name) return f.get();
  return nullptr;
}

// The check on Shorthand skips flags that have none, so LookupShort(0) finds nothing.
Flag* FlagSet::LookupShort(char shorthand) const {
  for (const auto& f : flags_)
    if (f->Shorthand && f->Shorthand == shorthand) return f.get();
  return nullptr;
}

std::vector<const Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  return out;
}

Status FlagSet::Parse(std::span<const std::string> args, std::vector<std::string>* positional) {
  // i moves past the flag word here, and again inside ParseLong or ParseShort when a flag takes
  // the next word. "--config x run" thus leaves positional as ["run"].
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i++];
    // A word that does not start with '-' is positional wherever it appears, so flags and
    // arguments may be interleaved.
    if (arg.size() < 2 || arg[0] != '-') {  // "" and "-" are arguments too
      positional->push_back(arg);
      continue;
    }
    if (arg == "--") {
      // Everything after "--" is positional even if it looks like a flag: "a -- -x" gives ["a",
      // "-x"].
      positional->insert(positional->end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    Status st = arg[1] == '-' ? ParseLong(arg, args, i) : ParseShort(arg, args, i);
    if (!st) return st;
  }
  return {};
}

Status FlagSet::ParseLong(const std::string& arg, std::span<const std::string> args, size_t& i) {
  std::string_view name = std::string_view(arg).substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(fmt::format("bad flag syntax: {}", arg));
  std::optional<std::string_view> value;
  // Everything after the first '=' is the value, so "--config=a=b" sets "a=b" and "--name=false"
  // turns a boolean off.
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  Flag* flag = Lookup(name);
  if (!flag) return Fail(fmt::format("unknown flag: --{}", name));
  if (value) return flag->Set(*value);
  // A boolean without "=value" never takes the next word: "--name false" sets it true and leaves
  // "false" positional.
  if (!flag->TakesValue()) return flag->Set("true");
  // A text flag takes the next word whatever it is, so "--config -x" sets the value "-x".
  if (i < args.size()) return flag->Set(args[i++]);
  return Fail(fmt::format("flag needs an argument: {}", arg));
}

// "-abc": a run of shorthands, each a boolean flag, except that the first
// flag taking a value takes the rest of the word (or "=value", or the next
// word) as its value.
Status FlagSet::ParseShort(const std::string& arg, std::span<const std::string> args, size_t& i) {
  std::string_view shorthands = std::string_view(arg).substr(1);
  while (!shorthands.empty()) {
    const char c = shorthands[0];
    Flag* flag = LookupShort(c);
    if (!flag)
      return Fail(fmt::format("unknown shorthand flag: {} in -{}", Quote(std::string(1, c)), shorthands));
    std::string_view value;
    std::string_view rest;
    // With boolean -v and text -c: "-vcfile" sets v, then c takes "file"; "-vc x" gives c the
    // value "x"; "-v=false" works for booleans too.
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);
    } else if (!flag->TakesValue()) {
      value = "true";
      rest = shorthands.substr(1);
    } else if (shorthands.size() > 1) {
      value = shorthands.substr(1);
    } else if (i < args.size()) {
      value = args[i++];
    } else {
      return Fail(fmt::format("flag needs an argument: {} in -{}", Quote(std::string(1, c)), shorthands));
    }
    if (Status st = flag->Set(value); !st) return st;
    // rest is non-empty only after a boolean given without "=", so any value ends the group.
    shorthands = rest;
  }
  return {};
}

// In two passes, the first builds each left column and finds the widest; the second pads each
// column to that width plus three spaces. With "  -c, --config string" (21 characters) as the
// widest, every usage starts after 24 characters.
std::string FlagSet::Usages() const {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : Sorted()) {
    // Without a shorthand the long form is indented by six spaces, the width of "  -c, ", so the
    // long names line up.
    std::string left = f->Shorthand ? fmt::format("  -{}, --{}", f->Shorthand, f->Name) : fmt::format("      --{}", f->Name);
    if (f->TakesValue()) left += " string";
    std::string usage = f->Usage;
    // Only text flags with a non-empty default show one; booleans never do.
    if (f->TakesValue() && !f->DefaultValue.empty()) usage += fmt::format(" (default {})", Quote(f->DefaultValue));
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  for (const auto& [left, usage] : lines)
    out += left + std::string(width - left.size() + 3, ' ') + usage + "\n";
  return out;
}

// Makes Parse's decisions about which words are values, but never fails on an unknown flag, and
// returns no word after "--".
std::vector<std::string> FlagSet::StripFlags(std::span<const std::string> args) const {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    // A long flag with "=value" in the same word matches no branch and is dropped on its own.
    if (s.starts_with("--") && s.find('=') == std::string::npos) {
      // An unknown long flag is taken to have a value, like a text flag.
      const Flag* f = Lookup(std::string_view(s).substr(2));
      if (!f || f->TakesValue()) ++i;
    } else if (s.size() >= 2 && s[0] == '-' && s[1] != '-' && s.find('=') == std::string::npos) {
      // "-vc file": the first shorthand that takes a value takes the rest of
      // the word, or the next word when it ends the group.
      for (size_t k = 1; k < s.size(); ++k) {
        const Flag* f = LookupShort(s[k]);
        if (!f || f->TakesValue()) {
          if (k + 1 == s.size()) ++i;
          break;
        }
      }
    } else if (!s.empty() && s[0] != '-') {
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace tallowgate::cli
