// The library's own exception classes and their messages.
#include "robot/exception.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Binding to the base reference lets handlers for std::runtime_error catch this class, with the
// message passed through unchanged.
TEST(Exception, CarriesItsMessageAsARuntimeError) {
  const robot::Exception e("clock unavailable");
  const std::runtime_error& base = e;
  EXPECT_STREQ(base.what(), "clock unavailable");
}

// The whole text is compared, double space included, so rewording it in the library means changing
// it here too.
TEST(Exception, TimeNotInitializedHasItsFixedMessage) {
  const robot::TimeNotInitializedException e;
  const robot::Exception& base = e;
  EXPECT_EQ(std::string(base.what()),
            "Cannot use robot::Time::now() before the first node has been created or "
            "robot::start() has been called.  If this is a standalone app or test that just uses "
            "robot::Time and does not communicate over ROBOT, you may also call "
            "robot::Time::init()");
}

}  // namespace
