#pragma once

#include "core/command/Identified.hpp"
#include "core/command/impl/DiffComparison.hpp"
#include "core/command/impl/VisitorCommand.hpp"
#include "core/configuration/Conversions.hpp"
#include "core/configuration/Option.hpp"
#include "core/json/Record.hpp"
#include "logging/TavoroLogger.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelpforge::core::json {
class JsonProducer;
}
namespace kelpforge::core::kube {
class HttpKubeClient;
class KubeClient;
} // namespace kelpforge::core::kube

namespace kelpforge::core::command::impl {

// The `diff` command: visits the alveoli, reads the live state of every object of the collected
// descriptors (at most `concurrency` reads in flight), compares it with the expected object and
// reports the differences as text or as one JSON document, to the log or to a file. Secret
// values are written "***" in every report.
class DiffCommand : public Identified<DiffCommand, VisitorCommand>,
                    public std::enable_shared_from_this<DiffCommand> {
public:
    static constexpr const char* kClassName = "io.tavoro.kelpforge.core.command.impl.DiffCommand";

    static constexpr std::string_view kName = "diff";
    static constexpr std::string_view kDescription =
        "Diff an alveolus against a running cluster.// end of short description\n"
        "\n"
        "The logic behind is to visit the configured alveolus and for each of its descriptor, "
        "query the cluster state and do a JSON-Diff between both.\n"
        "To avoid false positives, you will likely want to tune the ignored pointers which "
        "enable to drop dynamic data (managed by Kubernetes server).\n"
        "\n"
        "The diff output has two types of diff:\n"
        "\n"
        "* `JSON-Patch`: a JSON-Patch which, once applied on the actual state will bring up the "
        "state to the expected one,\n"
        "* `JSON`: means the Kubernetes server misses an alveolus descriptor and the expected one "
        "is fully printed\n"
        "\n"
        "The diff line syntax is: `diff --$alveolusName a/$expectedLocalDescriptor "
        "b/$remoteDescriptor`.\n";

    // The constants are the option values users type.
    // NOLINTBEGIN(readability-identifier-naming)
    enum class DiffType { AUTO, JSON_PATCH, JSON };
    enum class OutputType { LOG, FILE };
    enum class ActualStatus { MISSING, EXISTS };
    // NOLINTEND(readability-identifier-naming)

    // One expected object. Its alveolus and descriptor are shared by every object of the
    // descriptor: a copy per object cost the whole descriptor text per object.
    struct Item {
        std::string kind;
        std::string nameSpace;
        std::string name;
        json::Json expected; // as the resource client prepares it for sending
        std::shared_ptr<const Manifest::Alveolus> alveolus;
        std::shared_ptr<const LoadedDescriptor> source;

        friend bool operator==(const Item& a, const Item& b);
        size_t hash() const;
    };

    // The live state of one item.
    struct ActualState {
        ActualStatus status = ActualStatus::MISSING;
        json::Json actual; // the empty object when missing
        std::string url;
        int32_t httpStatus = 0;

        friend bool operator==(const ActualState& a, const ActualState& b) = default;
    };

    // The read states, one entry per distinct item, in the order they were first stored.
    using Results = std::vector<std::pair<Item, ActualState>>;

    // Shared along the continuations: a future that follows another copies its value.
    using SharedResults = std::shared_ptr<const Results>;

    // The filtered patch of each item of one run, so that the report and the count compare
    // each item once. Items are told apart by where they are (the results hold each distinct
    // item once): keyed by the items themselves it held another copy of every object.
    class Memo {
    public:
        json::Json computeIfAbsent(const Item& item, const std::function<json::Json()>& compute);

    private:
        std::mutex lock_; // guards patches_
        std::unordered_map<const Item*, json::Json> patches_;
    };

    explicit DiffCommand(service::Registry& registry);

    static const configuration::OptionTable<DiffCommand>& options();
    // Turns the pointer options into the pointers to strip; a bad pointer fails the creation.
    void init();

    lang::Future<lang::Unit> execute() override;

    // The visit, the items of every collected descriptor, their live states.
    lang::Future<SharedResults> doExecute();
    std::vector<Item> loadItemsForDescriptor(const Collected& collected,
                                             const std::string& alveolusName,
                                             const LoadedDescriptor& descriptor);
    lang::Future<SharedResults> fetchAll(std::vector<Item> items);

    // The final stage on the read states: warning when empty, report, difference count.
    void finish(const Results& results);

    const DiffComparison& comparison() const { return *comparison_; }
    json::Json doDiff(const Item& item, const ActualState& state, Memo& memo) const;

    // Text report: "Diff:\n" then the blocks, ordered by alveolus, kind and name.
    std::string textReport(const Results& results, Memo& memo) const;
    // The block of one object, or "" when it has no difference and those are left out.
    std::string doLogDiff(const Item& item, const ActualState& state, Memo& memo) const;
    // JSON report: per alveolus name the entries of the objects that differ.
    std::string jsonReport(const Results& results, Memo& memo) const;
    std::optional<json::Json> doJsonDiff(const Item& item, const ActualState& state,
                                         Memo& memo) const;
    // Pretty when `formatted`, else compact.
    std::string format(const json::Json& structure) const;
    // To the log at INFO (text built only when INFO is on) or, whole or not at all, to
    // `dumpLocation`.
    void doWrite(const std::function<std::string()>& report) const;

    // A copy of a patch of a Secret whose added or replaced values read "***" where they hold
    // data, stringData or the last-applied annotation.
    static json::Json maskSecretPatch(const json::Json& patch);
    static bool isSecret(const Item& item, const ActualState& state);

private:
    const json::JsonProducer& jsons() const;

    std::shared_ptr<logging::TavoroLogger> log_;
    service::Lazy<json::JsonProducer> jsonProducer_;
    service::Lazy<kube::KubeClient> kube_;
    service::Lazy<kube::HttpKubeClient> api_;
    std::shared_ptr<const DiffComparison> comparison_;

    std::string alveolus_ = "auto";
    std::string manifest_ = "skip";
    std::string from_ = "auto";
    std::string descriptor_ = "<unset>";
    int32_t concurrency_ = 16;
    std::vector<std::string> ignoredPointers_;
    std::vector<std::string> customIgnoredPointers_;
    std::vector<std::string> ignorableAttributes_;
    std::vector<std::string> customIgnorableAttributes_;
    bool ignoreEmptyRemovals_ = true;
    bool formatted_ = true;
    bool showLocalSource_ = false;
    bool ignoreNoDiffEntries_ = true;
    int32_t maxDifferences_ = -1;
    DiffType diffType_ = DiffType::AUTO;
    OutputType outputType_ = OutputType::LOG;
    std::string dumpLocation_ = "target/kelpforge.diff";
};

} // namespace kelpforge::core::command::impl

template <>
struct kelpforge::core::configuration::EnumNames<
    kelpforge::core::command::impl::DiffCommand::DiffType> {
    using E = kelpforge::core::command::impl::DiffCommand::DiffType;
    static constexpr std::pair<std::string_view, E> kNames[] = {
        {"AUTO", E::AUTO}, {"JSON_PATCH", E::JSON_PATCH}, {"JSON", E::JSON}};
};
template <>
struct kelpforge::core::configuration::EnumNames<
    kelpforge::core::command::impl::DiffCommand::OutputType> {
    using E = kelpforge::core::command::impl::DiffCommand::OutputType;
    static constexpr std::pair<std::string_view, E> kNames[] = {{"LOG", E::LOG}, {"FILE", E::FILE}};
};
