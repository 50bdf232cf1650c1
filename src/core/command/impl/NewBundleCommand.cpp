/*
 * Writes a new recipe project to disk from text templates. execute() checks the coordinates and
 * the target folder first, lets skeleton() build the texts in memory, then writes the manifest,
 * the sample or placeholder and the pom through one OutputFolder. A refused name or folder
 * therefore stops the run before a file is written. skeleton() touches no file and does not check
 * its arguments, and values are escaped for JSON or XML before fill() puts them into a template.
 * File system errors leave execute() as InvalidStateError with an IoError as cause.
 */
#include "core/command/impl/NewBundleCommand.hpp"

#include "core/io/OutputFiles.hpp"
#include "core/json/JsonProvider.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "logging/TavoroLoggers.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace kelpforge::core::command::impl {

namespace fs = std::filesystem;

namespace {

// The markers stand inside JSON string literals, so their values must come through jsonText(). The
// descriptor name has to stay equal to the sampleFileName built in skeleton() without its ".yaml",
// or the manifest names a file that is not there.
constexpr std::string_view kManifestWithSample = R"({
  "alveoli": [
    {
      "name": "%GROUP%:%ARTIFACT%_my-alveolus:%VERSION%",
      "descriptors": [
        {
          "name": "%GROUP%_%ARTIFACT%_my-alveolus.configmap"
        }
      ]
    }
  ]
})";

// Holds no marker, so skeleton() copies it without fill().
constexpr std::string_view kManifestWithoutSample = R"({
  "alveoli": [
  ]
})";

constexpr std::string_view kSampleConfigMap = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: %RESOURCE%
  labels:
    app: my-app
data:
  # set your data there, you can safely drop KELPFORGE_SKAFFOLDING variable
  KELPFORGE_SKAFFOLDING: "true"
)";

// The include pattern covers the "kelpforge" folder execute() creates, so both must change
// together. "${project.basedir}" holds no "%" and passes through fill() untouched, left for Maven
// to resolve.
constexpr std::string_view kPom = R"(<?xml version="1.0" encoding="UTF-8"?>
<project xmlns="http://maven.apache.org/POM/4.0.0"
         xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
         xsi:schemaLocation="http://maven.apache.org/POM/4.0.0 http://maven.apache.org/xsd/maven-4.0.0.xsd">
  <modelVersion>4.0.0</modelVersion>

  <groupId>%GROUPP%</groupId>
  <artifactId>%ARTIFACT%</artifactId>
  <version>%VERSION%</version>
  <name>%ARTIFACT%</name>
  <description>Informative pom.xml for %ARTIFACT% if you want to use maven to build and deploy this bundle.</description>

  <build>
    <resources>
      <resource>
        <directory>${project.basedir}</directory>
        <includes>
          <include>kelpforge/**</include>
        </includes>
      </resource>
    </resources>
    <plugins>
      <plugin>
        <groupId>org.apache.maven.plugins</groupId>
        <artifactId>maven-release-plugin</artifactId>
        <version>3.0.0-M1</version>
      </plugin>
    </plugins>
  </build>

  <!-- override with your custom nexus if you have one -->
  <distributionManagement>
    <snapshotRepository>
      <id>my-nexus</id>
      <url>https://nexus.example.com/content/repositories/snapshots</url>
    </snapshotRepository>
    <repository>
      <id>my-nexus</id>
      <url>https://nexus.example.com/content/repositories/releases</url>
    </repository>
  </distributionManagement>
</project>
)";

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: an empty one matches at each position
// and the loop would not end with a non-empty replacement.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// One pass over the template: a value that holds a marker's text is not filled in again.
std::string fill(std::string_view text, const std::map<std::string, std::string>& markers) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        bool replaced = false;
        if (text[at] == '%') {
            // A "%" that starts no marker is copied as it stands. Markers end with "%", so none is
            // the beginning of another: at "%GROUPP%" the marker "%GROUP%" does not match, and the
            // order of the map does not matter.
            for (const auto& [marker, value] : markers) {
                if (text.substr(at, marker.size()) == marker) {
                    out += value;
                    at += marker.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            out += text[at++];
        }
    }
    return out;
}

// A value inside a JSON string literal: ordinary names come out unchanged, a quote or a control
// character cannot break the manifest.
std::string jsonText(const std::string& value) {
    std::string quoted = json::JsonProvider::quote(value);
    // Drops the quotes around the literal, since the template already has its own.
    return quoted.substr(1, quoted.size() - 2);
}

// Enough for element text, where the pom template puts its values. Quotes are left as they are, so
// an attribute value would need more than this.
std::string xmlText(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The value as an error may quote it: control characters as \xNN.
std::string printable(const std::string& value) {
    std::string out;
    // Unsigned, so bytes from 0x80 up, as in UTF-8 letters, compare above 0x20 and are kept. A
    // line feed comes out as the four characters "\x0a", which with the final null fit the buffer
    // of 8.
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Group and artifact become file and folder names: they must not lead out of the project.
void requireSafeName(const std::string& option, const std::string& value) {
    if (value.empty()) {
        throw util::InvalidArgumentError("Invalid " + option + ": it must not be empty");
    }
    // Longer is no file name on any file system the tool runs on.
    if (value.size() > 255) {
        // Tells the size instead of the value, so the message stays short. 255 bytes pass, 256 are
        // refused.
        throw util::InvalidArgumentError("Invalid " + option + ": " + std::to_string(value.size()) +
                                         " bytes, at most 255 make a file name");
    }
    // ".." is refused anywhere in the value, so "a..b" fails as well as "../b".
    bool hostile = value.find('/') != std::string::npos || value.find('\\') != std::string::npos ||
                   value.find("..") != std::string::npos;
    for (unsigned char c : value) {
        hostile = hostile || c < 0x20 || c == 0x7f;
    }
    if (hostile) {
        throw util::InvalidArgumentError("Invalid " + option + " '" + printable(value) +
                                         "': it must not hold '/', '\\', '..' or control "
                                         "characters");
    }
}

// Gives a file system exception the same shape as the other input/output failures of this command:
// an InvalidStateError whose cause is an IoError with the same message.
util::InvalidStateError ioFailure(const std::exception& e) {
    return util::InvalidStateError(e.what(), std::make_exception_ptr(util::IoError(e.what())));
}

} // namespace

NewBundleCommand::NewBundleCommand() : logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<NewBundleCommand>& NewBundleCommand::options() {
    using configuration::option;
    // The defaults repeat the initial values of the fields in the class, so change them in both
    // places. UNSET marks an option the user did not give, which execute() tests for.
    static const configuration::OptionTable<NewBundleCommand> table{
        kClassName,
        {option(&NewBundleCommand::group_, "group", "kelpforge.new.group", std::string(UNSET),
                "Bundle groupId."),
         option(&NewBundleCommand::artifact_, "artifact", "kelpforge.new.artifact",
                std::string(UNSET), "Bundle artifactId."),
         option(&NewBundleCommand::version_, "version", "kelpforge.new.version", "1.0.0",
                "Bundle version."),
         option(&NewBundleCommand::dir_, "dir", "kelpforge.new.dir", std::string(UNSET),
                "Where to create the project. If not set it will use the artifact value in "
                "current folder."),
         option(&NewBundleCommand::skipSamples_, "skipSamples", "kelpforge.new.skipSamples",
                "false",
                "If `true` no sample alveolus is generated (the descriptor folder gets a "
                "placeholder file instead)."),
         option(&NewBundleCommand::skipPom_, "skipPom", "kelpforge.new.skipPom", "false",
                "If `true` no pom.xml is generated."),
         option(&NewBundleCommand::force_, "force", "kelpforge.new.force", "false",
                "If `true` the execution runs even if dir already exists.")}};
    return table;
}

std::vector<std::string> NewBundleCommand::complete(const std::map<std::string, std::string>&,
                                                    const std::string& optionName) {
    // The three flags are the options with a fixed set of values; other names get an empty list.
    // The values of the other options play no part.
    if (optionName == "force" || optionName == "skipSamples" || optionName == "skipPom") {
        return {"false", "true"};
    }
    return {};
}

NewBundleCommand::Skeleton NewBundleCommand::skeleton(const std::string& group,
                                                      const std::string& artifact,
                                                      const std::string& version, bool withSample) {
    // The object name must be a DNS label wherever the sample is copied to (a Service, say).
    std::string resource =
        util::text::toDnsLabel(group + "-" + artifact + "-my-alveolus-configmap");
    // Turns a group such as "a/b" into "a.b" for the pom. execute() refuses a "/" beforehand, so
    // this concerns direct callers of skeleton().
    std::string groupP = replaceAll(group, "/", ".");
    Skeleton out;
    // Without the sample the manifest must list no alveolus, as the descriptor file it would name
    // is not written.
    out.manifest = withSample ? fill(kManifestWithSample, {{"%GROUP%", jsonText(group)},
                                                           {"%ARTIFACT%", jsonText(artifact)},
                                                           {"%VERSION%", jsonText(version)}})
                              : std::string(kManifestWithoutSample);
    // Built from the raw group and artifact, which is why execute() checks both as file names
    // first. For "org.acme" and "demo" it is "org.acme_demo_my-alveolus.configmap.yaml".
    out.sampleFileName = group + "_" + artifact + "_my-alveolus.configmap.yaml";
    out.sampleConfigMap = fill(kSampleConfigMap, {{"%RESOURCE%", resource}});
    out.pom = fill(kPom, {{"%GROUPP%", xmlText(groupP)},
                          {"%ARTIFACT%", xmlText(artifact)},
                          {"%VERSION%", xmlText(version)}});
    return out;
}

lang::Future<lang::Unit> NewBundleCommand::execute() {
    // Tested before the name checks, so that a forgotten option gets its own message. The version
    // is not checked as a name because it goes into file contents and not into a path.
    if (group_ == UNSET || artifact_ == UNSET) {
        throw util::InvalidArgumentError("Ensure to set group and artifact for command new");
    }
    requireSafeName("group", group_);
    requireSafeName("artifact", artifact_);

    fs::path project =
        fs::absolute(dir_ == UNSET ? fs::path(artifact_) : fs::path(dir_)).lexically_normal();
    // A trailing separator leaves an empty file name: "/work/demo/" becomes "/work/demo", and a
    // dir of "." under "/work" normalizes to "/work/" and becomes "/work". The root has no
    // relative part and is kept.
    if (!project.has_filename() && project.has_relative_path()) {
        project = project.parent_path();
    }
    try {
        // Refused with or without force, since no project can be created inside a plain file.
        if (fs::exists(project) && !fs::is_directory(project)) {
            std::string reason = project.string() + ": " + std::strerror(ENOTDIR);
            throw util::InvalidStateError(reason, std::make_exception_ptr(util::IoError(reason)));
        }
        // An existing but empty folder is accepted without force. The order of the tests counts:
        // is_empty() throws for a path that does not exist.
        if (!force_ && fs::exists(project) && !fs::is_empty(project)) {
            throw util::InvalidArgumentError("Folder already exists: " + project.string());
        }
    } catch (const fs::filesystem_error& e) {
        throw ioFailure(e);
    }

    Skeleton files = skeleton(group_, artifact_, version_, !skipSamples_);
    try {
        // Filled without following a link planted in the folder (an existing one, with --force).
        io::OutputFolder folder(project);
        fs::path kubernetes = fs::path("kelpforge") / "kubernetes";
        folder.createFolder(kubernetes);
        logger_->info("Created " + (project / kubernetes).string());

        fs::path manifest = fs::path("kelpforge") / "manifest.json";
        folder.write(manifest, files.manifest);
        logger_->info("Created " + (project / manifest).string());

        // The same flag decided the manifest above, so a manifest naming the sample goes with the
        // sample file and an empty one with ".keepit".
        fs::path sample = skipSamples_ ? kubernetes / ".keepit" : kubernetes / files.sampleFileName;
        folder.write(sample, skipSamples_ ? std::string(kKeepIt) : files.sampleConfigMap);
        logger_->info("Created " + (project / sample).string());

        if (!skipPom_) {
            folder.write("pom.xml", files.pom);
            logger_->info("Created " + (project / "pom.xml").string());
        }
    } catch (const fs::filesystem_error& e) {
        throw ioFailure(e);
    } catch (const util::IoError& e) {
        throw util::InvalidStateError(e.what(), std::current_exception());
    }
    logger_->info("Creation completed, you can go in " + project.string() +
                  " and build it with 'kelpforge build'");
    // The files are written by now; failures were thrown from execute() directly and not put into
    // the future.
    return lang::Future<lang::Unit>::completed({});
}

} // namespace kelpforge::core::command::impl
