#pragma once

#include "core/json/JsonPointer.hpp"
#include "core/json/Record.hpp"

#include <functional>
#include <string>
#include <vector>

namespace kelpforge::core::command::impl {

// How the diff command compares one expected object with its live state: both sides lose the
// data the cluster manages (the pointers to strip) and take a canonical form; a JSON Patch from
// the live object to the expected one is computed; operations that only show server-side
// defaults or empty leftovers are dropped. Holds its settings only, so any thread may use it.
class DiffComparison {
public:
    struct Settings {
        std::vector<json::JsonPointer> pointersToStrip;
        std::vector<std::string> ignorableAttributes;
        // The one-element list "<unset>" adds nothing.
        std::vector<std::string> customIgnorableAttributes;
        bool ignoreEmptyRemovals = true;
    };
    // The value a pointer text designates in the live object, or null when it designates nothing.
    using Lookup = std::function<const json::Json*(const std::string& path)>;

    explicit DiffComparison(Settings settings) : settings_(std::move(settings)) {}

    // `ignored` then `custom`, a list that is exactly the one-element "<unset>" skipped.
    // Throws InvalidArgumentError for an entry that is not a JSON Pointer.
    static std::vector<json::JsonPointer> pointersToStrip(const std::vector<std::string>& ignored,
                                                          const std::vector<std::string>& custom);

    const Settings& settings() const { return settings_; }

    // The object without what the pointers designate (pointers that designate nothing are
    // skipped), in canonical form.
    json::Json prepare(const json::Json& object) const;
    // Objects lose their null members and get their members in UTF-16 order, at every depth;
    // arrays keep their order.
    static json::Json sortObjects(const json::Json& value);
    // The add/remove/replace operations that turn `actual` into `expected`: object members in
    // the actual side's order (diffed, else removed), then the expected side's new members
    // added; arrays index by index, extra live elements removed from the highest index down so
    // that the patch applies as written.
    static json::Json doDiff(const json::Json& actual, const json::Json& expected);
    // The filtered patch of one object: both sides prepared, diffed, unimportant operations
    // dropped (removed and replaced values looked up in the prepared live object).
    json::Json compare(const json::Json& expected, const json::Json& actual) const;

    bool isImportantDiff(const json::Json& operation, const Lookup& lookup) const;
    // A one-element array holding a protection finalizer.
    static bool isIgnorableArray(const json::Json& array);
    static bool isIgnorableFinalizer(const json::Json& array);

    // Whether `a` sorts before `b` by UTF-16 code units.
    static bool utf16Less(const std::string& a, const std::string& b);

private:
    Settings settings_;
};

} // namespace kelpforge::core::command::impl
