/*
 * Checks that an error keeps its identity through wrapping, so that Is finds the sentinel at any
 * depth tested here whatever the text says, and that an empty Error counts as no failure.
 */
#include "errors/error.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

const Error ErrSentinel = Error::New("sentinel");

TEST(ErrorTest, WrappedErrorsStayRecognisable) {
  const Error wrapped = Error::Wrap("reading config", ErrSentinel);
  EXPECT_EQ(wrapped.Text(), "reading config: sentinel");
  EXPECT_TRUE(Is(wrapped, ErrSentinel));
  EXPECT_TRUE(Is(Error::Wrap("outer", wrapped), ErrSentinel));

  // Unlike Wrap, WithCause takes the whole text as given and adds only the link to the cause.
  const Error detailed = Error::WithCause("sentinel: detail", ErrSentinel);
  EXPECT_EQ(detailed.Text(), "sentinel: detail");
  EXPECT_TRUE(Is(detailed, ErrSentinel));
}

TEST(ErrorTest, IdentityNotTextDecides) {
  // Same text but a separate New call, hence a different identity.
  const Error lookalike = Error::New("sentinel");
  EXPECT_FALSE(Is(lookalike, ErrSentinel));
  EXPECT_FALSE(Is(Error{}, ErrSentinel));
  EXPECT_TRUE(Is(Error{}, Error{}));
  EXPECT_FALSE(Is(ErrSentinel, Error{}));
}

TEST(ErrorTest, EmptyErrorMeansNoFailure) {
  const Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_FALSE(none.Cause());
  // An empty cause adds nothing, not even the colon.
  EXPECT_EQ(Error::Wrap("context", none).Text(), "context");
}

TEST(ErrorTest, FromErrnoNamesTheStepAndTheSystemsText) {
  EXPECT_EQ(Error::FromErrno("open spool", ENOENT).Text(), "open spool: No such file or directory");
}

}  // namespace
}  // namespace kestrel
