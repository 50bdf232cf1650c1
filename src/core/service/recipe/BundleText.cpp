#include "core/service/recipe/BundleText.hpp"

#include "core/lang/Errors.hpp"
#include "core/lang/Utf8.hpp"

#include <cerrno>
#include <cstring>

namespace kelpforge::core::service::recipe {

std::string BundleText::decode(std::string_view bytes) {
    std::string text = lang::Utf8::sanitized(bytes);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += text[i];
        }
    }
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

std::string BundleText::readAll(std::istream& in, const std::string& what) {
    std::string bytes;
    char buffer[65536];
    errno = 0;
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) {
        std::string reason = errno != 0 ? std::strerror(errno) : "read error";
        throw lang::InvalidStateError("Can't read " + what + ": " + reason,
                                      std::make_exception_ptr(lang::IoError(reason)));
    }
    return bytes;
}

} // namespace kelpforge::core::service::recipe
