/*
 * Checks that the registry returns objects through a registered interface with the correct
 * address, even when that interface is not the first base of the class. Padding comes first in the
 * fixture classes, so their Check or Executable part lies at an offset from the start of the
 * object. The tests reach the objects as a list of one interface, by concrete type and through a
 * command's row, and compare the results.
 */
#include "core/service/Registry.hpp"
#include "core/command/Executable.hpp"
#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::service {
namespace {

// Interfaces a class lists after another base: a cast from `void*` by the first-base rule would
// hand out the wrong address for them.
struct Check {
    virtual ~Check() = default;
    virtual std::string id() const = 0;
};

struct Padding {
    virtual ~Padding() = default;
    // Gives the first base a size of its own, so that a pointer used without adjustment lands in
    // the wrong part of the object.
    long filler = 42;
};

struct FirstCheck : Padding, Check {
    std::string id() const override { return "first"; }
};

struct SecondCheck : Padding, Check {
    std::string id() const override { return "second"; }
};

struct NotACheck {};

struct LateCommand : Padding, command::Executable {
    static constexpr std::string_view kName = "late";
    static constexpr std::string_view kDescription = "Runs late.";
    static constexpr bool kHidden = true;
    std::string description() const override { return std::string(kDescription); }
    lang::Future<lang::Unit> execute() override { return lang::Future<lang::Unit>::completed({}); }
    bool hidden() const override { return kHidden; }
    std::string name() const override { return std::string(kName); }
};

std::vector<Registration> table() {
    using namespace registration;
    return {shared<FirstCheck, Check>("FirstCheck"), shared<NotACheck>("NotACheck"),
            perRequest<SecondCheck, Check>("SecondCheck"), command<LateCommand>("LateCommand")};
}

TEST(RegistryTest, HandsOutEveryObjectOfAnInterfaceInTableOrder) {
    Registry registry(table());
    registry.start();
    auto checks = registry.all<Check>();
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0]->id(), "first");
    EXPECT_EQ(checks[1]->id(), "second");
    // The static_cast applies the compiler's own offset from FirstCheck to Check, so equal
    // pointers prove that the registry applied the same one.
    EXPECT_EQ(checks[0].get(), static_cast<Check*>(registry.get<FirstCheck>().get()));
    EXPECT_EQ(registry.registrationsOf<Check>().size(), 2u);
    // Padding is a base of three registered classes, but no row names it as an interface, so it
    // finds nothing: the lookup goes by what was registered, not by inheritance.
    EXPECT_TRUE(registry.registrationsOf<Padding>().empty());
}

TEST(RegistryTest, CommandsAreReachedThroughTheirExecutableBaseWithTheirRow) {
    Registry registry(table());
    registry.start();
    const Registration* row = registry.findCommand("late");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->command->description, "Runs late.");
    EXPECT_TRUE(row->command->hidden);
    EXPECT_EQ(registry.createCommand(*row)->name(), "late");
    // NotACheck has a row without command data, and creating a command from such a row is refused
    // with an exception.
    EXPECT_THROW(registry.createCommand(*registry.find(typeid(NotACheck))),
                 util::InvalidStateError);
}

} // namespace
} // namespace kelpforge::core::service
