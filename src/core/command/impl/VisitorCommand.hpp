#pragma once

#include "core/command/Executable.hpp"
#include "core/descriptor/Manifest.hpp"
#include "core/lang/Future.hpp"
#include "core/service/Lazy.hpp"
#include "core/service/alveolus/AlveolusHandler.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kelpforge::core::service::recipe {
class ArchiveReader;
}

namespace kelpforge::core::command::impl {

// Base of the commands that walk alveoli without acting on the cluster (diff, inspect,
// placeholder-extract): finds the roots, walks each with its dependencies, and collects the
// prepared descriptors whose manifest name passes a filter, by alveolus name. Nothing is sent
// and nothing is awaited.
class VisitorCommand : public CompletingExecutable {
public:
    using Manifest = descriptor::Manifest;
    using LoadedDescriptor = service::alveolus::AlveolusHandler::LoadedDescriptor;
    using DescriptorFilter = std::function<bool(const std::string&)>;

    // What one visit collected. An alveolus is present only when at least one of its own
    // descriptors passed the filter. Built under the visit's lock, handed out whole once the
    // walks are done; the maps iterate in name order.
    class Collected {
    public:
        // Descriptors by alveolus name, each list in the order the callbacks ran.
        const std::map<std::string, std::vector<LoadedDescriptor>>& getDescriptors() const {
            return descriptors_;
        }
        // The alveolus in whose visit the first accepted descriptor of that name was collected.
        const std::map<std::string, Manifest::Alveolus>& getAlveoli() const { return alveoli_; }

        // Not synchronised: the visit serialises its calls.
        void add(const std::string& alveolusName, const Manifest::Alveolus& alveolus,
                 const LoadedDescriptor& descriptor);

        friend bool operator==(const Collected& a, const Collected& b) {
            return a.descriptors_ == b.descriptors_ && a.alveoli_ == b.alveoli_;
        }

    private:
        std::map<std::string, std::vector<LoadedDescriptor>> descriptors_;
        std::map<std::string, Manifest::Alveolus> alveoli_;
    };

    explicit VisitorCommand(service::Registry& registry);

    // The name under which an alveolus is collected ("null" when it has none).
    static std::string alveolusName(const Manifest::Alveolus& alveolus);

    // "<unset>" or blank: every name; "r/<expression>": names the expression matches whole;
    // anything else: that exact name. An invalid expression raises InvalidArgumentError.
    static DescriptorFilter createDescriptorFilter(const std::string& descriptor);

    // For "alveolus" the names of the manifest the options name; nothing for the others.
    std::vector<std::string> complete(const std::map<std::string, std::string>& options,
                                      const std::string& optionName) override;

protected:
    // Walks every root that the three options name and collects the accepted descriptors.
    lang::Future<Collected> doExecute(const std::string& from, const std::string& manifest,
                                      const std::string& alveolus, const std::string& descriptor);

    service::Lazy<service::alveolus::AlveolusHandler> visitor_;
    service::Lazy<service::recipe::ArchiveReader> archives_;
};

} // namespace kelpforge::core::command::impl
