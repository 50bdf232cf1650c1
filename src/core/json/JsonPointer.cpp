/*
 * Checks RFC 6901 pointer texts, splits them into reference tokens and looks them up in documents.
 * The constructor runs parse(), which calls check() before it touches the text; afterwards text_
 * serves the error messages and pointer_ the lookups. get() turns the library's exceptions into
 * one error naming the pointer, and remove() relies on get() to prove that the target exists.
 */
#include "core/json/JsonPointer.hpp"

#include <algorithm>
#include <string>

namespace kelpforge::core::json {
namespace {

Json::json_pointer parse(const std::string& text) {
    JsonPointer::check(text);
    // Token by token: the library's own parser cost thousands of instructions per pointer, and
    // the lint rules build hundreds of pointers on every run.
    Json::json_pointer pointer;
    // Starts at 1 to skip the leading "/". The bound is <= so that a trailing "/" yields an empty
    // token: "/a/" gives "a" and "", "/" gives "", and an empty text gives no token, the whole
    // document.
    for (std::size_t start = 1; start <= text.size(); ++start) {
        std::size_t end = std::min(text.find('/', start), text.size());
        std::string token;
        token.reserve(end - start);
        for (std::size_t i = start; i < end; ++i) {
            if (text[i] != '~') {
                token += text[i];
            } else {
                // check() has shown that 0 or 1 follows, so ++i stays inside the token. Decoding
                // in one pass matters: "~01" becomes "~1", not "/".
                token += text[++i] == '0' ? '~' : '/';
            }
        }
        pointer.push_back(std::move(token));
        // end is at the next "/" or at the end of the text; the loop's ++start steps past it.
        start = end;
    }
    return pointer;
}

} // namespace

JsonPointer::JsonPointer(const std::string& text) : text_(text), pointer_(parse(text)) {}

void JsonPointer::check(std::string_view text) {
    if (!text.empty() && text.front() != '/') {
        throw util::InvalidArgumentError("Invalid JSON Pointer '" + std::string(text) +
                                         "': it must be empty or start with '/'");
    }
    for (std::size_t i = text.find('~'); i != std::string_view::npos; i = text.find('~', i + 1)) {
        // The end of the text is tested first, so text[i + 1] is read only where a character
        // follows.
        if (i + 1 == text.size() || (text[i + 1] != '0' && text[i + 1] != '1')) {
            throw util::InvalidArgumentError("Invalid JSON Pointer '" + std::string(text) +
                                             "': '~' must be followed by 0 or 1");
        }
    }
}

bool JsonPointer::designatesSomething(const Json& document) const {
    try {
        return document.contains(pointer_);
    } catch (const Json::exception&) {
        return false; // an array index that is not a number designates nothing
    }
}

// The result refers into the document and is valid only while the document lives unchanged.
const Json& JsonPointer::get(const Json& document) const {
    try {
        if (document.contains(pointer_)) {
            return document.at(pointer_);
        }
    } catch (const Json::exception&) {
        // falls through to the error below
    }
    throw util::InvalidArgumentError("The JSON Pointer '" + text_ +
                                     "' designates nothing in the document");
}

Json JsonPointer::remove(const Json& document) const {
    if (text_.empty()) {
        throw util::InvalidArgumentError("The JSON Pointer '' designates the whole document, "
                                         "which cannot be removed");
    }
    get(document);
    // get() above has thrown if the target is missing, so the parent exists in this copy. The
    // caller's document is not touched.
    Json result = document;
    Json& parent = result.at(pointer_.parent_pointer());
    const std::string& last = pointer_.back();
    if (parent.is_object()) {
        parent.erase(last);
    } else {
        // A parent that is no object is an array here, and get() has shown the last token to be
        // one of its indexes.
        parent.erase(static_cast<size_t>(std::stoul(last)));
    }
    return result;
}

// For a single token, not a whole pointer, whose separators would be escaped as well: "a/b~c"
// gives "a~1b~0c".
std::string JsonPointer::escape(const std::string& token) {
    std::string out;
    out.reserve(token.size());
    for (char c : token) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace kelpforge::core::json
