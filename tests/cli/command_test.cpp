/*
 * Runs a small command tree through Execute with captured output streams. It checks flag parsing,
 * error and usage text, unknown-command suggestions, help pages, shell completion and
 * MarkFlagRequired. Each case builds a fresh Tree, so flag values and the record of which action
 * ran start over. Status 0 marks success and 1 failure throughout.
 */
#include "cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace tallowgate::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A tree like the program's: a root with a required text flag and an
// action, a "version" leaf, and the defaults Execute adds.
struct Tree {
  std::string config;
  bool verbose = false;
  std::vector<std::string> ran;  // "root" or "version", with the args
  // The long text opens the root's help page; version has only short text, which its page uses
  // instead.
  Command root{"prog", "Short text", "Long text\nover two lines"};

  Tree() {
    root.StringFlag(&config, "config", 'c', "", "Path to configuration file (required)");
    root.BoolFlag(&verbose, "verbose", 'v', false, "Say more");
    // Marking succeeds only for a declared flag; MarkUnknownFlag below shows the other case.
    EXPECT_TRUE(root.MarkFlagRequired("config"));
    root.SetAction([this](const Invocation& inv) -> Status {
      ran.push_back("root:" + config);
      // The value "fail" makes the action return an error, to show that action errors print like
      // parse errors.
      if (config == "fail") return Fail("it failed: badly");
      if (!inv.Args.empty()) ran.push_back("args");
      return {};
    });
    auto version = std::make_unique<Command>("version", "Print version information");
    version->SetAction([this](const Invocation& inv) -> Status {
      ran.push_back("version");
      inv.Out << "prog 1.0\n";
      return {};
    });
    // AddCommand takes ownership of the subcommand.
    root.AddCommand(std::move(version));
  }

  struct Outcome {
    int status;
    std::string out, err;
  };
  Outcome Run(std::vector<std::string> args) {
    std::ostringstream out, err;
    int status = root.Execute(args, out, err);
    return {status, out.str(), err.str()};
  }
};

TEST(CommandTest, FlagForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool verbose;
  };
  // An empty value after = still counts as given and satisfies the required check. In a cluster
  // like -vca.yaml, v is a boolean and c takes the rest of the word as its value; -c=a.yaml drops
  // the =. A flag's value is taken as it stands, even -v, and a repeated flag keeps its last
  // value.
  const Case cases[] = {
      {{"-c", "a.yaml"}, "a.yaml", false},
      {{"--config", "a.yaml"}, "a.yaml", false},
      {{"--config=a.yaml"}, "a.yaml", false},
      {{"--config="}, "", false},  // given, though empty
      {{"-ca.yaml"}, "a.yaml", false},
      {{"-c=a.yaml"}, "a.yaml", false},
      {{"-vc", "a.yaml"}, "a.yaml", true},
      {{"-vca.yaml"}, "a.yaml", true},
      {{"--config", "-v"}, "-v", false},  // a flag's value may look like a flag
      {{"-c", "x", "--verbose=true"}, "x", true},
      {{"-c", "x", "-c", "y"}, "y", false},
  };
  for (const Case& c : cases) {
    Tree t;
    auto r = t.Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(t.config, c.config) << testing::PrintToString(c.args);
    EXPECT_EQ(t.verbose, c.verbose) << testing::PrintToString(c.args);
    // The action runs once, with no "args" entry, since no positional argument is left.
    EXPECT_EQ(t.ran, std::vector<std::string>{"root:" + c.config});
  }
}

TEST(CommandTest, ErrorsPrintErrorThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Unknown flags are named without their value, and in a cluster only the offending letter is
  // shown, as -x. Three dashes, or a missing name, is bad syntax. The subcommand rejects -c, since
  // the root's flag does not reach it.
  const Case cases[] = {
      {{}, "required flag(s) \"config\" not set"},
      {{"-v"}, "required flag(s) \"config\" not set"},
      {{"--foo"}, "unknown flag: --foo"},
      {{"--foo=bar", "-c", "x"}, "unknown flag: --foo"},
      {{"-x"}, "unknown shorthand flag: \"x\" in -x"},
      {{"-vx"}, "unknown shorthand flag: \"x\" in -x"},
      {{"-c"}, "flag needs an argument: \"c\" in -c"},
      {{"-vc"}, "flag needs an argument: \"c\" in -c"},
      {{"--config"}, "flag needs an argument: --config"},
      {{"---config", "x"}, "bad flag syntax: ---config"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--verbose=maybe", "-c", "x"}, "invalid argument \"maybe\" for \"-v, --verbose\" flag: not a boolean"},
      {{"-c", "fail"}, "it failed: badly"},
      {{"version", "--foo"}, "unknown flag: --foo"},
      {{"version", "-c", "x"}, "unknown shorthand flag: \"c\" in -c"},  // config is the root's own
  };
  for (const Case& c : cases) {
    Tree t;
    auto r = t.Run(c.args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    // The error line comes first, then the usage block, ending in a blank line; nothing goes to
    // out.
    EXPECT_THAT(r.err, StartsWith("Error: " + c.error + "\nUsage:\n  prog ")) << r.err;
    EXPECT_THAT(r.err, testing::EndsWith("\n\n"));
  }
  // The usage after an error is that of the command that failed.
  Tree t;
  EXPECT_THAT(t.Run({"version", "--foo"}).err, HasSubstr("Usage:\n  prog version [flags]\n"));
}

TEST(CommandTest, UnknownCommandHasNoUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Unknown commands print only a hint, with no usage block. A word after -- is still taken as a
  // command name. A near miss such as verison, or a prefix such as comp, brings a suggestion;
  // under completion the message names "prog completion".
  const Case cases[] = {
      {{"-c", "x", "extra"}, "Error: unknown command \"extra\" for \"prog\"\nRun 'prog --help' for usage.\n"},
      {{"extra"}, "Error: unknown command \"extra\" for \"prog\"\nRun 'prog --help' for usage.\n"},
      {{"-c", "x", "--", "extra"}, "Error: unknown command \"extra\" for \"prog\"\nRun 'prog --help' for usage.\n"},
      {{"verison"},
       "Error: unknown command \"verison\" for \"prog\"\n\nDid you mean this?\n\tversion\n\nRun 'prog --help' for usage.\n"},
      {{"comp"},
       "Error: unknown command \"comp\" for \"prog\"\n\nDid you mean this?\n\tcompletion\n\nRun 'prog --help' for usage.\n"},
      {{"completion", "nothing"},
       "Error: unknown command \"nothing\" for \"prog completion\"\nRun 'prog completion --help' for usage.\n"},
  };
  for (const Case& c : cases) {
    Tree t;
    auto r = t.Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // No action runs.
    EXPECT_TRUE(t.ran.empty());
  }
}

TEST(CommandTest, HelpAndVersion) {
  // Usage lists both [flags] and [command]. The commands appear in name order, padded to one
  // column, including the completion and help commands Execute adds. The flags appear in long-name
  // order, with -h, --help added.
  const std::string rootHelp =
      "Long text\nover two lines\n\n"
      "Usage:\n  prog [flags]\n  prog [command]\n\n"
      "Available Commands:\n"
      "  completion  Generate the autocompletion script for the specified shell\n"
      "  help        Help about any command\n"
      "  version     Print version information\n\n"
      "Flags:\n"
      "  -c, --config string   Path to configuration file (required)\n"
      "  -h, --help            help for prog\n"
      "  -v, --verbose         Say more\n\n"
      "Use \"prog [command] --help\" for more information about a command.\n";
  const std::string versionHelp =
      "Print version information\n\nUsage:\n  prog version [flags]\n\nFlags:\n  -h, --help   help for version\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // --help wins over running the action, even after other flags, and "help version" matches
  // "version -h". Version ignores extra args. Help on an unknown topic still succeeds, printing a
  // message and the root's usage.
  const Case cases[] = {
      {{"-h"}, rootHelp},
      {{"--help"}, rootHelp},
      {{"help"}, rootHelp},
      {{"-c", "x", "--help"}, rootHelp},
      {{"version", "-h"}, versionHelp},
      {{"help", "version"}, versionHelp},
      {{"version"}, "prog 1.0\n"},
      {{"version", "ignored", "args"}, "prog 1.0\n"},
      {{"help", "nothing"}, "Unknown help topic \"nothing\"\nUsage:\n  prog [flags]\n"},
  };
  for (const Case& c : cases) {
    Tree t;
    auto r = t.Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Pages that end at the usage line are checked by prefix only, since more text follows.
    if (c.out.ends_with("[flags]\n")) {
      EXPECT_THAT(r.out, StartsWith(c.out));
    } else {
      EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    }
  }
}

TEST(CommandTest, CompletionRequests) {
  struct Case {
    std::vector<std::string> words;  // after __complete; the last is being typed
    std::string out;
  };
  // Each answer lists candidates one per line, then a line of ':' and a number: 0 here while a
  // flag's value is typed, 4 otherwise. Flags come long before short, in name order. After a flag
  // and its value, subcommands are offered again, and an unknown command offers nothing.
  const Case cases[] = {
      {{""}, "completion\nhelp\nversion\n:4\n"},
      {{"ver"}, "version\n:4\n"},
      {{"-"}, "--config\n-c\n--help\n-h\n--verbose\n-v\n:4\n"},
      {{"--c"}, "--config\n:4\n"},
      {{"-c", ""}, ":0\n"},
      {{"--config", "a"}, ":0\n"},
      {{"-c", "x", "v"}, "version\n:4\n"},
      {{"help", "c"}, "completion\n:4\n"},
      {{"completion", ""}, "bash\nfish\npowershell\nzsh\n:4\n"},
      {{"version", "-"}, "--help\n-h\n:4\n"},
      {{"nosuch", ""}, ":4\n"},
  };
  for (const Case& c : cases) {
    Tree t;
    std::vector<std::string> args{"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto r = t.Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.words);
  }
}

TEST(CommandTest, CompletionScripts) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    Tree t;
    auto r = t.Run({"completion", shell});
    EXPECT_EQ(r.status, 0);
    // Each script calls back through __complete under the program's name.
    EXPECT_THAT(r.out, HasSubstr("__complete")) << shell;
    EXPECT_THAT(r.out, HasSubstr("prog")) << shell;
  }
  Tree t;
  auto r = t.Run({"completion"});
  EXPECT_EQ(r.status, 0);
  // Without a shell, completion prints its own usage and still succeeds.
  EXPECT_THAT(r.out, HasSubstr("Usage:\n  prog completion [command]\n"));
}

TEST(CommandTest, MarkUnknownFlag) {
  Command c("x", "y");
  auto st = c.MarkFlagRequired("nope");
  ASSERT_FALSE(st);
  // The message names the flag with a single dash.
  EXPECT_EQ(st.error().Message(), "no such flag -nope");
}

}  // namespace
}  // namespace tallowgate::cli
