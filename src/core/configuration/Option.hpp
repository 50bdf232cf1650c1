#pragma once

#include "core/configuration/Config.hpp"
#include "core/configuration/Conversions.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::configuration {

// What help and completion know of one option: its key (may be empty), its default (absent when
// none is declared), its description, and the member that receives it. Key, description and
// member are the declaration's literals (option() takes nothing else): every run builds the
// tables of the classes it creates, and help copies all of them.
struct OptionInfo {
    std::string_view key;
    std::optional<std::string> defaultValue;
    std::string_view description;
    std::string_view member;
};

// One configurable member of class C: declaration plus the conversion into the member.
template <class C>
struct Option {
    OptionInfo info;
    // Converts the text and stores it in the object; throws InvalidArgumentError on bad text.
    std::function<void(C&, const std::string& text, const std::string& key)> assign;
    // Converts the text without storing it (checks declared defaults).
    std::function<void(const std::string& text, const std::string& key)> check;
};

// The key an option is read from: the declared one, or "<class>.<member>" when it is empty.
inline std::string effectiveKey(std::string_view className, const OptionInfo& info) {
    if (!info.key.empty()) {
        return std::string(info.key);
    }
    std::string key;
    key.reserve(className.size() + 1 + info.member.size());
    return key.append(className).append(".").append(info.member);
}

namespace detail {
// Logs a warning for a boolean text that is neither a true nor a false word.
void warnUnclearBoolean(const std::string& key, const std::string& text);
} // namespace detail

// The texts are string literals: a pointer is what keeps a temporary string from being passed.
template <class C, class M>
Option<C> option(M C::*member, const char* memberName, const char* key,
                 std::optional<std::string> defaultValue, const char* description) {
    Option<C> result;
    result.info = {key, std::move(defaultValue), description, memberName};
    result.assign = [member](C& object, const std::string& text, const std::string& optionKey) {
        if constexpr (std::is_same_v<M, bool>) {
            if (!conversions::isTrue(text) && !conversions::isKnownFalse(text)) {
                detail::warnUnclearBoolean(optionKey, text);
            }
        }
        object.*member = convert<M>(text, optionKey);
    };
    result.check = [](const std::string& text, const std::string& optionKey) {
        (void)convert<M>(text, optionKey);
    };
    return result;
}

// The option table of one class: the single source for binding, help and completion.
template <class C>
struct OptionTable {
    std::string className;
    std::vector<Option<C>> options;

    std::vector<OptionInfo> infos() const {
        std::vector<OptionInfo> out;
        out.reserve(options.size());
        for (const auto& o : options) {
            out.push_back(o.info);
        }
        return out;
    }

    // Reads every option from the configuration (or its default) into the object.
    void bind(C& object, const Config& config) const {
        for (const auto& o : options) {
            std::string key = effectiveKey(className, o.info);
            auto value = config.getValue(key);
            if (!value) {
                value = o.info.defaultValue;
            }
            if (value) {
                o.assign(object, *value, key);
            }
        }
    }
};

} // namespace kelpforge::core::configuration
