// Properties text from rc and --config-file files: any bytes end in a map or an
// InvalidArgumentError, and what was read survives being written back and read again.
#include "FuzzSupport.hpp"

#include "core/configuration/process/Properties.hpp"

#include <cstddef>
#include <cstdint>

using kelpforge::core::configuration::Properties;
using kelpforge::fuzz::check;

namespace {

std::string escape(const std::string& text, bool key) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        // An unescaped blank would end a key, and at the start of a value it would be skipped as
        // padding.
        case ' ':
        case '\t':
        case '\f':
            out += '\\';
            out += c;
            break;
        case '=':
        case ':':
        case '#':
        case '!':
            // In a value these are plain text, since the separator has already been passed.
            if (key) {
                out += '\\';
            }
            out += c;
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = kelpforge::fuzz::asText(data, size);
    std::map<std::string, std::string> entries;
    if (!kelpforge::fuzz::refusesCleanly([&] { entries = Properties::parse(text); })) {
        return 0;
    }
    check(Properties::isUtf8(text), "parse accepted text that is not UTF-8");
    std::string written;
    // The map holds each key once, so the written text has no duplicates to resolve.
    for (const auto& [key, value] : entries) {
        check(Properties::isUtf8(key) && Properties::isUtf8(value),
              "decoded entry is not UTF-8: " + key);
        written += escape(key, true) + "=" + escape(value, false) + "\n";
    }
    // Runs outside `refusesCleanly`, so a refusal of the rewritten text is not accepted as a
    // normal outcome.
    auto reread = Properties::parse(written);
    check(reread == entries, "entries differ after writing them back:\n" + written);
    return 0;
}
