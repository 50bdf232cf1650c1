#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::lang {

// Replaces {{name}} and {{name:-default}} in a text by the values of one lookup function. Nested
// placeholders resolve innermost first, values are scanned again, and \{{ writes a literal {{.
// Holds nothing that changes after creation, so one engine may serve several threads.
class Substitutor {
public:
    // The placeholder syntax, named as the templates document it.
    // NOLINTBEGIN(readability-identifier-naming)
    static constexpr std::string_view PREFIX = "{{";
    static constexpr std::string_view SUFFIX = "}}";
    static constexpr std::string_view VALUE_DELIMITER = ":-";
    static constexpr char ESCAPE = '\\';
    // NOLINTEND(readability-identifier-naming)
    static constexpr int kDefaultMaxIterations = 100;
    static constexpr const char* kMaxIterationsKey = "kelpforge.substitutor.max-iterations";

    // Name and default (absent when the placeholder has none) -> value, or absent.
    using Lookup = std::function<std::optional<std::string>(
        const std::string& name, const std::optional<std::string>& defaultValue)>;
    // Name -> value, or absent; the default is applied by getOrDefault.
    using NameLookup = std::function<std::optional<std::string>(const std::string& name)>;

    // `maxIterations` bounds how deep values may nest placeholders (the service reads it from the
    // process setting `kMaxIterationsKey`, see parseMaxIterations).
    explicit Substitutor(Lookup lookup, int maxIterations = kDefaultMaxIterations);
    explicit Substitutor(NameLookup lookup, int maxIterations = kDefaultMaxIterations);
    virtual ~Substitutor() = default;

    // Passes until one changes nothing, then every \{{ becomes {{. Throws InvalidStateError,
    // naming the text's beginning, when values keep bringing placeholders back beyond the nesting
    // limit (a value that holds its own placeholder inside a longer text never settles).
    virtual std::string replace(const std::string& text) const;
    std::optional<std::string> replace(const std::optional<std::string>& text) const;
    std::string replace(const char* text) const { return replace(std::string(text)); }

    // Resolves one placeholder: the lookup's value, else the default. A runtime error of the
    // lookup gives the default when there is one, else it passes to the caller of replace().
    virtual std::optional<std::string>
    getOrDefault(const std::string& name, const std::optional<std::string>& defaultValue) const;

    // One pass: resolves the first placeholder (or one nested group) of the text.
    std::string substitute(const std::string& text, int iteration) const;

    int maxIterations() const { return maxIterations_; }

    // The nested groups that enclose the placeholder being resolved on this thread, outermost
    // first: each is the text of a group's key before its inner "{{" (so a value that will become
    // part of an outer placeholder's name can be told from one that will not). Empty outside a
    // nested group.
    static const std::vector<std::string>& enclosingGroups();

    // The placeholder being resolved on this thread as its text wrote it, when nested
    // placeholders built its name or default: each inner one by its own text in place of its value
    // (`kelpforge-base64:{{db.token}}`), so what names a placeholder never carries a value. Null
    // when it was written as it is looked up, and outside replace().
    struct Written {
        std::string name;
        std::optional<std::string> defaultValue;
    };
    static const Written* written();

    // The limit a setting text gives: decimal, hexadecimal ("0x", "0X", "#") or octal (leading
    // "0"), optionally signed; the default for anything else.
    static int parseMaxIterations(const std::optional<std::string>& text);

private:
    struct Pass;
    // One pass from `from` on; records what it did so replace() can resume and bound the work.
    std::string substitute(const std::string& text, int iteration, size_t from, Pass* pass) const;

    Lookup lookup_;
    int maxIterations_;
};

} // namespace kelpforge::core::lang
