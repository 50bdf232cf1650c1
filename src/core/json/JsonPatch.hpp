#pragma once

#include "core/json/JsonRecord.hpp"

namespace kelpforge::core::json {

// An RFC 6902 patch, checked when made (operation names, pointers, required members), applied as
// often as needed from any thread; applying gives a new document.
class JsonPatch {
public:
    // Throws InvalidArgumentError naming the faulty operation by index.
    explicit JsonPatch(Json operations);

    const Json& operations() const { return operations_; }
    // Throws InvalidArgumentError when an operation cannot be carried out (missing target,
    // failed "test", removal of the whole document).
    Json apply(const Json& document) const;

    // The operations that turn source into target: members in the source's order (diffed,
    // else removed), then the target's new members added; arrays index by index; any other
    // differing pair replaced. Surplus array elements are removed from the highest index down, so
    // the operations apply one after another.
    static Json diff(const Json& source, const Json& target);

private:
    Json operations_;
};

} // namespace kelpforge::core::json
