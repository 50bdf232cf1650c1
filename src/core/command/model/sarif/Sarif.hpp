#pragma once

#include "core/json/Record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The lint report in the SARIF 2.1.0 interchange format, limited to the members the lint command
// writes. Plain value records: written by the JSON binder, members sorted by name, absent
// optional members left out.
namespace kelpforge::core::command::model::sarif {

// A message or description text.
struct Text {
    std::optional<std::string> text;

    KELPFORGE_RECORD(Text)
};

// Where an artifact of the run's artifact list lives.
struct Location {
    std::string uri;

    KELPFORGE_RECORD(Location)
};

struct Artifact {
    Location location;

    KELPFORGE_RECORD(Artifact)
};

// A reporting descriptor: one lint rule.
struct Rule {
    std::string id;
    Text shortDescription;
    std::string helpUri;
    std::map<std::string, json::Json> properties;

    KELPFORGE_RECORD(Rule)
};

// Where a result points: an artifact by URI and by its index in the artifact list.
struct CompleteLocation {
    struct ArtifactLocation {
        std::string uri;
        std::optional<int32_t> index;

        KELPFORGE_RECORD(ArtifactLocation)
    };
    struct PhysicalLocation {
        ArtifactLocation artifactLocation;

        KELPFORGE_RECORD(PhysicalLocation)
    };

    PhysicalLocation physicalLocation;

    KELPFORGE_RECORD(CompleteLocation)
};

// One finding.
struct Result {
    std::string level;
    Text message;
    std::string ruleId;
    std::optional<int32_t> ruleIndex;
    std::vector<CompleteLocation> locations;

    KELPFORGE_RECORD(Result)
};

struct Tool {
    // The tool component.
    struct Driver {
        std::string name;
        std::string informationUri;
        std::vector<Rule> rules;

        KELPFORGE_RECORD(Driver)
    };

    Driver driver;

    KELPFORGE_RECORD(Tool)
};

struct Run {
    Tool tool;
    std::vector<Artifact> artifacts;
    std::vector<Result> results;

    KELPFORGE_RECORD(Run)
};

// The log.
struct Sarif {
    std::string version;
    std::string schema; // written as "$schema"
    std::vector<Run> runs;

    KELPFORGE_RECORD(Sarif)
};

} // namespace kelpforge::core::command::model::sarif
