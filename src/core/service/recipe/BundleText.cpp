#include "core/service/recipe/BundleText.hpp"

#include "core/util/Errors.hpp"
#include "core/util/Utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelpforge::core::service::recipe {

std::string BundleText::decode(std::string_view bytes) {
    std::string text = util::Utf8::sanitized(bytes);
    // Most bundles have Unix line ends: the text is then kept as it is.
    if (text.find('\r') != std::string::npos) {
        std::string out;
        out.reserve(text.size());
        std::string_view rest = text;
        for (auto cr = rest.find('\r'); cr != std::string_view::npos; cr = rest.find('\r')) {
            out.append(rest.substr(0, cr)).push_back('\n');
            rest.remove_prefix(cr + (cr + 1 < rest.size() && rest[cr + 1] == '\n' ? 2 : 1));
        }
        out.append(rest);
        text = std::move(out);
    }
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

std::optional<std::string> BundleText::readFile(const std::filesystem::path& file,
                                                const std::string& what) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    // Read straight into the text, sized from the file: one more byte than it holds, so the
    // second read sees its end. Files that do not tell their size (/proc) grow the text.
    struct stat status {};
    size_t step = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0
                      ? static_cast<size_t>(status.st_size) + 1
                      : 4096;
    std::string bytes;
    size_t used = 0;
    while (true) {
        if (used == bytes.size()) {
            bytes.resize(used + std::max(step, used));
        }
        ssize_t count = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (count > 0) {
            used += static_cast<size_t>(count);
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            std::string reason = std::strerror(errno);
            ::close(fd);
            throw util::InvalidStateError("Can't read " + what + ": " + reason,
                                          std::make_exception_ptr(util::IoError(reason)));
        }
    }
    bytes.resize(used);
    ::close(fd);
    return bytes;
}

} // namespace kelpforge::core::service::recipe
