#pragma once

#include "core/json/JsonRecord.hpp"
#include "core/util/Errors.hpp"

#include <string>

namespace kelpforge::core::command::impl::lint {

// A member of a linted document that is present with a JSON type a rule cannot read (a JSON
// null where an object is expected, as YAML's `resources:` with nothing after it gives). It keeps
// the address of the offending value so that the document's owner can name its place; the
// address is only meaningful while that document lives.
class MemberTypeError : public util::InvalidArgumentError {
public:
    MemberTypeError(const json::Json& value, std::string member, std::string expected);

    const json::Json* value() const { return value_; }
    const std::string& member() const { return member_; }
    // "an object", "an array".
    const std::string& expected() const { return expected_; }
    // The JSON type of the value with its article: "null", "a string", "an array"...
    const std::string& actual() const { return actual_; }

    // "<place> is <actual> where <expected> is expected".
    std::string describe(const std::string& place) const;

private:
    const json::Json* value_;
    std::string member_;
    std::string expected_;
    std::string actual_;
};

} // namespace kelpforge::core::command::impl::lint
