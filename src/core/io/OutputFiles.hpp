#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace kelpforge::core::io {

// The one way a command writes an output file (a report, a rendering, a conversion, a bundle
// file). A reader never sees half a file, and a link planted where the command writes is never
// written through:
// - a regular file (or a new one) is written to a temporary file created exclusively in the same
//   folder and renamed over the target; an existing file keeps its permission bits;
// - an existing file that is not regular (a FIFO, a character device such as /dev/stdout, a
//   standard stream redirected into a file) is written into directly, never replaced;
// - a link given as the target is resolved, and what it names is treated by these rules.
// Every failure is an InvalidStateError "Can't write '<target>'" caused by an IoError that
// gives the reason.
class OutputFiles {
public:
    OutputFiles() = delete;

    // Creates the missing folders above the target (the user's path: links there are followed).
    static void write(const std::filesystem::path& target, std::string_view content,
                      mode_t mode = 0644);
};

// Writes the whole content to the descriptor, past short writes and interruptions: 0, or the
// error (errno) of the first write that failed.
int writeAll(int fd, std::string_view content);

// A folder a command creates or fills (a rendering, a chart, a placeholder extract): every folder
// and file inside it is reached without following a link, so a link planted inside is replaced
// by the folder or file the command writes, never followed out of the folder.
class OutputFolder {
public:
    // Opens the folder, creating it and its parents when missing (the path the user gave may
    // pass links: that is the user's choice). Throws InvalidStateError "Can't create '<folder>'"
    // with the reason.
    explicit OutputFolder(std::filesystem::path folder);
    ~OutputFolder();
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // `relative` names a file inside: no root, no "..", not empty (InvalidArgumentError). Its
    // folders are created; a file is replaced whole (temporary file and rename), whatever stood
    // at its name (a link, a FIFO) but a folder.
    void write(const std::filesystem::path& relative, std::string_view content,
               mode_t mode = 0644) const;
    // Creates the folder `relative` (and those above it) inside.
    void createFolder(const std::filesystem::path& relative) const;

private:
    // An open descriptor of the folder `relative` names inside, created when missing.
    int openFolder(const std::filesystem::path& relative, const std::filesystem::path& shown) const;

    std::filesystem::path path_;
    int fd_ = -1;
};

} // namespace kelpforge::core::io
