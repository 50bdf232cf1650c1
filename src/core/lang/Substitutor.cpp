#include "core/lang/Substitutor.hpp"

#include "core/util/Errors.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace kelpforge::core::lang {
namespace {

// The first "{{" at or after `from` that no backslash escapes.
size_t findStart(const std::string& text, size_t from) {
    size_t position = text.find(Substitutor::PREFIX, from);
    while (position != std::string::npos && position > 0 &&
           text[position - 1] == Substitutor::ESCAPE) {
        position = text.find(Substitutor::PREFIX, position + 1);
    }
    return position;
}

// False, leaving the text alone, when the result would be longer than `limit`.
bool replaceAll(std::string& text, const std::string& what, const std::string& with,
                size_t limit = std::string::npos) {
    if (what.empty()) {
        return true;
    }
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
        if (out.size() + (at - from) + with.size() > limit) {
            return false;
        }
        out.append(text, from, at - from);
        out += with;
        from = at + what.size();
    }
    out.append(text, from, std::string::npos);
    text.swap(out);
    return true;
}

std::string beginning(const std::string& text) {
    constexpr size_t kShown = 60;
    return text.size() <= kShown ? text : text.substr(0, kShown) + "...";
}

// Values are scanned again, so a few short values can expand without end, in size (a nested
// group whose value repeats the group) or in passes (values that each hold several more
// placeholders). Every pass costs the length of the text it makes plus a fixed amount; one
// replace() may spend a budget that grows with the text and may make a text only so much longer
// than the one it was given, which leaves ordinary descriptors far below both bounds.
constexpr size_t kWorkBudget = size_t{16} << 20;
// Each pass copies the text, so a text holding n placeholders costs about n times its length: this
// lets a descriptor hold tens of thousands of placeholders while a runaway still stops in about a
// second.
constexpr size_t kWorkPerTextByte = 65536;
constexpr size_t kWorkPerPass = 1024;
constexpr size_t kLengthPerTextByte = 64;

thread_local std::vector<std::string> enclosing;

struct EnclosingGroup {
    explicit EnclosingGroup(std::string beginning) { enclosing.push_back(std::move(beginning)); }
    ~EnclosingGroup() { enclosing.pop_back(); }
    EnclosingGroup(const EnclosingGroup&) = delete;
    EnclosingGroup& operator=(const EnclosingGroup&) = delete;
};

// Per replace() running on this thread (a lookup may replace a text of its own): each key a
// nested group produced, with that key as the text wrote it.
thread_local std::vector<std::vector<std::pair<std::string, std::string>>> writtenKeys;
thread_local const Substitutor::Written* writtenNow = nullptr;

struct WrittenKeys {
    WrittenKeys() { writtenKeys.emplace_back(); }
    ~WrittenKeys() { writtenKeys.pop_back(); }
    WrittenKeys(const WrittenKeys&) = delete;
    WrittenKeys& operator=(const WrittenKeys&) = delete;
};

// The text with every key nested groups produced so far put back as it was written. Written keys
// may hold each other, so putting them back can grow without end: past a bound the text is shown
// as elided, never as resolved.
std::string asWritten(std::string text) {
    const auto& known = writtenKeys.back();
    constexpr size_t kMostKeys = 256;
    if (known.size() > kMostKeys) {
        return "(too long to show)";
    }
    size_t limit = std::max<size_t>(text.size() * 16, 4096);
    for (size_t at = known.size(); at-- > 0;) {
        if (!replaceAll(text, known[at].first, known[at].second, limit)) {
            return "(too long to show)";
        }
    }
    return text;
}

const std::string* writtenKeyOf(const std::string& key) {
    if (writtenKeys.empty()) {
        return nullptr;
    }
    const auto& known = writtenKeys.back();
    for (size_t at = known.size(); at-- > 0;) {
        if (known[at].first == key) {
            return &known[at].second;
        }
    }
    return nullptr;
}

// The name and default of a key, by the rule of the engine: the first ":-" past the first
// character separates them.
Substitutor::Written split(const std::string& key) {
    size_t delimiter = key.find(Substitutor::VALUE_DELIMITER);
    if (delimiter == std::string::npos || delimiter == 0) {
        return {key, std::nullopt};
    }
    return {key.substr(0, delimiter), key.substr(delimiter + Substitutor::VALUE_DELIMITER.size())};
}

struct WrittenNow {
    explicit WrittenNow(const Substitutor::Written* written) : previous(writtenNow) {
        writtenNow = written;
    }
    ~WrittenNow() { writtenNow = previous; }
    WrittenNow(const WrittenNow&) = delete;
    WrittenNow& operator=(const WrittenNow&) = delete;
    const Substitutor::Written* previous;
};

[[noreturn]] void workExhausted(size_t budget, const std::string& text) {
    throw util::InvalidStateError("Placeholders expand beyond " + std::to_string(budget) +
                                  " bytes of substitution work in the text beginning with '" +
                                  beginning(text) + "'");
}

} // namespace

// What one top-level pass did: where the resolved placeholder started and ended in the text it
// was given, and whether it resolved a nested group (which may rewrite text anywhere).
struct Substitutor::Pass {
    size_t start = std::string::npos;
    size_t end = std::string::npos; // one past the closing "}}"
    bool nested = false;
    bool changed = false;
    size_t sizeLimit = std::string::npos; // set by replace(): the longest text the pass may make
    size_t budget = std::string::npos;    // the work budget, for the message
};

Substitutor::Substitutor(Lookup lookup, int maxIterations)
    : lookup_(std::move(lookup)), maxIterations_(maxIterations) {}

Substitutor::Substitutor(NameLookup lookup, int maxIterations)
    : Substitutor(Lookup([lookup = std::move(lookup)](const std::string& name,
                                                      const std::optional<std::string>&) {
                      return lookup(name);
                  }),
                  maxIterations) {}

int Substitutor::parseMaxIterations(const std::optional<std::string>& text) {
    if (!text || text->empty()) {
        return kDefaultMaxIterations;
    }
    std::string_view rest = *text;
    bool negative = false;
    if (rest.front() == '-' || rest.front() == '+') {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    int base = 10;
    if (rest.starts_with("0x") || rest.starts_with("0X")) {
        base = 16;
        rest.remove_prefix(2);
    } else if (rest.starts_with("#")) {
        base = 16;
        rest.remove_prefix(1);
    } else if (rest.size() > 1 && rest.front() == '0') {
        base = 8;
        rest.remove_prefix(1);
    }
    if (rest.empty() || rest.front() == '-' || rest.front() == '+') {
        return kDefaultMaxIterations;
    }
    std::string digits(rest);
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(digits.c_str(), &end, base);
    if (errno != 0 || end != digits.c_str() + digits.size()) {
        return kDefaultMaxIterations;
    }
    value = negative ? -value : value;
    if (value < INT_MIN || value > INT_MAX) {
        return kDefaultMaxIterations;
    }
    return static_cast<int>(value);
}

std::optional<std::string>
Substitutor::getOrDefault(const std::string& name,
                          const std::optional<std::string>& defaultValue) const {
    try {
        auto value = lookup_(name, defaultValue);
        return value ? value : defaultValue;
    } catch (...) {
        if (defaultValue && util::errors::isRuntimeError(std::current_exception())) {
            return defaultValue;
        }
        throw;
    }
}

const std::vector<std::string>& Substitutor::enclosingGroups() {
    return enclosing;
}

const Substitutor::Written* Substitutor::written() {
    return writtenNow;
}

std::string Substitutor::substitute(const std::string& text, int iteration) const {
    return substitute(text, iteration, 0, nullptr);
}

std::string Substitutor::substitute(const std::string& text, int iteration, size_t from,
                                    Pass* pass) const {
    if (iteration > maxIterations_) {
        return text;
    }
    size_t start = findStart(text, from);
    if (start == std::string::npos) {
        return text;
    }
    size_t end = text.find(SUFFIX, start + PREFIX.size());
    if (end == std::string::npos) {
        return text;
    }
    std::string key = text.substr(start + PREFIX.size(), end - start - PREFIX.size());
    size_t innerPrefix = key.find(PREFIX);
    if (innerPrefix != std::string::npos && (innerPrefix == 0 || key[innerPrefix - 1] != ESCAPE)) {
        std::string inner = key + std::string(SUFFIX);
        std::string resolved;
        {
            EnclosingGroup group(key.substr(0, innerPrefix));
            resolved = substitute(inner, iteration + 1, 0, nullptr);
        }
        if (!writtenKeys.empty() && resolved != inner) {
            std::string written = asWritten(inner);
            writtenKeys.back().emplace_back(resolved, std::move(written));
        }
        std::string out = text;
        if (!replaceAll(out, inner, resolved,
                        pass != nullptr ? pass->sizeLimit : std::string::npos)) {
            workExhausted(pass->budget, text);
        }
        if (pass != nullptr) {
            pass->start = start;
            pass->end = end + SUFFIX.size();
            pass->nested = true;
            pass->changed = out != text;
        }
        return out;
    }
    // A braced value inside the group (a ciphered "{...}" as cipher prints it) keeps its
    // closing brace: the group closes at the "}}" that follows it.
    auto opened = std::count(key.begin(), key.end(), '{');
    auto closed = std::count(key.begin(), key.end(), '}');
    if (opened > closed) {
        size_t extended = end;
        auto missing = opened - closed;
        while (missing > 0 && extended < text.size() && text[extended] == '}') {
            ++extended;
            --missing;
        }
        if (missing == 0 && text.compare(extended, SUFFIX.size(), SUFFIX) == 0) {
            end = extended;
            key = text.substr(start + PREFIX.size(), end - start - PREFIX.size());
        }
    }
    std::optional<std::string> defaultValue;
    std::string name = key;
    size_t delimiter = key.find(VALUE_DELIMITER);
    if (delimiter != std::string::npos && delimiter > 0) {
        name = key.substr(0, delimiter);
        defaultValue = key.substr(delimiter + VALUE_DELIMITER.size());
    }
    std::optional<std::string> value;
    if (const std::string* writtenKey = writtenKeyOf(key); writtenKey != nullptr) {
        const Written written = split(*writtenKey);
        WrittenNow now(&written);
        value = getOrDefault(name, defaultValue);
    } else {
        value = getOrDefault(name, defaultValue);
    }
    std::string_view inserted = value ? std::string_view(*value) : std::string_view("null");
    size_t closeEnd = end + SUFFIX.size();
    if (pass != nullptr) {
        pass->start = start;
        pass->end = closeEnd;
        pass->nested = false;
        pass->changed = std::string_view(text).substr(start, closeEnd - start) != inserted;
    }
    std::string out;
    out.reserve(text.size() - (closeEnd - start) + inserted.size());
    out.append(text, 0, start);
    out.append(inserted);
    out.append(text, closeEnd, std::string::npos);
    return out;
}

std::string Substitutor::replace(const std::string& text) const {
    // The passes are those of the plain algorithm (same lookups, same order); two shortcuts keep
    // long texts linear: a pass resumes its search one character before the previous start (the
    // text before it is unchanged and holds no unescaped "{{"), and a simple pass is "unchanged"
    // exactly when the value equals the placeholder it replaced.
    //
    // The number of passes is bounded by depth, not by count: each resolved value is a region of
    // the text one generation deeper than the placeholder it replaced, and a placeholder found
    // more than maxIterations generations deep means the values never settle.
    struct Region {
        size_t endFromBack; // distance of the region's end from the end of the text
        int generation;
    };
    std::vector<Region> regions; // innermost last; each lies within the one before it
    WrittenKeys keys;
    std::string current = text;
    size_t from = 0;
    // A safety net rather than a setting: a low nesting limit must not break values that hold
    // placeholders, so the depth allowed is never below the default.
    int depthLimit = std::max(maxIterations_, kDefaultMaxIterations);
    const size_t budget = kWorkBudget + kWorkPerTextByte * text.size();
    const size_t longest = kWorkBudget + kLengthPerTextByte * text.size();
    size_t work = 0;
    while (true) {
        Pass pass;
        pass.sizeLimit = std::min(budget - work, longest);
        pass.budget = budget;
        std::string next = substitute(current, 0, from, &pass);
        if (pass.start == std::string::npos || !pass.changed) {
            break;
        }
        work += next.size() + kWorkPerPass;
        if (work > budget || next.size() > longest) {
            workExhausted(budget, text);
        }
        // The generation at the placeholder's start: regions ending at or before it are behind.
        size_t startFromBack = current.size() - pass.start;
        while (!regions.empty() && regions.back().endFromBack >= startFromBack) {
            regions.pop_back();
        }
        int generation = regions.empty() ? 0 : regions.back().generation;
        if (generation > depthLimit) {
            throw util::InvalidStateError("Placeholders keep coming back after " +
                                          std::to_string(depthLimit) + " rounds of substitution (" +
                                          std::string(kMaxIterationsKey) +
                                          ") in the text beginning with '" + beginning(text) + "'");
        }
        size_t tail = current.size() - pass.end;
        while (!regions.empty() && regions.back().endFromBack >= tail) {
            regions.pop_back(); // ended inside the replaced placeholder
        }
        regions.push_back(Region{tail, generation + 1});
        from = pass.nested ? 0 : (pass.start == 0 ? 0 : pass.start - 1);
        current.swap(next);
    }
    replaceAll(current, std::string(1, ESCAPE) + std::string(PREFIX), std::string(PREFIX));
    return current;
}

std::optional<std::string> Substitutor::replace(const std::optional<std::string>& text) const {
    if (!text) {
        return std::nullopt;
    }
    return replace(*text);
}

} // namespace kelpforge::core::lang
