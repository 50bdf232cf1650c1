/*
 * Compiles a file-name pattern once, in the constructor, into a list of literal, date and index
 * pieces, then uses that list in two ways. format() turns the pieces into a path, while
 * nameExpression() turns those after the last separator into a regular expression that recognises
 * such names. Parsing keeps the finest date layout it meets, so the sample date and dateText()
 * depend on the whole pattern having been read. A malformed marker throws out of the constructor.
 */
#include "logging/LogFileName.hpp"

#include "core/util/Errors.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kelpforge::logging {
namespace {

const char* dateExpression(size_t length) {
    return length == 16   ? R"(\d{4}-\d{2}-\d{2}-\d{2}-\d{2})"
           : length == 13 ? R"(\d{4}-\d{2}-\d{2}-\d{2})"
                          : R"(\d{4}-\d{2}-\d{2})";
}

} // namespace

// Puts a backslash before characters with a meaning in a regular expression, so "a.log" becomes
// "a\.log" and its dot matches no other character.
std::string LogFileName::literalExpression(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}-", c) != nullptr) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

LogFileName::LogFileName(std::string pattern, const std::string& key)
    : pattern_(std::move(pattern)) {
    // For "logs/a.%s.log" the separator is at 4 and nameStart_ is 5, which splits the text into
    // the folder literal "logs/" and the name literal "a.".
    size_t slash = pattern_.find_last_of("/\\");
    nameStart_ = slash == std::string::npos ? 0 : slash + 1;
    std::string literal;
    for (size_t i = 0; i < pattern_.size();) {
        if (i == nameStart_) {
            addLiteral(literal, i); // a literal never spans the folder and the name
        }
        if (pattern_[i] != '%') {
            literal += pattern_[i++];
            continue;
        }
        if (i + 1 >= pattern_.size()) {
            throw core::util::InvalidArgumentError("Bad value '" + pattern_ + "' for " + key +
                                                   ": a '%' ends it; write %% for one");
        }
        if (pattern_[i + 1] == '%') {
            literal += '%';
            i += 2;
            continue;
        }
        addLiteral(literal, i);
        i = pattern_[i + 1] == 's' ? parseDate(i) : parseIndex(i, key);
    }
    addLiteral(literal, pattern_.size());
    // Cut only now that every marker has been seen: a layout_ of 13 keeps "0000-00-00-00".
    sampleDate_ = std::string("0000-00-00-00-00").substr(0, static_cast<size_t>(layout_));
    namePatternText_ = nameExpression();
    namePattern_ = std::regex(namePatternText_);
}

// The end is the position just past the literal in the pattern, so one flushed exactly at
// nameStart_ counts as folder text. An empty literal adds no piece.
void LogFileName::addLiteral(std::string& literal, size_t end) {
    if (!literal.empty()) {
        pieces_.push_back({Piece::Kind::Literal, literal, Layout::Day, 0, false,
                           end > nameStart_ || nameStart_ == 0});
        literal.clear();
    }
}

size_t LogFileName::parseDate(size_t at) {
    // The longest spelling is tested first; otherwise "%sHm" would be taken as an hour marker
    // followed by a literal m.
    Layout layout = pattern_.compare(at, 4, "%sHm") == 0  ? Layout::Minute
                    : pattern_.compare(at, 3, "%sH") == 0 ? Layout::Hour
                                                          : Layout::Day;
    size_t length = layout == Layout::Minute ? 4 : layout == Layout::Hour ? 3 : 2;
    pieces_.push_back({Piece::Kind::Date, {}, layout, 0, false, at >= nameStart_});
    layout_ = std::max(layout_, layout);
    return at + length;
}

size_t LogFileName::parseIndex(size_t at, const std::string& key) {
    size_t j = at + 1;
    bool zero = j < pattern_.size() && pattern_[j] == '0';
    if (zero) {
        ++j;
    }
    size_t widthStart = j;
    while (j < pattern_.size() && std::isdigit(static_cast<unsigned char>(pattern_[j]))) {
        ++j;
    }
    // The two-digit limit also keeps stoi in range. "%03d" gives zero padding and width 3, "%d"
    // gives width 0, and "%100d" is refused.
    if (j >= pattern_.size() || pattern_[j] != 'd' || j - widthStart > 2) {
        throw core::util::InvalidArgumentError(
            "Bad value '" + pattern_ + "' for " + key +
            ": use %s for the date (%sH, %sHm with hour and minute), %d or %03d for the index "
            "and %% for a percent sign");
    }
    int width = j > widthStart ? std::stoi(pattern_.substr(widthStart, j - widthStart)) : 0;
    pieces_.push_back({Piece::Kind::Index, {}, Layout::Day, width, zero, at >= nameStart_});
    hasIndex_ = true;
    return j + 1;
}

std::string LogFileName::nameExpression() const {
    std::string expression;
    for (const Piece& piece : pieces_) {
        if (!piece.inName) {
            continue;
        }
        switch (piece.kind) {
        case Piece::Kind::Literal:
            expression += literalExpression(piece.text);
            break;
        case Piece::Kind::Date:
            expression += dateExpression(static_cast<size_t>(piece.layout));
            break;
        case Piece::Kind::Index:
            // The digit count is left open, so index 1000 written under "%03d" is still
            // recognised.
            expression += R"(\d*)";
            break;
        }
    }
    return expression;
}

std::string LogFileName::format(const std::string& date, int index) const {
    std::string out;
    for (const Piece& piece : pieces_) {
        switch (piece.kind) {
        case Piece::Kind::Literal:
            out += piece.text;
            break;
        case Piece::Kind::Date:
            out += date.substr(0, static_cast<size_t>(piece.layout));
            break;
        case Piece::Kind::Index: {
            std::string digits = std::to_string(index);
            // The width is a minimum: under "%03d" 7 becomes "007" and 1234 stays whole.
            if (static_cast<int>(digits.size()) < piece.width) {
                out.append(static_cast<size_t>(piece.width) - digits.size(),
                           piece.zeroPadded ? '0' : ' ');
            }
            out += digits;
            break;
        }
        }
    }
    return out;
}

// The field order and widths matter because format() cuts this text by position: 10 characters for
// the day, 3 more for the hour and 3 more for the minute.
std::string LogFileName::dateText(const CivilTime& t) const {
    std::string out;
    DateTimes::appendPadded(out, t.year, 4);
    out += '-';
    DateTimes::appendPadded(out, t.month, 2);
    out += '-';
    DateTimes::appendPadded(out, t.day, 2);
    if (layout_ != Layout::Day) {
        out += '-';
        DateTimes::appendPadded(out, t.hour, 2);
    }
    if (layout_ == Layout::Minute) {
        out += '-';
        DateTimes::appendPadded(out, t.minute, 2);
    }
    return out;
}

} // namespace kelpforge::logging
