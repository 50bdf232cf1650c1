/*
 * Gathers the descriptors of the chosen alveoli whose names pass a filter, for subclasses to work
 * on. doExecute() builds the filter, finds the roots and starts a walk for each, and the walks'
 * callback puts accepted descriptors into one shared Visit guarded by its mutex. When the walks
 * are done the future yields a copy of what was collected. An invalid filter expression throws
 * from doExecute() itself, before the roots are looked up.
 */
#include "core/command/impl/VisitorCommand.hpp"

#include "core/configuration/Unset.hpp"
#include "core/lang/CompletionFutures.hpp"
#include "core/service/recipe/ArchiveReader.hpp"
#include "core/util/Errors.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>

namespace kelpforge::core::command::impl {

using service::alveolus::AlveolusHandler;

void VisitorCommand::Collected::add(const std::string& alveolusName,
                                    const Manifest::Alveolus& alveolus,
                                    const LoadedDescriptor& descriptor) {
    // try_emplace leaves an existing entry alone, so a second alveolus of the same name adds its
    // descriptors to the list but does not replace the stored alveolus.
    alveoli_.try_emplace(alveolusName, alveolus);
    descriptors_[alveolusName].push_back(descriptor);
}

VisitorCommand::VisitorCommand(service::Registry& registry)
    : visitor_(registry), archives_(registry) {}

std::string VisitorCommand::alveolusName(const Manifest::Alveolus& alveolus) {
    return alveolus.getName().value_or("null");
}

VisitorCommand::DescriptorFilter
VisitorCommand::createDescriptorFilter(const std::string& descriptor) {
    // An empty text counts as blank too, since all_of is true for an empty range. The unsigned
    // char parameter keeps negative values away from isspace, which is undefined for them.
    bool blank = std::all_of(descriptor.begin(), descriptor.end(),
                             [](unsigned char c) { return std::isspace(c) != 0; });
    if (descriptor == configuration::kUnset || blank) {
        return [](const std::string&) { return true; };
    }
    if (descriptor.starts_with("r/")) {
        std::shared_ptr<const std::regex> pattern;
        try {
            pattern = std::make_shared<const std::regex>(descriptor.substr(2));
        } catch (const std::regex_error& e) {
            throw util::InvalidArgumentError("Invalid descriptor filter '" + descriptor +
                                             "': " + e.what());
        }
        // With "r/web-.*" the name web-front passes and my-web-front does not, as the whole name
        // has to match. Copies of the filter share one compiled expression.
        return [pattern](const std::string& name) { return std::regex_match(name, *pattern); };
    }
    return [descriptor](const std::string& name) { return name == descriptor; };
}

std::vector<std::string> VisitorCommand::complete(const std::map<std::string, std::string>& options,
                                                  const std::string& optionName) {
    if (optionName == "alveolus") {
        return visitor_->findCompletionAlveoli(options);
    }
    return {};
}

lang::Future<VisitorCommand::Collected> VisitorCommand::doExecute(const std::string& from,
                                                                  const std::string& manifest,
                                                                  const std::string& alveolus,
                                                                  const std::string& descriptor) {
    auto cache = archives_->newCache();
    auto filter = createDescriptorFilter(descriptor);
    struct Visit {
        std::mutex lock; // guards collected; callbacks of one walk run on several threads
        Collected collected;
    };
    auto visit = std::make_shared<Visit>();
    auto handler = visitor_.get();
    return handler->findRootAlveoli(from, manifest, alveolus)
        .compose([handler, cache, filter,
                  visit](const std::vector<AlveolusHandler::ManifestAndAlveolus>& roots) {
            AlveolusHandler::DescriptorCallback onDescriptor =
                [filter, visit](const AlveolusHandler::AlveolusContext& context,
                                const LoadedDescriptor& loaded) {
                    // A descriptor without a name is tested as the empty text: an unset filter
                    // lets it through, an exact name does not. The filter runs before the lock is
                    // taken.
                    if (filter(loaded.getConfiguration().getName().value_or(""))) {
                        std::lock_guard guard(visit->lock);
                        visit->collected.add(alveolusName(context.getAlveolus()),
                                             context.getAlveolus(), loaded);
                    }
                    return lang::Future<lang::Unit>::completed(lang::Unit{});
                };
            std::vector<lang::Future<lang::Unit>> walks;
            walks.reserve(roots.size());
            for (const auto& root : roots) {
                // The lambda borrows root and the other locals by reference, so it must be run
                // before the loop moves on.
                walks.push_back(lang::CompletionFutures::handled([&] {
                    return handler->executeOnceOnAlveolus(
                        std::nullopt, root.getManifest(), root.getAlveolus(), {}, onDescriptor,
                        cache, {}, "inspected", root.isFromDownloadedBundle());
                }));
            }
            return lang::CompletionFutures::all(walks, lang::collectors::counting<lang::Unit>(),
                                                true)
                .then([visit](const int64_t&) {
                    // Copied under the lock, because the callbacks hold the same Visit.
                    std::lock_guard guard(visit->lock);
                    return visit->collected;
                });
        });
}

} // namespace kelpforge::core::command::impl
