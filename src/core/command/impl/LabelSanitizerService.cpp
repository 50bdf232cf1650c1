/*
 * Cleans a text in passes, first folding refused characters to "_", then halving "__", then
 * stripping both ends to a letter or digit, and gives up the tail of a result still above
 * kMaxLength for a hash suffix.
 */
#include "core/command/impl/LabelSanitizerService.hpp"

#include "core/util/Hashing.hpp"

#include <string>

namespace kelpforge::core::command::impl {

namespace {

bool isAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isKept(char c) {
    return isAlphanumeric(c) || c == '_' || c == '-' || c == '.';
}

// Gives a view into the caller's text, valid no longer than that text; input without a letter or
// digit, such as "_-.", comes back empty.
std::string_view alphanumericCore(std::string_view text) {
    while (!text.empty() && !isAlphanumeric(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && !isAlphanumeric(text.back())) {
        text.remove_suffix(1);
    }
    return text;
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
    std::string halved;
    halved.reserve(replaced.size());
    // "a/_b" arrives here as "a__b" and leaves as "a_b".
    for (size_t i = 0; i < replaced.size(); ++i) {
        halved.push_back(replaced[i]);
        if (replaced[i] == '_' && i + 1 < replaced.size() && replaced[i + 1] == '_') {
            ++i; // the pair gives one "_"; the next pass starts after it
        }
    }
    std::string_view kept = alphanumericCore(halved);
    if (kept.size() <= kMaxLength) {
        return std::string(kept);
    }
    std::string suffix = "-" + util::hashing::cutNameSuffix(value);
    // The cut can land just after a "_", "-" or ".", so the head is trimmed again before the
    // suffix brings its own "-".
    std::string_view head = alphanumericCore(kept.substr(0, kMaxLength - suffix.size()));
    return std::string(head) + suffix;
}

} // namespace kelpforge::core::command::impl
