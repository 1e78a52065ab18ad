/*
 * Throws each of the four exception types and catches it through a base class to check that what()
 * still returns the text given to the constructor, then pins the numeric error codes.
 */
#include "vorn/exceptions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

template <typename E>
void expectSameTextThroughEveryBase(const char* name) {
  try {
    throw E(std::string("explanation of ") + name);
  } catch (const vorn::TransformException& e) {
    EXPECT_STREQ(e.what(), (std::string("explanation of ") + name).c_str()) << name;
  }
  // The second round passes a C string instead of a std::string and catches the object as
  // std::exception.
  try {
    throw E(name);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), name) << name;
  }
}

TEST(TransformException, EverySubclassCarriesItsTextThroughEveryBase) {
  expectSameTextThroughEveryBase<vorn::LookupException>("LookupException");
  expectSameTextThroughEveryBase<vorn::ConnectivityException>("ConnectivityException");
  expectSameTextThroughEveryBase<vorn::ExtrapolationException>("ExtrapolationException");
  expectSameTextThroughEveryBase<vorn::InvalidArgumentException>("InvalidArgumentException");
}

TEST(TransformErrorCode, HasTheFourFixedValues) {
  EXPECT_EQ(vorn::Success, 0);
  EXPECT_EQ(vorn::LookupFailure, 1);
  EXPECT_EQ(vorn::ConnectivityFailure, 2);
  EXPECT_EQ(vorn::ExtrapolationFailure, 3);
}

}  // namespace
