#include "core/command/impl/LabelSanitizerService.hpp"

namespace kelpforge::core::command::impl {

namespace {

bool isKept(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

} // namespace

std::string LabelSanitizerService::sanitize(std::string_view value) const {
    std::string replaced;
    replaced.reserve(value.size());
    bool inRun = false;
    for (char c : value) {
        if (isKept(c)) {
            replaced.push_back(c);
            inRun = false;
        } else if (!inRun) {
            replaced.push_back('_');
            inRun = true;
        }
    }
    std::string out;
    out.reserve(replaced.size());
    for (size_t i = 0; i < replaced.size(); ++i) {
        out.push_back(replaced[i]);
        if (replaced[i] == '_' && i + 1 < replaced.size() && replaced[i + 1] == '_') {
            ++i; // the pair gives one "_"; the next pass starts after it
        }
    }
    return out;
}

} // namespace kelpforge::core::command::impl
