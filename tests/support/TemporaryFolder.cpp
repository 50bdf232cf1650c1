/*
 * Makes a uniquely named folder for a test, writes and reads files in it, and deletes the whole
 * tree when the object goes.
 */
#include "support/TemporaryFolder.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kelpforge::support {

TemporaryFolder::TemporaryFolder(std::string name) {
    // A slash would turn the name into a path through folders that don't exist, so "Suite/case"
    // becomes "Suite-case".
    for (char& c : name) {
        c = c == '/' ? '-' : c;
    }
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("kelpforge-" + name + "-XXXXXX")).string();
    // mkdtemp replaces the six X's in place, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder from " + pattern);
    }
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    // A failed removal must not throw out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TemporaryFolder::write(const std::string& name,
                                             const std::string& text) const {
    std::filesystem::path file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

std::string TemporaryFolder::read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace kelpforge::support
