#pragma once

#include "RuleCases.hpp"
#include "logging/TavoroLoggers.hpp"
#include "support/RecordingLogHandler.hpp"

namespace kelpforge::core::command::impl::lint::builtin::testing {

// One document of a run: the alveolus and descriptor it belongs to, and its YAML text.
struct RunDocument {
    std::string alveolus;
    std::string descriptor;
    std::string document;
};

inline std::vector<Descriptor> documentsOf(const std::vector<RunDocument>& run) {
    std::vector<Descriptor> out;
    for (const auto& d : run) {
        out.emplace_back(d.alveolus, d.descriptor, yaml(d.document));
    }
    return out;
}

// Records what one rule class logs while a test runs.
class LogCapture {
public:
    explicit LogCapture(std::string_view className)
        : logger_(logging::TavoroLoggers::getLogger(className)) {
        logger_->setUseParentHandlers(false);
        logger_->addHandler(handler_);
    }
    ~LogCapture() {
        logger_->removeHandler(handler_);
        logger_->setUseParentHandlers(true);
    }
    std::vector<std::string> messages() const { return handler_->messages(); }

private:
    std::shared_ptr<logging::TavoroLogger> logger_;
    std::shared_ptr<support::RecordingLogHandler> handler_ =
        std::make_shared<support::RecordingLogHandler>();
};

} // namespace kelpforge::core::command::impl::lint::builtin::testing
