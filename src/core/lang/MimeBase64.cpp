#include "core/lang/MimeBase64.hpp"

#include "core/kube/Base64.hpp"
#include "core/lang/Errors.hpp"

namespace kelpforge::core::lang {
namespace {

bool inAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

} // namespace

std::string MimeBase64::encode(std::string_view bytes) {
    std::string flat = kube::Base64::encode(bytes);
    if (flat.size() <= kLineLength) {
        return flat;
    }
    std::string out;
    out.reserve(flat.size() + flat.size() / kLineLength * 2);
    for (size_t start = 0; start < flat.size(); start += kLineLength) {
        if (start > 0) {
            out += "\r\n";
        }
        out.append(flat, start, kLineLength);
    }
    return out;
}

std::string MimeBase64::decode(std::string_view text) {
    // Keeps the alphabet and the padding that ends the text's last unit, then lets the strict
    // decoder do the bits. After the padding only characters outside the alphabet may follow.
    std::string kept;
    kept.reserve(text.size());
    size_t i = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '=') {
            break;
        }
        if (inAlphabet(c)) {
            kept += c;
        }
    }
    if (i < text.size()) {
        size_t unit = kept.size() % 4;
        if (unit == 2) {
            // The second '=' must follow at once, as in the writer's output.
            if (i + 1 >= text.size() || text[i + 1] != '=') {
                throw InvalidArgumentError("Invalid base64 text: incomplete padding at index " +
                                           std::to_string(i));
            }
            kept += "==";
            i += 2;
        } else if (unit == 3) {
            kept += '=';
            i += 1;
        } else {
            throw InvalidArgumentError("Invalid base64 text: misplaced padding at index " +
                                       std::to_string(i));
        }
        for (; i < text.size(); ++i) {
            if (inAlphabet(text[i])) {
                throw InvalidArgumentError("Invalid base64 text: data after the padding at index " +
                                           std::to_string(i));
            }
        }
    }
    return kube::Base64::decode(kept);
}

} // namespace kelpforge::core::lang
