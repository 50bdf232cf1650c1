#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelpforge::core::service::recipe {

// How manifest and descriptor bytes become text: UTF-8, each malformed sequence replaced by
// U+FFFD (never refused), line ends (LF, CR, CR LF) turned into "\n" and a final line end dropped.
class BundleText {
public:
    static std::string decode(std::string_view bytes);
    // The whole file, read without a stream (a run reads every file of a bundle this way and
    // need not set up the standard library's locale for it); nullopt with errno set when it
    // cannot be opened, InvalidStateError naming `what` when reading fails.
    static std::optional<std::string> readFile(const std::filesystem::path& file,
                                               const std::string& what);
};

} // namespace kelpforge::core::service::recipe
