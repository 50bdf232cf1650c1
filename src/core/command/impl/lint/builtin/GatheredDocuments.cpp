#include "core/command/impl/lint/builtin/GatheredDocuments.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

namespace kelpforge::core::command::impl::lint::builtin {
namespace {

using Descriptor = LintingCheck::LintableDescriptor;

bool before(const Descriptor& a, const std::string& aText, const Descriptor& b,
            const std::string& bText) {
    return std::tie(a.alveolus(), a.descriptor(), aText) <
           std::tie(b.alveolus(), b.descriptor(), bText);
}

// The compact text; bytes that are not UTF-8 are replaced rather than refused.
std::string textOf(const Descriptor& descriptor) {
    return descriptor.json().dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

} // namespace

void GatheredDocuments::put(const std::string& key, const Descriptor& descriptor) {
    std::lock_guard guard(lock_);
    auto [it, inserted] = keyed_.try_emplace(key, descriptor);
    if (!inserted && &it->second.json() != &descriptor.json() &&
        before(it->second, textOf(it->second), descriptor, textOf(descriptor))) {
        it->second = descriptor;
    }
}

std::optional<Descriptor> GatheredDocuments::find(const std::string& key) const {
    std::lock_guard guard(lock_);
    auto it = keyed_.find(key);
    return it == keyed_.end() ? std::nullopt : std::optional<Descriptor>(it->second);
}

void GatheredDocuments::add(const Descriptor& descriptor, bool once) {
    std::lock_guard guard(lock_);
    if (once && !seen_.insert(&descriptor.json()).second) {
        return;
    }
    listed_.push_back(descriptor);
}

std::vector<Descriptor> GatheredDocuments::list() const {
    std::vector<Descriptor> documents;
    {
        std::lock_guard guard(lock_);
        documents = listed_;
    }
    std::vector<std::string> texts;
    texts.reserve(documents.size());
    for (const auto& document : documents) {
        texts.push_back(textOf(document));
    }
    std::vector<size_t> order(documents.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return before(documents[a], texts[a], documents[b], texts[b]);
    });
    std::vector<Descriptor> out;
    out.reserve(documents.size());
    for (size_t index : order) {
        out.push_back(documents[index]);
    }
    return out;
}

} // namespace kelpforge::core::command::impl::lint::builtin
