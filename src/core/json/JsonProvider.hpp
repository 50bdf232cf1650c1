#pragma once

#include "core/json/JsonPatch.hpp"
#include "core/json/JsonPointer.hpp"
#include "core/json/JsonRecord.hpp"

#include <string>
#include <string_view>

namespace kelpforge::core::json {

// The program's JSON value model, reader and writers, pointers and patches. Holds no state, so
// one instance serves every thread.
class JsonProvider {
public:
    // Reads RFC 8259 text; InvalidArgumentError with line and column on malformed text.
    Json read(std::string_view text) const;
    // Like read(), and the value must be an object (or an array).
    Json readObject(std::string_view text) const;
    Json readArray(std::string_view text) const;

    // Both writers turn bytes that are not UTF-8 into U+FFFD, as a UTF-8 reader of the text would.
    // Compact: no blank or line break between tokens.
    std::string write(const Json& value) const;
    // One member or element per line, two blanks per level, no blank after ":", lines ended by
    // "\n", nothing after the final bracket; empty containers as "{}" and "[]".
    std::string writePretty(const Json& value) const;

    // A string as a JSON string literal, quotes included: '"' and '\' escaped, \b \f \n \r \t,
    // other controls as \u00xx, everything else unchanged.
    static std::string quote(std::string_view text);

    JsonPointer createPointer(const std::string& text) const { return JsonPointer(text); }
    JsonPatch createPatch(const Json& operations) const { return JsonPatch(operations); }
    Json createDiff(const Json& source, const Json& target) const {
        return JsonPatch::diff(source, target);
    }
};

} // namespace kelpforge::core::json
