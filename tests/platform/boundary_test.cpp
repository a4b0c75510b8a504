// The edge of the layer: every exception a call's work throws becomes the call's answer.
#include "boundary.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

namespace {

TEST(Boundary, EveryExceptionBecomesTheAnswer) {
  EXPECT_EQ(platform::GuardedStatus([] { return Ok; }), Ok);
  EXPECT_EQ(platform::GuardedStatus([]() -> Status { throw std::bad_alloc(); }), OutOfMemory);
  EXPECT_EQ(platform::GuardedStatus([]() -> Status { throw std::bad_array_new_length(); }), OutOfMemory);
  // A thread or lock the system refuses is a resource that ran out, as the codecs take it too.
  EXPECT_EQ(platform::GuardedStatus([]() -> Status {
              throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            }),
            OutOfMemory);
  EXPECT_EQ(platform::GuardedStatus([]() -> Status { throw std::length_error("too long"); }), GenericError);
  EXPECT_EQ(platform::GuardedStatus([]() -> Status { throw 42; }), GenericError);
  EXPECT_EQ(platform::Guarded(0, -1, [] { return 7; }), 7);
  EXPECT_EQ(platform::Guarded(0, -1, []() -> int { throw std::bad_alloc(); }), 0);
  EXPECT_EQ(platform::Guarded(0, -1, []() -> int { throw std::runtime_error("library"); }), -1);
}

}  // namespace
