/*
 * Builds a tree of loggers on demand from dotted names and settings, and closes their handlers at
 * shutdown. obtainLogger searches a State; on a miss createLogger makes sure the configuration was
 * read, obtains the parent, and has configure set the level and handlers. Settings come from
 * ProcessSettings first, then from the state's configuration. reset puts an empty State in place
 * and keeps the old one in retired_, so that runExitHook still reaches its handlers. stateLock_
 * covers the choice of state, while each State has its own locks for its two maps.
 */
#include "logging/TavoroLoggers.hpp"

#include "core/configuration/process/ProcessSettings.hpp"
#include "core/configuration/process/Properties.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "core/util/ThreadName.hpp"
#include "logging/InlineFormatter.hpp"
#include "logging/JsonFormatter.hpp"
#include "logging/PatternFormatter.hpp"
#include "logging/RegistryFileHandler.hpp"
#include "logging/StandardHandler.hpp"
#include "logging/StdoutHandler.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace kelpforge::logging {
namespace {

using core::configuration::ProcessSettings;
using core::util::InvalidArgumentError;
using core::util::InvalidStateError;
using core::util::IoError;

// The aliases and full names of the handler kinds; nothing is created from a configured name
// that is not in this table.
struct HandlerKind {
    std::array<std::string_view, 3> names;
    enum class Type { Standard, StdoutOnly, File } type;
};

constexpr std::array<HandlerKind, 3> kHandlerKinds{{
    {{"std", "standard", "io.tavoro.logging.jul.handler.StandardHandler"},
     HandlerKind::Type::Standard},
    {{"stdout", "io.tavoro.logging.jul.handler.StdoutHandler", ""}, HandlerKind::Type::StdoutOnly},
    {{"file", "local", "io.tavoro.logging.jul.handler.LocalFileHandler"}, HandlerKind::Type::File},
}};

// Formatter kinds creatable by full name with no arguments.
struct FormatterKind {
    std::string_view name;
    // Makes a new formatter at each call, so handlers do not share an instance.
    std::function<std::shared_ptr<Formatter>()> create;
};

const std::vector<FormatterKind>& formatterKinds() {
    // Built on the first call, because std::function cannot sit in a constexpr table like
    // kHandlerKinds; a static local is initialised once even when threads race.
    static const std::vector<FormatterKind> kinds{
        {"io.tavoro.logging.jul.formatter.InlineFormatter",
         [] { return std::make_shared<InlineFormatter>(); }},
        {"io.tavoro.logging.jul.formatter.JsonFormatter",
         [] { return std::make_shared<JsonFormatter>(); }},
    };
    return kinds;
}

bool isHandlerName(std::string_view name) {
    for (const auto& kind : kHandlerKinds) {
        if (std::find(kind.names.begin(), kind.names.end(), name) != kind.names.end()) {
            return true;
        }
    }
    return false;
}

bool isFormatterName(std::string_view name) {
    for (const auto& kind : formatterKinds()) {
        if (kind.name == name) {
            return true;
        }
    }
    return false;
}

// The failure of a name no kind of the wanted sort has: an invalid-argument error whose cause
// says what was looked up; a name of another sort is refused as such.
[[noreturn]] void unknownKind(const std::string& sort, const std::string& name,
                              const std::string& choices) {
    // With sort "formatter" and name "std", other becomes "handler", and the error says so instead
    // of listing the choices.
    std::string other = isHandlerName(name) ? "handler" : isFormatterName(name) ? "formatter" : "";
    if (!other.empty() && other != sort) {
        throw InvalidArgumentError("'" + name + "' is a " + other + " kind, not a " + sort +
                                   " kind");
    }
    auto cause = std::make_exception_ptr(
        InvalidArgumentError("No " + sort + " kind named '" + name + "': use " + choices));
    throw InvalidArgumentError(core::util::errors::message(cause), cause);
}

std::string readBytes(const std::filesystem::path& path) {
    std::error_code ec;
    // Opening a directory as a stream can succeed on some platforms and fail only when read, so it
    // is refused first. An error in this test counts as "no directory" and is left for the open
    // below to report.
    if (std::filesystem::is_directory(path, ec)) {
        throw IoError("Can't read the logging configuration " + path.string() +
                      ": it is a directory");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw IoError("Can't read the logging configuration " + path.string() + ": " +
                      std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file sets the fail bit on text, not the bad bit on in, so it gives an empty string
    // and no error.
    if (in.bad()) {
        throw IoError("Can't read the logging configuration " + path.string());
    }
    return std::move(text).str();
}

// Properties text is UTF-8 when it is valid UTF-8, else taken as ISO-8859-1 bytes.
std::map<std::string, std::string> parseConfiguration(const std::string& bytes) {
    if (core::configuration::Properties::isUtf8(bytes)) {
        return core::configuration::Properties::parse(bytes);
    }
    std::string utf8;
    // An ISO-8859-1 byte equals its code point. The step through unsigned char keeps bytes over
    // 127 positive: 0xE9 becomes U+00E9, where a signed char would extend to 0xFFFFFFE9.
    for (char c : bytes) {
        core::configuration::Properties::appendUtf8(
            utf8, static_cast<char32_t>(static_cast<unsigned char>(c)));
    }
    return core::configuration::Properties::parse(utf8);
}

std::shared_ptr<Formatter> jsonFormatterOf(const std::string& options) {
    std::map<std::string, std::string> values;
    for (const std::string& piece : core::util::text::split(options, ';')) {
        std::vector<std::string> parts = core::util::text::split(piece, '=');
        if (parts.size() < 2) {
            throw InvalidArgumentError("Bad json formatter option '" + piece +
                                       "': write name=value, for instance useUUID=true");
        }
        // emplace leaves an existing entry alone, so on a duplicate it->second is still the first
        // value and the message can show both.
        auto [it, added] = values.emplace(parts[0], parts[1]);
        if (!added) {
            throw InvalidStateError("Duplicate key " + parts[0] + " (attempted merging values " +
                                    it->second + " and " + parts[1] + ")");
        }
    }
    // An absent option counts as false, and so does any value other than "true" in whatever case.
    auto isTrue = [&](const char* name) {
        auto it = values.find(name);
        return it != values.end() && core::util::text::equalsIgnoreCase(it->second, "true");
    };
    auto formatter = std::make_shared<JsonFormatter>(isTrue("useUUID"), isTrue("formatMessage"));
    if (auto mapper = values.find("customEntriesMapper"); mapper != values.end()) {
        // No mapper kind is known to the program, so naming one always fails.
        std::string name = core::util::text::trim(mapper->second);
        auto cause = std::make_exception_ptr(
            InvalidArgumentError("No custom entries mapper kind named '" + name + "'"));
        throw InvalidArgumentError(core::util::errors::message(cause), cause);
    }
    return formatter;
}

} // namespace

// One generation of loggers and settings. It is held by shared pointer, so a caller that fetched
// it before a reset can go on using it. With two locks, reading a setting does not wait for a
// logger being registered.
struct TavoroLoggers::State {
    mutable std::shared_mutex loggersLock; // guards loggers
    // The transparent comparator lets getLoggerOrNull search with a string_view without building a
    // string.
    std::map<std::string, std::shared_ptr<TavoroLogger>, std::less<>> loggers;
    mutable std::shared_mutex configurationLock; // guards configuration
    std::map<std::string, std::string> configuration;
    // Set by readConfiguration before it reads; runExitHook uses it to tell whether there is
    // anything to close.
    std::atomic<bool> configured{false};
};

TavoroLoggers::TavoroLoggers()
    : TavoroLoggers(ConsoleStream::standardOutput(), ConsoleStream::standardError()) {}

TavoroLoggers::TavoroLoggers(ConsoleStream& out, ConsoleStream& err)
    : out_(out), err_(err), state_(std::make_shared<State>()) {}

TavoroLoggers::~TavoroLoggers() = default;

TavoroLoggers& TavoroLoggers::instance() {
    static TavoroLoggers registry;
    return registry;
}

std::shared_ptr<TavoroLogger> TavoroLoggers::getLogger(std::string_view name) {
    return instance().obtainLogger(name);
}

void TavoroLoggers::shutdown() {
    instance().runExitHook();
}

std::shared_ptr<TavoroLoggers::State> TavoroLoggers::currentState() const {
    // The lock is held only to copy the pointer; the copy keeps the state alive after a reset.
    std::lock_guard guard(stateLock_);
    return state_;
}

namespace {

// A key from the process settings first, then from the logging configuration; the caller holds
// the configuration's lock.
std::optional<std::string> lookUp(const std::map<std::string, std::string>& configuration,
                                  const std::string& key) {
    if (auto value = ProcessSettings::get(key)) {
        return value;
    }
    auto it = configuration.find(key);
    if (it == configuration.end()) {
        return std::nullopt;
    }
    return it->second;
}

} // namespace

std::optional<std::string> TavoroLoggers::getProperty(const std::string& key) const {
    // Takes the configuration lock itself, so it must not be called by a thread that already holds
    // it; code inside such a hold uses lookUp.
    auto state = currentState();
    std::shared_lock guard(state->configurationLock);
    return lookUp(state->configuration, key);
}

void TavoroLoggers::readConfiguration() {
    readConfiguration(*currentState());
}

void TavoroLoggers::readConfiguration(State& state) {
    // The flag is tested under this lock, so a thread arriving while another reads the file waits
    // here and does not go on with settings half loaded.
    std::lock_guard guard(configurationLock_);
    if (state.configured.exchange(true)) {
        return;
    }
    std::map<std::string, std::string> read;
    auto file = getProperty(kConfigFileKey);
    std::error_code ec;
    // A path that does not exist is treated like no path at all: the built-in text is used.
    if (file && std::filesystem::exists(*file, ec)) {
        read = parseConfiguration(readBytes(*file));
    } else {
        // No built-in resources other than the built-in text.
        read = core::configuration::Properties::parse(kBuiltInConfiguration);
    }
    // Taken only now because getProperty above locks the same mutex, which a thread cannot lock
    // twice. Readers wait for the move, not for the file to be read and parsed.
    std::unique_lock write(state.configurationLock);
    if (read != state.configuration) {
        state.configuration = std::move(read);
    }
}

void TavoroLoggers::reset() {
    std::lock_guard guard(stateLock_);
    // The retired state keeps its loggers and their open handlers until runExitHook closes them.
    retired_.push_back(state_);
    state_ = std::make_shared<State>();
}

std::shared_ptr<TavoroLogger> TavoroLoggers::getLoggerOrNull(std::string_view name) const {
    // Only searches: a miss creates no logger and reads no configuration.
    auto state = currentState();
    std::shared_lock guard(state->loggersLock);
    auto it = state->loggers.find(name);
    return it == state->loggers.end() ? nullptr : it->second;
}

std::shared_ptr<TavoroLogger> TavoroLoggers::obtainLogger(std::string_view name) {
    return obtainLogger(currentState(), std::string(name));
}

std::shared_ptr<TavoroLogger> TavoroLoggers::obtainLogger(const std::shared_ptr<State>& state,
                                                          const std::string& name) {
    {
        std::shared_lock guard(state->loggersLock);
        auto it = state->loggers.find(name);
        if (it != state->loggers.end()) {
            return it->second;
        }
    }
    // No lock is held here: createLogger comes back to obtainLogger for the parent, which takes
    // the same mutex exclusively to register it.
    auto created = createLogger(state, name);
    std::unique_lock guard(state->loggersLock);
    // The first registration of a name wins; a logger built meanwhile by another thread is dropped.
    return state->loggers.emplace(name, std::move(created)).first->second;
}

std::shared_ptr<TavoroLogger> TavoroLoggers::createLogger(const std::shared_ptr<State>& state,
                                                          const std::string& name) {
    try {
        readConfiguration(*state);
    } catch (const IoError&) {
        // Only read failures are wrapped, with the original kept as the cause; other exceptions
        // pass through unchanged.
        auto cause = std::current_exception();
        throw InvalidStateError(core::util::errors::message(cause), cause);
    }
    auto logger = std::make_shared<TavoroLogger>(name, this);
    // The parent first: a logger without a level of its own takes the one its parent was given.
    std::shared_ptr<TavoroLogger> parent;
    // The recursion ends at the root, whose name is empty: "a.b.C" asks for "a.b", then "a", then
    // "". A name whose only dot comes first, such as ".x", goes straight to the root.
    if (!name.empty()) {
        size_t dot = name.rfind('.');
        // Passing the same state on puts the ancestors in the map this logger will join, even if a
        // reset happens meanwhile.
        parent =
            obtainLogger(state, dot != std::string::npos && dot >= 1 ? name.substr(0, dot) : "");
    }
    // Must come before setParent, because the move there empties parent.
    configure(*logger, parent.get());
    logger->setParent(std::move(parent));
    return logger;
}

std::optional<std::string>
TavoroLoggers::getPropertyOrParentValue(const std::string& name, const std::string& suffix) const {
    // One key buffer and one hold of the configuration serve every ancestor.
    auto state = currentState();
    std::shared_lock guard(state->configurationLock);
    std::string key;
    // Room for the longest key, the first one tried; later keys are shorter, so the buffer does
    // not grow.
    key.reserve(name.size() + suffix.size());
    std::string_view current = name;
    // For "a.b" and ".level" this tries "a.b.level" and "a.level"; the root's ".level" follows
    // after the loop.
    while (!current.empty()) {
        key.assign(current).append(suffix);
        if (auto value = lookUp(state->configuration, key)) {
            return value;
        }
        size_t dot = current.rfind('.');
        current =
            dot != std::string_view::npos && dot >= 1 ? current.substr(0, dot) : std::string_view();
    }
    return lookUp(state->configuration, suffix);
}

void TavoroLoggers::configure(TavoroLogger& logger, const TavoroLogger* parent) {
    const std::string& name = logger.getName();
    // Read before the keys: a write meanwhile leaves this logger's level unusable for children.
    const uint64_t version = ProcessSettings::version();
    std::optional<std::string> level;
    std::optional<std::string> useParent;
    std::optional<std::string> filter;
    std::optional<std::string> handlers;
    {
        // One hold of the configuration and one key buffer for the logger's own keys.
        auto state = currentState();
        // This hold must end with the block: getPropertyOrParentValue and createHandler below lock
        // the same mutex again.
        std::shared_lock guard(state->configurationLock);
        std::string key = name;
        const size_t base = key.size();
        level = lookUp(state->configuration, key.append(".level"));
        // erase(base) cuts the key back to the logger's name: for "a.b", base is 3, so "a.b.level"
        // becomes "a.b" before the next suffix is added.
        useParent = lookUp(state->configuration, key.erase(base).append(".useParentHandlers"));
        filter = lookUp(state->configuration, key.erase(base).append(".filter"));
        handlers = lookUp(state->configuration, key.erase(base).append(".handlers"));
    }
    // Else the nearest of its ancestors' levels (the root's is ".level"): every logger asks this
    // for each of its ancestors, so it is taken from the parent while the settings are unchanged.
    if (!level && parent != nullptr) {
        // A parent configured at version 7 serves a child at version 7; for a child at version 8
        // the keys are searched again from the parent's name upwards.
        level = parent->getConfiguredLevelVersion() == version
                    ? parent->getConfiguredLevel()
                    : getPropertyOrParentValue(parent->getName(), ".level");
    }
    // INFO is only the fallback for this logger's own level. The configured level stays empty
    // then, so children do not mistake it for a setting. Parsing comes before the move on the next
    // line.
    logger.setLevel(level ? Level::parse(*level) : Level::INFO);
    logger.setConfiguredLevel(std::move(level), version);
    // Without the key, records also go to the parents' handlers; a value other than "true" in any
    // case stops them here.
    logger.setUseParentHandlers(!useParent ||
                                core::util::text::equalsIgnoreCase(*useParent, "true"));
    // Any filter setting throws. As registration comes after configure, the logger is then not
    // registered, though ancestors created on the way stay in the map.
    if (filter) {
        unknownKind("filter", core::util::text::trim(*filter),
                    "no filter kind (the program has none)");
    }
    // Only the logger's own key is read: handlers of ancestors are reached through the parent
    // links when a record is published.
    if (handlers) {
        for (const auto& existing : *logger.getHandlers()) {
            logger.removeHandler(existing);
        }
        std::string list = *handlers;
        size_t start = 0;
        // For "std, file" the first round finds the comma at 3 and takes "std"; start becomes 4,
        // and " file" is trimmed to "file". After a trailing comma start equals the size, which
        // substr still accepts, and the empty entry is skipped.
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            std::string entry = core::util::text::trim(
                list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (!entry.empty()) {
                logger.addHandler(createHandler(entry));
            }
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
    }
}

// Names must match exactly, including case. Each call makes a new handler, so two loggers that
// both list "file" get separate ones.
std::shared_ptr<Handler> TavoroLoggers::newHandler(const std::string& entry) {
    for (const auto& kind : kHandlerKinds) {
        if (std::find(kind.names.begin(), kind.names.end(), entry) == kind.names.end()) {
            continue;
        }
        switch (kind.type) {
        case HandlerKind::Type::Standard:
            return std::make_shared<StandardHandler>(out_, err_);
        case HandlerKind::Type::StdoutOnly:
            return std::make_shared<StdoutHandler>(out_, err_);
        case HandlerKind::Type::File:
            return std::make_shared<RegistryFileHandler>(*this);
        }
    }
    // unknownKind throws, so no path leaves this method without a handler.
    unknownKind("handler", entry, "std, standard, stdout, file or local");
}

std::shared_ptr<Formatter> TavoroLoggers::createFormatter(const std::optional<std::string>& value) {
    if (!value) {
        return std::make_shared<InlineFormatter>();
    }
    // Bare keywords ignore case and surrounding blanks. The forms with parentheses are matched on
    // the raw value below, so the pattern text keeps its case.
    std::string keyword = core::util::text::toLower(core::util::text::trim(*value));
    if (keyword == "inline") {
        return std::make_shared<InlineFormatter>();
    }
    if (keyword == "json") {
        return std::make_shared<JsonFormatter>();
    }
    if (keyword == "pattern") {
        auto pattern = getProperty(kPatternKey);
        if (!pattern) {
            throw InvalidArgumentError(std::string("The pattern formatter needs a pattern: set ") +
                                       kPatternKey + " or write pattern(<pattern>)");
        }
        return std::make_shared<PatternFormatter>(*pattern);
    }
    const std::string& text = *value;
    auto wrapped = [&](std::string_view open) {
        // The length test also protects the substr calls below: "pattern()" has 9 characters, the
        // least that passes, and leaves a length of 0 rather than a wrapped-around one.
        return text.size() >= open.size() + 1 && text.compare(0, open.size(), open) == 0 &&
               text.back() == ')';
    };
    if (wrapped("pattern(")) {
        // "pattern(%m%n)" has 13 characters: 8 are skipped and 13 - 9 = 4 are kept, giving "%m%n".
        return std::make_shared<PatternFormatter>(text.substr(8, text.size() - 9));
    }
    if (wrapped("json(")) {
        // "json(useUUID=true)" has 18 characters, so 12 are kept from index 5: "useUUID=true".
        return jsonFormatterOf(text.substr(5, text.size() - 6));
    }
    std::string name = core::util::text::trim(text);
    for (const auto& kind : formatterKinds()) {
        if (kind.name == name) {
            return kind.create();
        }
    }
    unknownKind("formatter", name, "inline, json, json(options), pattern or pattern(layout)");
}

std::shared_ptr<Handler> TavoroLoggers::createHandler(const std::string& entry) {
    std::shared_ptr<Handler> handler = newHandler(entry);
    // Keys start with the entry as written in the list, not with its kind: "file" and "local" make
    // the same kind of handler but read "file.formatter" and "local.formatter".
    handler->setFormatter(createFormatter(getProperty(entry + ".formatter")));
    if (auto encoding = getProperty(entry + ".encoding")) {
        try {
            // Only an unsupported encoding falls back to UTF-8; other failures stop the creation
            // of the handler.
            handler->setEncoding(encoding);
        } catch (const UnsupportedEncodingError&) {
            handler->setEncoding(std::string("UTF-8"));
        }
    }
    if (auto level = getProperty(entry + ".level")) {
        handler->setLevel(Level::parse(*level));
    }
    return handler;
}

void TavoroLoggers::runExitHook() {
    // The flag is set before any work, so a second call returns at once, even while the first is
    // still closing handlers.
    if (exitHookRan_.exchange(true)) {
        return;
    }
    std::vector<std::shared_ptr<State>> states;
    {
        std::lock_guard guard(stateLock_);
        states = retired_;
        states.push_back(state_);
    }
    // createLogger reads the configuration before it builds anything, so states that were never
    // configured hold no loggers and no handlers to close.
    bool configured = std::any_of(states.begin(), states.end(),
                                  [](const auto& state) { return state->configured.load(); });
    if (!configured) {
        return;
    }
    // Run where shutdown() is called, under the hook's name (what a record written while closing
    // shows): a thread of its own cost a start and a cross-processor wake-up on every run.
    core::util::ThreadName::Scope named(std::string(kClassName) + "-shutdown");
    // Handlers are gathered first and closed after the loggers' locks are released, so a close
    // that logs can still register a logger.
    std::vector<std::shared_ptr<Handler>> handlers;
    std::set<const Handler*> seen;
    for (const auto& state : states) {
        std::shared_lock guard(state->loggersLock);
        for (const auto& [name, logger] : state->loggers) {
            for (const auto& handler : *logger->getHandlers()) {
                // Handlers are told apart by address, so one attached to several loggers is closed
                // once.
                if (seen.insert(handler.get()).second) {
                    handlers.push_back(handler);
                }
            }
        }
    }
    for (const auto& handler : handlers) {
        // The try is inside the loop: a handler that fails to close is reported on err_ and the
        // rest are still closed.
        try {
            handler->close();
        } catch (...) {
            err_.write(core::util::errors::text(std::current_exception()));
        }
    }
}

} // namespace kelpforge::logging
