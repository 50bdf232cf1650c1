/*
 * Runs the handler's walk over trees of alveoli and checks callback order, joined failures, cycle
 * refusal, once-only hand-over, inheritance and stack use. A test writes descriptor bundles into a
 * temporary folder, reads an inline manifest whose locations point at them, and starts a walk with
 * its own callbacks. The callbacks note what they saw and return completed, held or raised
 * results, so a test can release work step by step and compare the journal in between. The
 * registry must be started before the handler and cache are fetched from it, and both are let go
 * before it closes.
 */
#include "core/http/Registrations.hpp"
#include "core/lang/placeholder/Registrations.hpp"
#include "core/service/Registrations.hpp"
#include "core/service/Registry.hpp"
#include "core/service/alveolus/AlveolusHandler.hpp"
#include "core/service/alveolus/Registrations.hpp"
#include "core/service/maven/Registrations.hpp"
#include "core/service/recipe/Registrations.hpp"
#include "core/util/Errors.hpp"
#include "logging/TavoroLoggers.hpp"
#include "support/RecordingLogHandler.hpp"
#include "support/TemporaryFolder.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelpforge::core::service::alveolus {
namespace {

using descriptor::Manifest;
using Handler = AlveolusHandler;
using lang::Future;
using lang::Promise;
using lang::Unit;
using Context = Handler::AlveolusContext;
using Loaded = Handler::LoadedDescriptor;

// Folds the three states of a result into one string, so that a single EXPECT_EQ covers both the
// outcome and the error text. The pending check comes first because an unfinished result has
// neither succeeded nor failed.
std::string failureOf(const Future<Unit>& result) {
    if (!result.isDone()) {
        return "<pending>";
    }
    if (!result.isFailed()) {
        return "<success>";
    }
    return util::errors::message(util::errors::unwrap(result.error()));
}

// A context without a name gives "null", so it still yields a readable journal entry such as
// "v:null".
std::string nameOf(const Context& context) {
    return context.getAlveolus().getName().value_or("null");
}
std::string nameOf(const Loaded& descriptor) {
    return descriptor.getConfiguration().getName().value_or("null");
}

// What the callbacks saw, in order, and the results a test holds back to complete by hand:
// "v:<alveolus>" (alveolus callback), "d:<alveolus>/<descriptor>" (descriptor callback),
// "a:<descriptor>" (awaiter). A held key gets a pending result the test completes.
class Hands {
public:
    // Keys stay in the set once their result is completed, so a later callback with the same key
    // is held again. Call this before the walk starts: record looks the key up at the moment of
    // the callback.
    void hold(std::initializer_list<std::string> keys) {
        std::lock_guard guard(lock_);
        holding_.insert(keys.begin(), keys.end());
    }
    // A raised key makes its callback raise instead of returning a result.
    void raise(std::initializer_list<std::string> keys) {
        std::lock_guard guard(lock_);
        raising_.insert(keys.begin(), keys.end());
    }
    // The entry is what the journal shows and the key is what hold and raise match. The entry is
    // written first, so a callback that raises still appears in the journal, and a key that is
    // both raised and held raises.
    Future<Unit> record(const std::string& entry, const std::string& key) {
        std::lock_guard guard(lock_);
        journal_.push_back(entry);
        if (raising_.count(key)) {
            throw util::InvalidStateError("raised " + key);
        }
        if (!holding_.count(key)) {
            return Future<Unit>::completed(Unit{});
        }
        Promise<Unit> promise;
        // The promise and the future returned below share one state, which is how complete and
        // fail reach the walk later. A second call with the same key replaces the promise kept
        // here, so complete the first one before the callback can come round again.
        held_[key] = promise;
        return promise.future();
    }
    // take gives the lock back before the promise is completed. Completing it can run the walk's
    // next callbacks on this same thread, and they lock the mutex again in record; holding it here
    // would deadlock.
    void complete(const std::string& key) { take(key).complete(Unit{}); }
    void fail(const std::string& key, const std::string& message) {
        take(key).fail(util::InvalidStateError(message));
    }
    std::vector<std::string> journal() const {
        std::lock_guard guard(lock_);
        return journal_;
    }
    std::vector<std::string> contents() const {
        std::lock_guard guard(lock_);
        return contents_;
    }
    void content(std::string text) {
        std::lock_guard guard(lock_);
        contents_.push_back(std::move(text));
    }

    Handler::AlveolusCallback onAlveolus() {
        return [this](const Context& context) {
            return record("v:" + nameOf(context), "v:" + nameOf(context));
        };
    }
    // The key leaves out the alveolus while the journal entry keeps it: holding "d:a" holds
    // descriptor a in whichever alveolus it is walked, and the journal then shows "d:r/a" or
    // "d:a/a". The text is stored before record runs, so contents also has the descriptors whose
    // callback raises.
    Handler::DescriptorCallback onDescriptor() {
        return [this](const Context& context, const Loaded& descriptor) {
            content(nameOf(context) + "/" + nameOf(descriptor) + "=" + descriptor.getContent());
            return record("d:" + nameOf(context) + "/" + nameOf(descriptor),
                          "d:" + nameOf(descriptor));
        };
    }
    Handler::Awaiter awaiter() {
        return [this](const Loaded& descriptor) {
            return record("a:" + nameOf(descriptor), "a:" + nameOf(descriptor));
        };
    }

private:
    // Removes the promise as it hands it out, so each held result can be completed once. An
    // unknown key marks the test as failed and yields a fresh promise that no walk waits on, which
    // lets the caller carry on without a crash.
    Promise<Unit> take(const std::string& key) {
        std::lock_guard guard(lock_);
        auto it = held_.find(key);
        if (it == held_.end()) {
            ADD_FAILURE() << "nothing held for " << key;
            return {};
        }
        Promise<Unit> promise = it->second;
        held_.erase(it);
        return promise;
    }

    mutable std::mutex lock_; // guards every member
    std::set<std::string> holding_;
    std::set<std::string> raising_;
    std::map<std::string, Promise<Unit>> held_;
    std::vector<std::string> journal_;
    std::vector<std::string> contents_;
};

// A run with the recipe readers and the handler; descriptor files in folder bundles under a
// temporary folder; the handler's log recorded down to FINEST.
class WalkTest : public testing::Test {
protected:
    void SetUp() override {
        auto table = service::registrations();
        for (auto& row : lang::placeholder::registrations()) {
            table.push_back(std::move(row));
        }
        // The elements of a braced list are const, so these rows are copied into the table, unlike
        // the placeholder rows above, which are moved.
        for (auto rows : {http::registrations(), maven::registrations(), recipe::registrations(),
                          alveolus::registrations()}) {
            table.insert(table.end(), rows.begin(), rows.end());
        }
        registry_ = std::make_unique<Registry>(std::move(table));
        // The registry has to be started before the lookups below. The cache comes from the
        // registry's own archive reader and is passed to each walk of the test.
        registry_->start();
        handler_ = registry_->get<Handler>();
        cache_ = registry_->get<recipe::ArchiveReader>()->newCache();
        logger_ = logging::TavoroLoggers::getLogger(Handler::kClassName);
        logger_->setLevel(logging::Level::FINEST);
        // Keeps the FINEST records of the walk away from the parent's handlers; the recording
        // handler added next is where the assertions read them.
        logger_->setUseParentHandlers(false);
        logger_->addHandler(log_);
    }

    // Undoes each logger change of SetUp, since the logger is looked up by name and the next test
    // gets it through the same call. The recording handler goes first, so nothing logged while the
    // registry closes ends up in it.
    void TearDown() override {
        logger_->removeHandler(log_);
        logger_->setLevel(std::nullopt);
        logger_->setUseParentHandlers(true);
        // The handler and the cache were obtained from the registry, so these references are
        // dropped before it closes.
        handler_.reset();
        cache_.reset();
        registry_->close();
    }

    // A folder bundle holding these descriptor files (under kelpforge/kubernetes/).
    std::string bundle(const std::string& name, const std::map<std::string, std::string>& files) {
        // The bundle's manifest is an empty JSON object. A test that needs alveoli inside the
        // bundle writes its own manifest to the same path after calling this method.
        folder_.write(name + "/kelpforge/manifest.json", "{}");
        for (const auto& [file, text] : files) {
            folder_.write(name + "/kelpforge/kubernetes/" + file, text);
        }
        return (folder_.path() / name).string();
    }

    // An inline manifest; "$<bundle>" in it stands for that bundle's folder.
    Manifest manifest(std::string text) {
        // Replaces one marker per turn until no dollar sign is left. The name runs up to the next
        // double quote, so the marker has to end its JSON string: in "location":"$b" the two
        // characters $b become the folder of bundle b and the closing quote stays.
        for (size_t at; (at = text.find('$')) != std::string::npos;) {
            size_t end = text.find('"', at);
            std::string name = text.substr(at + 1, end - at - 1);
            text.replace(at, end - at, (folder_.path() / name).string());
        }
        return handler_->readManifest(text);
    }

    // Returns the first match. An alveolus without a name equals no string and is passed over, and
    // an unknown name throws, so a misspelt root stops the test instead of walking something else.
    static const Manifest::Alveolus& alveolus(const Manifest& manifest, const std::string& name) {
        for (const auto& each : *manifest.getAlveoli()) {
            if (each.getName() == name) {
                return each;
            }
        }
        throw std::runtime_error("no alveolus " + name);
    }

    // The two words show up in the log: "Deploying" gives the line "Deploying 'r'", and "deployed"
    // gives "svc already deployed, skipping". With awaits false the handler gets an empty awaiter,
    // so the journal has no "a:" entries.
    Future<Unit> walkOnce(const Manifest& manifest, const std::string& root, bool awaits = true) {
        return handler_->executeOnceOnAlveolus("Deploying", manifest, alveolus(manifest, root),
                                               hands_.onAlveolus(), hands_.onDescriptor(), cache_,
                                               awaits ? hands_.awaiter() : nullptr, "deployed");
    }

    std::vector<std::string> logged() const { return log_->messages(); }
    // Counts whole lines that are equal to the text, not lines that contain it.
    long countLogged(const std::string& line) const {
        auto messages = logged();
        return std::count(messages.begin(), messages.end(), line);
    }

    // Declared first and therefore destroyed last, so the bundle files outlive the registry and
    // the cache.
    support::TemporaryFolder folder_{"walk"};
    std::unique_ptr<Registry> registry_;
    std::shared_ptr<Handler> handler_;
    std::shared_ptr<recipe::ArchiveReader::Cache> cache_;
    std::shared_ptr<logging::TavoroLogger> logger_;
    std::shared_ptr<support::RecordingLogHandler> log_ =
        std::make_shared<support::RecordingLogHandler>();
    Hands hands_;
};

// --- groups

class WalkConcurrencyTest : public WalkTest {
protected:
    // A descriptor with "await" closes its group, so this list falls into three groups: ns alone,
    // then app with cfg, then job. The flag only sets the borders; the awaiter is called for app
    // and job as well.
    Manifest groups() {
        bundle("b", {{"ns.yaml", "kind: Namespace"},
                     {"app.yaml", "kind: Deployment"},
                     {"cfg.yaml", "kind: ConfigMap"},
                     {"job.yaml", "kind: Job"}});
        return manifest(R"({"alveoli":[{"name":"r","descriptors":[
            {"name":"ns","location":"$b","await":true},{"name":"app","location":"$b"},
            {"name":"cfg","location":"$b","await":true},{"name":"job","location":"$b"}]}]})");
    }
};

// Holds every callback and every awaiter, then releases them one by one, so that each border
// between groups can be seen. A group goes through two rounds: all its descriptor callbacks have
// to finish before its first awaiter is called, and all its awaiters before the next group starts.
TEST_F(WalkConcurrencyTest, EachGroupStartsOnlyAfterThePreviousCallbacksAndAwaits) {
    hands_.hold({"d:ns", "d:app", "d:cfg", "d:job", "a:ns", "a:app", "a:cfg", "a:job"});
    auto result = walkOnce(groups(), "r");
    std::vector<std::string> expected{"v:r", "d:r/ns"};
    // The list of expected entries grows with each step, so the whole journal is compared each
    // time and an entry that comes too early is caught at the step that caused it. The result has
    // to stay open here, which is why the last key is completed outside this helper.
    auto step = [&](const std::string& key, std::vector<std::string> added) {
        hands_.complete(key);
        expected.insert(expected.end(), added.begin(), added.end());
        EXPECT_EQ(hands_.journal(), expected) << "after " << key;
        EXPECT_FALSE(result.isDone()) << "after " << key;
    };
    EXPECT_EQ(hands_.journal(), expected);
    step("d:ns", {"a:ns"});
    step("a:ns", {"d:r/app", "d:r/cfg"});
    // cfg finishes before app, and nothing may follow: the awaiters wait for the whole group, not
    // for their own descriptor. Completing app then brings "a:app" and "a:cfg" together.
    step("d:cfg", {});
    step("d:app", {"a:app", "a:cfg"});
    step("a:cfg", {});
    step("a:app", {"d:r/job"});
    step("d:job", {"a:job"});
    hands_.complete("a:job");
    EXPECT_EQ(failureOf(result), "<success>");

    // Names and origins only; the loaded texts stay out of the log.
    auto messages = logged();
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    auto applying = std::find_if(messages.begin(), messages.end(), [](const std::string& line) {
        return line.rfind("Applying [", 0) == 0;
    });
    ASSERT_NE(applying, messages.end());
    EXPECT_NE(applying->find("ns (file://"), std::string::npos) << *applying;
    EXPECT_NE(applying->find("job (file://"), std::string::npos) << *applying;
    // Each descriptor text in the bundle contains the word "kind", so finding it in this line
    // would mean that file contents had leaked into the log.
    EXPECT_EQ(applying->find("kind"), std::string::npos) << *applying;
    EXPECT_EQ(countLogged("Deploying 'r'"), 1);
}

// The first group's descriptor was handed over without trouble and only its awaiter fails. The
// error reaches the caller with its text unchanged, and app, cfg and job are missing from the
// journal.
TEST_F(WalkConcurrencyTest, AFailedAwaitStopsTheLaterGroups) {
    hands_.hold({"a:ns"});
    auto result = walkOnce(groups(), "r");
    EXPECT_FALSE(result.isDone());
    hands_.fail("a:ns", "Timed out waiting for ns");
    EXPECT_EQ(failureOf(result), "Timed out waiting for ns");
    EXPECT_EQ(hands_.journal(), (std::vector<std::string>{"v:r", "d:r/ns", "a:ns"}));
}

// The root's first dependency is found in the inline manifest and the second in the bundle at its
// location, so the chain also crosses from one manifest to another. Alveolus b must not start
// until a's awaiter is done.
TEST_F(WalkConcurrencyTest, ChainedDependenciesRunOneAfterAnotherAndStopAtTheFirstFailure) {
    bundle("b", {{"a.yaml", "kind: A"}, {"b.yaml", "kind: B"}});
    auto recipe = manifest(R"({"alveoli":[
        {"name":"r","chainDependencies":true,"dependencies":[{"name":"a"},{"name":"b","location":"$b"}]},
        {"name":"a","descriptors":[{"name":"a","location":"$b","await":true}]}]})");
    // Takes the place of the empty manifest written by bundle(). Descriptor b has no location
    // here, so it comes from the bundle that declares it.
    folder_.write("b/kelpforge/manifest.json",
                  R"({"alveoli":[{"name":"b","descriptors":[{"name":"b"}]}]})");
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "a fails" : "a succeeds");
        // Fresh for each pass: the held keys and the journal of the first pass would otherwise
        // carry over and spoil the comparison of the second.
        Hands hands;
        hands.hold({"a:a"});
        auto result = handler_->executeOnceOnAlveolus(std::nullopt, recipe, alveolus(recipe, "r"),
                                                      hands.onAlveolus(), hands.onDescriptor(),
                                                      cache_, hands.awaiter(), "deployed");
        // a's awaits are part of a's walk: b waits for them too.
        EXPECT_EQ(hands.journal(), (std::vector<std::string>{"v:r", "v:a", "d:a/a", "a:a"}));
        if (fails) {
            hands.fail("a:a", "a is not ready");
            EXPECT_EQ(failureOf(result), "a is not ready");
            // Still the four entries from before the failure, so b was not started.
            EXPECT_EQ(hands.journal().size(), 4u);
        } else {
            hands.complete("a:a");
            EXPECT_EQ(failureOf(result), "<success>");
            EXPECT_EQ(hands.journal(), (std::vector<std::string>{"v:r", "v:a", "d:a/a", "a:a",
                                                                 "v:b", "d:b/b", "a:b"}));
        }
    }
}

// --- failures join what has started

struct EarlyFailureCase {
    std::string name;
    std::string recipe;           // root alveolus "r"
    std::string pending;          // held key; completed last
    std::string raised;           // a key whose callback raises, or ""
    bool pendingFails;            // it then fails with "boom"
    std::vector<std::string> are; // the lines of the failure message (prefixes)
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(const EarlyFailureCase& c, std::ostream* out) {
    *out << c.name;
}

class EarlyFailureConcurrencyTable : public WalkTest,
                                     public testing::WithParamInterface<EarlyFailureCase> {};

// By the time walkOnce returns, one part has already failed and another is still held. The walk
// has to stay pending until the held part ends, then report the first error, followed by the held
// part's own error if it failed too, one per line.
TEST_P(EarlyFailureConcurrencyTable, WaitsForTheStartedWorkAndReportsEveryError) {
    const auto& c = GetParam();
    // The JSON file is there for the patch cases: removing "/missing" from an object that has only
    // "kind" fails, and it does so while the descriptor is being prepared, before its callback.
    bundle("b", {{"a.yaml", "kind: A"}, {"b.yaml", "kind: B"}, {"bad.json", R"({"kind":"C"})"}});
    auto recipe = manifest(c.recipe);
    hands_.hold({c.pending});
    hands_.raise({c.raised});
    auto result = walkOnce(recipe, "r");
    // The error is already known at this point. A walk that failed at once would give its message
    // here and leave the held work running with nobody waiting for it.
    EXPECT_EQ(failureOf(result), "<pending>");
    if (c.pendingFails) {
        hands_.fail(c.pending, "boom");
    } else {
        hands_.complete(c.pending);
    }
    std::string message = failureOf(result);
    std::vector<std::string> lines;
    // Splits the message at line breaks. For "raised d:b\nboom", 15 characters long, the first
    // turn takes 0 to 10 and the second 11 to 15; start then becomes 16 and the loop ends. Without
    // a further break, find returns npos and min turns that into the end of the text.
    for (size_t start = 0, end; start <= message.size(); start = end + 1) {
        end = std::min(message.find('\n', start), message.size());
        lines.push_back(message.substr(start, end - start));
    }
    // An ASSERT, because the loop below indexes both lists by the same number.
    ASSERT_EQ(lines.size(), c.are.size()) << message;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Only the start of each line is compared, so the detail that follows "Can't patch
        // 'bad.json': " can vary.
        EXPECT_EQ(lines[i].rfind(c.are[i], 0), 0u) << message;
    }
}

// The unknown name sits between two good ones: a is already running when the lookup fails, and b
// is still to come.
const std::string kMissingAfterPending = R"({"alveoli":[
    {"name":"r","dependencies":[{"name":"a"},{"name":"missing"},{"name":"b"}]},
    {"name":"a","descriptors":[{"name":"a","location":"$b"}]},
    {"name":"b","descriptors":[{"name":"b","location":"$b"}]}]})";
const std::string kTwoDependencies = R"({"alveoli":[
    {"name":"r","dependencies":[{"name":"a"},{"name":"b"}]},
    {"name":"a","descriptors":[{"name":"a","location":"$b"}]},
    {"name":"b","descriptors":[{"name":"b","location":"$b"}]}]})";
const std::string kBadPatchAfterPending = R"({"alveoli":[{"name":"r",
    "patches":[{"descriptorName":"bad.json","patch":[{"op":"remove","path":"/missing"}]}],
    "descriptors":[{"name":"a","location":"$b"},{"name":"bad.json","location":"$b"}]}]})";
const std::string kTwoDescriptors = R"({"alveoli":[{"name":"r",
    "descriptors":[{"name":"a","location":"$b"},{"name":"b","location":"$b"}]}]})";

// The cases cover the places where an error can arise: looking up a dependency, preparing a
// descriptor, and each of the three callbacks. Where the held part also fails, its "boom" is
// expected second although both errors belong to the same walk.
INSTANTIATE_TEST_SUITE_P(
    Walk, EarlyFailureConcurrencyTable,
    testing::Values(EarlyFailureCase{"lookupRaisedWhileASiblingRunsAlone",
                                     kMissingAfterPending,
                                     "d:a",
                                     "",
                                     false,
                                     {"No alveolus named 'missing' found"}},
                    EarlyFailureCase{"lookupRaisedWhileASiblingFails",
                                     kMissingAfterPending,
                                     "d:a",
                                     "",
                                     true,
                                     {"No alveolus named 'missing' found", "boom"}},
                    EarlyFailureCase{"preparationFailsWhileAHandedOverDescriptorFails",
                                     kBadPatchAfterPending,
                                     "d:a",
                                     "",
                                     true,
                                     {"Can't patch 'bad.json': ", "boom"}},
                    EarlyFailureCase{"preparationFailsWhileAHandedOverDescriptorRuns",
                                     kBadPatchAfterPending,
                                     "d:a",
                                     "",
                                     false,
                                     {"Can't patch 'bad.json': "}},
                    EarlyFailureCase{"callbackRaisedWhileAnotherFails",
                                     kTwoDescriptors,
                                     "d:a",
                                     "d:b",
                                     true,
                                     {"raised d:b", "boom"}},
                    EarlyFailureCase{"awaiterRaisedWhileAnotherFails",
                                     kTwoDescriptors,
                                     "a:a",
                                     "a:b",
                                     true,
                                     {"raised a:b", "boom"}},
                    EarlyFailureCase{"alveolusCallbackRaisedWhileASiblingRuns",
                                     kTwoDependencies,
                                     "d:a",
                                     "v:b",
                                     false,
                                     {"raised v:b"}}),
    [](const testing::TestParamInfo<EarlyFailureCase>& info) { return info.param.name; });

// Nothing is held here, so a runs to its end, awaiter included, before the lookup of the unknown
// name fails. The journal starts with "v:r", which shows that a missing name, unlike a cycle, does
// not stop the walk before its first callback; b is not reached.
TEST_F(WalkTest, LookupRaisedWhileStartingStartsNoLaterSibling) {
    bundle("b", {{"a.yaml", "kind: A"}, {"b.yaml", "kind: B"}});
    auto recipe = manifest(kMissingAfterPending);
    auto result = walkOnce(recipe, "r");
    EXPECT_EQ(failureOf(result), "No alveolus named 'missing' found");
    EXPECT_EQ(hands_.journal(), (std::vector<std::string>{"v:r", "v:a", "d:a/a", "a:a"}));
}

// --- cycles

struct CycleCase {
    std::string name;
    std::string recipe; // root alveolus "r"
    std::string message;
};

void PrintTo(const CycleCase& c, std::ostream* out) {
    *out << c.name;
}

class CycleTable : public WalkTest, public testing::WithParamInterface<CycleCase> {};

// The whole tree is checked before anything runs: even the root's own callback and its "Deploying"
// line must be absent. The message names the closed loop alone and not the way to it, so below r
// and a the loop of c and d reads "c -> d -> c".
TEST_P(CycleTable, IsRefusedBeforeAnyCallbackOrLine) {
    const auto& c = GetParam();
    bundle("b", {{"a.yaml", "kind: A"}});
    // A bundle whose alveolus x goes back to the root by name (the walk's manifest).
    folder_.write("c/kelpforge/manifest.json",
                  R"({"alveoli":[{"name":"x","dependencies":[{"name":"r"}]}]})");
    auto result = walkOnce(manifest(c.recipe), "r");
    EXPECT_EQ(failureOf(result), c.message);
    EXPECT_EQ(hands_.journal(), std::vector<std::string>{});
    EXPECT_EQ(countLogged("Deploying 'r'"), 0);
}

// The chained case is the strictest about timing. A chain would run a to its end before it looked
// at the second dependency, so an empty journal proves that the check looks past a first. The
// bundle case closes its loop over two manifests.
INSTANTIATE_TEST_SUITE_P(
    Walk, CycleTable,
    testing::Values(
        CycleCase{"itself",
                  R"({"alveoli":[{"name":"r","dependencies":[{"name":"r"}],
                      "descriptors":[{"name":"a","location":"$b"}]}]})",
                  "Dependency cycle: r -> r"},
        CycleCase{"twoAlveoli",
                  R"({"alveoli":[{"name":"r","dependencies":[{"name":"a1"}]},
                      {"name":"a1","dependencies":[{"name":"r"}]}]})",
                  "Dependency cycle: r -> a1 -> r"},
        CycleCase{"belowADiamond",
                  R"({"alveoli":[{"name":"r","dependencies":[{"name":"a"},{"name":"b"}]},
                      {"name":"a","dependencies":[{"name":"c"}]},{"name":"b","dependencies":[{"name":"c"}]},
                      {"name":"c","dependencies":[{"name":"d"}]},{"name":"d","dependencies":[{"name":"c"}]}]})",
                  "Dependency cycle: c -> d -> c"},
        CycleCase{"throughABundle",
                  R"({"alveoli":[{"name":"r","dependencies":[{"name":"x","location":"$c"}]}]})",
                  "Dependency cycle: r -> x -> r"},
        CycleCase{"behindAChainedSibling",
                  R"({"alveoli":[{"name":"r","chainDependencies":true,
                      "dependencies":[{"name":"a"},{"name":"r"}],"descriptors":[{"name":"a","location":"$b"}]},
                      {"name":"a","descriptors":[{"name":"a","location":"$b"}]}]})",
                  "Dependency cycle: r -> r"}),
    [](const testing::TestParamInfo<CycleCase>& info) { return info.param.name; });

// A dependency left out by its condition is no edge: the tree is walked.
TEST_F(WalkTest, ACycleBehindAFalseConditionIsNoCycle) {
    bundle("b", {{"a.yaml", "kind: A"}});
    auto recipe = manifest(R"({"alveoli":[{"name":"r",
        "dependencies":[{"name":"r","includeIf":{"conditions":[{"key":"KELPFORGE_NEVER_SET_IN_TESTS"}]}}],
        "descriptors":[{"name":"a","location":"$b"}]}]})");
    // Runs without an awaiter, so the expected journal ends with the descriptor callback.
    auto result = walkOnce(recipe, "r", false);
    EXPECT_EQ(failureOf(result), "<success>");
    EXPECT_EQ(hands_.journal(), (std::vector<std::string>{"v:r", "d:r/a"}));
}

// --- the already-handled set

struct DiamondCase {
    std::string name;
    std::string placeholdersOfA;
    std::string placeholdersOfB;
    int handedOver;
};

void PrintTo(const DiamondCase& c, std::ostream* out) {
    *out << c.name;
}

class DiamondTable : public WalkTest, public testing::WithParamInterface<DiamondCase> {};

// The handled set looks at the text after placeholders are filled in. With no values both paths
// give "v: none" and svc is handed over once; with 1 on one path and 2 on the other the texts are
// "v: 1" and "v: 2" and both are handed over.
TEST_P(DiamondTable, SharedDescriptorIsHandedOverOncePerContent) {
    const auto& c = GetParam();
    bundle("b", {{"svc.yaml", "v: {{v:-none}}"}});
    auto recipe = manifest(R"({"alveoli":[
        {"name":"r","dependencies":[{"name":"a"},{"name":"b"}]},
        {"name":"a","placeholders":)" +
                           c.placeholdersOfA +
                           R"(,"dependencies":[{"name":"c"}]},
        {"name":"b","placeholders":)" +
                           c.placeholdersOfB +
                           R"(,"dependencies":[{"name":"c"}]},
        {"name":"c","interpolateDescriptors":true,"descriptors":[{"name":"svc","location":"$b"}]}]})");
    auto result = walkOnce(recipe, "r");
    EXPECT_EQ(failureOf(result), "<success>");
    auto journal = hands_.journal();
    // Only descriptors are filtered. The shared alveolus c is walked once for each path, so its
    // own callback runs twice in every case.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "v:c"), 2);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "d:c/svc"), c.handedOver);
    // A skipped descriptor is still awaited.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "a:svc"), 2);
    // Each of the two visits either hands svc over or logs the skip, so the two counts add up to
    // 2: one skip for equal texts, none for different ones.
    EXPECT_EQ(countLogged("svc already deployed, skipping"), 2 - c.handedOver);
}

INSTANTIATE_TEST_SUITE_P(
    Walk, DiamondTable,
    testing::Values(DiamondCase{"sameContent", "{}", "{}", 1},
                    DiamondCase{"sameValues", R"({"v":"1"})", R"({"v":"1"})", 1},
                    DiamondCase{"contentDiffersByPath", R"({"v":"1"})", R"({"v":"2"})", 2}),
    [](const testing::TestParamInfo<DiamondCase>& info) { return info.param.name; });

// The second walk uses the same manifest and cache, yet hands svc over again. The set of handled
// descriptors therefore belongs to one call and not to the handler or the cache.
TEST_F(WalkTest, TwoWalksKeepTwoHandledSets) {
    bundle("b", {{"svc.yaml", "kind: S"}});
    auto recipe =
        manifest(R"({"alveoli":[{"name":"r","descriptors":[{"name":"svc","location":"$b"}]}]})");
    EXPECT_EQ(failureOf(walkOnce(recipe, "r")), "<success>");
    EXPECT_EQ(failureOf(walkOnce(recipe, "r")), "<success>");
    auto journal = hands_.journal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "d:r/svc"), 2);
}

// --- inheritance

TEST_F(WalkTest, PlaceholdersPatchesAndExclusionsReachTheirDepths) {
    bundle("b", {{"show.json", R"({"x":"{{x:-none}}","y":"{{y:-none}}"})"},
                 {"gone.json", R"({"kind":"G"})"}});
    bundle("l", {{"other.json", R"({"kind":"O"})"}});
    auto recipe = manifest(R"({"interpolateAlveoli":true,"alveoli":[
        {"name":"r","placeholders":{"x":"1","y":"1"},
         "patches":[{"descriptorName":"*","patch":[{"op":"add","path":"/r","value":1}]}],
         "excludedDescriptors":[{"name":"gone.json","location":"*"}],
         "dependencies":[{"name":"d"},{"name":"never","includeIf":{"conditions":[
             {"type":"SYSTEM_PROPERTY","key":"walk.never","value":"on"}]}}],
         "descriptors":[{"name":"gone.json","location":"$b"},{"name":"show.json","location":"$b"}]},
        {"name":"d","placeholders":{"y":"2"},
         "patches":[{"descriptorName":"*","patch":[{"op":"add","path":"/d","value":1}]}],
         "excludedDescriptors":[{"name":"*","location":"$l"}],
         "dependencies":[{"name":"g"}],
         "descriptors":[{"name":"gone.json","location":"$b"},{"name":"show.json","location":"$b"},
                        {"name":"other.json","location":"$l"}]},
        {"name":"g",
         "descriptors":[{"name":"gone.json","location":"$b"},{"name":"show.json","location":"$b"},
                        {"name":"other.json","location":"$l"}]},
        {"name":"never","descriptors":[{"name":"show.json","location":"$b"}]}]})");
    std::vector<std::string> contexts;
    auto result = handler_->executeOnAlveolus(
        std::nullopt, recipe, alveolus(recipe, "r"),
        [&](const Context& context) {
            // Written out in the iteration order of the placeholders, which the expected strings
            // take to be x before y.
            std::string placeholders;
            for (const auto& [key, value] : context.getPlaceholders()) {
                placeholders += key + "=" + value + ";";
            }
            contexts.push_back(nameOf(context) + " " + placeholders + " " +
                               std::to_string(context.getPatches().size()) + " patches, " +
                               std::to_string(context.getExcludes().size()) + " excludes");
            return Future<Unit>::completed(Unit{});
        },
        hands_.onDescriptor(), cache_, nullptr);
    EXPECT_EQ(failureOf(result), "<success>");
    // An alveolus context holds what the alveolus received.
    ASSERT_EQ(contexts.size(), 3u);
    // The root received nothing from above, so its own placeholders, patch and exclusion are not
    // counted. The placeholder text is empty, which leaves the two spaces in a row.
    EXPECT_EQ(contexts[0], "r  0 patches, 0 excludes");
    EXPECT_EQ(contexts[1], "d x=1;y=1; 1 patches, 1 excludes");
    // g sees y=2 because d's value replaces the one from r, while x=1 passes through d unchanged.
    // It has one patch and one exclusion from each of the two levels above.
    EXPECT_EQ(contexts[2], "g x=1;y=2; 2 patches, 2 excludes");
    // Dependencies come before their parent, so g is first and r last. r hands over gone.json and
    // d hands over other.json despite their own exclusions, while the levels below lose them.
    // Patches from above run first, which puts "r" ahead of "d" in the text.
    EXPECT_EQ(hands_.contents(), (std::vector<std::string>{
                                     R"(g/show.json={"x":"1","y":"2","r":1,"d":1})",
                                     R"(d/show.json={"x":"1","y":"2","r":1,"d":1})",
                                     R"(d/other.json={"kind":"O","r":1,"d":1})",
                                     R"(r/gone.json={"kind":"G","r":1})",
                                     R"(r/show.json={"x":"1","y":"1","r":1})",
                                 }));
}

// Passes the mark as the last argument for the root and expects it on each context and each
// descriptor, also below the root. The descriptors come from a local folder, so the value can only
// stem from that argument.
TEST_F(WalkTest, TheDownloadedMarkReachesTheWholeTree) {
    bundle("b", {{"a.yaml", "kind: A"}});
    auto recipe = manifest(R"({"alveoli":[
        {"name":"r","dependencies":[{"name":"d"}],"descriptors":[{"name":"a","location":"$b"}]},
        {"name":"d","descriptors":[{"name":"a","location":"$b"}]}]})");
    for (bool downloaded : {false, true}) {
        std::vector<bool> marks;
        auto result = handler_->executeOnAlveolus(
            std::nullopt, recipe, alveolus(recipe, "r"),
            [&](const Context& context) {
                marks.push_back(context.isFromDownloadedBundle());
                return Future<Unit>::completed(Unit{});
            },
            [&](const Context& context, const Loaded& descriptor) {
                marks.push_back(context.isFromDownloadedBundle());
                marks.push_back(descriptor.isFromDownloadedBundle());
                return Future<Unit>::completed(Unit{});
            },
            cache_, nullptr, downloaded);
        EXPECT_EQ(failureOf(result), "<success>");
        // Two alveolus callbacks add one mark each and two descriptor callbacks add two each,
        // which makes six.
        EXPECT_EQ(marks, std::vector<bool>(6, downloaded));
    }
}

// --- depth and breadth

// A chain of `depth` alveoli, each with the descriptor app; `chained` uses chainDependencies.
Manifest deepChain(Handler& handler, const std::string& folder, int depth, bool chained) {
    nlohmann::json alveoli = nlohmann::json::array();
    for (int i = 0; i < depth; ++i) {
        nlohmann::json alveolus{{"name", "a" + std::to_string(i)},
                                {"chainDependencies", chained},
                                {"descriptors", {{{"name", "app"}, {"location", folder}}}}};
        if (i + 1 < depth) {
            // nlohmann reads the three levels of braces as a list, an object and a pair. With one
            // level less this would be a single object instead of a list of dependencies. The last
            // alveolus gets none, which ends the chain.
            alveolus["dependencies"] = {{{"name", "a" + std::to_string(i + 1)}}};
        }
        alveoli.push_back(alveolus);
    }
    return handler.readManifest(nlohmann::json{{"alveoli", alveoli}}.dump());
}

struct DeepCase {
    std::string name;
    bool chained;
    bool leafHeld; // the deepest descriptor completes late, on the test's thread
};

void PrintTo(const DeepCase& c, std::ostream* out) {
    *out << c.name;
}

class DeepTreeConcurrencyTable : public WalkTest, public testing::WithParamInterface<DeepCase> {};

// Checks that a chain of 1000 dependencies is worked off in a loop and not by nested calls, for
// both kinds of dependencies, and both when all results are ready at once and when the deepest one
// arrives late.
TEST_P(DeepTreeConcurrencyTable, ThousandLevelsRunWithoutGrowingTheStack) {
    const auto& c = GetParam();
    constexpr int kDepth = 1000;
    auto recipe = deepChain(*handler_, bundle("b", {{"app.yaml", "kind: A"}}), kDepth, c.chained);
    std::vector<std::string> order;
    // How far below this test's frame each callback runs (every callback runs on this thread).
    const auto* top = static_cast<const char*>(__builtin_frame_address(0));
    std::vector<std::ptrdiff_t> depths;
    std::optional<Promise<Unit>> leaf;
    auto result = handler_->executeOnAlveolus(
        std::nullopt, recipe, alveolus(recipe, "a0"),
        [](const Context&) { return Future<Unit>::completed(Unit{}); },
        [&](const Context& context, const Loaded&) {
            order.push_back(nameOf(context));
            depths.push_back(top - static_cast<const char*>(__builtin_frame_address(0)));
            // Only the first descriptor callback, that of the deepest alveolus, is held. Once leaf
            // is set, the later callbacks return completed results.
            if (c.leafHeld && !leaf) {
                leaf.emplace();
                return leaf->future();
            }
            return Future<Unit>::completed(Unit{});
        },
        cache_, [](const Loaded&) { return Future<Unit>::completed(Unit{}); });
    if (c.leafHeld) {
        ASSERT_TRUE(leaf);
        EXPECT_EQ(order.size(), 1u);
        EXPECT_FALSE(result.isDone());
        // The other 999 callbacks run inside this call, so the measured depths also cover
        // continuing after a late result.
        leaf->complete(Unit{});
    }
    EXPECT_EQ(failureOf(result), "<success>");
    ASSERT_EQ(order.size(), static_cast<size_t>(kDepth));
    for (int i = 0; i < kDepth; ++i) {
        // The order is the reverse of the names: entry 0 is a999 and entry 999 is a0.
        EXPECT_EQ(order[i], "a" + std::to_string(kDepth - 1 - i)) << i;
    }
    // The callbacks run from the deepest level up: a stack that grew per level would put the
    // last hundred far below the first hundred.
    auto deepest = [&](size_t from) {
        return *std::max_element(depths.begin() + static_cast<std::ptrdiff_t>(from),
                                 depths.begin() + static_cast<std::ptrdiff_t>(from + 100));
    };
    // If each level left a frame behind, the last window would lie about ten times as many levels
    // deep as the first, 1000 against 100. The factor of two leaves room for ordinary differences
    // between calls.
    EXPECT_LT(deepest(kDepth - 100), 2 * deepest(0));
}

INSTANTIATE_TEST_SUITE_P(Walk, DeepTreeConcurrencyTable,
                         testing::Values(DeepCase{"joined", false, false},
                                         DeepCase{"chained", true, false},
                                         DeepCase{"joinedLeafLate", false, true},
                                         DeepCase{"chainedLeafLate", true, true}),
                         [](const testing::TestParamInfo<DeepCase>& info) {
                             return info.param.name;
                         });

struct BreadthCase {
    std::string name;
    bool everyOneAwaited; // 10,000 groups of one, else one group of 10,000
    bool late;            // each callback completes late, on the test's thread
};

void PrintTo(const BreadthCase& c, std::ostream* out) {
    *out << c.name;
}

class BreadthConcurrencyTable : public WalkTest, public testing::WithParamInterface<BreadthCase> {};

// The same stack question for width: 10,000 descriptors either in one large group or in as many
// groups of one. The entries all name the same descriptor, so this needs the walk that does not
// drop repeats.
TEST_P(BreadthConcurrencyTable, TenThousandDescriptorsRunWithoutGrowingTheStack) {
    const auto& c = GetParam();
    constexpr int kCount = 10000;
    std::string folder = bundle("b", {{"app.yaml", "kind: A"}});
    nlohmann::json descriptors = nlohmann::json::array();
    for (int i = 0; i < kCount; ++i) {
        descriptors.push_back(
            {{"name", "app"}, {"location", folder}, {"await", c.everyOneAwaited}});
    }
    auto recipe = handler_->readManifest(
        nlohmann::json{{"alveoli", {{{"name", "r"}, {"descriptors", descriptors}}}}}.dump());
    std::vector<Promise<Unit>> pending;
    int awaited = 0;
    // The alveolus callback is left out with nullptr, and the walk goes straight on to the
    // descriptors.
    auto result = handler_->executeOnAlveolus(
        std::nullopt, recipe, alveolus(recipe, "r"), nullptr,
        [&](const Context&, const Loaded&) {
            if (!c.late) {
                return Future<Unit>::completed(Unit{});
            }
            pending.emplace_back();
            return pending.back().future();
        },
        cache_,
        [&](const Loaded&) {
            ++awaited;
            return Future<Unit>::completed(Unit{});
        });
    if (c.late) {
        // One group at a time: only its callbacks are out.
        EXPECT_EQ(pending.size(), c.everyOneAwaited ? 1u : static_cast<size_t>(kCount));
        // The size is read anew on each turn because completing one result can start the next
        // group, whose callback appends another promise. With groups of one, the list grows from 1
        // to 10,000 while the loop runs.
        for (size_t i = 0; i < pending.size(); ++i) {
            // Copied out of the vector first: the callback started by complete can append to
            // pending and move its storage, which would invalidate a reference to this element.
            Promise<Unit> next = pending[i];
            next.complete(Unit{});
        }
    }
    EXPECT_EQ(failureOf(result), "<success>");
    // The awaiter runs for each descriptor in both layouts, including the single group in which no
    // descriptor sets "await".
    EXPECT_EQ(awaited, kCount);
    if (c.late) {
        EXPECT_EQ(pending.size(), static_cast<size_t>(kCount));
    }
}

INSTANTIATE_TEST_SUITE_P(Walk, BreadthConcurrencyTable,
                         testing::Values(BreadthCase{"oneGroup", false, false},
                                         BreadthCase{"oneGroupLate", false, true},
                                         BreadthCase{"manyGroups", true, false},
                                         BreadthCase{"manyGroupsLate", true, true}),
                         [](const testing::TestParamInfo<BreadthCase>& info) {
                             return info.param.name;
                         });

// --- threads

// Completes the results it is given on its own threads, in no fixed order.
class Completers {
public:
    explicit Completers(int threads) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { work(); });
        }
    }
    // The flag is set under the lock so that a worker cannot miss it between testing the condition
    // and going to sleep. The workers empty the queue before they leave, so each result handed out
    // by later is completed by the time the joins return.
    ~Completers() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_) {
            thread.join();
        }
    }
    Completers(const Completers&) = delete;
    Completers& operator=(const Completers&) = delete;

    // A worker may complete the promise before this method returns. That does no harm, since the
    // future taken afterwards shares the promise's state and is then already done.
    Future<Unit> later() {
        Promise<Unit> promise;
        {
            std::lock_guard guard(lock_);
            queue_.push_back(promise);
        }
        wake_.notify_one();
        return promise.future();
    }

private:
    void work() {
        while (true) {
            Promise<Unit> next;
            {
                std::unique_lock guard(lock_);
                wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
                // The wait ends either with work in the queue or with the stop flag. An empty
                // queue here therefore means stopping, while a filled one is still worked off
                // after the flag is set.
                if (queue_.empty()) {
                    return;
                }
                next = queue_.front();
                queue_.pop_front();
            }
            // Runs after the lock is released. Completing the promise can continue the walk on
            // this worker, and its callbacks call later, which takes the same lock.
            next.complete(Unit{});
        }
    }

    std::mutex lock_; // guards queue_ and stopping_
    std::condition_variable wake_;
    std::deque<Promise<Unit>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Sixteen branches reach the shared descriptor svc through alveolus c, and each also has its own
// entry for the descriptor own. With four threads completing results, several branches can arrive
// at the handled set at once, and exactly one may win for each descriptor.
TEST_F(WalkConcurrencyTest, SharedDescriptorsAreHandedOverOnceAcrossThreads) {
    constexpr int kBranches = 16;
    bundle("b", {{"svc.yaml", "kind: S"}, {"own.yaml", "kind: O"}});
    nlohmann::json alveoli = nlohmann::json::array();
    nlohmann::json dependencies = nlohmann::json::array();
    std::string folder = (folder_.path() / "b").string();
    for (int i = 0; i < kBranches; ++i) {
        std::string name = "a" + std::to_string(i);
        dependencies.push_back({{"name", name}});
        alveoli.push_back({{"name", name},
                           {"dependencies", {{{"name", "c"}}}},
                           {"descriptors", {{{"name", "own"}, {"location", folder}}}}});
    }
    alveoli.push_back({{"name", "r"}, {"dependencies", dependencies}});
    alveoli.push_back(
        {{"name", "c"},
         {"descriptors", {{{"name", "svc"}, {"location", folder}, {"await", true}}}}});
    auto recipe = handler_->readManifest(nlohmann::json{{"alveoli", alveoli}}.dump());
    // Declared before the block with the workers, so both the mutex and the map outlive the
    // threads that use them through the callbacks.
    std::mutex lock;
    std::map<std::string, int> handed;
    Future<Unit> result;
    {
        Completers completers(4);
        result = handler_->executeOnceOnAlveolus(
            std::nullopt, recipe, alveolus(recipe, "r"),
            [&](const Context&) { return completers.later(); },
            [&](const Context&, const Loaded& descriptor) {
                {
                    std::lock_guard guard(lock);
                    ++handed[nameOf(descriptor)];
                }
                return completers.later();
            },
            cache_, [&](const Loaded&) { return completers.later(); }, "deployed");
        // The time limit makes a lost result fail the test instead of hanging it. Leaving the
        // block then joins the workers, so no callback is still running when the counts are read.
        EXPECT_TRUE(result.wait(std::chrono::seconds(60)));
    }
    EXPECT_EQ(failureOf(result), "<success>");
    std::lock_guard guard(lock);
    EXPECT_EQ(handed, (std::map<std::string, int>{{"own", 1}, {"svc", 1}}));
    // Sixteen visits less the one that was handed over leave 15 skips. Together with the map
    // above, this shows that each visit was accounted for, either as a hand-over or as a skip.
    EXPECT_EQ(countLogged("svc already deployed, skipping"), kBranches - 1);
    EXPECT_EQ(countLogged("own already deployed, skipping"), kBranches - 1);
}

} // namespace
} // namespace kelpforge::core::service::alveolus
