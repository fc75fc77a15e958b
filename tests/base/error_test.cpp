/*
 * Checks Error's wrap chain and message, identity by ErrorKind constant, errno kept through wraps,
 * typed details found by type, and the Fail and WrapErr helpers of Result.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tallowgate {
namespace {

const ErrorKind ErrSample{"sample failure"};
// Two kinds with equal text let the test show that Is compares the constant, not the message.
const ErrorKind ErrOther{"sample failure"};  // same text, other identity

TEST(Error, WrapBuildsTheContextChain) {
  Error cause("no such file or directory");
  Error e = cause.Wrap("reading config file").Wrap("failed to load config");
  // Each Wrap puts its text in front with ": ", and Cause is one level in.
  EXPECT_EQ(e.Message(), "failed to load config: reading config file: no such file or directory");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "reading config file: no such file or directory");
}

TEST(Error, IdentityIsByConstantNotByText) {
  Error e = Error(ErrSample).Wrap("parsing");
  EXPECT_TRUE(e.Is(ErrSample));
  EXPECT_FALSE(e.Is(ErrOther));
  EXPECT_FALSE(Error("sample failure").Is(ErrSample));
}

TEST(Error, ErrnoSurvivesWrappingButIsBareOnlyUnwrapped) {
  Error bare = Error::FromErrno(EEXIST);
  EXPECT_TRUE(bare.IsBareErrno(EEXIST));
  Error wrapped = bare.Wrap("creating link");
  EXPECT_EQ(wrapped.Errno(), EEXIST);
  // Errno sees through the wrap; IsBareErrno holds only for the unwrapped error.
  EXPECT_FALSE(wrapped.IsBareErrno(EEXIST));
}

TEST(Error, RecordDetailIsFoundThroughWrapping) {
  struct Overlap {
    int vlan;
  };
  // The Overlap record stays reachable by its type from the outer error.
  Error e = Error(ErrSample, "VLAN custs.7 clash", Overlap{7}).Wrap("invalid giaddr_map");
  ASSERT_NE(e.Detail<Overlap>(), nullptr);
  EXPECT_EQ(e.Detail<Overlap>()->vlan, 7);
  // An error with no record of that type gives null.
  EXPECT_EQ(Error("x").Detail<Overlap>(), nullptr);
}

TEST(Result, FailAndWrapErr) {
  auto f = []() -> Result<int> { return Fail("boom"); };
  auto g = [&]() -> Result<int> {
    auto r = f();
    if (!r) return WrapErr(r, "outer");
    return *r;
  };
  auto r = g();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "outer: boom");
}

}  // namespace
}  // namespace tallowgate
