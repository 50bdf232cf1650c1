#pragma once

#include "core/json/JsonRecord.hpp"

#include <string>
#include <string_view>

namespace kelpforge::core::json {

// An RFC 6901 pointer, checked when made. Reading and removing raise InvalidArgumentError naming
// the pointer when it designates nothing.
class JsonPointer {
public:
    // Throws InvalidArgumentError for a text that is neither empty nor starts with "/", or that
    // holds a "~" not followed by 0 or 1.
    explicit JsonPointer(const std::string& text);

    // The constructor's check alone: raises what it would raise for the text, makes nothing.
    static void check(std::string_view text);

    const std::string& text() const { return text_; }
    bool designatesSomething(const Json& document) const;
    const Json& get(const Json& document) const;
    // A new document without what the pointer designates; the whole document cannot be removed.
    Json remove(const Json& document) const;

    // One reference token escaped for a pointer text ("~" as "~0", "/" as "~1").
    static std::string escape(const std::string& token);

    const Json::json_pointer& pointer() const { return pointer_; }

private:
    std::string text_;
    Json::json_pointer pointer_;
};

} // namespace kelpforge::core::json
