#include "core/command/impl/BuildCommand.hpp"

#include "core/io/OutputFiles.hpp"
#include "core/io/ZipWriter.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Errors.hpp"
#include "logging/TavoroLoggers.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace kelpforge::core::command::impl {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kManifestEntry = "META-INF/MANIFEST.MF";
constexpr std::string_view kManifestText = "Manifest-Version: 1\r\nGenerator: BuildCommand\r\n\r\n";
// The header id a jar's first entry carries, so that tools take the archive for a jar.
constexpr std::uint16_t kJarMagic = 0xCAFE;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw util::IoError("Can't read " + path.string() + ": " + std::strerror(errno));
    }
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        throw util::IoError("Can't read " + path.string());
    }
    return content;
}

bool isDescriptor(const std::string& fileName) {
    for (std::string_view suffix : {".json", ".yaml", ".yml"}) {
        if (fileName.size() > suffix.size() &&
            fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

bool isUnset(const std::string& value) {
    return value == Executable::UNSET;
}

} // namespace

std::string BuildCommand::BuildResult::toString() const {
    return "BuildCommand.BuildResult(group=" + group + ", artifact=" + artifact +
           ", version=" + version + ", jar=" + jar.string() + ")";
}

BuildCommand::BuildCommand(service::Registry& registry)
    : maven_(registry), logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<BuildCommand>& BuildCommand::options() {
    using configuration::option;
    static const configuration::OptionTable<BuildCommand> table{
        kClassName,
        {option(&BuildCommand::dir_, "dir", "kelpforge.build.dir", ".", "Project to build."),
         option(&BuildCommand::builddir_, "builddir", "kelpforge.build.builddir", "target",
                "Where to build (for build/temp files)."),
         option(&BuildCommand::deployInLocalRepository_, "deployInLocalRepository",
                "kelpforge.build.deployInLocalRepository", "true",
                "If `true` it will be added to your local maven repository."),
         option(&BuildCommand::group_, "group", "kelpforge.build.group", "<unset>",
                "Bundle groupId."),
         option(&BuildCommand::artifact_, "artifact", "kelpforge.build.artifact", "<unset>",
                "Bundle artifactId."),
         option(&BuildCommand::version_, "version", "kelpforge.build.version", "<unset>",
                "Bundle version.")}};
    return table;
}

std::vector<std::string> BuildCommand::complete(const std::map<std::string, std::string>& options,
                                                const std::string& optionName) {
    (void)options;
    if (optionName == "deployInLocalRepository") {
        return {"false", "true"};
    }
    return {};
}

lang::Future<lang::Unit> BuildCommand::execute() {
    return doBuild(dir_, builddir_, group_, artifact_, version_, deployInLocalRepository_)
        .then([](const BuildResult&) {});
}

void BuildCommand::checkCoordinate(const std::string& field, const std::string& value) {
    bool valid = !value.empty() && value.find("..") == std::string::npos &&
                 std::all_of(value.begin(), value.end(), [](char c) {
                     return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
                 });
    if (!valid) {
        throw util::InvalidArgumentError("Invalid " + field + " '" + value +
                                         "': only letters, digits, '_', '.' and '-' are "
                                         "allowed, and no '..'");
    }
}

service::maven::Maven::GavParser BuildCommand::loadGavFromPom(const fs::path& pom) const {
    if (!fs::exists(pom)) {
        throw util::InvalidArgumentError("No pom at " + pom.string() +
                                         ", ensure to set group, artifact and version on the CLI");
    }
    std::ifstream in(pom, std::ios::binary);
    if (!in) {
        throw util::InvalidStateError(
            "Can't read " + pom.string(),
            std::make_exception_ptr(
                util::IoError("Can't read " + pom.string() + ": " + std::strerror(errno))));
    }
    try {
        return maven_->extractGav(in);
    } catch (const util::InvalidStateError& e) {
        // The reader knows the line and column, not the file.
        throw util::InvalidStateError(pom.string() + ": " + e.what(), std::current_exception());
    }
}

lang::Future<BuildCommand::BuildResult>
BuildCommand::doBuild(const std::string& dir, const std::string& builddir, const std::string& group,
                      const std::string& artifact, const std::string& version,
                      bool deployInLocalRepository) {
    fs::path project = fs::absolute(fs::path(dir).lexically_normal()).lexically_normal();
    if (!fs::exists(project)) {
        throw util::InvalidArgumentError(project.string() + " does not exist");
    }
    fs::path manifest = project / "kelpforge" / "manifest.json";
    if (!fs::exists(manifest)) {
        throw util::InvalidArgumentError("No manifest.json in " + project.string());
    }
    fs::path buildFolder = builddir;
    if (buildFolder.is_relative()) {
        buildFolder = fs::absolute((project / buildFolder).lexically_normal()).lexically_normal();
    }

    BuildResult result{group, artifact, version, {}};
    if (isUnset(group) || isUnset(artifact) || isUnset(version)) {
        fs::path pom = project / "pom.xml";
        auto gav = loadGavFromPom(pom);
        auto take = [&pom](std::string& target, const std::optional<std::string>& value,
                           const char* field) {
            if (!isUnset(target)) {
                return;
            }
            if (!value || value->empty()) {
                throw util::InvalidArgumentError(std::string("No ") + field + " in " +
                                                 pom.string());
            }
            target = *value;
        };
        take(result.group, gav.groupId, "groupId");
        take(result.artifact, gav.artifactId, "artifactId");
        take(result.version, gav.version, "version");
    }
    checkCoordinate("groupId", result.group);
    checkCoordinate("artifactId", result.artifact);
    checkCoordinate("version", result.version);

    std::string fileName = result.artifact + "-" + result.version + ".jar";
    result.jar = buildFolder / fileName;
    try {
        fs::create_directories(buildFolder);
        std::time_t now = std::time(nullptr);
        io::ZipWriter zip(result.jar);
        zip.addBytes(std::string(kManifestEntry), std::string(kManifestText));
        zip.setExtraField(std::string(kManifestEntry), kJarMagic, "");
        zip.setModificationTime(std::string(kManifestEntry), now);
        zip.addDirectory("kelpforge/");
        zip.setModificationTime("kelpforge/", now);
        logger_->info("Including kelpforge/manifest.json");
        zip.addBytes("kelpforge/manifest.json", readFile(manifest));
        zip.setModificationTime("kelpforge/manifest.json", now);
        fs::path kubernetes = project / "kelpforge" / "kubernetes";
        if (fs::is_directory(kubernetes)) {
            zip.addDirectory("kelpforge/kubernetes/");
            zip.setModificationTime("kelpforge/kubernetes/", now);
            for (const auto& entry : fs::recursive_directory_iterator(kubernetes)) {
                if (!entry.is_regular_file() || !isDescriptor(entry.path().filename().string())) {
                    continue;
                }
                std::string name = entry.path().lexically_relative(project).generic_string();
                logger_->info("Including " + name);
                std::string content;
                try {
                    content = readFile(entry.path());
                } catch (const util::IoError& e) {
                    throw util::InvalidStateError(e.what(), std::current_exception());
                }
                zip.addBytes(name, std::move(content));
                zip.setModificationTime(name, std::time(nullptr));
            }
        }
        zip.close();
        logger_->info("Built " + result.jar.string());

        if (deployInLocalRepository) {
            fs::path target = maven_->getM2();
            std::string groupPath = result.group;
            std::replace(groupPath.begin(), groupPath.end(), '.', '/');
            target = target / groupPath / result.artifact / result.version / fileName;
            io::OutputFiles::write(target, readFile(result.jar));
            logger_->info("Installed " + target.string());
        }
    } catch (const util::IoError& e) {
        throw util::InvalidArgumentError(e.what(), std::current_exception());
    } catch (const fs::filesystem_error& e) {
        throw util::InvalidArgumentError(e.what(), std::current_exception());
    }
    logger_->info("Project successfully built.");
    return lang::Future<BuildResult>::completed(std::move(result));
}

} // namespace kelpforge::core::command::impl
