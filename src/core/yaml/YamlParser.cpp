#include "core/yaml/YamlParser.hpp"

#include "core/yaml/YamlScalars.hpp"

#include <yaml.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kelpforge::core::yaml {
namespace {

using json::Json;

// Deeper nesting is refused: the JSON writers and the value's destructor recurse per level.
constexpr size_t kMaxDepth = 512;
constexpr size_t kFirstRoom = 4;

// Lines and columns as a reader counts them, from libyaml's 0-based marks.
std::string at(const yaml_mark_t& mark) {
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

// Position of the first byte that does not start a well-formed UTF-8 sequence, or of the first
// NUL (which YAML does not allow), else npos. libyaml refuses both too, but names neither the
// line nor the NUL.
size_t firstInvalidByte(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b - 1U < 0x7FU) { // ASCII but NUL, most of any text
            ++i;
            continue;
        }
        if (b == 0) {
            return i;
        }
        size_t length = b < 0x80             ? 1
                        : (b & 0xE0) == 0xC0 ? 2
                        : (b & 0xF0) == 0xE0 ? 3
                        : (b & 0xF8) == 0xF0 ? 4
                                             : 0;
        if (length == 0 || i + length > text.size()) {
            return i;
        }
        char32_t cp = length == 1 ? b : b & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                return i;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return i;
        }
        i += length;
    }
    return std::string_view::npos;
}

// Line and column (1-based) of a byte offset, columns counted in characters like libyaml's.
std::string positionOf(std::string_view text, size_t offset) {
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

void requireText(std::string_view text) {
    size_t bad = firstInvalidByte(text);
    if (bad == std::string_view::npos) {
        return;
    }
    throw util::InvalidArgumentError(
        "Invalid YAML at " + positionOf(text, bad) +
        (text[bad] == '\0' ? ": NUL is not allowed in YAML" : ": the text is not UTF-8"));
}

// White space alone was always read as no document (it used to be trimmed away), also where
// YAML would refuse it (a tab at the start of a line).
bool blank(std::string_view text) {
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

class Parser {
public:
    explicit Parser(std::string_view text) {
        if (yaml_parser_initialize(&parser_) == 0) {
            throw util::InvalidStateError("Cannot create the YAML parser");
        }
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    ~Parser() { yaml_parser_delete(&parser_); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    yaml_parser_t* get() { return &parser_; }

private:
    yaml_parser_t parser_{};
};

class Event {
public:
    Event() = default; // yaml_parser_parse clears the event first, also when it fails
    ~Event() { yaml_event_delete(&event_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    yaml_event_t* get() { return &event_; }
    const yaml_event_t* operator->() const { return &event_; }

private:
    yaml_event_t event_;
};

[[noreturn]] void parseFailure(const yaml_parser_t& parser, std::string_view text) {
    std::string problem = parser.problem != nullptr ? parser.problem : "syntax error";
    switch (parser.error) {
    case YAML_MEMORY_ERROR:
        throw util::InvalidStateError("Invalid YAML: the parser ran out of memory");
    case YAML_READER_ERROR:
        throw util::InvalidArgumentError("Invalid YAML at " +
                                         positionOf(text, parser.problem_offset) + ": " + problem);
    default:
        break;
    }
    std::string message = "Invalid YAML at " + at(parser.problem_mark) + ": " + problem;
    if (parser.context != nullptr) {
        message +=
            std::string(" (") + parser.context + " started at " + at(parser.context_mark) + ")";
    }
    throw util::InvalidArgumentError(message);
}

std::string_view textOf(const yaml_char_t* text) {
    return text == nullptr ? std::string_view() : reinterpret_cast<const char*>(text);
}

// Builds the JSON values of a text's documents from libyaml's events. Aliases repeat the value
// their anchor's node was built into; each counts the nodes it repeats (aliases inside it
// counted as what they repeat) against the limit, so a text built to explode fails early; an
// alias met while its anchor's node is still open is a cycle.
class Builder {
public:
    Builder(size_t aliasNodeLimit, std::string_view text)
        : aliasNodeLimit_(aliasNodeLimit), text_(text) {}

    std::vector<Json> run() {
        Parser parser(text_);
        std::vector<Json> documents;
        while (true) {
            Event event;
            if (yaml_parser_parse(parser.get(), event.get()) == 0) {
                parseFailure(*parser.get(), text_);
            }
            switch (event->type) {
            case YAML_STREAM_END_EVENT:
                return documents;
            case YAML_DOCUMENT_START_EVENT:
                requireEndBeforeDirectives(*event.get());
                anchors_.clear();
                document_ = Json();
                hasContent_ = false;
                break;
            case YAML_DOCUMENT_END_EVENT:
                endedImplicitly_ = event->data.document_end.implicit != 0;
                if (hasContent_) {
                    documents.push_back(std::move(document_));
                }
                break;
            case YAML_SCALAR_EVENT:
                scalar(*event.get());
                break;
            case YAML_ALIAS_EVENT:
                alias(*event.get());
                break;
            case YAML_SEQUENCE_START_EVENT:
                open(false, event->data.sequence_start.anchor, event->start_mark);
                break;
            case YAML_MAPPING_START_EVENT:
                open(true, event->data.mapping_start.anchor, event->start_mark);
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                close();
                break;
            default:
                break;
            }
        }
    }

private:
    // A node's value as its parent takes it.
    struct Node {
        Json value;
        size_t size = 1; // the nodes an alias of it repeats
        yaml_mark_t mark{};
        bool scalar = false;
        std::string_view text; // a scalar's text as written, for keys
        bool mergeKey = false;
        bool viaAlias = false;
        const std::vector<yaml_mark_t>* itemMarks = nullptr; // a written merge sequence's
    };

    struct Anchor {
        bool open = true;
        Json value;
        size_t size = 1;
        bool scalar = false;
        std::string text;
        uint64_t generation = 0;
    };

    struct Frame {
        bool mapping = false;
        Json value;
        size_t size = 1;
        yaml_mark_t mark{};
        std::string anchor;
        uint64_t generation = 0;
        bool mergeValue = false; // a sequence that is the value of "<<": its items' places kept
        std::vector<yaml_mark_t> itemMarks;
        // A mapping between its key and the key's value.
        bool haveKey = false;
        std::string key;
        bool keyViaAlias = false;
        bool keyIsMerge = false;
        std::vector<Json> sources; // merged mappings, in order
        bool mergeSeen = false;
        std::unique_ptr<std::unordered_set<std::string>> seen; // the members of a large mapping
    };

    // libyaml lets directives follow a document that was not ended with "...", where they would
    // read as the document's content.
    void requireEndBeforeDirectives(const yaml_event_t& event) {
        const auto& data = event.data.document_start;
        bool directives = data.version_directive != nullptr ||
                          data.tag_directives.start != data.tag_directives.end;
        if (directives && endedImplicitly_) {
            throw util::InvalidArgumentError(
                "Invalid YAML at " + at(event.start_mark) +
                ": a directive must follow the end marker '...' of the document before");
        }
    }

    bool atKey() const {
        return !frames_.empty() && frames_.back().mapping && !frames_.back().haveKey;
    }

    bool atMergeValue() const {
        return !frames_.empty() && frames_.back().mapping && frames_.back().haveKey &&
               frames_.back().keyIsMerge;
    }

    // A new definition of the name: later aliases repeat it, also once an outer node that
    // defined the name before it closes.
    Anchor& define(std::string_view name) {
        Anchor& anchor = anchors_[std::string(name)];
        anchor = Anchor{};
        anchor.generation = ++generations_;
        return anchor;
    }

    void scalar(const yaml_event_t& event) {
        const auto& data = event.data.scalar;
        std::string_view text(reinterpret_cast<const char*>(data.value), data.length);
        std::string_view tag = textOf(data.tag);
        const bool plain = data.style == YAML_PLAIN_SCALAR_STYLE;
        if (frames_.empty() && plain && text.empty() && data.tag == nullptr &&
            data.anchor == nullptr) {
            return; // an empty document
        }
        Node node;
        node.mark = event.start_mark;
        node.scalar = true;
        node.text = text;
        const bool key = atKey();
        if (key) {
            node.mergeKey =
                plain && text == "<<" && (data.tag == nullptr || tag == "tag:yaml.org,2002:merge");
        }
        // Keys are their text as written; an anchored one is typed for the aliases that repeat
        // it as a value.
        if (!key || data.anchor != nullptr) {
            if (data.tag != nullptr) {
                try {
                    node.value = YamlScalars::typeTagged(tag, text);
                } catch (const util::InvalidArgumentError& e) {
                    throw util::InvalidArgumentError(std::string(e.what()) + " at " +
                                                     at(node.mark));
                }
            } else if (plain) {
                node.value = YamlScalars::typePlain(text);
            } else {
                node.value = std::string(text);
            }
        }
        if (data.anchor != nullptr) {
            Anchor& anchor = define(textOf(data.anchor));
            anchor.open = false;
            anchor.value = node.value;
            anchor.scalar = true;
            anchor.text = std::string(text);
        }
        deliver(std::move(node));
    }

    void alias(const yaml_event_t& event) {
        std::string_view name = textOf(event.data.alias.anchor);
        auto found = anchors_.find(std::string(name));
        if (found == anchors_.end()) {
            throw util::InvalidArgumentError("Unknown YAML alias *" + std::string(name) + " at " +
                                             at(event.start_mark));
        }
        const Anchor& anchor = found->second;
        if (anchor.open) {
            throw util::InvalidArgumentError("Recursive YAML alias *" + std::string(name) + " at " +
                                             at(event.start_mark));
        }
        if (anchor.size > aliasNodeLimit_ - aliasNodes_) {
            throw util::InvalidArgumentError("The YAML aliases expand to more than " +
                                             std::to_string(aliasNodeLimit_) + " nodes (at " +
                                             at(event.start_mark) + "); the text is refused");
        }
        aliasNodes_ += anchor.size;
        Node node;
        node.mark = event.start_mark;
        node.viaAlias = true;
        node.scalar = anchor.scalar;
        node.text = anchor.text;
        node.size = anchor.size;
        if (atKey() && !anchor.scalar) {
            throw util::InvalidArgumentError(
                "A YAML mapping key must be a scalar, not a " +
                std::string(anchor.value.is_object() ? "mapping" : "sequence") + ", at " +
                at(node.mark));
        }
        if (!atKey()) {
            node.value = anchor.value;
        }
        deliver(std::move(node));
    }

    void open(bool mapping, const yaml_char_t* anchor, const yaml_mark_t& mark) {
        if (atKey()) {
            throw util::InvalidArgumentError("A YAML mapping key must be a scalar, not a " +
                                             std::string(mapping ? "mapping" : "sequence") +
                                             ", at " + at(mark));
        }
        if (frames_.size() >= kMaxDepth) {
            throw util::InvalidArgumentError("The YAML text nests deeper than " +
                                             std::to_string(kMaxDepth) + " levels at " + at(mark));
        }
        const bool mergeValue = !mapping && atMergeValue();
        Frame& frame = frames_.emplace_back();
        frame.mapping = mapping;
        frame.value = mapping ? Json::object() : Json::array();
        // Most mappings and sequences of a descriptor are short: room for a few saves the
        // first regrowths.
        if (mapping) {
            frame.value.get_ref<Json::object_t&>().reserve(kFirstRoom);
        } else {
            frame.value.get_ref<Json::array_t&>().reserve(kFirstRoom);
        }
        frame.mark = mark;
        frame.mergeValue = mergeValue;
        if (anchor != nullptr) {
            frame.anchor = std::string(textOf(anchor));
            frame.generation = define(frame.anchor).generation;
        }
    }

    void close() {
        Frame& frame = frames_.back();
        if (frame.mapping && !frame.sources.empty()) {
            frame.value = merged(frame);
        }
        Node node;
        node.mark = frame.mark;
        node.size = frame.size;
        if (frame.mergeValue) {
            closedItemMarks_ = std::move(frame.itemMarks);
            node.itemMarks = &closedItemMarks_;
        }
        if (!frame.anchor.empty()) {
            Anchor& anchor = anchors_[frame.anchor];
            if (anchor.generation == frame.generation) {
                anchor.open = false;
                anchor.value = frame.value;
                anchor.size = frame.size;
            }
        }
        node.value = std::move(frame.value);
        frames_.pop_back();
        deliver(std::move(node));
    }

    // Merged members first, the earlier source winning; then the own members, which replace
    // merged values in place.
    static Json merged(Frame& frame) {
        Json out = Json::object();
        for (auto& source : frame.sources) {
            for (auto& [name, value] : source.items()) {
                if (!out.contains(name)) {
                    out[name] = std::move(value);
                }
            }
        }
        for (auto& [name, value] : frame.value.items()) {
            out[name] = std::move(value);
        }
        return out;
    }

    void deliver(Node&& node) {
        if (frames_.empty()) {
            document_ = std::move(node.value);
            hasContent_ = true;
            return;
        }
        Frame& frame = frames_.back();
        if (!frame.mapping) {
            frame.size = saturatingAdd(frame.size, node.size);
            if (frame.mergeValue) {
                frame.itemMarks.push_back(node.mark);
            }
            frame.value.get_ref<Json::array_t&>().push_back(std::move(node.value));
            return;
        }
        if (!frame.haveKey) {
            frame.haveKey = true;
            frame.key = std::string(node.text);
            frame.keyViaAlias = node.viaAlias;
            frame.keyIsMerge = node.mergeKey;
            if (!node.viaAlias) {
                requireNewKey(frame, node.mark);
            }
            return;
        }
        frame.haveKey = false;
        frame.size = saturatingAdd(frame.size, node.size);
        if (frame.keyIsMerge) {
            addMergeSource(frame, std::move(node));
            return;
        }
        if (frame.keyViaAlias) {
            // An alias key may stand for a written one: it replaces that member.
            if (frame.seen) {
                frame.seen->insert(frame.key);
            }
            frame.value[frame.key] = std::move(node.value);
        } else {
            auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
                frame.value.get_ref<Json::object_t&>());
            members.emplace_back(std::move(frame.key), std::move(node.value));
        }
    }

    // Keys are compared by their text, so `a` and `'a'` clash; "<<" clashes with the merge key
    // too, which adds no member.
    static void requireNewKey(Frame& frame, const yaml_mark_t& mark) {
        constexpr size_t kScanned = 16;
        bool duplicate = frame.key == "<<" && frame.mergeSeen;
        if (!duplicate && frame.seen) {
            duplicate = frame.seen->count(frame.key) != 0;
        } else if (!duplicate) {
            for (const auto& [name, value] : frame.value.items()) {
                if (name == frame.key) {
                    duplicate = true;
                    break;
                }
            }
        }
        if (duplicate) {
            throw util::InvalidArgumentError("Invalid YAML at " + at(mark) + ": duplicate key");
        }
        if (frame.keyIsMerge) {
            frame.mergeSeen = true;
        } else if (frame.seen) {
            frame.seen->insert(frame.key);
        } else if (frame.value.size() >= kScanned) {
            // Past a few keys a scan per key costs more than a set.
            frame.seen = std::make_unique<std::unordered_set<std::string>>();
            for (const auto& [name, value] : frame.value.items()) {
                frame.seen->insert(name);
            }
            frame.seen->insert(frame.key);
        }
    }

    void addMergeSource(Frame& frame, Node&& node) {
        if (node.value.is_object()) {
            frame.sources.push_back(std::move(node.value));
            return;
        }
        if (!node.value.is_array()) {
            throw util::InvalidArgumentError(
                "The YAML merge key '<<' takes a mapping or a sequence of mappings, got a " +
                std::string(node.value.type_name()) + " at " + at(node.mark));
        }
        auto& items = node.value.get_ref<Json::array_t&>();
        for (size_t i = 0; i < items.size(); ++i) {
            if (!items[i].is_object()) {
                const yaml_mark_t& mark = node.itemMarks != nullptr && i < node.itemMarks->size()
                                              ? (*node.itemMarks)[i]
                                              : node.mark;
                throw util::InvalidArgumentError(
                    "The YAML merge key '<<' takes mappings only, got a " +
                    std::string(items[i].type_name()) + " at " + at(mark));
            }
            frame.sources.push_back(std::move(items[i]));
        }
    }

    static size_t saturatingAdd(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

    size_t aliasNodeLimit_;
    std::string_view text_;
    size_t aliasNodes_ = 0;
    std::vector<Frame> frames_;
    std::vector<yaml_mark_t> closedItemMarks_; // of the merge sequence being delivered
    std::unordered_map<std::string, Anchor> anchors_;
    uint64_t generations_ = 0;
    Json document_;
    bool hasContent_ = false;
    bool endedImplicitly_ = false;
};

} // namespace

std::vector<Json> YamlParser::loadAll(std::string_view text) const {
    requireText(text);
    if (blank(text)) {
        return {};
    }
    return Builder(aliasNodeLimit_, text).run();
}

Json YamlParser::load(std::string_view text) const {
    auto documents = loadAll(text);
    if (documents.size() > 1) {
        throw SeveralDocumentsError(documents.size());
    }
    return documents.empty() ? Json() : std::move(documents.front());
}

} // namespace kelpforge::core::yaml
