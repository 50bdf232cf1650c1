#include "core/yaml/YamlParser.hpp"

#include "core/yaml/YamlScalars.hpp"

#include <libfyaml.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelpforge::core::yaml {
namespace {

using json::Json;

// A document belongs to its parser and is given back to it.
class Document {
public:
    Document(fy_parser* parser, fy_document* document) : parser_(parser), document_(document) {}
    ~Document() {
        if (document_ != nullptr) {
            fy_parse_document_destroy(parser_, document_);
        }
    }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    fy_document* get() const { return document_; }

private:
    fy_parser* parser_;
    fy_document* document_;
};

// The diagnostics sink: collects errors and never writes anywhere.
void discard(fy_diag*, void*, const char*, size_t) {}

// A parser with its diagnostics. Making one builds libfyaml's default tag tables, which costs
// more than reading a small document, so each thread keeps the last one that read a text
// cleanly to its end and hands it the next text (which starts a new stream: no directive, anchor
// or document state carries over). One that saw an error or was left mid-stream is dropped:
// libfyaml 0.7 cannot be reset after a parse error (the next text reads as nothing, or memory is
// freed twice).
class Session {
public:
    Session() {
        fy_diag_cfg diagConfig;
        fy_diag_cfg_default(&diagConfig);
        diagConfig.fp = nullptr;
        diagConfig.output_fn = discard;
        diagConfig.user = nullptr;
        diagConfig.colorize = false;
        diag_ = fy_diag_create(&diagConfig);
        if (diag_ == nullptr) {
            throw util::InvalidStateError("Cannot create the YAML diagnostics");
        }
        fy_diag_set_collect_errors(diag_, true);
        fy_parse_cfg config{};
        config.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_1);
        config.diag = diag_;
        parser_ = fy_parser_create(&config);
        if (parser_ == nullptr) {
            fy_diag_destroy(diag_);
            throw util::InvalidStateError("Cannot create the YAML parser");
        }
    }
    ~Session() {
        fy_parser_destroy(parser_);
        fy_diag_destroy(diag_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    fy_parser* parser() const { return parser_; }
    fy_diag* diag() const { return diag_; }

    // Whether the text was read without any diagnostic. An idle parser still points into the
    // last text, but only drops that input when given the next one and never reads it again.
    bool clean() const {
        void* iterator = nullptr;
        return !fy_diag_got_error(diag_) && fy_diag_errors_iterate(diag_, &iterator) == nullptr;
    }

private:
    fy_diag* diag_ = nullptr;
    fy_parser* parser_ = nullptr;
};

// The session this thread reused last, taken out while a text is read so that a read which
// throws leaves nothing half-used behind. Destroyed at thread exit like any thread_local; no
// YAML is read from a static destructor.
thread_local std::unique_ptr<Session> idleSession;

// A session reading the text: the idle one when it takes the text, else a new one.
std::unique_ptr<Session> sessionFor(std::string_view text) {
    if (std::unique_ptr<Session> session = std::move(idleSession)) {
        if (fy_parser_set_string(session->parser(), text.data(), text.size()) == 0) {
            return session;
        }
    }
    auto session = std::make_unique<Session>();
    if (fy_parser_set_string(session->parser(), text.data(), text.size()) != 0) {
        throw util::InvalidStateError("Cannot hand the text to the YAML parser");
    }
    return session;
}

[[noreturn]] void parseFailure(fy_diag* diag) {
    void* iterator = nullptr;
    while (fy_diag_error* error = fy_diag_errors_iterate(diag, &iterator)) {
        if (error->type >= FYET_ERROR) {
            throw util::InvalidArgumentError("Invalid YAML at line " + std::to_string(error->line) +
                                             ", column " + std::to_string(error->column) + ": " +
                                             (error->msg ? error->msg : "syntax error"));
        }
    }
    throw util::InvalidArgumentError("Invalid YAML: the parser gave no reason");
}

// Position of the first byte that does not start a well-formed UTF-8 sequence, or of the first
// NUL (which YAML does not allow), else npos. libfyaml loops forever on some malformed bytes (in
// a directive line) and reads garbage after a NUL in a block scalar header, so neither reaches it.
size_t firstInvalidByte(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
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

void requireText(std::string_view text) {
    size_t bad = firstInvalidByte(text);
    if (bad == std::string_view::npos) {
        return;
    }
    size_t line = 1;
    size_t lineStart = 0;
    for (size_t i = 0; i < bad; ++i) {
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    throw util::InvalidArgumentError(
        "Invalid YAML at line " + std::to_string(line) + ", column " +
        std::to_string(bad - lineStart + 1) +
        (text[bad] == '\0' ? ": NUL is not allowed in YAML" : ": the text is not UTF-8"));
}

std::string_view scalarText(fy_node* node) {
    size_t length = 0;
    const char* text = fy_node_get_scalar(node, &length);
    return text == nullptr ? std::string_view() : std::string_view(text, length);
}

// A single-quoted scalar's content as written between its quotes: '' stands for one quote, and
// line breaks fold as in every flow scalar (one break gives a blank, each empty line a line feed,
// blanks around breaks dropped).
std::string singleQuoted(std::string_view raw) {
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true) {
        size_t stop = raw.find_first_of("\r\n", start);
        if (stop == std::string_view::npos) {
            lines.push_back(raw.substr(start));
            break;
        }
        lines.push_back(raw.substr(start, stop - start));
        start =
            stop + (raw[stop] == '\r' && stop + 1 < raw.size() && raw[stop + 1] == '\n' ? 2 : 1);
    }
    std::string out;
    auto append = [&out](std::string_view text) {
        for (size_t i = 0; i < text.size(); ++i) {
            out += text[i];
            if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                ++i;
            }
        }
    };
    size_t emptyLines = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (i > 0) {
            while (!line.empty() && isBlank(line.front())) {
                line.remove_prefix(1);
            }
        }
        if (i + 1 < lines.size()) {
            while (!line.empty() && isBlank(line.back())) {
                line.remove_suffix(1);
            }
            if (i > 0 && line.empty()) {
                ++emptyLines;
                continue;
            }
        }
        if (i > 0) {
            out.append(emptyLines > 0 ? emptyLines : 1, emptyLines > 0 ? '\n' : ' ');
            emptyLines = 0;
        }
        append(line);
    }
    return out;
}

// The value of a scalar, in the parser's text or, when decoded here, in `decoded`. libfyaml 0.7
// decodes a single-quoted scalar holding two escaped quotes in a row ('a''''b') wrongly, and in
// a long one hands out bytes it never wrote; those scalars are decoded here from the input,
// which the token's marks locate between the quotes.
std::string_view scalarValue(fy_node* node, std::string_view input, std::string& decoded) {
    if (fy_node_get_style(node) == FYNS_SINGLE_QUOTED) {
        fy_token* token = fy_node_get_scalar_token(node);
        const fy_mark* start = token != nullptr ? fy_token_start_mark(token) : nullptr;
        const fy_mark* end = token != nullptr ? fy_token_end_mark(token) : nullptr;
        if (start != nullptr && end != nullptr && start->input_pos > 0 &&
            start->input_pos <= end->input_pos && end->input_pos < input.size() &&
            input[start->input_pos - 1] == '\'' && input[end->input_pos] == '\'') {
            std::string_view raw =
                input.substr(start->input_pos, end->input_pos - start->input_pos);
            if (raw.find("''''") != std::string_view::npos) {
                decoded = singleQuoted(raw);
                return decoded;
            }
        }
    }
    return scalarText(node);
}

// Where a node is, for our own errors: line and column of scalars, else the node's path.
std::string where(fy_node* node) {
    if (fy_token* token = fy_node_get_scalar_token(node)) {
        if (const fy_mark* mark = fy_token_start_mark(token)) {
            // An alias's token starts after its "*".
            int column = mark->column + (fy_node_is_alias(node) ? 0 : 1);
            return "line " + std::to_string(mark->line + 1) + ", column " + std::to_string(column);
        }
    }
    std::unique_ptr<char, decltype(&std::free)> path(fy_node_get_path(node), &std::free);
    return std::string("path ") + (path ? path.get() : "?");
}

bool isMergeKey(fy_node* key) {
    if (fy_node_get_type(key) != FYNT_SCALAR || fy_node_get_style(key) != FYNS_PLAIN ||
        scalarText(key) != "<<") {
        return false;
    }
    size_t length = 0;
    const char* tag = fy_node_get_tag(key, &length);
    return tag == nullptr || std::string_view(tag, length) == "tag:yaml.org,2002:merge";
}

// An empty document: the parser gives it a plain empty scalar without a token of text.
bool hasContent(fy_node* root) {
    if (root == nullptr) {
        return false;
    }
    if (fy_node_get_type(root) != FYNT_SCALAR || fy_node_get_style(root) != FYNS_PLAIN) {
        return true;
    }
    size_t length = 0;
    return fy_node_get_tag(root, &length) != nullptr || fy_node_get_anchor(root) != nullptr ||
           fy_node_get_scalar_token(root) != nullptr;
}

// Turns one document's nodes into JSON. Aliases are expanded by converting their target again,
// counting the nodes they add against the limit; an alias met while its own target is being
// expanded is a cycle.
class Converter {
public:
    Converter(size_t aliasNodeLimit, std::string_view input)
        : aliasNodeLimit_(aliasNodeLimit), input_(input) {}

    Json convert(fy_node* node) {
        if (expanding_ > 0 && ++aliasNodes_ > aliasNodeLimit_) {
            throw util::InvalidArgumentError("The YAML aliases expand to more than " +
                                             std::to_string(aliasNodeLimit_) + " nodes (at " +
                                             where(node) + "); the text is refused");
        }
        switch (fy_node_get_type(node)) {
        case FYNT_SCALAR:
            return fy_node_is_alias(node) ? expand(node) : scalar(node);
        case FYNT_SEQUENCE:
            return sequence(node);
        case FYNT_MAPPING:
            return mapping(node);
        }
        return nullptr;
    }

private:
    Json expand(fy_node* alias) {
        fy_node* target = fy_node_resolve_alias(alias);
        if (target == nullptr) {
            throw util::InvalidArgumentError("Unknown or recursive YAML alias *" +
                                             std::string(scalarText(alias)) + " at " +
                                             where(alias));
        }
        enter(alias, target);
        Json value = convert(target);
        leave();
        return value;
    }

    // Starts expanding the alias's target: an alias met inside its own target is a cycle.
    void enter(fy_node* alias, fy_node* target) {
        for (fy_node* open : open_) {
            if (open == target) {
                throw util::InvalidArgumentError("Recursive YAML alias *" +
                                                 std::string(scalarText(alias)) + " at " +
                                                 where(alias));
            }
        }
        open_.push_back(target);
        ++expanding_;
    }

    void leave() {
        --expanding_;
        open_.pop_back();
    }

    Json scalar(fy_node* node) {
        std::string decoded;
        std::string_view text = scalarValue(node, input_, decoded);
        size_t length = 0;
        const char* tag = fy_node_get_tag(node, &length);
        if (tag != nullptr) {
            try {
                return YamlScalars::typeTagged(std::string_view(tag, length), text);
            } catch (const util::InvalidArgumentError& e) {
                throw util::InvalidArgumentError(std::string(e.what()) + " at " + where(node));
            }
        }
        if (fy_node_get_style(node) == FYNS_PLAIN) {
            return YamlScalars::typePlain(text);
        }
        return std::string(text);
    }

    Json sequence(fy_node* node) {
        Json out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        items.reserve(static_cast<size_t>(fy_node_sequence_item_count(node)));
        void* iterator = nullptr;
        while (fy_node* item = fy_node_sequence_iterate(node, &iterator)) {
            items.push_back(convert(item));
        }
        return out;
    }

    // Mapping keys become the key's text as written (1, yes and ~ stay "1", "yes" and "~").
    std::string keyText(fy_node* key, bool& viaAlias) {
        viaAlias = false;
        if (fy_node_is_alias(key)) {
            fy_node* target = fy_node_resolve_alias(key);
            if (target == nullptr) {
                throw util::InvalidArgumentError(
                    "Unknown YAML alias *" + std::string(scalarText(key)) + " at " + where(key));
            }
            viaAlias = true;
            key = target;
        }
        if (fy_node_get_type(key) != FYNT_SCALAR) {
            throw util::InvalidArgumentError(
                "A YAML mapping key must be a scalar, not a " +
                std::string(fy_node_get_type(key) == FYNT_MAPPING ? "mapping" : "sequence") +
                ", at " + where(key));
        }
        std::string decoded;
        std::string_view text = scalarValue(key, input_, decoded);
        return std::string(text);
    }

    void addMergeSource(fy_node* value, std::vector<Json>& sources) {
        const bool viaAlias = fy_node_is_alias(value);
        fy_node* target = viaAlias ? fy_node_resolve_alias(value) : value;
        if (target != nullptr && fy_node_get_type(target) == FYNT_SEQUENCE) {
            // Items merged through an alias are an expansion like any other: counted against the
            // limit (nested merges grow as fast as nested aliases), and a merge inside the
            // sequence it names is a cycle (it recursed until the stack ran out).
            if (viaAlias) {
                enter(value, target);
            }
            void* iterator = nullptr;
            while (fy_node* item = fy_node_sequence_iterate(target, &iterator)) {
                Json source = convert(item);
                if (!source.is_object()) {
                    throw util::InvalidArgumentError(
                        "The YAML merge key '<<' takes mappings only, got a " +
                        std::string(source.type_name()) + " at " + where(item));
                }
                sources.push_back(std::move(source));
            }
            if (viaAlias) {
                leave();
            }
            return;
        }
        Json source = convert(value);
        if (!source.is_object()) {
            throw util::InvalidArgumentError(
                "The YAML merge key '<<' takes a mapping or a sequence of mappings, got a " +
                std::string(source.type_name()) + " at " + where(value));
        }
        sources.push_back(std::move(source));
    }

    Json mapping(fy_node* node) {
        Json out = Json::object();
        auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
            out.get_ref<Json::object_t&>());
        members.reserve(static_cast<size_t>(fy_node_mapping_item_count(node)));
        std::vector<Json> sources;
        void* iterator = nullptr;
        while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iterator)) {
            fy_node* key = fy_node_pair_key(pair);
            fy_node* value = fy_node_pair_value(pair);
            if (key != nullptr && isMergeKey(key)) {
                if (value != nullptr) {
                    addMergeSource(value, sources);
                }
                continue;
            }
            bool viaAlias = false;
            std::string name = key == nullptr ? std::string() : keyText(key, viaAlias);
            Json converted = value == nullptr ? Json() : convert(value);
            if (viaAlias) {
                // The parser checks duplicates among written keys only.
                out[name] = std::move(converted);
            } else {
                members.emplace_back(std::move(name), std::move(converted));
            }
        }
        if (sources.empty()) {
            return out;
        }
        // Merged members first, the earlier source winning; then the own members, which replace
        // merged values in place.
        Json merged = Json::object();
        for (auto& source : sources) {
            for (auto& [name, value] : source.items()) {
                if (!merged.contains(name)) {
                    merged[name] = std::move(value);
                }
            }
        }
        for (auto& [name, value] : out.items()) {
            merged[name] = std::move(value);
        }
        return merged;
    }

    size_t aliasNodeLimit_;
    std::string_view input_; // the text being read, which the tokens' marks index
    size_t aliasNodes_ = 0;
    int expanding_ = 0;
    std::vector<fy_node*> open_; // alias targets being expanded, innermost last
};

} // namespace

std::vector<Json> YamlParser::loadAll(std::string_view text) const {
    requireText(text);
    std::unique_ptr<Session> session = sessionFor(text);
    fy_parser* parser = session->parser();
    std::vector<Json> documents;
    Converter converter(aliasNodeLimit_, text);
    while (true) {
        Document document(parser, fy_parse_load_document(parser));
        if (document.get() == nullptr) {
            break;
        }
        fy_node* root = fy_document_root(document.get());
        if (hasContent(root)) {
            documents.push_back(converter.convert(root));
        }
    }
    if (fy_diag_got_error(session->diag())) {
        parseFailure(session->diag());
    }
    // The document builder stops on some errors it cannot place (a second empty key) without a
    // diagnostic: the text was not read to its end, which is no success.
    if (fy_parser_get_stream_error(parser)) {
        throw util::InvalidArgumentError(
            "Invalid YAML: the parser stopped before the end of the text without naming the error");
    }
    if (session->clean()) {
        idleSession = std::move(session);
    }
    return documents;
}

Json YamlParser::load(std::string_view text) const {
    auto documents = loadAll(text);
    if (documents.size() > 1) {
        throw SeveralDocumentsError(documents.size());
    }
    return documents.empty() ? Json() : std::move(documents.front());
}

} // namespace kelpforge::core::yaml
