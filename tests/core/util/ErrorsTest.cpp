/*
 * Checks how errors carry causes and suppressed errors, and how two renderings print them:
 * errors::text writes one error with what it suppressed, errors::report boils a whole tree of
 * errors down to its separate failures. Small helpers wrap a cause or join parts into such trees,
 * and one parameterised check compares each report as a whole string, so order, line ends and
 * counts all matter. Two tests change an error that is already held by an exception_ptr and rely
 * on the caught reference being that same object.
 */
#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace kelpforge::core::util {
namespace {

TEST(ErrorsTest, AnErrorNeverSuppressesItself) {
    auto error = std::make_exception_ptr(InvalidStateError("leaving"));
    try {
        // Rethrowing and catching by reference reaches the object that error points to, so what is
        // added in the handler shows in errors::text(error) below. A catch by value would only
        // change a copy.
        std::rethrow_exception(error);
    } catch (KelpforgeError& e) {
        e.addSuppressed(error);
        e.addSuppressed(std::make_exception_ptr(InvalidStateError("other")));
        // Two additions leave a count of 1: the error's own pointer is dropped, the other one is
        // kept.
        EXPECT_EQ(e.suppressed().size(), 1u);
    }
    EXPECT_EQ(errors::text(error), "InvalidStateError: leaving\n"
                                   "\tSuppressed: InvalidStateError: other\n");
}

std::exception_ptr withCause(const std::string& message, std::exception_ptr cause) {
    return std::make_exception_ptr(InvalidStateError(message, std::move(cause)));
}

// A join as CompletionFutures makes it: the parts' messages, one a line, the parts suppressed.
std::exception_ptr join(const std::vector<std::exception_ptr>& parts) {
    std::string message;
    for (const auto& part : parts) {
        // The line break goes in front of a part only once there is text before it, so two parts
        // give one break between them and none at either end.
        message += (message.empty() ? "" : "\n") + errors::messageOrType(part);
    }
    InvalidStateError joined(message);
    for (const auto& part : parts) {
        // Added before the move below, so the parts travel with the error. The joined message
        // alone would lose their types and causes, which the expected reports name.
        joined.addSuppressed(part);
    }
    return std::make_exception_ptr(std::move(joined));
}

struct ReportCase {
    const char* name;
    std::exception_ptr error;
    std::string expected;
};

class ErrorsReportTest : public testing::TestWithParam<ReportCase> {};

TEST_P(ErrorsReportTest, TellsEachTextOnce) {
    EXPECT_EQ(GetParam().expected, errors::report(GetParam().error));
}

std::vector<ReportCase> reportCases() {
    // The 1000 parts hold this one pointer, and the report writes the cause once, then the count
    // and the first message, the one for c0. Two separate IoErrors that both say "same" are not
    // merged like that: rule a and rule b keep a line each, and only the repeated cause text is
    // left out.
    auto refused = std::make_exception_ptr(IoError("GET http://h/api failed: refused"));
    std::vector<std::exception_ptr> stopped;
    for (int i = 0; i < 1000; ++i) {
        // One cause shared by every part, as a failed discovery is.
        stopped.push_back(withCause("Can't discover /api for c" + std::to_string(i) +
                                        ": GET http://h/api failed: refused",
                                    refused));
    }
    std::vector<std::exception_ptr> distinct;
    for (int i = 0; i < 25; ++i) {
        distinct.push_back(
            std::make_exception_ptr(InvalidArgumentError("bad " + std::to_string(i))));
    }
    auto disk = std::make_exception_ptr(IoError("disk full"));
    // A cause is left out when the message already quotes it, as "disk full" is in the second
    // case. Joins and CompletionError wrappers get no line of their own, however they are nested:
    // only the errors inside them are told.
    return {
        {"causeShownWhenNew", withCause("Can't write out.json", disk),
         "InvalidStateError: Can't write out.json\ncaused by: IoError: disk full\n"},
        {"causeLeftOutWhenQuoted", withCause("Can't write out.json: disk full", disk),
         "InvalidStateError: Can't write out.json: disk full\n"},
        {"joinOfTwoByItsParts",
         join({std::make_exception_ptr(InvalidArgumentError("bad a")),
               withCause("bad b", std::make_exception_ptr(IoError("gone")))}),
         "InvalidArgumentError: bad a\nInvalidStateError: bad b\ncaused by: IoError: gone\n"},
        {"joinOfJoinsAndWrappedParts",
         join({join({std::make_exception_ptr(
                   CompletionError(std::make_exception_ptr(InvalidArgumentError("bad a"))))}),
               std::make_exception_ptr(
                   CompletionError(std::make_exception_ptr(std::runtime_error("plain"))))}),
         "InvalidArgumentError: bad a\nruntime_error: plain\n"},
        {"oneCauseOnceWithItsCount", join(stopped),
         "IoError: GET http://h/api failed: refused\n"
         "stopped 1000 objects, the first: Can't discover /api for c0\n"},
        {"causesThatOnlyReadAlikeStayApart",
         join({withCause("rule a failed", std::make_exception_ptr(IoError("same"))),
               withCause("rule b failed", std::make_exception_ptr(IoError("same")))}),
         "InvalidStateError: rule a failed\ncaused by: IoError: same\n"
         "InvalidStateError: rule b failed\n"},
        {"manyCausesEndWithACount", join(distinct),
         [] {
             // 25 different failures go in and 20 are listed, "bad 0" to "bad 19"; the closing
             // line counts the other 25 - 20 = 5.
             std::string lines;
             for (int i = 0; i < 20; ++i) {
                 lines += "InvalidArgumentError: bad " + std::to_string(i) + "\n";
             }
             return lines + "and 5 more failures of 5 other causes\n";
         }()},
        {"foreignTypeUnqualified",
         std::make_exception_ptr(std::filesystem::filesystem_error(
             "cannot create directory", std::make_error_code(std::errc::permission_denied))),
         "filesystem_error: filesystem error: cannot create directory: Permission denied\n"},
    };
}

// gtest takes only letters, digits and underscores in these names, and each must be unique within
// the suite.
INSTANTIATE_TEST_SUITE_P(Cases, ErrorsReportTest, testing::ValuesIn(reportCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An error that is its own cause's cause is written once, and the report ends.
TEST(ErrorsReportTest, EndsOnACycle) {
#if defined(__SANITIZE_ADDRESS__)
    // Errors that own each other are never freed: the cycle is the case under test.
    __lsan_disable();
#endif
    auto first = std::make_exception_ptr(InvalidStateError("first"));
    auto second = withCause("second", first);
    try {
        std::rethrow_exception(first);
    } catch (KelpforgeError& e) {
        // Closes the ring: first now suppresses second, whose cause is first. It has to be done
        // afterwards, because second needs first to exist.
        e.addSuppressed(second);
    }
    EXPECT_EQ("InvalidStateError: first\nsuppressed: InvalidStateError: second\n",
              errors::report(first));
#if defined(__SANITIZE_ADDRESS__)
    // Pairs with the disable above, so leaks from later allocations on this thread are reported
    // again.
    __lsan_enable();
#endif
}

} // namespace
} // namespace kelpforge::core::util
