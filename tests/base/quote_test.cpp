/*
 * Checks that Quote wraps text in double quotes and escapes quotes, backslashes, control
 * characters and invalid UTF-8, and when NeedsQuoting asks for quoting.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace tallowgate {
namespace {

TEST(Quote, EscapesControlAndInvalidBytes) {
  // std::string fields let a case hold a NUL: the length 5 keeps it and the x after it.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"eth1", R"("eth1")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable UTF-8 kept
      {"bad\xff", R"("bad\xff")"},            // invalid UTF-8 byte
      {"\xc2\x85", R"("\u0085")"},            // C1 control
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Quote, NeedsQuotingOnlyForSpecialCharacters) {
  EXPECT_FALSE(NeedsQuoting("custs.100.200"));
  // Empty text needs no quoting, though Quote writes it as two quote marks.
  EXPECT_FALSE(NeedsQuoting(""));
  // Any non-ASCII byte counts, even printable UTF-8.
  for (const char* s : {"a b", "a\"b", "a\\b", "a\nb", "caf\xc3\xa9", "\x7f"})
    EXPECT_TRUE(NeedsQuoting(s)) << s;
}

}  // namespace
}  // namespace tallowgate
