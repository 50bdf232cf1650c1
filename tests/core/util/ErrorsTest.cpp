#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::util {
namespace {

TEST(ErrorsTest, AnErrorNeverSuppressesItself) {
    auto error = std::make_exception_ptr(InvalidStateError("leaving"));
    try {
        std::rethrow_exception(error);
    } catch (KelpforgeError& e) {
        e.addSuppressed(error);
        e.addSuppressed(std::make_exception_ptr(InvalidStateError("other")));
        EXPECT_EQ(e.suppressed().size(), 1u);
    }
    EXPECT_EQ(errors::text(error),
              "kelpforge::core::util::InvalidStateError: leaving\n"
              "\tSuppressed: kelpforge::core::util::InvalidStateError: other\n");
}

} // namespace
} // namespace kelpforge::core::util
