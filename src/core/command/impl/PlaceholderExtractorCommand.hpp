#pragma once

#include "core/command/Identified.hpp"
#include "core/command/impl/VisitorCommand.hpp"
#include "core/configuration/Conversions.hpp"
#include "core/configuration/Option.hpp"
#include "core/event/OnPlaceholder.hpp"
#include "core/lang/Future.hpp"
#include "core/service/Lazy.hpp"
#include "logging/TavoroLogger.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelpforge::core::command::impl {

// Documents the placeholders of a recipe: visits it as diff does, records every placeholder
// resolution, and writes a sample and a completion properties file and an AsciiDoc page, or the
// parameter declarations Argo CD reads.
class PlaceholderExtractorCommand
    : public Identified<PlaceholderExtractorCommand, VisitorCommand>,
      public std::enable_shared_from_this<PlaceholderExtractorCommand> {
public:
    static constexpr const char* kClassName =
        "io.tavoro.kelpforge.core.command.impl.PlaceholderExtractorCommand";

    static constexpr std::string_view kName = "placeholder-extract";
    static constexpr std::string_view kDescription =
        "Extracts placeholders from an alveolus (often for documentation).";

    // NOLINTBEGIN(readability-identifier-naming): the option values users type
    enum class OutputType { LOG, FILE, ARGOCD };
    // NOLINTEND(readability-identifier-naming)

    using Descriptions = std::map<std::string, std::string>;
    using Listener = std::function<void(const event::OnPlaceholder&)>;

    // Hands the events to the running extraction, if any. Set and read from several threads.
    class PlaceholderSpy {
    public:
        static constexpr const char* kClassName =
            "io.tavoro.kelpforge.core.command.impl.PlaceholderExtractorCommand.PlaceholderSpy";

        std::shared_ptr<const Listener> getListener() const;
        void setListener(std::shared_ptr<const Listener> listener);
        void onPlaceholder(const event::OnPlaceholder& event);

    private:
        mutable std::mutex lock_; // guards listener_; never held while the listener runs
        std::shared_ptr<const Listener> listener_;
    };

    // One documented placeholder.
    struct Placeholder {
        std::string name;
        std::optional<std::string> defaultValue; // when exactly one default was seen
        std::vector<std::string> defaultValues;

        friend bool operator==(const Placeholder& a, const Placeholder& b) {
            return a.name == b.name && a.defaultValue == b.defaultValue &&
                   a.defaultValues == b.defaultValues;
        }
    };

    explicit PlaceholderExtractorCommand(service::Registry& registry);

    static const configuration::OptionTable<PlaceholderExtractorCommand>& options();
    // What help tells of each output type.
    static std::string describe(OutputType type);

    lang::Future<lang::Unit> execute() override;

    // The tables of the comma-separated locations, later ones winning: "env:<variable>" or a
    // properties file (skipped when absent). InvalidArgumentError "Can't read '<piece>'".
    static Descriptions loadDescriptions(const std::string& locations);
    // Whether the ignore list drops the name: an equal entry, or an entry ending with ".*"
    // whose stem starts the name.
    static bool isIgnored(const std::vector<std::string>& ignored, const std::string& name);
    // The recorded resolutions merged by name, sorted by name, credentials left out (a default
    // holding a resolved credential counts as no default).
    static std::vector<Placeholder> toPlaceholders(const std::vector<event::OnPlaceholder>& events);

    static std::string sample(const std::vector<Placeholder>& placeholders,
                              const Descriptions& descriptions);
    static std::string completion(const std::vector<Placeholder>& placeholders,
                                  const Descriptions& descriptions);
    // The AsciiDoc text; the names without description are appended to `missing`, sorted.
    static std::string formatDoc(const std::vector<Placeholder>& placeholders,
                                 const Descriptions& descriptions,
                                 std::vector<std::string>& missing);
    static std::string formatDefault(const std::string& name,
                                     const std::optional<std::string>& value);
    static std::string formatSampleDefault(const std::string& value);
    static std::string unescapeJson(const std::string& value);
    // The Argo CD parameter declarations, compact, without line break.
    static std::string argocd(const std::vector<Placeholder>& placeholders,
                              const Descriptions& descriptions);

private:
    // Produces the texts of LOG and FILE after the visit.
    void emit(const std::vector<Placeholder>& placeholders, const Descriptions& descriptions) const;
    void doWrite(const std::string& label, const std::function<std::filesystem::path()>& path,
                 const std::function<std::string()>& text) const;

    service::Lazy<PlaceholderSpy> spy_;
    std::shared_ptr<logging::TavoroLogger> log_;

    std::string alveolus_ = "auto";
    std::string manifest_ = "skip";
    std::string from_ = "auto";
    std::string descriptor_ = "<unset>";
    OutputType outputType_ = OutputType::LOG;
    std::string dumpLocation_ = "target/kelpforge_extract";
    std::string propertiesFilename_ = "placeholders.properties";
    std::string completionFilename_ = "placeholders.completion.properties";
    std::string docFilename_ = "placeholders.adoc";
    std::string descriptions_ = "src/kelpforge/descriptions.properties";
    std::vector<std::string> ignoredPlaceholders_{"service..*"};
    bool failOnInvalidDescription_ = false;
};

} // namespace kelpforge::core::command::impl

template <>
struct kelpforge::core::configuration::EnumNames<
    kelpforge::core::command::impl::PlaceholderExtractorCommand::OutputType> {
    using OutputType = kelpforge::core::command::impl::PlaceholderExtractorCommand::OutputType;
    static constexpr std::pair<std::string_view, OutputType> kNames[] = {
        {"LOG", OutputType::LOG}, {"FILE", OutputType::FILE}, {"ARGOCD", OutputType::ARGOCD}};
};
