/*
 * Converts the .yaml files found under an input folder, or a single input file, to JSON files that
 * keep the same relative folders under the output path. convert() works in stages: list the
 * entries with walk(), read and convert the matching files into memory, then write. Since writing
 * starts only after the last conversion, a file that fails to parse leaves nothing written. The
 * work runs inside the call, so execute() throws its failures directly and otherwise returns a
 * future that is already complete.
 */
#include "core/command/impl/Yaml2JsonCommand.hpp"

#include "core/command/impl/AuthoringFiles.hpp"
#include "core/io/OutputFiles.hpp"
#include "core/json/JsonProducer.hpp"
#include "core/util/Errors.hpp"
#include "core/yaml/Yaml2JsonConverter.hpp"
#include "logging/TavoroLoggers.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace kelpforge::core::command::impl {

namespace fs = std::filesystem;

namespace {

// The reason is used twice, as the message and as an IoError attached as the cause, so a caller
// can still tell an I/O failure apart.
util::InvalidStateError ioFailure(const std::string& reason) {
    return util::InvalidStateError(reason, std::make_exception_ptr(util::IoError(reason)));
}

// Every entry under the root that is not a folder, depth first, names sorted within a folder so
// the log reads the same on every machine; symbolic links to folders are not followed.
void walk(const fs::path& folder, const fs::path& relative,
          std::vector<std::pair<fs::path, fs::path>>& out) {
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(*it);
    }
    // An error ends the loop above wherever it occurs, so a folder listed only in part is rejected
    // as a whole.
    if (error) {
        throw ioFailure(folder.string() + ": " + error.message());
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });
    for (const auto& entry : entries) {
        fs::path name = entry.path().filename();
        // A link to a folder goes to the else branch and is listed like a file, which also keeps
        // link cycles from recursing.
        if (entry.is_directory(error) && !entry.is_symlink(error)) {
            walk(entry.path(), relative / name, out);
        } else {
            out.emplace_back(entry.path(), relative);
        }
    }
}

} // namespace

Yaml2JsonCommand::Yaml2JsonCommand(service::Registry& registry)
    : converter_(registry), json_(registry),
      logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<Yaml2JsonCommand>& Yaml2JsonCommand::options() {
    using configuration::option;
    static const configuration::OptionTable<Yaml2JsonCommand> table{
        kClassName,
        {option(&Yaml2JsonCommand::input_, "input", "kelpforge.yaml2json.input", "/dev/null",
                "The directory path to read yaml files to convert."),
         option(&Yaml2JsonCommand::output_, "output", "kelpforge.yaml2json.output", "/dev/null",
                "The directory path to write the generated json files."),
         option(&Yaml2JsonCommand::logDescriptorOnParsingError_, "logDescriptorOnParsingError",
                "kelpforge.yaml2json.logDescriptorOnParsingError", "true",
                "Should YAML/JSON be logged when it can't be parsed.")}};
    return table;
}

std::vector<std::string> Yaml2JsonCommand::complete(const std::map<std::string, std::string>&,
                                                    const std::string& optionName) {
    if (optionName == "logDescriptorOnParsingError") {
        return {"false", "true"};
    }
    return {};
}

lang::Future<lang::Unit> Yaml2JsonCommand::execute() {
    convert();
    return lang::Future<lang::Unit>::completed({});
}

std::vector<fs::path> Yaml2JsonCommand::convert() {
    fs::path input = fs::absolute(fs::path(input_));
    fs::path output(output_);
    std::error_code error;
    // symlink_status does not follow a final link, so a dangling link passes this check. A missing
    // path can show up as an error or as a plain not-found status, and the message covers both.
    auto status = fs::symlink_status(input, error);
    if (error || !fs::exists(status)) {
        throw ioFailure(
            input.string() + ": " +
            (error ? error.message()
                   : std::make_error_code(std::errc::no_such_file_or_directory).message()));
    }
    std::vector<std::pair<fs::path, fs::path>> entries; // file, its folder relative to the input
    // Unlike the walk, this test follows links, so an input that is itself a link to a folder is
    // walked.
    if (fs::is_directory(input, error)) {
        walk(input, {}, entries);
    } else {
        entries.emplace_back(input, fs::path());
    }

    auto converter = converter_.get();
    auto jsonb = json_->jsonb();
    std::vector<std::pair<fs::path, std::string>> converted;
    for (const auto& [file, relative] : entries) {
        std::string name = file.filename().string();
        // Case matters, and .yml is skipped. With the default input /dev/null the single entry is
        // named null, so nothing is converted.
        if (!name.ends_with(".yaml")) {
            continue;
        }
        logger_->info("Converting '" + name + "'");
        std::string text;
        try {
            // As written: white space around the text is part of its YAML (indentation, kept
            // line ends).
            text = AuthoringFiles::read(file);
        } catch (const util::IoError& e) {
            throw util::InvalidStateError(e.what(), std::current_exception());
        }
        json::Json value;
        try {
            value = converter->convert<json::Json>(text);
        } catch (const std::exception&) {
            if (logDescriptorOnParsingError_) {
                // The file, not its text: descriptors can hold secrets.
                logger_->severe("Can't parse '" + file.string() + "'");
            }
            throw;
        }
        // The 5 is the length of ".yaml": a/app.yaml under the input becomes a/app.json under the
        // output.
        fs::path target = output / relative / (name.substr(0, name.size() - 5) + ".json");
        converted.emplace_back(target, jsonb->toJson(value));
    }
    logger_->info("Found " + std::to_string(converted.size()) + " files to convert");

    std::vector<fs::path> written;
    // Returns before the output folder object is created, so a run without matches writes nothing.
    if (converted.empty()) {
        return written;
    }
    // The output folder is filled without following a link planted in it.
    io::OutputFolder folder(output);
    for (const auto& [target, text] : converted) {
        // Takes the output prefix off again for the folder object; the returned list keeps it.
        folder.write(target.lexically_relative(output), text);
        written.push_back(target);
    }
    return written;
}

} // namespace kelpforge::core::command::impl
