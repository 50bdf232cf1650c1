/*
 * Words a type mismatch once for the bare member name and again, on request, for a fuller place.
 */
#include "core/command/impl/lint/MemberTypeError.hpp"

namespace kelpforge::core::command::impl::lint {
namespace {

std::string withArticle(const json::Json& value) {
    switch (value.type()) {
    case json::Json::value_t::null:
        return "null";
    case json::Json::value_t::object:
        return "an object";
    case json::Json::value_t::array:
        return "an array";
    case json::Json::value_t::string:
        return "a string";
    case json::Json::value_t::boolean:
        return "a boolean";
    // Integer and floating-point values are separate JSON types but share this wording.
    default:
        return "a number";
    }
}

} // namespace

MemberTypeError::MemberTypeError(const json::Json& value, std::string member, std::string expected)
    : util::InvalidArgumentError("'" + member + "' is " + withArticle(value) + " where " +
                                 expected + " is expected"),
      value_(&value), member_(std::move(member)), expected_(std::move(expected)),
      actual_(withArticle(value)) {}

std::string MemberTypeError::describe(const std::string& place) const {
    return "'" + place + "' is " + actual_ + " where " + expected_ + " is expected";
}

} // namespace kelpforge::core::command::impl::lint
