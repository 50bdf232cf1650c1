/*
 * Holds the table returned by registrations() to a set of consistency rules. The first three tests
 * walk the bare rows: names must not repeat, effective option keys must be unique, prefixed and
 * described, and declared defaults must convert. The last two hand the same table to a
 * service::Registry, one comparing each command row with the command object made from it, the
 * other pinning which rows hold shared options.
 */
#include "core/Registrations.hpp"

#include "core/command/Executable.hpp"
#include "core/configuration/ConfigHolder.hpp"
#include "core/service/Registry.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kelpforge::core {
namespace {

// Keys the system reads under names of its own rather than under "kelpforge.".
const std::set<std::string> kForeignKeys = {
    "kubeconfig", // the kubeconfig location, named as kubectl users know it
    "comp.line",  // bash's COMP_LINE and COMP_POINT, through the environment lookup
    "comp.point",
};

TEST(RegistrationsTest, ClassAndCommandNamesAreUnique) {
    std::set<std::string_view> classes;
    std::set<std::string_view> commands;
    for (const auto& row : registrations()) {
        // The second member of insert's result is false when the name was already in the set, so a
        // repeated name fails here and is printed.
        EXPECT_TRUE(classes.insert(row.className).second) << row.className;
        if (row.command) {
            EXPECT_TRUE(commands.insert(row.command->name).second) << row.command->name;
        }
    }
    EXPECT_TRUE(commands.count("help"));
}

TEST(RegistrationsTest, OptionKeysAreUniqueAndUnderTheProgramsPrefix) {
    std::set<std::string> keys;
    for (const auto& row : registrations()) {
        for (const auto& info : row.options()) {
            const std::string key = configuration::effectiveKey(row.className, info);
            EXPECT_TRUE(keys.insert(key).second) << key << " of " << row.className;
            // rfind with position 0 can match only at the very start, which makes it a prefix
            // test; "comp.line" fails it and passes through kForeignKeys instead.
            EXPECT_TRUE(key.rfind("kelpforge.", 0) == 0 || kForeignKeys.count(key))
                << key << " of " << row.className;
            EXPECT_FALSE(info.description.empty()) << key;
        }
    }
}

TEST(RegistrationsTest, EveryDeclaredDefaultConvertsToItsMember) {
    for (const auto& row : registrations()) {
        EXPECT_NO_THROW(row.checkDefaults()) << row.className;
    }
}

// Help reads the rows; the commands must say the same of themselves.
TEST(RegistrationsTest, CommandRowsAgreeWithTheirCommands) {
    service::Registry registry(registrations());
    registry.start();
    for (const auto* row : registry.commands()) {
        auto command = registry.createCommand(*row);
        EXPECT_EQ(row->command->name, command->name()) << row->className;
        EXPECT_EQ(row->command->description, command->description()) << row->className;
        EXPECT_EQ(row->command->hidden, command->hidden()) << row->className;
        EXPECT_FALSE(row->command->description.empty()) << row->className;
    }
}

TEST(RegistrationsTest,
     SharedOptionHoldersAreTheHttpClientTheClusterConnectionTheResourceClientAndMaven) {
    service::Registry registry(registrations());
    std::vector<std::string> holders;
    for (const auto* row : registry.registrationsOf<configuration::ConfigHolder>()) {
        holders.emplace_back(row->className);
    }
    // Vectors compare element by element, so the order in which the registry returns the rows
    // counts too, and a new holder must be listed at its place.
    EXPECT_EQ(holders, (std::vector<std::string>{"io.tavoro.kelpforge.core.http.HttpClientProducer",
                                                 "io.tavoro.kelpforge.core.kube.HttpKubeClient",
                                                 "io.tavoro.kelpforge.core.kube.KubeClient",
                                                 "io.tavoro.kelpforge.core.service.maven.Maven"}));
}

} // namespace
} // namespace kelpforge::core
