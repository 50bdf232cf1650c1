/*
 * Tests which of two streams the console handlers write to, and what arrives there. Apart from the
 * encoding name test, a test gives a handler two captured streams and a formatter that returns the
 * bare message, publishes records and compares the captured text. StandardHandler splits by level,
 * with INFO and below going to the first stream and higher levels to the second, while
 * StdoutHandler sends its records to the first whatever their level. The formatter has to be set
 * before the first publish, or the compared text would not be the bare message.
 */
#include "logging/StandardHandler.hpp"
#include "logging/StdoutHandler.hpp"

#include "support/CapturedStream.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kelpforge::logging {
namespace {

using kelpforge::support::CapturedStream;

// Just the message, so tests see exactly what reached which stream.
class MessageOnly : public Formatter {
public:
    // Throws for the message "fail" so that a test can provoke a formatter failure; an absent
    // message comes out as an empty line.
    std::string format(const LogRecord& record) const override {
        if (record.getMessage() == "fail") {
            throw std::runtime_error("formatter broke");
        }
        return record.getMessage().value_or("") + "\n";
    }
};

// The flag stdoutOnly picks the handler class and toError names the stream that must receive the
// line.
struct RouteCase {
    const char* label;
    Level level;
    bool stdoutOnly;
    bool toError;
};

class ConsoleRoutingTest : public ::testing::TestWithParam<RouteCase> {};

// The level 801 marks the border: INFO itself still goes to the output, a level just above it
// already to the error stream.
TEST_P(ConsoleRoutingTest, SplitsByLevel) {
    CapturedStream out;
    CapturedStream err;
    // Both branches must yield one type, so the pointer to StdoutHandler converts to a pointer to
    // its base StandardHandler.
    std::unique_ptr<StandardHandler> handler =
        GetParam().stdoutOnly ? std::make_unique<StdoutHandler>(out.stream(), err.stream())
                              : std::make_unique<StandardHandler>(out.stream(), err.stream());
    handler->setFormatter(std::make_shared<MessageOnly>());
    handler->publish(LogRecord(GetParam().level, std::string("line")));
    // Both streams are compared in full, so a line written twice or to both fails as well.
    EXPECT_EQ(out.text(), GetParam().toError ? "" : "line\n");
    EXPECT_EQ(err.text(), GetParam().toError ? "line\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleRoutingTest,
    ::testing::Values(RouteCase{"SevereToError", Level::SEVERE, false, true},
                      RouteCase{"WarningToError", Level::WARNING, false, true},
                      RouteCase{"JustAboveInfoToError", Level::parse("801"), false, true},
                      RouteCase{"InfoToOutput", Level::INFO, false, false},
                      RouteCase{"ConfigToOutput", Level::CONFIG, false, false},
                      RouteCase{"FinestToOutput", Level::FINEST, false, false},
                      RouteCase{"StdoutTakesSevere", Level::SEVERE, true, false},
                      RouteCase{"StdoutTakesFinest", Level::FINEST, true, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ConsoleHandlerTest, ThresholdsAndClose) {
    CapturedStream out;
    CapturedStream err;
    StdoutHandler handler(out.stream(), err.stream());
    handler.setFormatter(std::make_shared<MessageOnly>());
    // OFF holds back even SEVERE.
    handler.setLevel(Level::OFF);
    handler.publish(LogRecord(Level::SEVERE, std::string("off")));
    handler.setLevel(Level::WARNING);
    handler.publish(LogRecord(Level::INFO, std::string("info")));
    // Closing does not silence the handler: a record published afterwards that meets the WARNING
    // threshold is still written, and it is the only one of the three to get through.
    handler.close();
    handler.publish(LogRecord(Level::WARNING, std::string("after close")));
    EXPECT_EQ(out.text(), "after close\n");
}

TEST(ConsoleHandlerTest, FormatterFailureIsPrintedAndTheNextRecordWritten) {
    CapturedStream out;
    CapturedStream err;
    StandardHandler handler(out.stream(), err.stream());
    handler.setFormatter(std::make_shared<MessageOnly>());
    // The exception must stay inside publish; if it escaped, the test would fail here and the next
    // record would never be published.
    handler.publish(LogRecord(Level::INFO, std::string("fail")));
    handler.publish(LogRecord(Level::INFO, std::string("next")));
    EXPECT_EQ(out.text(), "next\n");
    EXPECT_NE(err.text().find("formatter broke"), std::string::npos);
}

TEST(ConsoleHandlerTest, WritesUtf8WhateverTheEncoding) {
    CapturedStream out;
    CapturedStream err;
    StdoutHandler handler(out.stream(), err.stream());
    handler.setFormatter(std::make_shared<MessageOnly>());
    handler.setEncoding(std::string("ISO-8859-1"));
    handler.publish(LogRecord(Level::INFO, std::string("\xc3\xa9")));
    EXPECT_EQ(out.text(), "\xc3\xa9\n");
    // A lone E9 byte is not valid UTF-8, so it becomes EF BF BD, the replacement character. The
    // captured text accumulates, hence the first line appears again in the expectation.
    handler.publish(LogRecord(Level::INFO, std::string("caf\xe9")));
    EXPECT_EQ(out.text(), "\xc3\xa9\ncaf\xef\xbf\xbd\n");
}

TEST(ConsoleHandlerTest, EncodingNamesAreCheckedEvenWhenUnused) {
    StdoutHandler handler;
    EXPECT_THROW(handler.setEncoding(std::string("EBCDIC-XY")), UnsupportedEncodingError);
    // An alias is accepted and reported back under its canonical name.
    handler.setEncoding(std::string("utf8"));
    EXPECT_EQ(handler.getEncoding().value(), "UTF-8");
}

} // namespace
} // namespace kelpforge::logging
