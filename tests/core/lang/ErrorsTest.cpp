/*
 * Checks that an error offered to itself as suppressed is ignored while another one is kept, and
 * that the printed text lists the kept one, indented, beneath the main line.
 */
#include "core/lang/Errors.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::lang {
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
              "kelpforge::core::lang::InvalidStateError: leaving\n"
              "\tSuppressed: kelpforge::core::lang::InvalidStateError: other\n");
}

} // namespace
} // namespace kelpforge::core::lang
