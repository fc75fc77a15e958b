// Quoting of text for messages and log values.
#pragma once

#include <string>
#include <string_view>

namespace tallowgate {

// The text in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t
// \v, other control bytes and invalid UTF-8 as \xNN, non-printable code
// points as \uNNNN; printable UTF-8 is kept. Used wherever a message quotes a
// name that came from outside ("interface \"eth9\" not found: ...").
std::string Quote(std::string_view text);

// True when text must be quoted to be read back unambiguously in a
// key=value log line: anything but printable ASCII other than space, double
// quote and backslash.
bool NeedsQuoting(std::string_view text);

}  // namespace tallowgate
