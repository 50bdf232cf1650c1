/*
 * Passes records to the handlers along the parent chain, after finding the logger object that does
 * the work. Each log call asks live() for the registry's logger of the same name; that target
 * tests the level, and for plain text builds and names the record. publish then applies level and
 * filter and walks the handlers. Handler lists are replaced under handlersLock_, not edited in
 * place.
 */
#include "logging/TavoroLogger.hpp"

#include "logging/TavoroLoggers.hpp"

#include <algorithm>

namespace kelpforge::logging {

TavoroLogger::TavoroLogger(std::string name, TavoroLoggers* registry)
    : name_(std::move(name)), registry_(registry), handlers_(std::make_shared<Handlers>()) {}

TavoroLogger& TavoroLogger::live() const {
    // Once delegate_ is set, callers take no lock; the acquire load pairs with the release store
    // below, so they see the finished target. It is set once, so a reset after the first use does
    // not move this logger.
    TavoroLogger* current = delegate_.load(std::memory_order_acquire);
    if (current != nullptr) {
        return *current;
    }
    std::lock_guard guard(delegateLock_);
    current = delegate_.load(std::memory_order_acquire);
    if (current == nullptr) {
        auto self = const_cast<TavoroLogger*>(this);
        if (registry_ == nullptr) {
            current = self;
        } else {
            std::shared_ptr<TavoroLogger> found = registry_->obtainLogger(name_);
            current = found.get();
            // A shared pointer to itself would be a cycle that keeps this logger from ever being
            // freed, so only another logger is held.
            if (current != this) {
                delegateHolder_ = std::move(found);
            }
        }
        delegate_.store(current, std::memory_order_release);
    }
    return *current;
}

bool TavoroLogger::passes(const Level& level) const {
    for (const TavoroLogger* logger = this; logger != nullptr; logger = logger->parent_.get()) {
        if (logger->level_) {
            return level.passes(*logger->level_);
        }
    }
    return true;
}

bool TavoroLogger::isLoggable(const Level& level) const {
    return live().passes(level);
}

void TavoroLogger::log(const LogRecord& record) {
    TavoroLogger& target = live();
    if (&target != this) {
        // The target runs its own live() lookup. The record keeps the logger name it came with, as
        // doLog is bypassed.
        target.log(record);
        return;
    }
    publish(record);
}

void TavoroLogger::log(const Level& level, std::string_view text) {
    TavoroLogger& target = live();
    if (target.passes(level)) {
        target.logText(level, std::string(text), nullptr);
    }
}

void TavoroLogger::log(const Level& level, std::string_view text, std::exception_ptr error) {
    TavoroLogger& target = live();
    if (target.passes(level)) {
        target.logText(level, std::string(text), std::move(error));
    }
}

void TavoroLogger::log(const Level& level, std::string_view text,
                       std::vector<std::string> parameters) {
    TavoroLogger& target = live();
    if (target.passes(level)) {
        LogRecord record(level, std::string(text));
        record.setParameters(std::move(parameters));
        target.doLog(record);
    }
}

void TavoroLogger::logText(const Level& level, std::string text, std::exception_ptr error) {
    LogRecord record(level, std::move(text));
    if (error) {
        record.setError(std::move(error));
    }
    doLog(record);
}

void TavoroLogger::doLog(LogRecord& record) {
    record.setLoggerName(name_);
    publish(record);
}

void TavoroLogger::publish(const LogRecord& record) {
    // Records from log(record) arrive here untested. Only this logger's level and filter count: a
    // parent's handlers get the record even if the parent's own level would refuse it.
    if (!passes(record.getLevel())) {
        return;
    }
    if (filter_ && !filter_->isLoggable(record)) {
        return;
    }
    for (const TavoroLogger* logger = this; logger != nullptr; logger = logger->parent_.get()) {
        for (const auto& handler : *logger->getHandlers()) {
            handler->publish(record);
        }
        if (!logger->getUseParentHandlers()) {
            break;
        }
    }
}

std::shared_ptr<const TavoroLogger::Handlers> TavoroLogger::getHandlers() const {
    std::lock_guard guard(handlersLock_);
    return handlers_;
}

void TavoroLogger::addHandler(std::shared_ptr<Handler> handler) {
    std::lock_guard guard(handlersLock_);
    auto next = std::make_shared<Handlers>(*handlers_);
    next->push_back(std::move(handler));
    handlers_ = std::move(next);
}

void TavoroLogger::removeHandler(const std::shared_ptr<Handler>& handler) {
    std::lock_guard guard(handlersLock_);
    auto next = std::make_shared<Handlers>(*handlers_);
    // Drops each entry equal to handler, so one added twice goes entirely.
    next->erase(std::remove(next->begin(), next->end(), handler), next->end());
    handlers_ = std::move(next);
}

} // namespace kelpforge::logging
