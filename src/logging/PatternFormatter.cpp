/*
 * Compiles a log pattern once into an ordered list of items, then builds each line by asking every
 * item for its text and joining the answers. The character after a '%' selects a parser from a
 * table; that parser may read further to tell a long name from a short one, and returns the item
 * with the position where reading resumes. Plain text gathers in a buffer that becomes a constant
 * item when the next item or the end is reached. Syntax errors throw during construction, so
 * format() has none to handle.
 */
#include "logging/PatternFormatter.hpp"

#include "core/util/Errors.hpp"
#include "core/util/RandomUuid.hpp"
#include "core/util/Text.hpp"
#include "core/util/ThreadName.hpp"
#include "logging/DateTimes.hpp"

#include <algorithm>
#include <iterator>

namespace kelpforge::logging {
namespace {

using core::util::InvalidArgumentError;
using Item = PatternFormatter::Item;
using Text = std::optional<std::string>;

class Constant : public Item {
public:
    explicit Constant(std::string text) : text_(std::move(text)) {}
    Text extract(const PatternFormatter&, const LogRecord&) const override { return text_; }

private:
    std::string text_;
};

// The layout is parsed once, when the item is built, and reused for each record. A custom layout
// receives UTC fields. "%d{}" still counts as a custom layout, an empty one, and does not fall
// back to the ISO form.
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

// Counts from the moment this item was built, which is when the pattern was parsed. The steady
// clock keeps the figure from jumping when the system time is changed.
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

// An unset class name prints as nothing, whereas an unset logger name is passed on as absent and
// appears as "null".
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

// Escaping comes after formatMessage() so that it covers the finished text. A missing message
// stays missing, and format() writes "null" for it.
class Message : public Item {
public:
    Text extract(const PatternFormatter&, const LogRecord& record) const override {
        auto message = Formatter::formatMessage(record);
        if (message) {
            return core::util::text::escapeControls(*message, true);
        }
        return message;
    }
};

// Without an error this yields an empty string rather than an absent value, so the line gets
// neither "null" nor a blank line. The leading newline is added after escaping and therefore stays
// a real line break.
class Exception : public Item {
public:
    Text extract(const PatternFormatter&, const LogRecord& record) const override {
        if (!record.getError()) {
            return std::string();
        }
        return "\n" +
               core::util::text::escapeControls(
                   core::util::text::trim(core::util::errors::text(record.getError())), true);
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
        return core::util::ThreadName::get();
    }
};

// Asks for a new value at each extraction, so two %uuid items in one pattern do not share one, and
// formatting a record again does not repeat it.
class Uuid : public Item {
public:
    Text extract(const PatternFormatter&, const LogRecord&) const override {
        return core::util::RandomUuid::next();
    }
};

// The index may equal the pattern's size but not exceed it, or substr throws. Near the end substr
// returns a shorter piece, which simply fails to match. Parsers meet this because a selector
// letter exists at at + 1, making at + 2 at most the size.
bool continuesWith(std::string_view pattern, size_t index, std::string_view expected) {
    return pattern.substr(index, expected.size()) == expected;
}

[[noreturn]] void refuse(std::string_view pattern, const std::string& what) {
    throw InvalidArgumentError(what + " (in the log pattern '" + std::string(pattern) + "')");
}

// One item read from the pattern and the position after it.
struct Parsed {
    std::shared_ptr<const Item> item;
    size_t next;
};

// Each parser gets the position of the item's '%'; its selector letter is the next character.
using ItemParser = Parsed (*)(std::string_view pattern, size_t at);

// For letters with no longer spelling: reading resumes right after the letter, so "%Cx" is the
// class name followed by a literal x.
template <class T>
Parsed single(std::string_view, size_t at) {
    return {std::make_shared<T>(), at + 2};
}

Parsed newLine(std::string_view, size_t at) {
    return {std::make_shared<Constant>("\n"), at + 2};
}

// %c is the logger, %class the source class.
Parsed classOrLogger(std::string_view pattern, size_t at) {
    // A partial match is not an error: "%clash" is the logger name followed by the literal "lash".
    if (continuesWith(pattern, at + 2, "lass")) {
        return {std::make_shared<ClassName>(), at + 6};
    }
    return {std::make_shared<LoggerName>(), at + 2};
}

// %l and %level are the level, %logger the logger.
Parsed levelOrLogger(std::string_view pattern, size_t at) {
    if (continuesWith(pattern, at + 2, "ogger")) {
        return {std::make_shared<LoggerName>(), at + 7};
    }
    return {std::make_shared<LevelName>(),
            continuesWith(pattern, at + 2, "evel") ? at + 6 : at + 2};
}

// %m and %message are the message, %method the source method.
Parsed messageOrMethod(std::string_view pattern, size_t at) {
    if (continuesWith(pattern, at + 2, "ethod")) {
        return {std::make_shared<MethodName>(), at + 7};
    }
    return {std::make_shared<Message>(),
            continuesWith(pattern, at + 2, "essage") ? at + 8 : at + 2};
}

// %d or %date, with an optional {layout}.
Parsed date(std::string_view pattern, size_t at) {
    size_t next = continuesWith(pattern, at + 2, "ate") ? at + 5 : at + 2;
    if (next >= pattern.size() || pattern[next] != '{') {
        return {std::make_shared<Date>(), next};
    }
    // The first '}' ends the layout, so a layout cannot contain one. In "%d{HH}" next is 2 and
    // close is 5, which gives the layout "HH" and resumes at 6.
    size_t close = pattern.find('}', next + 1);
    if (close == std::string_view::npos) {
        refuse(pattern,
               "The date layout opened at index " + std::to_string(next) + " has no closing '}'");
    }
    return {std::make_shared<Date>(pattern.substr(next + 1, close - next - 1)), close + 1};
}

// Unlike %c or %l, a bare %e is refused; the short form of this item is %x.
Parsed exception(std::string_view pattern, size_t at) {
    if (!continuesWith(pattern, at + 2, "xception")) {
        throw InvalidArgumentError("Only %exception can start with %e");
    }
    return {std::make_shared<Exception>(), at + 10};
}

// %t and %threadName are the thread's name, %threadId its id.
Parsed thread(std::string_view pattern, size_t at) {
    if (!continuesWith(pattern, at + 2, "hread")) {
        return {std::make_shared<ThreadName>(), at + 2};
    }
    // Reaching at + 7 is within bounds only because "hread" has already matched. A plain "%thread"
    // names neither form and is refused, while "%t" followed by other text is accepted above.
    if (continuesWith(pattern, at + 7, "Name")) {
        return {std::make_shared<ThreadName>(), at + 11};
    }
    if (continuesWith(pattern, at + 7, "Id")) {
        return {std::make_shared<ThreadId>(), at + 9};
    }
    throw InvalidArgumentError("Only %threadId or %threadName can start with %t");
}

Parsed uuid(std::string_view pattern, size_t at) {
    if (!continuesWith(pattern, at + 2, "uid")) {
        throw InvalidArgumentError("Only %uuid can start with %u");
    }
    return {std::make_shared<Uuid>(), at + 5};
}

// Letters are case-sensitive: 'c' and 'C' select different items. The search stops at the first
// match, so a second entry for a letter would never be reached. '%' has no entry because parse()
// handles "%%" before looking here.
constexpr std::pair<char, ItemParser> kItemParsers[] = {
    {'n', newLine},
    {'r', single<DurationSinceStartup>},
    {'C', single<ClassName>},
    {'M', single<MethodName>},
    {'x', single<Exception>},
    {'T', single<ThreadId>},
    {'c', classOrLogger},
    {'l', levelOrLogger},
    {'m', messageOrMethod},
    {'d', date},
    {'e', exception},
    {'t', thread},
    {'u', uuid},
};

[[noreturn]] void unsupported(std::string_view pattern, size_t at) {
    // Name the whole character, not just its first byte.
    size_t length = 1;
    // The cast matters where char is signed, since a byte above 0x7F would be negative and fail
    // the comparison. In UTF-8 the lead byte gives the length: 0xE2 means three bytes.
    auto lead = static_cast<unsigned char>(pattern[at + 1]);
    if (lead >= 0xC0) {
        length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    }
    throw InvalidArgumentError("Unsupported item: '%" +
                               std::string(pattern.substr(at + 1, length)) + "'");
}

} // namespace

PatternFormatter::PatternFormatter(std::string_view pattern) : items_(parse(pattern)) {}

// On a match this returns the index of the last matched character, not the one after: "ate" found
// at 2 gives 4. Without a match the index comes back unchanged, and a one-character match gives
// that same result.
size_t PatternFormatter::eatIf(std::string_view expected, std::string_view pattern, size_t index) {
    return continuesWith(pattern, index, expected) ? index + expected.size() - 1 : index;
}

std::vector<std::shared_ptr<const Item>> PatternFormatter::parse(std::string_view pattern) {
    std::vector<std::shared_ptr<const Item>> items;
    std::string literal;
    // Skipping an empty buffer keeps adjacent items such as "%l%m" from getting an empty constant
    // between them.
    auto flushLiteral = [&] {
        if (!literal.empty()) {
            items.push_back(std::make_shared<Constant>(literal));
            literal.clear();
        }
    };
    size_t i = 0;
    while (i < pattern.size()) {
        if (pattern[i] != '%') {
            literal += pattern[i++];
            continue;
        }
        // Must come before the selector is read, as there is no character after a final '%'.
        if (i + 1 >= pattern.size()) {
            refuse(pattern, "A '%' ends the pattern: write %% for a percent sign");
        }
        char selector = pattern[i + 1];
        // An escaped percent sign joins the running literal, so "100%% done" becomes the single
        // constant "100% done".
        if (selector == '%') {
            literal += '%';
            i += 2;
            continue;
        }
        const auto* entry = std::find_if(std::begin(kItemParsers), std::end(kItemParsers),
                                         [&](const auto& e) { return e.first == selector; });
        if (entry == std::end(kItemParsers)) {
            unsupported(pattern, i);
        }
        // The text before the item has to be stored first, or it would appear after the item in
        // the output.
        flushLiteral();
        Parsed parsed = entry->second(pattern, i);
        items.push_back(std::move(parsed.item));
        i = parsed.next;
    }
    flushLiteral();
    return items;
}

// Adds no line ending of its own; a pattern that wants one must contain %n or a newline. The
// reserved 128 bytes are only a starting size, and longer lines grow the string.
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
