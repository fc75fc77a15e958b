// The two line layouts: JSON objects and the console's coloured
// key=value lines.
#include <time.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/utf8.h"
#include "log/output.h"

namespace tallowgate::log {
namespace {

const char kHex[] = "0123456789abcdef";

// ANSI SGR codes.
constexpr int kRed = 31, kGreen = 32, kYellow = 33, kBlue = 34, kCyan = 36, kDarkGray = 90, kBold = 1;

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are
// not valid UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing past
// U+10FFFF).
size_t ValidRuneLen(std::string_view s, size_t i) {
  // Only the byte count that DecodeRune returns is used here; the decoded rune itself is thrown
  // away.
  uint32_t rune;
  return DecodeRune(s, i, &rune);
}

// The text as a JSON reader of our own lines sees it: every byte that is not
// part of valid UTF-8 became U+FFFD.
std::string Sanitized(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Moves on by the rune's length when the bytes are valid and by one byte otherwise, so each bad
  // byte becomes its own replacement character and the loop always ends.
  for (size_t i = 0; i < s.size();) {
    const size_t n = ValidRuneLen(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Wraps text in an SGR start code and the reset code when color is on, and appends it bare
// otherwise, so callers pass the flag instead of branching.
void Colorize(std::string& dst, std::string_view text, int code, bool color) {
  if (!color) {
    dst.append(text);
    return;
  }
  fmt::format_to(std::back_inserter(dst), "\x1b[{}m{}\x1b[0m", code, text);
}

std::string_view ConsoleCode(Level l) {
  switch (l) {
    case Level::kTrace: return "TRC";
    case Level::kDebug: return "DBG";
    case Level::kInfo: return "INF";
    case Level::kWarn: return "WRN";
    case Level::kError: return "ERR";
    case Level::kFatal: return "FTL";
    default: return "???";
  }
}

// Zero means no colour: ConsoleLine checks c != 0, so debug's code is written without escape
// sequences.
int ConsoleColor(Level l) {
  switch (l) {
    case Level::kTrace: return kBlue;
    case Level::kInfo: return kGreen;
    case Level::kWarn: return kYellow;
    case Level::kError:
    case Level::kFatal: return kRed;
    default: return 0;  // debug: plain
  }
}

// Writes level first, then each field in insertion order with duplicates kept, then time, caller
// and message. kText values are quoted and escaped, but kJSON values are pasted in raw, so
// whatever produces them must already be valid JSON.
std::string JSONLine(const Record& rec, std::string_view message, const std::string* time,
                     const std::string* caller) {
  std::string line;
  // Only a size guess of 64 bytes plus about 24 per field; the string still grows past it when
  // needed.
  line.reserve(64 + message.size() + rec.fields.size() * 24);
  line += "{\"level\":\"";
  line += LevelName(rec.level);
  line += '"';
  for (const Field& f : rec.fields) {
    line += ',';
    AppendJSONString(line, f.key);
    line += ':';
    if (f.kind == Field::Kind::kText) {
      AppendJSONString(line, f.value);
    } else {
      line += f.value;
    }
  }
  if (time) {
    line += ",\"time\":";
    AppendJSONString(line, *time);
  }
  if (caller) {
    line += ",\"caller\":";
    AppendJSONString(line, *caller);
  }
  // An empty message adds no key at all, so {"level":"info"} followed by a newline is a complete
  // line.
  if (!message.empty()) {
    line += ",\"message\":";
    AppendJSONString(line, message);
  }
  line += "}\n";
  return line;
}

// Parts first (time, level, caller, message; an empty part is left out),
// then the fields sorted by key with "error" in front.
std::string ConsoleLine(const Output& out, const Record& rec, std::string_view message,
                        const std::string* time, const std::string* caller) {
  const bool color = out.color;
  std::string line;
  // Each part is written after a separating space; if write() adds nothing, the line is cut back
  // to its length before that space, so an empty part leaves no stray space.
  auto part = [&](auto&& write) {
    const size_t before = line.size();
    if (!line.empty()) line += ' ';
    const size_t start = line.size();
    write();
    if (line.size() == start) line.resize(before);
  };
  // Without a timestamp the time part still shows, as <nil>, so a console line always starts with
  // a time column.
  part([&] { Colorize(line, time ? std::string_view(*time) : "<nil>", kDarkGray, color); });
  part([&] {
    const int c = ConsoleColor(rec.level);
    // Debug gets colour 0, so its code is written plain even when colour is on.
    Colorize(line, ConsoleCode(rec.level), c, color && c != 0);
  });
  if (caller) {
    part([&] {
      Colorize(line, *caller, kBold, color);
      Colorize(line, " >", kCyan, color);
    });
  }
  if (!message.empty()) {
    part([&] {
      const std::string text = Sanitized(message);
      // The message is bold only from info up; trace and debug messages stay plain.
      Colorize(line, text, kBold, color && rec.level >= Level::kInfo);
    });
  }

  // A key given twice shows its last value, as a reader of the JSON line
  // into a map would; the reserved keys belong to the parts above.
  std::vector<const Field*> fields;
  for (const Field& f : rec.fields) {
    if (f.key == "level" || f.key == "time" || f.key == "caller" || f.key == "message") continue;
    fields.push_back(&f);
  }
  // Puts error before every other key and sorts the rest by byte order. The sort is stable, so
  // equal keys keep insertion order; for example b=1, error=x, a=2, b=3 becomes error, a, b=1,
  // b=3.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field* a, const Field* b) {
                     if ((a->key == "error") != (b->key == "error")) return a->key == "error";
                     return a->key < b->key;
                   });
  // Equal keys are now adjacent, so replacing the back entry keeps only the last value given for
  // each key: error, a, b=1, b=3 becomes error, a, b=3.
  std::vector<const Field*> unique;
  for (const Field* f : fields) {
    if (!unique.empty() && unique.back()->key == f->key) {
      unique.back() = f;
    } else {
      unique.push_back(f);
    }
  }
  for (const Field* f : unique) {
    if (!line.empty()) line += ' ';
    Colorize(line, f->key + "=", kCyan, color);
    std::string value;
    // Text values are sanitized and then quoted only when NeedsQuoting asks for it; kJSON values
    // such as numbers and arrays are shown as they are.
    if (f->kind == Field::Kind::kText) {
      value = Sanitized(f->value);
      if (NeedsQuoting(value)) value = Quote(value);
    } else {
      value = f->value;
    }
    // The error value is wrapped twice, bold inside red, so it shows as bold red; its key stays
    // cyan like every other key.
    if (f->key == "error" && color) {
      std::string bold;
      Colorize(bold, value, kBold, true);
      Colorize(line, bold, kRed, true);
    } else {
      line += value;
    }
  }
  line += '\n';
  return line;
}

}  // namespace

void AppendJSONString(std::string& dst, std::string_view s) {
  dst += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      const size_t n = ValidRuneLen(s, i);
      if (n == 0) {
        dst += "\\ufffd";
        ++i;
      } else {
        dst.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': dst += "\\\""; break;
      case '\\': dst += "\\\\"; break;
      case '\b': dst += "\\b"; break;
      case '\f': dst += "\\f"; break;
      case '\n': dst += "\\n"; break;
      case '\r': dst += "\\r"; break;
      case '\t': dst += "\\t"; break;
      default:
        if (c < 0x20) {
          dst += "\\u00";
          dst += kHex[c >> 4];
          dst += kHex[c & 15];
        } else {
          dst += static_cast<char>(c);
        }
    }
    ++i;
  }
  dst += '"';
}

// Writes milliseconds with up to six fractional digits and drops trailing zeros: 1500 ms gives
// 1500, 250000 ns gives 0.25, 1 ns gives 0.000001, and -1500000 ns gives -1.5.
std::string FormatMillis(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  // Unsigned so that the most negative duration has a magnitude too.
  const uint64_t mag = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out = ns < 0 ? "-" : "";
  out += std::to_string(mag / 1000000);
  uint64_t frac = mag % 1000000;
  if (frac != 0) {
    std::string digits = fmt::format("{:06}", frac);
    // frac is nonzero here, so find_last_not_of always finds a digit and at least one digit stays.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  return out;
}

std::string FormatTime(const LocalTime& t, TimeLayout layout) {
  // Adds the offset to the epoch seconds and breaks the sum down as UTC, so tm holds local
  // wall-clock time without reading the process's time zone.
  const time_t shifted = static_cast<time_t>(t.unix_seconds + t.utc_offset_seconds);
  struct tm tm {};
  gmtime_r(&shifted, &tm);
  if (layout == TimeLayout::kKitchen) {
    // Hours 0 and 12 both show as 12, so 00:05 gives 12:05AM and 13:07 gives 1:07PM.
    const int h12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    return fmt::format("{}:{:02}{}", h12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // RFC 3339 offsets are whole minutes; seconds of an odd historical
  // offset are dropped.
  const int32_t off_min = t.utc_offset_seconds / 60;
  // A zero offset is written as Z; otherwise the sign comes first, then hh:mm of the magnitude.
  // For example -19800 s is -330 min, written -05:30.
  if (off_min == 0) {
    out += 'Z';
  } else {
    const int32_t a = off_min < 0 ? -off_min : off_min;
    out += fmt::format("{}{:02}:{:02}", off_min < 0 ? '-' : '+', a / 60, a % 60);
  }
  return out;
}

std::string CallerText(const std::source_location& where) {
  std::string_view file = where.file_name();
  if (const size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("{}:{:03}", file, where.line());
}

bool NoColorRequested() {
  const char* v = std::getenv("NO_COLOR");
  // A variable that is set but empty counts as unset, so NO_COLOR= leaves colour on.
  return v != nullptr && *v != '\0';
}

LocalTime SystemClock() {
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  // tm_gmtoff is the local offset at this instant as localtime_r found it, and FormatTime adds it
  // back later to show local time.
  return LocalTime{static_cast<int64_t>(now), static_cast<int32_t>(tm.tm_gmtoff)};
}

std::string FormatLine(const Output& out, const Record& rec, std::string_view message,
                       const LocalTime* time, const std::source_location& where) {
  std::string time_text, caller_text;
  if (time) {
    // JSON lines always get RFC 3339 times, whatever time_layout says; only console lines use the
    // kitchen layout.
    time_text = FormatTime(*time, out.layout == Layout::kJSON ? TimeLayout::kRFC3339 : out.time_layout);
  }
  if (out.caller) caller_text = CallerText(where);
  const std::string* tp = time ? &time_text : nullptr;
  // A null pointer makes JSON leave the key out entirely; the console shows <nil> for a missing
  // time and leaves out a missing caller.
  const std::string* cp = out.caller ? &caller_text : nullptr;
  if (out.layout == Layout::kJSON) return JSONLine(rec, message, tp, cp);
  return ConsoleLine(out, rec, message, tp, cp);
}

}  // namespace tallowgate::log
