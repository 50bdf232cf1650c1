/*
 * Inspects errors held as exception pointers and turns them into names, messages and longer texts.
 * An exception pointer gives no direct access to its object, so the helpers rethrow it and let the
 * catch clauses sort it by type. One long form writes the whole tree of suppressed errors and
 * causes; the other is a shorter report that flattens joined failures, groups them by root cause
 * and leaves out messages already told. Both remember visited errors by address, so circular links
 * come to an end.
 */
#include "core/util/Errors.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace kelpforge::core::util {

void KelpforgeError::addSuppressed(std::exception_ptr error) {
    // Keeps null out of the list, which matters because the walkers below rethrow each suppressed
    // entry without testing it.
    if (!error) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const KelpforgeError& e) {
        // An error can't suppress itself. The address identifies it, as a rethrow under this C++
        // ABI gives the same object and not a copy.
        if (&e == this) {
            return;
        }
    } catch (...) {
    }
    suppressed_.push_back(std::move(error));
}

std::string CompletionError::messageOf(const std::exception_ptr& cause) {
    // With an empty message the result still ends in ": ".
    return cause ? errors::typeName(cause) + ": " + errors::message(cause) : std::string();
}

namespace errors {
namespace {

std::string demangle(const char* name) {
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The name after its last namespace or class qualifier outside template arguments:
// "std::filesystem::__cxx11::filesystem_error" gives "filesystem_error".
std::string unqualified(const std::string& name) {
    // Counts open brackets so that a "::" inside template arguments is passed over: "a::Box<b::C>"
    // gives "Box<b::C>".
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '<' || c == '(') {
            ++depth;
        } else if (c == '>' || c == ')') {
            --depth;
        } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            start = i + 2;
            ++i;
        }
    }
    return name.substr(start);
}

// Errors already written in this text, by address: a suppressed error or a cause that leads back
// to one of them is named once more instead of being walked for ever.
using Seen = std::vector<const void*>;

// The error must not be null, since rethrowing a null pointer is undefined.
void appendText(std::string& out, const std::exception_ptr& error, const std::string& indent,
                Seen& seen) {
    const KelpforgeError* own = nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const KelpforgeError& e) {
        // The pointer stays valid after the handler because the exception pointer keeps the object
        // alive.
        own = &e;
    } catch (...) {
    }
    std::string header = typeName(error);
    std::string msg = message(error);
    if (!msg.empty()) {
        header += ": ";
        header += msg;
    }
    // Only errors of this family are tracked, as only they lead on to other errors.
    if (own != nullptr && std::find(seen.begin(), seen.end(), own) != seen.end()) {
        out += "[CIRCULAR REFERENCE: " + header + "]\n";
        return;
    }
    out += header;
    out += '\n';
    if (own == nullptr) {
        return;
    }
    // Recorded before the recursion and never removed, so an error shared by two branches is also
    // written in full only once.
    seen.push_back(own);
    for (const auto& suppressed : own->suppressed()) {
        out += indent + "\tSuppressed: ";
        appendText(out, suppressed, indent + "\t", seen);
    }
    // A cause keeps the indentation of its error, while suppressed errors go one tab deeper.
    if (own->cause()) {
        out += indent + "Caused by: ";
        appendText(out, own->cause(), indent, seen);
    }
}

} // namespace

std::string typeName(const std::exception_ptr& error) {
    if (!error) {
        return "null";
    }
    try {
        std::rethrow_exception(error);
    } catch (const KelpforgeError& e) {
        // Tried first, so the error's own name wins over the one from runtime type information.
        return unqualified(e.typeName());
    } catch (const std::exception& e) {
        return unqualified(demangle(typeid(e).name()));
    } catch (...) {
        // Works only inside a handler; it names thrown values that don't derive from
        // std::exception, such as an int.
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? unqualified(demangle(type->name())) : "unknown";
    }
}

std::string message(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        // Such a value has no text, so callers treat an empty message as a sign to fall back on
        // the type name.
        return {};
    }
}

std::string messageOrType(const std::exception_ptr& error) {
    std::string msg = message(error);
    return msg.empty() ? typeName(error) : msg;
}

std::exception_ptr cause(const std::exception_ptr& error) {
    if (!error) {
        return nullptr;
    }
    try {
        std::rethrow_exception(error);
    } catch (const KelpforgeError& e) {
        return e.cause();
    } catch (...) {
        return nullptr;
    }
}

std::exception_ptr unwrap(std::exception_ptr error) {
    while (error) {
        try {
            std::rethrow_exception(error);
        } catch (const CompletionError& e) {
            // A wrapper without a cause is itself the failure.
            if (!e.cause()) {
                return error;
            }
            // The exception being handled lives until its handler ends, so replacing the pointer
            // can't destroy e while its cause is read.
            error = e.cause();
            continue;
        } catch (...) {
            return error;
        }
    }
    return error;
}

std::string text(const std::exception_ptr& error) {
    std::string out;
    if (error) {
        Seen seen;
        appendText(out, error, "", seen);
    }
    return out;
}

namespace {

// The result is valid only while the caller still holds the exception pointer, and null means an
// error of another family.
const KelpforgeError* ownError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const KelpforgeError& e) {
        return &e;
    } catch (...) {
        return nullptr;
    }
}

std::string line(const std::exception_ptr& error) {
    std::string msg = message(error);
    return msg.empty() ? typeName(error) : typeName(error) + ": " + msg;
}

// A join of failures (CompletionFutures::joinFailures): its message is its parts' messages, one
// a line, and says nothing of its own.
bool isJoin(const KelpforgeError& error) {
    // Recognised by its content and not by a type: with parts "a" and "b" the message must be
    // exactly "a\nb". An error with a message of its own, such as "save failed", stays a failure
    // in its own right.
    const auto& parts = error.suppressed();
    if (parts.empty()) {
        return false;
    }
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            joined += '\n';
        }
        joined += messageOrType(parts[i]);
    }
    return joined == error.what();
}

// The failures a join stands for, joins of joins flattened; an error met twice counts once.
void collectParts(const std::exception_ptr& failure, std::vector<std::exception_ptr>& parts,
                  std::vector<const void*>& seen) {
    // Unwrapped first, so the same error inside two different wrappers is recognised as one.
    std::exception_ptr error = unwrap(failure);
    const KelpforgeError* own = ownError(error);
    if (own != nullptr) {
        if (std::find(seen.begin(), seen.end(), own) != seen.end()) {
            return;
        }
        // Recorded before the recursion, so joins that contain each other can't loop. Errors of
        // other families have no address here and count each time they are met.
        seen.push_back(own);
        if (isJoin(*own)) {
            for (const auto& part : own->suppressed()) {
                collectParts(part, parts, seen);
            }
            return;
        }
    }
    parts.push_back(error);
}

// The last error of the cause chain (the error itself without a cause).
std::exception_ptr rootCause(std::exception_ptr error) {
    std::vector<const void*> seen;
    error = unwrap(error);
    while (const KelpforgeError* own = ownError(error)) {
        // Ends at an error without a cause, or at one already passed when the chain is circular.
        if (!own->cause() || std::find(seen.begin(), seen.end(), own) != seen.end()) {
            break;
        }
        seen.push_back(own);
        error = unwrap(own->cause());
    }
    return error;
}

struct Report {
    std::string out;
    std::vector<std::string> shown; // the messages already written
    std::vector<const void*> seen;  // the errors already written

    bool alreadyShown(const std::string& msg) const {
        return std::any_of(shown.begin(), shown.end(), [&](const std::string& text) {
            // A part of an earlier message is enough: once "connect: timeout" is written,
            // "timeout" counts as shown. An empty text would be found in any message, so callers
            // deal with that case first.
            return text.find(msg) != std::string::npos;
        });
    }

    void write(const std::string& prefix, const std::string& text, const std::string& msg) {
        out += prefix + text + '\n';
        // Stores the bare message and not the printed line, so prefixes and type names don't take
        // part in later comparisons.
        shown.push_back(msg);
    }

    // One error, then what it suppressed and its causes; a text already written is left out, the
    // rest of its chain still follows.
    void chain(const std::exception_ptr& failure, const std::string& prefix) {
        std::exception_ptr error = unwrap(failure);
        const KelpforgeError* own = ownError(error);
        if (own != nullptr) {
            // The list lasts for the whole report, so an error reached from two parts is written
            // under the first only.
            if (std::find(seen.begin(), seen.end(), own) != seen.end()) {
                return;
            }
            seen.push_back(own);
        }
        std::string msg = message(error);
        if (shown.empty() || msg.empty() || !alreadyShown(msg)) {
            // An error without a message is known by its type name instead.
            write(prefix, line(error), msg.empty() ? line(error) : msg);
        }
        if (own == nullptr) {
            return;
        }
        for (const auto& suppressed : own->suppressed()) {
            chain(suppressed, "suppressed: ");
        }
        if (own->cause()) {
            chain(own->cause(), "caused by: ");
        }
    }
};

// Groups of more than this many failures of distinct causes end with a count of the rest.
constexpr size_t kShownGroups = 20;

} // namespace

std::string report(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    std::vector<std::exception_ptr> parts;
    std::vector<const void*> seen;
    collectParts(error, parts, seen);
    Report out;
    // A lone failure is told with its whole chain, as there is nothing to group.
    if (parts.size() == 1) {
        out.chain(parts.front(), "");
        return out.out;
    }
    // Failures of one cause (one unreachable server, one refused discovery: one error that is
    // the cause of each) are told once. Causes that only read alike stay apart: each may say
    // something of its own part.
    struct Group {
        const void* identity;
        std::string key;
        std::exception_ptr root;
        std::vector<std::exception_ptr> parts;
    };
    std::vector<Group> groups;
    for (const auto& part : parts) {
        std::exception_ptr root = rootCause(part);
        // Null for errors of other families, which can't be told apart by address, so each gets a
        // group of its own.
        const void* identity = ownError(root);
        auto it = identity == nullptr
                      ? groups.end()
                      : std::find_if(groups.begin(), groups.end(), [&](const Group& group) {
                            return group.identity == identity;
                        });
        if (it == groups.end()) {
            groups.push_back({identity, line(root), root, {part}});
        } else {
            it->parts.push_back(part);
        }
    }
    size_t shownGroups = std::min(groups.size(), kShownGroups);
    for (size_t i = 0; i < shownGroups; ++i) {
        const Group& group = groups[i];
        if (group.parts.size() == 1) {
            out.chain(group.parts.front(), "");
            continue;
        }
        std::string rootMessage = message(group.root);
        // The shared cause is written once, ahead of the line that counts what it stopped, unless
        // an earlier line already contains it.
        if (!out.alreadyShown(rootMessage.empty() ? group.key : rootMessage)) {
            out.write("", group.key, rootMessage.empty() ? group.key : rootMessage);
        }
        // The first part names what was stopped; the cause it ends with is already written.
        std::string first = messageOrType(group.parts.front());
        // With the first message "deploy a: refused" and the root message "refused", only "deploy
        // a" is kept. The size test makes sure something remains.
        std::string suffix = ": " + rootMessage;
        if (!rootMessage.empty() && first.size() > suffix.size() && first.ends_with(suffix)) {
            first.resize(first.size() - suffix.size());
        }
        out.write("",
                  "stopped " + std::to_string(group.parts.size()) + " objects, the first: " + first,
                  first);
    }
    if (groups.size() > shownGroups) {
        size_t rest = 0;
        for (size_t i = shownGroups; i < groups.size(); ++i) {
            // Counts failures, not groups: 22 groups with two failures each leave 2 groups unshown
            // and give "and 4 more failures of 2 other causes".
            rest += groups[i].parts.size();
        }
        out.out += "and " + std::to_string(rest) + " more failures of " +
                   std::to_string(groups.size() - shownGroups) + " other causes\n";
    }
    return out.out;
}

bool isRuntimeError(const std::exception_ptr& error) {
    if (!error) {
        return false;
    }
    try {
        // Handlers are tried in order, so the four exceptions to the rule stand before the broad
        // standard types; placed after them, one that derives from those would count as a runtime
        // error. An error outside both standard families, such as std::bad_alloc, gives false.
        std::rethrow_exception(error);
    } catch (const IoError&) {
        return false;
    } catch (const InterruptedError&) {
        return false;
    } catch (const TimeoutError&) {
        return false;
    } catch (const CompletionError&) {
        return false;
    } catch (const std::runtime_error&) {
        return true;
    } catch (const std::logic_error&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace errors
} // namespace kelpforge::core::util
