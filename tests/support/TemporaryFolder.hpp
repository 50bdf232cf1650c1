#pragma once

#include <filesystem>
#include <string>

namespace kelpforge::support {

// A fresh folder under the system's temporary folder, unique to this process and removed with
// everything in it when the object goes. `name` (a test's name, say) only helps to find it.
class TemporaryFolder {
public:
    explicit TemporaryFolder(std::string name = "test");
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `text` to the file `name` inside the folder and gives its path.
    std::filesystem::path write(const std::string& name, const std::string& text) const;
    // The whole content of a file, empty when it cannot be read.
    static std::string read(const std::filesystem::path& file);

private:
    std::filesystem::path path_;
};

} // namespace kelpforge::support
