#pragma once

#include "logging/DateTimes.hpp"

#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::logging {

// The file-name pattern of the rotating file handler, read by us and never handed to a
// printf-style function: %s is the date, %sH the date and hour, %sHm the date, hour and minute
// (the letters belong to the marker), %d with an optional 0 flag and width of at most two digits
// the index, %% a percent sign. A marker means the same in a folder and in the file name.
//
// The date text of a pattern has the finest layout any of its markers uses (yyyy-MM-dd,
// yyyy-MM-dd-HH or yyyy-MM-dd-HH-mm); each marker writes the leading part of it that its own
// layout covers, so the file changes as soon as any marker's text does.
class LogFileName {
public:
    // Throws InvalidArgumentError naming `key` when the pattern is malformed.
    LogFileName(std::string pattern, const std::string& key);

    // The path for a date text and an index.
    std::string format(const std::string& date, int index) const;
    // The date text of a local time in the pattern's layout.
    std::string dateText(const CivilTime& time) const;
    // A date text of the right layout, to find the log folder: zeros for every digit.
    const std::string& sampleDate() const { return sampleDate_; }
    // Recognises the names (not paths) of the files this pattern makes.
    const std::regex& namePattern() const { return namePattern_; }
    const std::string& namePatternText() const { return namePatternText_; }
    // Without an index every opening gives the same name.
    bool hasIndex() const { return hasIndex_; }

    // A regular expression that matches the text literally.
    static std::string literalExpression(std::string_view text);

private:
    enum class Layout { Day = 10, Hour = 13, Minute = 16 }; // the length of the date text

    struct Piece {
        enum class Kind { Literal, Date, Index } kind;
        std::string text;
        Layout layout = Layout::Day;
        int width = 0;
        bool zeroPadded = false;
        bool inName = false; // after the last '/' or '\'
    };

    // One function per item; each takes the position of its '%' and returns the position after.
    size_t parseDate(size_t at);
    size_t parseIndex(size_t at, const std::string& key);
    void addLiteral(std::string& literal, size_t end);
    std::string nameExpression() const;

    std::string pattern_;
    size_t nameStart_ = 0; // where the file name begins, after the last '/' or '\'
    std::vector<Piece> pieces_;
    bool hasIndex_ = false;
    Layout layout_ = Layout::Day;
    std::string sampleDate_;
    std::string namePatternText_;
    std::regex namePattern_;
};

} // namespace kelpforge::logging
