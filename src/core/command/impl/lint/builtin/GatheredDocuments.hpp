#pragma once

#include "core/command/impl/lint/LintingCheck.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kelpforge::core::command::impl::lint::builtin {

// The documents a rule keeps while a run's documents pass by, filed from any number of threads
// at once, and read back in the after-all pass in an order that does not depend on the order or
// the threads they arrived in: by alveolus, descriptor, then the document's compact text. When two
// documents share a key, the one last in that order is kept, as a sequential run in that order
// would keep it.
class GatheredDocuments {
public:
    void put(const std::string& key, const LintingCheck::LintableDescriptor& descriptor);
    std::optional<LintingCheck::LintableDescriptor> find(const std::string& key) const;

    // Keeps the document in the list, repeats included; with `once`, a document object already
    // listed is not listed again.
    void add(const LintingCheck::LintableDescriptor& descriptor, bool once = false);
    std::vector<LintingCheck::LintableDescriptor> list() const;

private:
    mutable std::mutex lock_; // guards keyed_, listed_ and seen_
    std::unordered_map<std::string, LintingCheck::LintableDescriptor> keyed_;
    std::vector<LintingCheck::LintableDescriptor> listed_;
    std::unordered_set<const json::Json*> seen_;
};

} // namespace kelpforge::core::command::impl::lint::builtin
