// Line layouts, levels and filter directives of the configured logger.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <source_location>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "log/logger.h"
#include "log/output.h"

namespace tallowgate::log {
// Declared here and defined at the end of the file under #line directives, so the caller tests get
// source_locations whose file and line are set by hand rather than by where each test sits.
extern const std::source_location kAtLine7, kAtLine97, kAtLine117, kAtLine1234;
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// A fixed Unix time used by FixedClock and the FormatTest cases. With offset 3600 it renders an
// hour later with "+01:00". With offset 0 it renders the same hour with "Z".
constexpr int64_t kNow = 1740834309;  // 2025-03-01T13:05:09Z

// Lines of the loggers built by Configure/InitConsole, at a fixed instant.
class LayoutTest : public ::testing::Test {
 protected:
  // NO_COLOR is cleared so escapes appear unless a test sets it. Each finished line is appended
  // under mu_, because logger threads may write concurrently, and the clock is pinned one hour
  // east of UTC.
  void SetUp() override {
    unsetenv("NO_COLOR");
    testing::OverrideWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    SetClock(3600);
  }
  // Restores the real writer and clock and rebuilds the initial console logger, so no test
  // inherits another's configuration.
  void TearDown() override {
    unsetenv("NO_COLOR");
    testing::OverrideWriter({});
    testing::OverrideClock({});
    InitConsole();
  }
  // offset is in seconds east of UTC. 3600 yields "+01:00" in RFC 3339 text and 0 yields "Z".
  void SetClock(int32_t offset) { testing::OverrideClock(testing::FixedClock(kNow, offset)); }
  // Returns a copy taken under the lock, so a caller can inspect it while other threads are still
  // appending.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Unless exactly one line was captured, returns a text such as "<0 lines>" or "<2 lines>" and
  // keeps the buffer. That way a failed EXPECT_EQ shows the count.
  std::string Take() {
    std::lock_guard lock(mu_);
    if (lines_.size() != 1) return fmt::format("<{} lines>", lines_.size());
    std::string l = lines_[0];
    lines_.clear();
    return l;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One info event carrying one field of each builder kind. JSON keeps the call order. The console
// puts error first, then the other fields sorted by key. Dur prints 1500 ms as 1500.
void EveryKind() {
  const std::vector<std::string> names{"a", "b c"};
  AtInfo()
      .Str("interface", "eth1")
      .Int("count", -3)
      .Uint8("ttl", 64)
      .Bool("ipv6", true)
      .Dur("took", std::chrono::milliseconds(1500))
      .Strs("names", names)
      .Err(tallowgate::Error("dial: no route"))
      .Msg("Relayed");
}

TEST_F(LayoutTest, JSONGoldenLines) {
  Init({.FilterDirectives = "trace", .JSONOutput = true, .WithTimestamps = true});
  EveryKind();
  EXPECT_EQ(Take(),
            R"({"level":"info","interface":"eth1","count":-3,"ttl":64,"ipv6":true,"took":1500,)"
            R"("names":["a","b c"],"error":"dial: no route","time":"2025-03-01T14:05:09+01:00","message":"Relayed"})"
            "\n");

  SetClock(0);
  // With file locations on, the JSON line gains both time and caller even though WithTimestamps is
  // false.
  Init({.FilterDirectives = "trace", .JSONOutput = true, .WithTimestamps = false, .WithFileLocations = true});
  const std::source_location here = std::source_location::current();
  AtDebug().Str("k", "v").Msg("", here);  // an empty message has no key
  EXPECT_EQ(Take(), fmt::format(R"({{"level":"debug","k":"v","time":"2025-03-01T13:05:09Z","caller":"layout_test.cpp:{:03}"}})"
                                "\n",
                                here.line()));

  // By default there is neither time nor caller, so only level and message remain.
  Init({.FilterDirectives = "trace", .JSONOutput = true});
  AtWarn().Msg("bare");
  EXPECT_EQ(Take(), "{\"level\":\"warn\",\"message\":\"bare\"}\n");
}

TEST_F(LayoutTest, ConsoleGoldenLines) {
  Init({.FilterDirectives = "trace", .WithTimestamps = true});
  EveryKind();
  // Console order: time, three-letter level, bold message, then fields. The error field comes
  // first, the rest are sorted by key, and string values with spaces are quoted.
  EXPECT_EQ(Take(),
            "\x1b[90m2025-03-01T14:05:09+01:00\x1b[0m \x1b[32mINF\x1b[0m \x1b[1mRelayed\x1b[0m "
            "\x1b[36merror=\x1b[0m\x1b[31m\x1b[1m\"dial: no route\"\x1b[0m\x1b[0m \x1b[36mcount=\x1b[0m-3 "
            "\x1b[36minterface=\x1b[0meth1 \x1b[36mipv6=\x1b[0mtrue \x1b[36mnames=\x1b[0m[\"a\",\"b c\"] "
            "\x1b[36mtook=\x1b[0m1500 \x1b[36mttl=\x1b[0m64\n");

  // Timestamps off: the time part reads <nil>; debug and trace messages are
  // not bold; an empty message leaves its part out.
  Init({.FilterDirectives = "trace", .WithTimestamps = false});
  // Fields are added b before a, but the console prints them sorted.
  AtDebug().Str("b", "2").Str("a", "1").Msg("plain");
  EXPECT_EQ(Take(), "\x1b[90m<nil>\x1b[0m DBG plain \x1b[36ma=\x1b[0m1 \x1b[36mb=\x1b[0m2\n");
  AtTrace().Msg("");
  EXPECT_EQ(Take(), "\x1b[90m<nil>\x1b[0m \x1b[34mTRC\x1b[0m\n");

  // File locations bring the time with them, even with timestamps off.
  SetClock(0);
  Init({.FilterDirectives = "trace", .WithTimestamps = false, .WithFileLocations = true});
  const std::source_location here = std::source_location::current();
  // The caller precedes the message, separated by " >".
  AtError().Msg("boom", here);
  EXPECT_EQ(Take(), fmt::format("\x1b[90m2025-03-01T13:05:09Z\x1b[0m \x1b[31mERR\x1b[0m \x1b[1mlayout_test.cpp:{:03}"
                                "\x1b[0m\x1b[36m >\x1b[0m \x1b[1mboom\x1b[0m\n",
                                here.line()));
}

TEST_F(LayoutTest, InitialConsoleLogger) {
  // The minimum is first raised to error, to show that InitConsole resets it to trace.
  SetMinLevel(Level::kError);
  // The base instant plus 8 h 02 min at offset 0 is 21:07:09. The kitchen layout drops the seconds
  // and uses a 12-hour clock, giving "9:07PM".
  testing::OverrideClock(testing::FixedClock(kNow + 8 * 3600 + 2 * 60, 0));  // 21:07 UTC
  InitConsole();
  EXPECT_EQ(MinLevel(), Level::kTrace);
  AtInfo().Str("config", "/etc/tallowgate.yaml").Msg("Starting tallowgate");
  EXPECT_EQ(Take(),
            "\x1b[90m9:07PM\x1b[0m \x1b[32mINF\x1b[0m \x1b[1mStarting tallowgate\x1b[0m "
            "\x1b[36mconfig=\x1b[0m/etc/tallowgate.yaml\n");
}

TEST_F(LayoutTest, NoColor) {
  struct Case {
    const char* value;
    bool escapes;
  };
  // Only a nonempty NO_COLOR strips escapes. Set but empty, the line keeps them.
  for (const Case& c : {Case{"1", false}, Case{"", true}}) {
    setenv("NO_COLOR", c.value, 1);
    Init({.FilterDirectives = "trace", .WithTimestamps = true});
    AtError().Err(tallowgate::Error("x y")).Str("k", "v").Msg("m");
    const std::string line = Take();
    EXPECT_EQ(line.find('\x1b') != std::string::npos, c.escapes) << "NO_COLOR=" << c.value << ": " << line;
    if (!c.escapes) {
      EXPECT_EQ(line, "2025-03-01T14:05:09+01:00 ERR m error=\"x y\" k=v\n");
    }
  }
}

TEST_F(LayoutTest, ConsoleQuoting) {
  // NO_COLOR=1 keeps the expected strings free of escape sequences.
  setenv("NO_COLOR", "1", 1);
  Init({.FilterDirectives = "trace"});
  struct Case {
    std::string value, shown;
  };
  // A value prints bare unless it holds a space, quote, backslash, control byte or non-ASCII byte;
  // "=" and "," stay bare, and an empty value prints nothing. Otherwise it is quoted with
  // JSON-style escapes.
  const Case cases[] = {
      {"eth1", "eth1"},
      {"a=b,c", "a=b,c"},
      {"", ""},
      {"a b", R"("a b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\x)", R"("C:\\x")"},
      {"tab\there\n", R"("tab\there\n")"},
      {"\x01", R"("\x01")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},  // invalid UTF-8 reads as U+FFFD, as in the JSON line
  };
  for (const Case& c : cases) {
    AtInfo().Str("k", c.value).Msg("");
    // The time part reads "<nil>" because neither timestamps nor file locations are on, and the
    // empty message adds no part.
    EXPECT_EQ(Take(), "<nil> INF k=" + c.shown + "\n") << c.value;
  }
}

// The JSON lines read back by an independent parser (Python's json).
TEST_F(LayoutTest, JSONParsesBack) {
  Init({.FilterDirectives = "trace", .JSONOutput = true, .WithTimestamps = true});
  const std::vector<std::string> list{"x\"y", ""};
  AtDebug()
      .Str("s", "q\"b\\s\n\t\r\b\f\x01\x1f\x7f caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80")
      .Str("bad", "a\xFF\xC3(\xED\xA0\x80z")  // stray byte, truncated pair, surrogate
      .Str("k\"ey", "v")
      .Dur("d1", std::chrono::microseconds(250))
      .Dur("d2", std::chrono::nanoseconds(1))
      .Dur("d3", std::chrono::nanoseconds(-1234567))
      .Int("min", INT64_MIN)
      .Bool("f", false)
      .Strs("list", list)
      .Strs("empty", std::span<const std::string>())
      .Msg("multi\nline");
  const std::vector<std::string> lines = Lines();
  // Exactly one line, whose only line feed is the final one, so the line feeds inside the message
  // and values were all escaped.
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].back(), '\n');
  ASSERT_EQ(lines[0].find('\n'), lines[0].size() - 1);

  // mkstemp replaces XXXXXX with a unique suffix and opens the file. The line goes through that
  // file, so it never passes through the shell's quoting.
  char path[] = "/tmp/tallowgate-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, lines[0].data(), lines[0].size()), static_cast<ssize_t>(lines[0].size()));
  close(fd);
  // parse_float=Decimal keeps the duration digits exact. object_pairs_hook=list keeps key order
  // and would expose duplicate keys. ascii() prints escapes, so the comparison is byte-stable.
  const std::string cmd = fmt::format(
      "python3 -c 'import json,sys,decimal\n"
      "for l in open(sys.argv[1], encoding=\"utf-8\"):\n"
      "  print(ascii(json.loads(l, parse_float=decimal.Decimal, object_pairs_hook=list)))' {}",
      path);
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) got.append(buf, n);
  // Zero means Python exited normally, i.e. every line parsed as JSON.
  EXPECT_EQ(pclose(p), 0);
  unlink(path);
  // Each invalid byte sequence in "bad" becomes U+FFFD. Durations appear as milliseconds with an
  // exact fraction: 250 µs is 0.25 and 1 ns is 0.000001.
  EXPECT_EQ(got,
            "[('level', 'debug'), "
            R"(('s', 'q"b\\s\n\t\r\x08\x0c\x01\x1f\x7f caf\xe9 \u2028 \U0001f600'), )"
            R"(('bad', 'a\ufffd\ufffd(\ufffd\ufffd\ufffdz'), ('k"ey', 'v'), )"
            "('d1', Decimal('0.25')), ('d2', Decimal('0.000001')), ('d3', Decimal('-1.234567')), "
            "('min', -9223372036854775808), ('f', False), ('list', ['x\"y', '']), ('empty', []), "
            "('time', '2025-03-01T14:05:09+01:00'), ('message', 'multi\\nline')]\n");
}

TEST(FormatTest, TimesAndDurations) {
  struct TimeCase {
    int64_t t;
    int32_t offset;
    TimeLayout layout;
    const char* want;
  };
  // Base instant minus 13 h at offset 0 is 00:05, shown as "12:05AM". Minus 1 h 05 min is
  // 12:00:09, shown as "12:00PM". Both midnight and noon print as 12.
  const TimeCase times[] = {
      {kNow, 3600, TimeLayout::kRFC3339, "2025-03-01T14:05:09+01:00"},
      {kNow, 0, TimeLayout::kRFC3339, "2025-03-01T13:05:09Z"},
      {kNow, -(5 * 3600 + 30 * 60), TimeLayout::kRFC3339, "2025-03-01T07:35:09-05:30"},
      {kNow - 13 * 3600, 0, TimeLayout::kKitchen, "12:05AM"},
      {kNow - 3600 - 5 * 60, 0, TimeLayout::kKitchen, "12:00PM"},
      {kNow, 3600, TimeLayout::kKitchen, "2:05PM"},
  };
  for (const TimeCase& c : times) EXPECT_EQ(FormatTime({c.t, c.offset}, c.layout), c.want);

  using namespace std::chrono;
  struct DurCase {
    nanoseconds d;
    const char* want;
  };
  // Whole milliseconds have no decimal point. Fractions keep only significant digits, down to the
  // nanosecond. INT64_MIN nanoseconds prints in full, with its sign and all six fractional digits.
  const DurCase durs[] = {
      {milliseconds(1500), "1500"}, {microseconds(250), "0.25"}, {nanoseconds(1), "0.000001"},
      {nanoseconds(0), "0"},        {seconds(-90), "-90000"},    {nanoseconds(INT64_MIN), "-9223372036854.775808"},
  };
  for (const DurCase& c : durs) EXPECT_EQ(FormatMillis(c.d), c.want);
}

TEST(FormatTest, CallerText) {
  // The file's directory is dropped and the line is padded to at least three digits. 1234 keeps
  // all four.
  EXPECT_EQ(CallerText(kAtLine7), "loop.cpp:007");
  EXPECT_EQ(CallerText(kAtLine97), "loop.cpp:097");
  EXPECT_EQ(CallerText(kAtLine117), "loop.cpp:117");
  EXPECT_EQ(CallerText(kAtLine1234), "bare.cpp:1234");
}

TEST(DirectivesTest, Table) {
  using L = Level;
  struct Case {
    const char* text;
    Level global;
    std::map<std::string, Level, std::less<>> targets;
  };
  // Unreadable levels and an empty text leave the global level at warn. A later global level wins
  // ("info,warn" gives warn). Case and surrounding spaces are ignored. A later duplicate target
  // wins ("x = error" then "x=trace" gives trace). "a=b=c" gives target a the level warn.
  const Case cases[] = {
      {"", L::kWarn, {}},
      {" , ,", L::kWarn, {}},
      {"debug", L::kDebug, {}},
      {"info,warn", L::kWarn, {}},
      {" INFO ", L::kInfo, {}},
      {"Warning", L::kWarn, {}},
      {"fatal", L::kWarn, {}},
      {"verbose", L::kWarn, {}},
      {"none", L::kWarn, {}},
      {"off", L::kDisabled, {}},
      {"OFF", L::kDisabled, {}},
      {"disabled", L::kDisabled, {}},
      {"a=b=c", L::kWarn, {{"a", L::kWarn}}},
      {"=debug", L::kWarn, {{"", L::kDebug}}},
      {"warn,tallowgate/relay=trace", L::kWarn, {{"tallowgate/relay", L::kTrace}}},
      {"tallowgate/relay=debug", L::kWarn, {{"tallowgate/relay", L::kDebug}}},
      {",tallowgate/a=info, x = error ,x=trace,trace", L::kTrace, {{"tallowgate/a", L::kInfo}, {"x", L::kTrace}}},
  };
  for (const Case& c : cases) {
    const FilterDirectives d = ParseFilterDirectives(c.text);
    EXPECT_EQ(d.Global, c.global) << '"' << c.text << '"';
    EXPECT_EQ(d.Targets, c.targets) << '"' << c.text << '"';
  }
}

TEST_F(LayoutTest, FilteringByMinimumLevel) {
  Init({.FilterDirectives = "warn,tallowgate/relay=trace", .JSONOutput = true});
  EXPECT_EQ(Global().GlobalLevel(), Level::kWarn);
  EXPECT_EQ(Global().CategoryLevels().at("tallowgate/relay"), Level::kTrace);
  AtDebug().Msg("hidden");
  // Debug is below the global warn, so the event is dropped and its builder reports itself
  // inactive.
  EXPECT_FALSE(AtDebug().Active());
  AtWarn().Msg("shown");
  EXPECT_THAT(Lines(), ElementsAre("{\"level\":\"warn\",\"message\":\"shown\"}\n"));

  Logger* const before = &Global();
  Init({.FilterDirectives = "off", .JSONOutput = true});
  // Init reconfigures the same Logger object in place instead of replacing it.
  EXPECT_EQ(&Global(), before);
  EXPECT_EQ(Global().Config().FilterDirectives, "off");
  AtError().Err(tallowgate::Error("x")).Msg("suppressed");
  EXPECT_EQ(Lines().size(), 1u);

  // Reload writes its message through the new logger only.
  Global().Reload({.FilterDirectives = "error", .JSONOutput = true});
  EXPECT_EQ(Lines().size(), 1u);
  Global().Reload({.FilterDirectives = "info", .JSONOutput = true});
  EXPECT_EQ(Lines().back(), "{\"level\":\"info\",\"message\":\"Logging configuration reloaded\"}\n");
}

// Reconfiguring while other threads log: every line is whole, in one of
// the two layouts.
TEST_F(LayoutTest, ReplacementNeverSplitsAnEvent) {
  // NO_COLOR makes the console lines plain text that a prefix can match.
  setenv("NO_COLOR", "1", 1);
  Init({.FilterDirectives = "info", .JSONOutput = true});
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) AtInfo().Int("t", t).Int("i", i).Msg("tick");
    });
  }
  // The layout is flipped between JSON and console 200 times while three threads log 300 lines
  // each. All 900 lines must arrive.
  for (int i = 0; i < 200; ++i) Init({.FilterDirectives = "info", .JSONOutput = i % 2 == 1});
  for (auto& th : loggers) th.join();
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 900u);
  for (const std::string& l : lines) {
    // A line that mixed the two layouts, or carried a stray line feed, would fail both checks.
    const bool json = l.starts_with("{\"level\":\"info\",\"t\":") && l.ends_with(",\"message\":\"tick\"}\n");
    const bool console = l.starts_with("<nil> INF tick i=") && l.find(" t=") != std::string::npos &&
                         l.ends_with("\n") && l.find('\n') == l.size() - 1;
    EXPECT_TRUE(json || console) << l;
  }
}

TEST_F(LayoutTest, FatalWritesThenExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fatal line is expected on stderr, where EXPECT_EXIT matches its text. The second block
  // shows the exit happens even when nothing is written.
  EXPECT_EXIT(
      {
        testing::OverrideWriter({});
        setenv("NO_COLOR", "1", 1);
        InitConsole();
        AtFatal().Err(tallowgate::Error("no such flag")).Msg("Failed to mark flag as required");
      },
      ::testing::ExitedWithCode(1), "FTL Failed to mark flag as required error=\"no such flag\"");
  // Below the minimum level nothing is written, but the process still ends.
  EXPECT_EXIT(
      {
        SetMinLevel(Level::kDisabled);
        AtFatal().Msg("unseen");
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace tallowgate::log

// Caller locations at chosen lines: #line sets what source_location sees.
namespace tallowgate::log {
#line 7 "/build/src/relay/loop.cpp"
const std::source_location kAtLine7 = std::source_location::current();
#line 97
// A #line without a file name keeps the previous one, so this location reads "loop.cpp:097".
const std::source_location kAtLine97 = std::source_location::current();
#line 117
const std::source_location kAtLine117 = std::source_location::current();
#line 1234 "bare.cpp"
// A name with no directory is used as it stands: "bare.cpp:1234".
const std::source_location kAtLine1234 = std::source_location::current();
}  // namespace tallowgate::log
