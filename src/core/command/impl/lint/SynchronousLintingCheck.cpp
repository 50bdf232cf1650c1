/*
 * Adapts rules that compute directly to the future-based interface, turning a thrown error into a
 * failed result. For a document, a member of the wrong type is first traced to its place by
 * searching for the node's address, and the message is rebuilt around that place. The search works
 * only while the error's value still points into one of the given documents.
 */
#include "core/command/impl/lint/SynchronousLintingCheck.hpp"

#include "core/command/impl/lint/MemberTypeError.hpp"
#include "core/json/JsonPointer.hpp"

#include <optional>

namespace kelpforge::core::command::impl::lint {
namespace {

// The pointer text of the node at `target` within `node`, found by address.
bool locate(const json::Json& node, const json::Json* target, std::string& path) {
    // Compares addresses, not contents, so an equal value elsewhere in the document cannot match.
    // A match on the root leaves the path as it was.
    if (&node == target) {
        return true;
    }
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            size_t mark = path.size();
            // Escaping keeps a "/" inside a key from reading as a level: key a/b becomes a~1b.
            path += "/" + json::JsonPointer::escape(it.key());
            if (locate(it.value(), target, path)) {
                return true;
            }
            // Drops the segment of a branch that did not hold the target, so the next sibling
            // starts from the parent's path.
            path.resize(mark);
        }
    } else if (node.is_array()) {
        for (size_t i = 0; i < node.size(); ++i) {
            size_t mark = path.size();
            path += "/" + std::to_string(i);
            if (locate(node[i], target, path)) {
                return true;
            }
            path.resize(mark);
        }
    }
    return false;
}

// Most rules find nothing in most documents: those results are one completed result, shared
// (a completed result never changes, whoever reads it).
template <class T>
lang::Future<std::vector<T>> completed(std::vector<T> found) {
    if (found.empty()) {
        // One shared result exists per finding type T, created on first use.
        static const auto none = lang::Future<std::vector<T>>::completed({});
        return none;
    }
    return lang::Future<std::vector<T>>::completed(std::move(found));
}

} // namespace

lang::Future<std::vector<LintError>>
SynchronousLintingCheck::validate(const LintableDescriptor& descriptor) {
    try {
        return completed(validateSync(descriptor));
    } catch (...) {
        // The descriptor is still alive here, so the address kept in a MemberTypeError can be
        // looked up.
        return lang::Future<std::vector<LintError>>::failed(
            failureIn(name(), descriptor, std::current_exception()));
    }
}

lang::Future<std::vector<ContextualLintError>> SynchronousLintingCheck::afterAll() {
    try {
        return completed(afterAllSync());
    } catch (...) {
        // No document is at hand in this pass, so the error is passed on without a place.
        return lang::Future<std::vector<ContextualLintError>>::failed(std::current_exception());
    }
}

std::exception_ptr SynchronousLintingCheck::failureIn(const std::string& rule,
                                                      const LintableDescriptor& descriptor,
                                                      std::exception_ptr error) {
    return failureIn(rule, std::vector<const LintableDescriptor*>{&descriptor}, std::move(error));
}

std::exception_ptr
SynchronousLintingCheck::failureIn(const std::string& rule,
                                   const std::vector<const LintableDescriptor*>& documents,
                                   std::exception_ptr error) {
    // Guards front() below, which needs at least one document.
    if (documents.empty()) {
        return error;
    }
    try {
        // Rethrowing is how the type of an exception_ptr is examined; the handlers then sort it.
        std::rethrow_exception(error);
    } catch (const MemberTypeError& typeError) {
        const LintableDescriptor* holder = documents.front();
        std::string place = typeError.member();
        for (const LintableDescriptor* document : documents) {
            std::string path;
            // An empty path means the document itself matched, which names no member, so the
            // search goes on and the bare member name stays as the fallback. A null resources in
            // the first container gives "/spec/containers/0/resources".
            if (locate(document->json(), typeError.value(), path) && !path.empty()) {
                holder = document;
                place = path;
                break;
            }
        }
        return std::make_exception_ptr(util::InvalidArgumentError(
            "Lint rule '" + rule + "' cannot read descriptor '" + holder->descriptor() +
                "' of alveolus '" + holder->alveolus() + "': " + typeError.describe(place),
            error));
    } catch (...) {
        return error;
    }
}

} // namespace kelpforge::core::command::impl::lint
