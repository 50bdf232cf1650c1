/*
 * Files documents under one mutex and hands them back in an order independent of arrival.
 * Documents come in through put(), which keeps one per key, or add(), which appends to a list;
 * find() and list() read those two stores back as copies. before() settles both which of two
 * documents sharing a key survives and how the list is sorted.
 */
#include "core/command/impl/lint/builtin/GatheredDocuments.hpp"

#include <algorithm>
#include <compare>
#include <numeric>
#include <tuple>

namespace kelpforge::core::command::impl::lint::builtin {
namespace {

using Descriptor = LintingCheck::LintableDescriptor;

// The compact text; bytes that are not UTF-8 are replaced rather than refused.
std::string textOf(const Descriptor& descriptor) {
    // An indent of -1 asks for the single-line form.
    return descriptor.json().dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

// By alveolus, descriptor, then compact text, the texts made only when the names tie.
template <class TextA, class TextB>
bool before(const Descriptor& a, const Descriptor& b, const TextA& textOfA, const TextB& textOfB) {
    auto names = std::tie(a.alveolus(), a.descriptor()) <=> std::tie(b.alveolus(), b.descriptor());
    if (std::is_neq(names)) {
        return std::is_lt(names);
    }
    // Full ties answer false both ways, the strict ordering that std::stable_sort requires.
    return textOfA() < textOfB();
}

} // namespace

void GatheredDocuments::put(const std::string& key, const Descriptor& descriptor) {
    std::lock_guard guard(lock_);
    auto [it, inserted] = keyed_.try_emplace(key, descriptor);
    Descriptor& kept = it->second;
    // The address test spares serialising a document against itself. On a full tie the first one
    // filed stays.
    if (!inserted && &kept.json() != &descriptor.json() &&
        before(
            kept, descriptor, [&] { return textOf(kept); }, [&] { return textOf(descriptor); })) {
        kept = descriptor;
    }
}

std::optional<Descriptor> GatheredDocuments::find(const std::string& key) const {
    std::lock_guard guard(lock_);
    auto it = keyed_.find(key);
    return it == keyed_.end() ? std::nullopt : std::optional<Descriptor>(it->second);
}

void GatheredDocuments::add(const Descriptor& descriptor, bool once) {
    std::lock_guard guard(lock_);
    // Identity is the address of the JSON object, so two equal documents held separately are both
    // listed.
    if (once && !seen_.insert(&descriptor.json()).second) {
        return;
    }
    listed_.push_back(descriptor);
}

std::vector<Descriptor> GatheredDocuments::list() const {
    std::vector<Descriptor> documents;
    {
        // Only the copy is made under the lock; serialising and sorting then hold up no thread
        // that is filing.
        std::lock_guard guard(lock_);
        documents = listed_;
    }
    std::vector<std::optional<std::string>> texts(documents.size());
    auto text = [&](size_t index) -> const std::string& {
        if (!texts[index]) {
            texts[index] = textOf(documents[index]);
        }
        return *texts[index];
    };
    std::vector<size_t> order(documents.size());
    std::iota(order.begin(), order.end(), 0);
    // Indices are sorted instead of documents, so each cached text stays matched to its document.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return before(
            documents[a], documents[b], [&]() -> const std::string& { return text(a); },
            [&]() -> const std::string& { return text(b); });
    });
    std::vector<Descriptor> out;
    out.reserve(documents.size());
    for (size_t index : order) {
        out.push_back(documents[index]);
    }
    return out;
}

} // namespace kelpforge::core::command::impl::lint::builtin
