/*
 * Checks the rules for versions: whether the tool's version meets a manifest's requirements, where
 * an alveolus's version comes from, and how version texts are parsed and ordered. Most tests
 * create the services directly, as they need no registry; the last one gets them from a registry
 * built with tableWithRecipes(). The two services read versions differently: requirement bounds
 * may hold wildcards or a single segment, while toSemanticVersion() insists on at least two
 * integers.
 */
#include "RecipeTable.hpp"
#include "core/descriptor/Manifest.hpp"
#include "core/service/Registry.hpp"
#include "core/service/recipe/RequirementService.hpp"
#include "core/service/recipe/VersioningService.hpp"
#include "core/util/Errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kelpforge::core::service::recipe {
namespace {

using descriptor::Manifest;

// One requirement and its outcome. The three rules are optional, so that a case can leave a rule
// unset or give it a blank value, which are separate inputs.
struct RequirementCase {
    std::string name;
    Manifest::Text min;
    Manifest::Text max;
    Manifest::List<std::string> forbidden;
    std::string error; // empty: the requirement is met
};

class RequirementServiceTest : public testing::TestWithParam<RequirementCase> {};

// The three rules go into a single requirement, which lets a case break two of them and show which
// is checked first.
TEST_P(RequirementServiceTest, checksTheToolVersionAgainstEachBound) {
    const auto& c = GetParam();
    Manifest::Requirement requirement;
    requirement.setMinKelpforgeVersion(c.min);
    requirement.setMaxKelpforgeVersion(c.max);
    requirement.setForbiddenVersions(c.forbidden);
    Manifest manifest;
    manifest.setRequirements(std::vector<Manifest::Requirement>{requirement});
    RequirementService service;
    // The bounds and messages in the table are worked out for 1.0.25. With another tool version
    // the test stops here instead of failing in ways that are hard to read.
    ASSERT_EQ("1.0.25", service.getKelpforgeVersion());
    if (c.error.empty()) {
        EXPECT_NO_THROW(service.checkRequirements(manifest));
        return;
    }
    try {
        service.checkRequirements(manifest);
        FAIL() << "accepted";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_EQ(c.error, e.what());
    }
}

// The starts of the three messages. The bound follows as written in the manifest, not in a
// normalised form.
const std::string kMin = "Invalid kelpforge version: 1.0.25 expected-min=";
const std::string kMax = "Invalid kelpforge version: 1.0.25 expected-max=";
const std::string kForbidden = "Invalid kelpforge version: 1.0.25 forbidden=";
const auto none = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Cases, RequirementServiceTest,
    testing::Values(
        RequirementCase{"minimumIsInclusive", "1.0.25", none, none, ""},
        RequirementCase{"minimumAbove", "1.0.26", none, none, kMin + "1.0.26"},
        RequirementCase{"minimumAboveAsSnapshot", "1.0.26-SNAPSHOT", none, none,
                        kMin + "1.0.26-SNAPSHOT"},
        RequirementCase{"minimumAsPrefix", "1.0", none, none, ""},
        RequirementCase{"minimumBelow", "0.9.99", none, none, ""},
        RequirementCase{"minimumWithLeadingZeroAndSign", "+1.00.025", none, none, ""},
        RequirementCase{"minimumWildcardThenHigherPatch", "1.*.30", none, none, kMin + "1.*.30"},
        RequirementCase{"minimumFinerAndAbove", "1.0.25.1", none, none, kMin + "1.0.25.1"},
        // Missing tool segments compare as 0, so a finer bound at the same version is met.
        RequirementCase{"minimumFinerAndEqual", "1.0.25.0", none, none, ""},
        RequirementCase{"minimumNotANumber", "1.0.x", none, none, kMin + "1.0.x"},
        RequirementCase{"blankMinimumIgnored", " ", none, none, ""},
        RequirementCase{"maximumIsInclusive", none, "1.0.25", none, ""},
        RequirementCase{"maximumBelow", none, "1.0.24", none, kMax + "1.0.24"},
        RequirementCase{"maximumAsPrefix", none, "1.0", none, ""},
        RequirementCase{"maximumWildcard", none, "1.*", none, ""},
        RequirementCase{"maximumFinerAndAbove", none, "1.0.25.1", none, ""},
        RequirementCase{"maximumFinerAndEqual", none, "1.0.25.0", none, ""},
        RequirementCase{"maximumWithSnapshot", none, "1.0.25-SNAPSHOT", none, ""},
        RequirementCase{"blankMaximumIgnored", none, "", none, ""},
        RequirementCase{"minimumCheckedBeforeMaximum", "2", "1", none, kMin + "2"},
        RequirementCase{"forbiddenWildcard", none, none,
                        std::vector<std::string>{"1.0.24", "1.0.*"},
                        kForbidden + "[1.0.24, 1.0.*]"},
        RequirementCase{"forbiddenMajorOnly", none, none, std::vector<std::string>{"1"},
                        kForbidden + "[1]"},
        RequirementCase{"forbiddenMajorWildcard", none, none, std::vector<std::string>{"2", "1.*"},
                        kForbidden + "[2, 1.*]"},
        RequirementCase{"forbiddenFinerEntryDoesNotMatch", none, none,
                        std::vector<std::string>{"1.0.25.0", ""}, ""},
        RequirementCase{"forbiddenOthers", none, none, std::vector<std::string>{"1.0.24", "1.1"},
                        ""}),
    [](const auto& info) { return info.param.name; });

// A manifest without requirements passes. In the list of three, both the second and the third
// would fail, and the message shows that checking ended at the second.
TEST(RequirementServiceTest, stopsAtTheFirstFailingRequirementAndAcceptsNone) {
    RequirementService service;
    Manifest manifest;
    EXPECT_NO_THROW(service.checkRequirements(manifest));
    Manifest::Requirement met;
    met.setMinKelpforgeVersion("1");
    Manifest::Requirement first;
    first.setMaxKelpforgeVersion("0.1");
    Manifest::Requirement second;
    second.setMinKelpforgeVersion("9");
    manifest.setRequirements(std::vector<Manifest::Requirement>{met, first, second});
    // The inner catch checks the message and then rethrows, because EXPECT_THROW needs to see the
    // exception to check its type.
    EXPECT_THROW(
        {
            try {
                service.checkRequirements(manifest);
            } catch (const util::InvalidArgumentError& e) {
                EXPECT_EQ(kMax + "0.1", e.what());
                throw;
            }
        },
        util::InvalidArgumentError);
}

// Sets both fields even when absent, so callers can tell an unset version from a blank one.
Manifest::Alveolus alveolus(Manifest::Text name, Manifest::Text version) {
    Manifest::Alveolus a;
    a.setName(std::move(name));
    a.setVersion(std::move(version));
    return a;
}

// A version field that is not blank wins and is returned untouched, spaces included. Otherwise the
// third part of the name is used and parts after it are ignored, so "org:app:2.3.4:extra" gives
// 2.3.4.
TEST(VersioningServiceTest, findsTheVersionFromTheFieldOrTheName) {
    VersioningService service;
    EXPECT_EQ("2.3.4", service.findVersion(alveolus("org:app:2.3.4", std::nullopt)));
    EXPECT_EQ("2.3.4", service.findVersion(alveolus("org:app:2.3.4:extra", " ")));
    EXPECT_EQ(" 5 ", service.findVersion(alveolus("org:app:2.3.4", " 5 ")));
    EXPECT_EQ("1", service.findVersion(alveolus(std::nullopt, "1")));
    // No version field and too few name parts, a blank field with an empty third part, and neither
    // field at all.
    for (const auto& a : {alveolus("org:app", std::nullopt), alveolus("org:app:", ""),
                          alveolus(std::nullopt, std::nullopt)}) {
        try {
            service.findVersion(a);
            FAIL() << a.toString();
        } catch (const util::InvalidArgumentError& e) {
            EXPECT_EQ("Can't extract the version from " + a.toString() +
                          ". Ensure to set the version \"version\":\"1.2.3\" or use the naming "
                          "convention <group>:<artifact>:<version>",
                      e.what());
        }
    }
}

// A version without a patch reads as patch 0 with hasPatch false, which keeps "1.2" apart from
// "1.2.0". Segments after the third survive only in the raw text.
TEST(VersioningServiceTest, parsesTwoOrThreeIntegerSegments) {
    VersioningService service;
    EXPECT_EQ(VersioningService::SemanticVersion("1.2", 1, 2, 0, false),
              service.toSemanticVersion("1.2"));
    auto four = service.toSemanticVersion("1.2.3.4");
    EXPECT_EQ(VersioningService::SemanticVersion("1.2.3.4", 1, 2, 3, true), four);
    EXPECT_EQ("VersioningService.SemanticVersion(raw=1.2.3.4, major=1, minor=2, patch=3, "
              "hasPatch=true)",
              four.toString());
    // A plus sign and leading zeros are accepted, and the empty segment after the last dot counts
    // as no patch.
    EXPECT_EQ(VersioningService::SemanticVersion("+01.2.", 1, 2, 0, false),
              service.toSemanticVersion("+01.2."));
    // Each breaks one rule: two segments are needed, those read must be integers, a sign needs
    // digits, and 2147483648 is one more than a 32-bit int can hold.
    for (std::string bad : {"1", "1.x", "1.2.3-SNAPSHOT", "", "..", "1.2147483648", "1.-"}) {
        try {
            service.toSemanticVersion(bad);
            FAIL() << bad;
        } catch (const util::InvalidArgumentError& e) {
            EXPECT_EQ(bad + " is not a semver friendly version, ensure to use "
                            "<major:integer>.<minor:integer>[.<path:integer[..*]] pattern.",
                      e.what());
        }
    }
    // The lowest int is written as a subtraction because 2147483648 does not fit an int before the
    // minus is applied.
    EXPECT_EQ(-2147483647 - 1, service.toSemanticVersion("-2147483648.0").getMajor());
}

struct OrderCase {
    std::string name;
    std::string lower;
    std::string higher;
};

class SemanticVersionOrderTest : public testing::TestWithParam<OrderCase> {};

// Checks compareTo() in both directions, and then the less-than operator through std::sort, which
// starts from the wrong order so that it has to move something.
TEST_P(SemanticVersionOrderTest, sortsTheLowerFirst) {
    VersioningService service;
    auto lower = service.toSemanticVersion(GetParam().lower);
    auto higher = service.toSemanticVersion(GetParam().higher);
    EXPECT_LT(lower.compareTo(higher), 0);
    EXPECT_GT(higher.compareTo(lower), 0);
    std::vector<VersioningService::SemanticVersion> sorted{higher, lower};
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(lower, sorted.front());
}

// Numbers decide first: 9 is below 10 although "10" sorts before "9" as text. When they are equal,
// a version without a patch comes first, and then the raw text decides, so "1.02" precedes "1.2"
// because '0' sorts before '2'.
INSTANTIATE_TEST_SUITE_P(Cases, SemanticVersionOrderTest,
                         testing::Values(OrderCase{"withoutPatchFirst", "1.2", "1.2.0"},
                                         OrderCase{"equalPatchesByRawText", "1.2.3.4", "1.2.3.5"},
                                         OrderCase{"numbersNotText", "1.9.0", "1.10.0"},
                                         OrderCase{"majorFirst", "1.99.99", "2.0"},
                                         OrderCase{"leadingZeroByRawText", "1.02", "1.2"}),
                         [](const auto& info) { return info.param.name; });

// Equality, a comparison of 0 and the hash have to agree, or equal versions would be lost in
// hashed containers.
TEST(SemanticVersionOrderTest, equalTextsCompareEqualWithEqualHashes) {
    VersioningService service;
    auto a = service.toSemanticVersion("1.2.3");
    auto b = service.toSemanticVersion("1.2.3");
    EXPECT_EQ(0, a.compareTo(b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hashCode(), b.hashCode());
}

// Two lookups give the same instance, and the services work when taken from the registry.
TEST(VersionRulesTest, bothServicesAreSharedServicesOfTheRegistry) {
    Registry registry(tableWithRecipes());
    registry.start();
    EXPECT_EQ(registry.get<RequirementService>(), registry.get<RequirementService>());
    EXPECT_EQ("1.0.25", registry.get<RequirementService>()->getKelpforgeVersion());
    EXPECT_EQ("9", registry.get<VersioningService>()->findVersion(alveolus("g:a:9", {})));
    registry.close();
}

} // namespace
} // namespace kelpforge::core::service::recipe
