#include "logging/PatternFormatter.hpp"

#include "core/lang/Errors.hpp"
#include "core/lang/Text.hpp"
#include "core/lang/ThreadName.hpp"
#include "logging/DateTimes.hpp"
#include "logging/RandomUuid.hpp"

namespace kelpforge::logging {
namespace {

using core::lang::InvalidArgumentError;
using Item = PatternFormatter::Item;
using Text = std::optional<std::string>;

class Constant : public Item {
public:
    explicit Constant(std::string text) : text_(std::move(text)) {}
    Text extract(const PatternFormatter&, const LogRecord&) const override { return text_; }

private:
    std::string text_;
};

class Date : public Item {
public:
    Date() = default;
    explicit Date(std::string_view layout) : layout_(DateLayout(layout)) {}
    Text extract(const PatternFormatter&, const LogRecord& record) const override {
        if (!layout_) {
            return DateTimes::isoOffset(record.getInstant());
        }
        return layout_->format(DateTimes::utc(record.getInstant()));
    }

private:
    std::optional<DateLayout> layout_;
};

class DurationSinceStartup : public Item {
public:
    Text extract(const PatternFormatter&, const LogRecord&) const override {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start_)
                                  .count());
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class ClassName : public Item {
public:
    Text extract(const PatternFormatter&, const LogRecord& record) const override {
        return record.getSourceClassName().value_or("");
    }
};

class MethodName : public Item {
public:
    Text extract(const PatternFormatter&, const LogRecord& record) const override {
        return record.getSourceMethodName().value_or("");
    }
};

class LoggerName : public Item {
public:
    Text extract(const PatternFormatter&, const LogRecord& record) const override {
        return record.getLoggerName();
    }
};

class LevelName : public Item {
public:
    Text extract(const PatternFormatter&, const LogRecord& record) const override {
        return std::string(record.getLevel().name());
    }
};

class Message : public Item {
public:
    Text extract(const PatternFormatter&, const LogRecord& record) const override {
        return Formatter::formatMessage(record);
    }
};

class Exception : public Item {
public:
    Text extract(const PatternFormatter&, const LogRecord& record) const override {
        if (!record.getError()) {
            return std::string();
        }
        return "\n" + core::lang::text::trim(core::lang::errors::text(record.getError()));
    }
};

class ThreadId : public Item {
public:
    Text extract(const PatternFormatter&, const LogRecord& record) const override {
        return std::to_string(record.getThreadId());
    }
};

// The thread that formats, not the one that logged.
class ThreadName : public Item {
public:
    Text extract(const PatternFormatter&, const LogRecord&) const override {
        return core::lang::ThreadName::get();
    }
};

class Uuid : public Item {
public:
    Text extract(const PatternFormatter&, const LogRecord&) const override {
        return RandomUuid::next();
    }
};

bool continuesWith(std::string_view pattern, size_t index, std::string_view expected) {
    return pattern.substr(index, expected.size()) == expected;
}

} // namespace

PatternFormatter::PatternFormatter(std::string_view pattern) : items_(parse(pattern)) {}

size_t PatternFormatter::eatIf(std::string_view expected, std::string_view pattern, size_t index) {
    return continuesWith(pattern, index, expected) ? index + expected.size() - 1 : index;
}

std::vector<std::shared_ptr<const Item>> PatternFormatter::parse(std::string_view pattern) {
    std::vector<std::shared_ptr<const Item>> items;
    std::string builder;
    auto flushBuilder = [&] {
        if (!builder.empty()) {
            items.push_back(std::make_shared<Constant>(builder));
            builder.clear();
        }
    };
    auto refuse = [&](const std::string& what) {
        throw InvalidArgumentError(what + " (in the log pattern '" + std::string(pattern) + "')");
    };
    size_t i = 0;
    while (i < pattern.size()) {
        char c = pattern[i];
        if (c != '%') {
            builder += c;
            ++i;
            continue;
        }
        if (i + 1 >= pattern.size()) {
            refuse("A '%' ends the pattern: write %% for a percent sign");
        }
        char selector = pattern[i + 1];
        if (selector == '%') {
            builder += '%';
            i += 2;
            continue;
        }
        flushBuilder();
        size_t next = i + 2; // the character after the item
        std::shared_ptr<const Item> item;
        switch (selector) {
        case 'n':
            item = std::make_shared<Constant>("\n");
            break;
        case 'r':
            item = std::make_shared<DurationSinceStartup>();
            break;
        case 'C':
            item = std::make_shared<ClassName>();
            break;
        case 'M':
            item = std::make_shared<MethodName>();
            break;
        case 'x':
            item = std::make_shared<Exception>();
            break;
        case 'T':
            item = std::make_shared<ThreadId>();
            break;
        case 'c':
            if (continuesWith(pattern, i + 2, "lass")) {
                item = std::make_shared<ClassName>();
                next = i + 6;
            } else {
                item = std::make_shared<LoggerName>();
            }
            break;
        case 'l':
            if (continuesWith(pattern, i + 2, "ogger")) {
                item = std::make_shared<LoggerName>();
                next = i + 7;
            } else {
                item = std::make_shared<LevelName>();
                next = continuesWith(pattern, i + 2, "evel") ? i + 6 : i + 2;
            }
            break;
        case 'm':
            if (continuesWith(pattern, i + 2, "ethod")) {
                item = std::make_shared<MethodName>();
                next = i + 7;
            } else {
                item = std::make_shared<Message>();
                next = continuesWith(pattern, i + 2, "essage") ? i + 8 : i + 2;
            }
            break;
        case 'd': {
            next = continuesWith(pattern, i + 2, "ate") ? i + 5 : i + 2;
            if (next < pattern.size() && pattern[next] == '{') {
                size_t close = pattern.find('}', next + 1);
                if (close == std::string_view::npos) {
                    refuse("The date layout opened at index " + std::to_string(next) +
                           " has no closing '}'");
                }
                item = std::make_shared<Date>(pattern.substr(next + 1, close - next - 1));
                next = close + 1;
            } else {
                item = std::make_shared<Date>();
            }
            break;
        }
        case 'e':
            if (!continuesWith(pattern, i + 2, "xception")) {
                throw InvalidArgumentError("Only %exception can start with %e");
            }
            item = std::make_shared<Exception>();
            next = i + 10;
            break;
        case 't':
            if (continuesWith(pattern, i + 2, "hread")) {
                if (continuesWith(pattern, i + 7, "Name")) {
                    item = std::make_shared<ThreadName>();
                    next = i + 11;
                } else if (continuesWith(pattern, i + 7, "Id")) {
                    item = std::make_shared<ThreadId>();
                    next = i + 9;
                } else {
                    throw InvalidArgumentError("Only %threadId or %threadName can start with %t");
                }
            } else {
                item = std::make_shared<ThreadName>();
            }
            break;
        case 'u':
            if (!continuesWith(pattern, i + 2, "uid")) {
                throw InvalidArgumentError("Only %uuid can start with %u");
            }
            item = std::make_shared<Uuid>();
            next = i + 5;
            break;
        default: {
            // Name the whole character, not just its first byte.
            size_t length = 1;
            auto lead = static_cast<unsigned char>(selector);
            if (lead >= 0xC0) {
                length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            }
            throw InvalidArgumentError("Unsupported item: '%" +
                                       std::string(pattern.substr(i + 1, length)) + "'");
        }
        }
        items.push_back(std::move(item));
        i = next;
    }
    flushBuilder();
    return items;
}

std::string PatternFormatter::format(const LogRecord& record) const {
    std::string out;
    out.reserve(128);
    for (const auto& item : items_) {
        auto text = item->extract(*this, record);
        out += text ? *text : "null";
    }
    return out;
}

} // namespace kelpforge::logging
