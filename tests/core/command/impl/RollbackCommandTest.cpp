#include "core/command/impl/RollbackCommand.hpp"
#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelpforge::core::command::impl {
namespace {

TEST(RollbackCommandTest, CandidatesAreNeverTheCurrentVersionNorNegative) {
    struct Case {
        int32_t major, minor, patch;
        bool hasPatch;
        std::vector<std::string> candidates;
    };
    const std::vector<Case> cases{
        {1, 2, 3, true, {"1.2.2"}},
        {1, 2, 1, true, {"1.2.0"}},
        {1, 2, 0, true, {"1.1.0"}},
        // Without patch, M.m.0 is the current version itself.
        {1, 2, 0, false, {"1.1.0", "1.1"}},
        {1, 0, 0, true, {}},
        {1, 0, 0, false, {}},
        {0, 0, 1, true, {"0.0.0"}},
        {2, 0, 5, true, {"2.0.4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." +
                     std::to_string(c.patch) + (c.hasPatch ? "" : " (no patch)"));
        EXPECT_EQ(RollbackCommand::candidateVersions(c.major, c.minor, c.patch, c.hasPatch),
                  c.candidates);
    }
}

TEST(RollbackCommandTest, PreviousReleaseIsTheHighestListedVersionBelowTheCurrentOne) {
    struct Case {
        std::string current;
        std::vector<std::string> listed;
        std::optional<std::string> previous;
    };
    const std::vector<Case> cases{
        // Metadata order is not version order.
        {"1.2.0", {"1.0.0", "1.1.2", "2.0.0", "1.1.10", "1.2.0"}, "1.1.10"},
        {"1.2.0", {"1.2.0", "2.0.0"}, std::nullopt},
        {"1.2.0", {}, std::nullopt},
        // Same version written differently is the current version.
        {"1.2", {"1.2.0", "1.1"}, "1.1"},
        {"1.2.0", {"1.2", "1.1.9"}, "1.1.9"},
        // Qualified versions are no releases; negative segments are no versions.
        {"1.2.0", {"1.1.0-SNAPSHOT", "1.1.5-RC1", "1.-1.0", "1.0.1"}, "1.0.1"},
        {"2.0.0", {"not-a-version", "1.9"}, "1.9"},
        // Further segments of a listed version count for nothing.
        {"1.2.3", {"1.2.3.1", "1.2.2"}, "1.2.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        EXPECT_EQ(RollbackCommand::previousRelease(c.current, c.listed), c.previous);
    }
    EXPECT_THROW(RollbackCommand::previousRelease("latest", {"1.0.0"}), util::InvalidArgumentError);
}

} // namespace
} // namespace kelpforge::core::command::impl
