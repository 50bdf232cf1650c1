// apply and delete in one process against the API server stand-in: how roots are joined or
// chained, and how deletions wait, with the waits shortened.
#include "ApiServer.hpp"
#include "core/command/impl/ApplyCommand.hpp"
#include "core/command/impl/DeleteCommand.hpp"
#include "core/command/impl/Registrations.hpp"
#include "core/configuration/ConfigSource.hpp"
#include "core/http/Registrations.hpp"
#include "core/kube/Registrations.hpp"
#include "core/lang/placeholder/Registrations.hpp"
#include "core/service/Registrations.hpp"
#include "core/service/Registry.hpp"
#include "core/service/alveolus/AlveolusHandler.hpp"
#include "core/service/alveolus/Registrations.hpp"
#include "core/service/maven/Registrations.hpp"
#include "core/service/recipe/Registrations.hpp"
#include "core/util/BuiltinResources.hpp"
#include "core/util/Errors.hpp"
#include "support/ScopedSettings.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kelpforge::core::command::impl {
namespace {

using testsupport::apiserver::ApiServer;
using testsupport::apiserver::JournalEntry;
using testsupport::apiserver::Termination;
using util::BuiltinResources;

// The data entry a: "1" is what the JSON pointer /data/a of the failing root is later compared
// with.
std::string configMap(const std::string& name) {
    return "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name + "\ndata:\n  a: \"1\"\n";
}

// Gives each test its own API server, home folder, settings and started registry. Tests add their
// recipes to BuiltinResources, set options through commandLine(), and only then make a command,
// because command() binds the options at that moment. What the commands did is read back from the
// server's journal and store.
class ApplyDeleteFixture : public testing::Test {
protected:
    // The settings come first, so that the server's address and the home folder are already in
    // place when the registry starts. The retry interval is shortened to keep the awaits brief.
    void SetUp() override {
        settings_.set("user.home", home_.path().string());
        settings_.set("kubeconfig", "explicit");
        settings_.set("kelpforge.kube.api", api_.baseUrl());
        settings_.set("kelpforge.awaiter.retryInterval", "100");
        auto table = service::registrations();
        for (auto& row : lang::placeholder::registrations()) {
            table.push_back(std::move(row));
        }
        for (auto rows : {http::registrations(), kube::registrations(),
                          service::maven::registrations(), service::recipe::registrations(),
                          service::alveolus::registrations(), registrations()}) {
            // Elements of an initializer list are const, so the rows are copied from here on,
            // whereas the loop above could move them.
            table.insert(table.end(), rows.begin(), rows.end());
        }
        registry_ = std::make_unique<service::Registry>(std::move(table));
        registry_->start();
    }
    // BuiltinResources is shared by the whole process. Without the clear, the manifests of one
    // test would turn up as extra roots in the next; closing the registry first ends its use
    // before they go.
    void TearDown() override {
        registry_->close();
        BuiltinResources::clear();
    }

    // Returns a reference to the live map, so an entry written through it takes part in the next
    // option binding. An entry set after command() does not reach the fields already bound.
    std::map<std::string, std::string>& commandLine() {
        return registry_->config().find<configuration::ConfigurableConfigSource>()->properties();
    }
    // Makes the command directly instead of through the registry, which gives tests the concrete
    // type and its extra methods, such as setRecheckInterval and doDelete. The options have to be
    // bound by hand for that reason.
    template <class C>
    std::unique_ptr<C> command() {
        auto made = std::make_unique<C>(*registry_);
        C::options().bind(*made, registry_->config());
        return made;
    }
    // Index of the first request of that method and path, or the journal's size.
    static size_t first(const std::vector<JournalEntry>& journal, const std::string& method,
                        const std::string& path) {
        auto it = std::find_if(journal.begin(), journal.end(), [&](const JournalEntry& e) {
            return e.method == method && e.path == path;
        });
        // A missing request gives the journal's size, so callers compare with size() to learn
        // whether it was made at all.
        return static_cast<size_t>(it - journal.begin());
    }
    // Goes by the path alone, whatever the method, and also returns the journal's size when
    // nothing matches.
    static size_t last(const std::vector<JournalEntry>& journal, const std::string& path) {
        size_t found = journal.size();
        for (size_t i = 0; i < journal.size(); ++i) {
            if (journal[i].path == path) {
                found = i;
            }
        }
        return found;
    }

    ApiServer api_;
    support::TemporaryFolder home_{"apply-delete"};
    support::ScopedSettings settings_;
    // Members are destroyed in reverse order, so the registry goes before the settings, the home
    // folder and the server it was set up with.
    std::unique_ptr<service::Registry> registry_;
};

// Two built-in roots: "one" waits for its object to exist, "two" applies at once.
class ApplyRootsConcurrencyTest : public ApplyDeleteFixture {
protected:
    void SetUp() override {
        ApplyDeleteFixture::SetUp();
        // Both manifests are added under the same path and both remain, which is what makes two
        // separate roots. The resources can be added after the registry has started, as they are
        // looked up when a command runs.
        BuiltinResources::add("kelpforge/manifest.json", R"({"alveoli": [{"name": "one",
            "descriptors": [{"name": "one.yaml", "await": true)" +
                                                             oneCondition() + "}]}]}");
        BuiltinResources::add("kelpforge/manifest.json", R"({"alveoli": [{"name": "two",
            "descriptors": [{"name": "two.yaml"}]}]})");
        BuiltinResources::add("kelpforge/kubernetes/one.yaml", configMap("one"));
        BuiltinResources::add("kelpforge/kubernetes/two.yaml", configMap("two"));
    }
    // Extra JSON spliced in after "await": true, so an override has to begin with a comma. The
    // call comes from SetUp() and not from a constructor, so the derived version is reached.
    virtual std::string oneCondition() const { return ""; }
};

const std::string kOne = "/api/v1/namespaces/default/configmaps/one";
const std::string kTwo = "/api/v1/namespaces/default/configmaps/two";

TEST_F(ApplyRootsConcurrencyTest, JoinedRootsStartTogether) {
    command<ApplyCommand>()->execute().get(std::chrono::seconds(30));
    auto journal = api_.journal();
    // Two was created while one was still being awaited.
    EXPECT_LT(first(journal, "POST", "/api/v1/namespaces/default/configmaps"), journal.size());
    // With a wait for one before starting two, the requests for two would be the last in the
    // journal. Here the final request for one comes after the final request for two.
    EXPECT_LT(last(journal, kTwo), last(journal, kOne));
}

TEST_F(ApplyRootsConcurrencyTest, ChainedRootsWaitForThePreviousWalkAndItsAwaits) {
    commandLine()["kelpforge.apply.useChainInsteadOfAll"] = "true";
    command<ApplyCommand>()->execute().get(std::chrono::seconds(30));
    auto journal = api_.journal();
    // An absent request would be given as the journal's size, and the comparison below would then
    // hold without two ever being read. This check rules that out.
    ASSERT_LT(first(journal, "GET", kTwo), journal.size());
    // The last request for one includes the reads of its await, so the second root starts only
    // after that await has ended, not merely after the object was created.
    EXPECT_LT(last(journal, kOne), first(journal, "GET", kTwo));
    EXPECT_TRUE(api_.store().find("v1", "ConfigMap", "default", "two"));
}

// "one" also waits for a condition that never holds.
class ApplyFailingRootConcurrencyTest : public ApplyRootsConcurrencyTest {
protected:
    // The config map holds "1" at /data/a, so a comparison with "never" fails on each read and the
    // await can end only through its timeout.
    std::string oneCondition() const override {
        return R"(, "awaitConditions": [{"conditions": [
            {"type": "JSON_POINTER", "pointer": "/data/a", "value": "never"}]}])";
    }
};

// Joined roots do not cancel one another: the timeout of one is reported through the result, while
// two has still been applied.
TEST_F(ApplyFailingRootConcurrencyTest, JoinedRootsAllRunAndTheFailureIsReported) {
    // Shortens the await so that the expected timeout comes long before the 30 seconds allowed for
    // the result.
    commandLine()["kelpforge.apply.descriptorAwaitTimeout"] = "300";
    auto result = command<ApplyCommand>()->execute();
    try {
        result.get(std::chrono::seconds(30));
        FAIL() << "the await should have timed out";
    } catch (const util::InvalidStateError& error) {
        EXPECT_NE(std::string(error.what()).find("Timeout awaiting one.yaml"), std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(api_.store().find("v1", "ConfigMap", "default", "two"));
}

TEST_F(ApplyFailingRootConcurrencyTest, ChainedRootsStopAtTheFirstFailure) {
    commandLine()["kelpforge.apply.descriptorAwaitTimeout"] = "300";
    commandLine()["kelpforge.apply.useChainInsteadOfAll"] = "true";
    auto result = command<ApplyCommand>()->execute();
    EXPECT_THROW(result.get(std::chrono::seconds(30)), util::KelpforgeError);
    EXPECT_FALSE(api_.store().find("v1", "ConfigMap", "default", "two"));
    // An index equal to the journal's size means that two was not even read, so the chain stopped
    // before the second root began.
    EXPECT_EQ(first(api_.journal(), "GET", kTwo), api_.journal().size());
}

class DeleteWaitConcurrencyTest : public ApplyDeleteFixture {};

TEST_F(DeleteWaitConcurrencyTest, WaitEndsOnlyWhenEveryObjectOfADescriptorIsGone) {
    // One descriptor, two objects: the ConfigMap goes at once, the Secret is read twice first.
    BuiltinResources::add(
        "kelpforge/manifest.json",
        R"({"alveoli": [{"name": "pair", "descriptors": [{"name": "pair.yaml"}]}]})");
    BuiltinResources::add("kelpforge/kubernetes/pair.yaml",
                          configMap("pair") + "---\napiVersion: v1\nkind: Secret\nmetadata:\n"
                                              "  name: pair\nstringData:\n  k: v\n");
    commandLine()["kelpforge.apply.injectTimestamp"] = "false";
    command<ApplyCommand>()->execute().get(std::chrono::seconds(30));
    // Set after apply and before the deletion, so only the removal of the secret is slowed down.
    // The config map keeps its immediate end, and the two objects of one descriptor finish at
    // different times.
    api_.store().setTermination("secrets", Termination{2, std::chrono::milliseconds(0)});

    auto deletion = command<DeleteCommand>();
    // A short interval between the checks, so that the repeated reads of the secret take little
    // time.
    deletion->setRecheckInterval(std::chrono::milliseconds(20));
    auto cache = registry_->get<service::recipe::ArchiveReader>()->newCache();
    deletion->internalDelete("auto", "skip", "auto", "<unset>", "20000", cache)
        .get(std::chrono::seconds(30));

    EXPECT_FALSE(api_.store().find("v1", "Secret", "default", "pair"));
    auto journal = api_.journal();
    const std::string secret = "/api/v1/namespaces/default/secrets/pair";
    size_t deleted = first(journal, "DELETE", secret);
    auto stillThere =
        std::count_if(journal.begin() + static_cast<std::ptrdiff_t>(deleted), journal.end(),
                      [&](const JournalEntry& e) {
                          return e.method == "GET" && e.path == secret && e.status == 200;
                      });
    // At least one read after the DELETE still found the secret, which proves that the deletion
    // really had something to wait for.
    EXPECT_GE(stillThere, 1);
    // The last read of the secret found it gone: the wait did not end before.
    const auto& lastRead = journal[last(journal, secret)];
    EXPECT_EQ(lastRead.method, "GET");
    EXPECT_EQ(lastRead.status, 404);
}

// Deletion runs against the order of the manifest: second.yaml is deleted before first.yaml. With
// awaitOnDelete on the second, the request for the first must be held back until the secret is
// gone.
TEST_F(DeleteWaitConcurrencyTest, AwaitOnDeleteHoldsTheNextDeletionUntilTheObjectIsGone) {
    BuiltinResources::add("kelpforge/manifest.json", R"({"alveoli": [{"name": "app",
        "descriptors": [{"name": "first.yaml"},
                        {"name": "second.yaml", "await": true, "awaitOnDelete": true}]}]})");
    BuiltinResources::add("kelpforge/kubernetes/first.yaml", configMap("first"));
    BuiltinResources::add("kelpforge/kubernetes/second.yaml",
                          "apiVersion: v1\nkind: Secret\nmetadata:\n  name: second\n");
    command<ApplyCommand>()->execute().get(std::chrono::seconds(30));
    api_.store().setTermination("secrets", Termination{2, std::chrono::milliseconds(0)});

    command<DeleteCommand>()->execute().get(std::chrono::seconds(30));
    auto journal = api_.journal();
    const std::string second = "/api/v1/namespaces/default/secrets/second";
    // The journal's size serves as "not found" until the loop meets the read that got a 404.
    size_t gone = journal.size();
    // The search begins at the DELETE, because a 404 from before the secret was created would say
    // nothing about its removal.
    for (size_t i = first(journal, "DELETE", second); i < journal.size(); ++i) {
        if (journal[i].method == "GET" && journal[i].path == second && journal[i].status == 404) {
            gone = i;
            break;
        }
    }
    ASSERT_LT(gone, journal.size());
    EXPECT_LT(gone, first(journal, "DELETE", "/api/v1/namespaces/default/configmaps/first"));
}

// A deletion walks a downloaded root's tree under the downloaded bundle's rules, as apply does:
// its scripts are refused.
class DeleteDownloadedRootTest : public ApplyDeleteFixture {};

TEST_F(DeleteDownloadedRootTest, ScriptsOfTheTreeAreRefusedOnlyWhenTheRootWasDownloaded) {
    BuiltinResources::add("kelpforge/manifest.json", R"({"alveoli": [{"name": "app",
        "descriptors": [{"name": "scripted.yaml", "interpolate": true}]}]})");
    // The script stands in place of the object's name and evaluates to "run", so the path of the
    // DELETE request shows whether it was executed.
    BuiltinResources::add("kelpforge/kubernetes/scripted.yaml", configMap("{{jsr223:'run'}}"));
    auto handler = registry_->get<service::alveolus::AlveolusHandler>();
    auto cache = registry_->get<service::recipe::ArchiveReader>()->newCache();
    auto roots = handler->findRootAlveoli("auto", "skip", "auto").get(std::chrono::seconds(30));
    ASSERT_EQ(roots.size(), 1u);
    const auto& root = roots.front();
    auto deletion = command<DeleteCommand>();

    // The last argument tells whether the root was downloaded. The same root is walked twice,
    // first with false and then with true, so the refusal can come only from this flag. No apply
    // has run before; the journal records the request whether or not the object exists.
    deletion->doDelete(cache, root.getManifest(), root.getAlveolus(), "<unset>", 0, false)
        .get(std::chrono::seconds(30));
    // The script ran: the object it named was asked to go.
    EXPECT_LT(first(api_.journal(), "DELETE", "/api/v1/namespaces/default/configmaps/run"),
              api_.journal().size());

    auto downloaded =
        deletion->doDelete(cache, root.getManifest(), root.getAlveolus(), "<unset>", 0, true);
    try {
        downloaded.get(std::chrono::seconds(30));
        // FAIL records the failure and returns from the test, so it is not swallowed by the
        // catch-all below.
        FAIL() << "the script ran in a downloaded tree";
    } catch (...) {
        // Compares the text built from the current exception, so the check does not depend on the
        // type in which the refusal arrives.
        EXPECT_NE(util::errors::text(std::current_exception()).find("may not run scripts"),
                  std::string::npos)
            << util::errors::text(std::current_exception());
    }
}

// Needs no API server: the proposals come from fixed flag values and from the manifest file, so
// the registry is built here without the fixture.
TEST(ApplyDeleteCompletionTest, ProposesFlagsAndAlveoli) {
    support::TemporaryFolder folder("completion");
    auto manifest =
        folder.write("manifest.json", R"({"alveoli": [{"name": "zeta"}, {"name": "alpha"}]})");
    auto table = service::registrations();
    for (auto& row : lang::placeholder::registrations()) {
        table.push_back(std::move(row));
    }
    for (auto rows :
         {http::registrations(), kube::registrations(), service::maven::registrations(),
          service::recipe::registrations(), service::alveolus::registrations(), registrations()}) {
        table.insert(table.end(), rows.begin(), rows.end());
    }
    service::Registry registry(std::move(table));
    registry.start();
    // The commands are made without binding options. complete() gets the options typed so far as a
    // map instead, and takes the manifest's path from there.
    ApplyCommand apply(registry);
    DeleteCommand deletion(registry);
    EXPECT_EQ(apply.complete({}, "injectTimestamp"), (std::vector<std::string>{"false", "true"}));
    EXPECT_EQ(apply.complete({}, "injectKelpForgeMetadata"),
              (std::vector<std::string>{"false", "true"}));
    // Options without a known set of values give an empty list, not an error.
    EXPECT_TRUE(apply.complete({}, "from").empty());
    EXPECT_TRUE(deletion.complete({}, "gracePeriodSeconds").empty());
    std::map<std::string, std::string> options{{"manifest", manifest.string()}};
    // The manifest lists zeta before alpha, so this also checks that both commands sort their
    // proposals.
    EXPECT_EQ(apply.complete(options, "alveolus"), (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_EQ(deletion.complete(options, "alveolus"), (std::vector<std::string>{"alpha", "zeta"}));
    registry.close();
}

} // namespace
} // namespace kelpforge::core::command::impl
