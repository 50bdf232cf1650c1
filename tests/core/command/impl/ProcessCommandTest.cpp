/*
 * Checks that ProcessCommand::resolveInside() turns a descriptor name into a path below the output
 * folder, or refuses it when the path would leave that folder or name no file.
 */
#include "core/command/impl/ProcessCommand.hpp"
#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelpforge::core::command::impl {
namespace {

namespace fs = std::filesystem;

TEST(ProcessCommandTest, DescriptorFilesStayInsideTheOutputFolder) {
    struct Case {
        std::string name;
        std::optional<fs::path> target; // none: refused
    };
    // The path is normalized before it is judged: sub/../app.yaml stays inside and is accepted,
    // while sub/../../app.yaml ends one level above "out". "sub/.." comes back to the folder
    // itself, and "sub/" has no file name at the end.
    const std::vector<Case> cases{
        {"app.yaml", fs::path("out/app.yaml")},
        {"sub/app.yaml", fs::path("out/sub/app.yaml")},
        {"./app.yaml", fs::path("out/app.yaml")},
        {"sub/../app.yaml", fs::path("out/app.yaml")},
        {"../app.yaml", std::nullopt},
        {"sub/../../app.yaml", std::nullopt},
        {"/etc/app.yaml", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"sub/..", std::nullopt},
        {"sub/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.target) {
            EXPECT_EQ(ProcessCommand::resolveInside("out", c.name), *c.target);
            continue;
        }
        try {
            ProcessCommand::resolveInside("out", c.name);
            ADD_FAILURE() << "accepted";
        } catch (const util::InvalidArgumentError& e) {
            // The message quotes the name as it was given, not in its normalized form.
            EXPECT_EQ(std::string(e.what()), "Descriptor '" + c.name +
                                                 "' does not name a file inside the output "
                                                 "folder 'out'");
        }
    }
}

} // namespace
} // namespace kelpforge::core::command::impl
