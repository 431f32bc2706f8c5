// Error values: wrapping keeps data as data, kinds survive wrapping, and the
// propagation macros pass errors and values through.
#include <gtest/gtest.h>

#include <cerrno>

#include "support/error.h"

namespace holt {
namespace {

TEST(ErrorWrap, PrefixAndInnerAreDataNotFormats) {
  // A path or an inner text holding "%w" or "%s" is kept byte for byte.
  Error e = wrap("open database q/%w/bad.db: ", makeError("file is not a database %w %s"));
  EXPECT_EQ(e.text, "open database q/%w/bad.db: file is not a database %w %s");
  Error s = wrap("the token was refused (", makeError("401 Unauthorized"), "); run holt login");
  EXPECT_EQ(s.text, "the token was refused (401 Unauthorized); run holt login");
  ASSERT_NE(s.inner, nullptr);
  EXPECT_EQ(s.inner->text, "401 Unauthorized");
}

TEST(ErrorKind, KindsSurviveWrappingAndAreFoundThroughTheChain) {
  Error base = makeError(ErrorKind::unauthorized, "401 Unauthorized");
  Error outer = wrap("a: ", wrap("b: ", base));
  EXPECT_EQ(outer.kind, ErrorKind::unauthorized);
  EXPECT_TRUE(outer.is(ErrorKind::unauthorized));
  EXPECT_FALSE(outer.is(ErrorKind::timeout));
  // An outer kind set on purpose keeps the inner one reachable.
  Error retagged = withKind(outer, ErrorKind::peerFailure);
  EXPECT_TRUE(retagged.is(ErrorKind::peerFailure));
  EXPECT_TRUE(retagged.is(ErrorKind::unauthorized));
  EXPECT_FALSE(makeError("plain").is(ErrorKind::notFound));
  EXPECT_EQ(errorKindName(ErrorKind::storageFull), "storageFull");
}

TEST(ErrorKind, SystemErrorsCarryWhatTheirCodeMeans) {
  struct row {
    int err;
    ErrorKind kind;
  };
  for (auto [err, kind] : {row{ENOENT, ErrorKind::notFound}, row{ENOSPC, ErrorKind::storageFull},
                           row{EDQUOT, ErrorKind::storageFull}, row{EACCES, ErrorKind::other}}) {
    Error e = sysError("open", "/x", err);
    EXPECT_EQ(e.kind, kind) << e.text;
  }
}

Result<int> half(int n) {
  if (n % 2 != 0) return fail(ErrorKind::invalidInput, "odd");
  return n / 2;
}

Status check(int n) {
  if (n < 0) return fail("negative");
  return {};
}

Result<int> quarter(int n) {
  HOLT_TRY(check(n));
  HOLT_TRY_ASSIGN(int h, half(n));
  HOLT_TRY_ASSIGN(h, half(h));
  return h;
}

TEST(ErrorTry, PassesErrorsAndValuesThrough) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(-4).error().text, "negative");
  EXPECT_EQ(quarter(6).error().kind, ErrorKind::invalidInput);
  EXPECT_EQ(quarter(3).error().text, "odd");
}

}  // namespace
}  // namespace holt
