#pragma once

#include <istream>
#include <string>
#include <string_view>

namespace kelpforge::core::service::recipe {

// How manifest and descriptor bytes become text: UTF-8, each malformed sequence replaced by
// U+FFFD (never refused), line ends (LF, CR, CR LF) turned into "\n" and a final line end dropped.
class BundleText {
public:
    static std::string decode(std::string_view bytes);
    // The whole stream; InvalidStateError naming `what` when reading fails.
    static std::string readAll(std::istream& in, const std::string& what);
};

} // namespace kelpforge::core::service::recipe
