// Internal to the cli module: a command's flags and their parsing.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tallowgate::cli {

struct Flag {
  std::string Name;
  char Shorthand = 0;  // 0: none
  std::string Usage;
  std::string DefaultValue;
  std::string* Text = nullptr;  // one of Text or Boolean is set
  bool* Boolean = nullptr;
  bool Changed = false;  // given on the command line
  bool Required = false;

  bool TakesValue() const { return Text != nullptr; }
  Status Set(std::string_view value);
};

class FlagSet {
 public:
  Flag& Add(Flag flag);
  Flag* Lookup(std::string_view name) const;
  Flag* LookupShort(char shorthand) const;
  // Sorted by name.
  std::vector<const Flag*> Sorted() const;
  bool Empty() const { return flags_.empty(); }

  // Parses flags anywhere in args; everything else, and all after "--",
  // goes to positional. An unknown flag, a flag without its value and a
  // malformed word fail, naming the word as the user typed it: these texts
  // are printed to the user as they are.
  Status Parse(std::span<const std::string> args, std::vector<std::string>* positional);

  // The "Flags:" lines: "  -c, --config string   usage", aligned.
  std::string Usages() const;

  // Drops flag-looking words (and the value words of flags that take one)
  // from args: the words a command lookup walks over.
  std::vector<std::string> StripFlags(std::span<const std::string> args) const;

 private:
  Status ParseLong(const std::string& arg, std::span<const std::string> args, size_t& i);
  Status ParseShort(const std::string& arg, std::span<const std::string> args, size_t& i);

  std::vector<std::unique_ptr<Flag>> flags_;
};

}  // namespace tallowgate::cli
