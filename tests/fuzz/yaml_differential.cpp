// The YAML reader beside a second reading of the same text: libyaml's own document loader (which
// resolves anchors and aliases itself, into a node graph) walked by a plain recursive converter
// holding our rules (typing, keys as written, merges, duplicates, the alias budget, nesting). Every
// document and scalar must be equal, or both must refuse. Each string the reader gives must also
// be made of bytes of the input (and the line breaks and blanks of folding) unless the text holds
// an escape: a parser handing out bytes it never read shows there.
#include "FuzzSupport.hpp"

#include "core/yaml/YamlParser.hpp"
#include "core/yaml/YamlScalars.hpp"

#include <yaml.h>

#include <bitset>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelpforge::fuzz {
namespace {

using core::json::Json;
using core::yaml::YamlScalars;

constexpr size_t kAliasNodeLimit = 10'000;
constexpr size_t kMaxDepth = 512;

// Thrown by the second reading for what our rules refuse.
struct Refused {
    std::string why;
};

// What a scalar's event said of it (the document loader replaces a missing tag by !!str and
// keeps no anchor), in the order of the events: the loader's nodes are met in that order too.
struct Properties {
    bool tagged = false;
    std::string tag;
    bool anchored = false;
    std::string value;
};

std::string_view textOf(const yaml_char_t* text) {
    return text == nullptr ? std::string_view() : reinterpret_cast<const char*>(text);
}

std::vector<Properties> propertiesOf(std::string_view text) {
    std::vector<Properties> out;
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    while (true) {
        yaml_event_t event;
        if (yaml_parser_parse(&parser, &event) == 0) {
            break;
        }
        bool end = event.type == YAML_STREAM_END_EVENT;
        if (event.type == YAML_SCALAR_EVENT) {
            const auto& scalar = event.data.scalar;
            out.push_back(
                {scalar.tag != nullptr, std::string(textOf(scalar.tag)), scalar.anchor != nullptr,
                 std::string(reinterpret_cast<const char*>(scalar.value), scalar.length)});
        }
        yaml_event_delete(&event);
        if (end) {
            break;
        }
    }
    yaml_parser_delete(&parser);
    return out;
}

class Reference {
public:
    Reference(yaml_document_t& document, const std::vector<Properties>& properties, size_t& next,
              size_t& aliasNodes)
        : document_(document), properties_(properties), next_(next), aliasNodes_(aliasNodes) {
        // Only nodes met more than once (aliased) keep a copy of their value.
        for (yaml_node_t* n = document_.nodes.start; n < document_.nodes.top; ++n) {
            if (n->type == YAML_SEQUENCE_NODE) {
                for (yaml_node_item_t* item = n->data.sequence.items.start;
                     item < n->data.sequence.items.top; ++item) {
                    ++uses_[*item];
                }
            } else if (n->type == YAML_MAPPING_NODE) {
                for (yaml_node_pair_t* pair = n->data.mapping.pairs.start;
                     pair < n->data.mapping.pairs.top; ++pair) {
                    ++uses_[pair->key];
                    ++uses_[pair->value];
                }
            }
        }
    }

    // The document's value, or nothing for a document without content.
    std::optional<Json> root() {
        yaml_node_t* node = yaml_document_get_root_node(&document_);
        if (node->type == YAML_SCALAR_NODE && node->data.scalar.length == 0 &&
            node->data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
            const Properties& p = propertiesAt(node);
            if (!p.tagged && !p.anchored) {
                return std::nullopt;
            }
        }
        Json value;
        size_t size = 0;
        convert(id(node), 1, value, size);
        return value;
    }

private:
    int id(yaml_node_t* node) { return static_cast<int>(node - document_.nodes.start) + 1; }
    yaml_node_t* node(int id) { return yaml_document_get_node(&document_, id); }

    // A scalar's properties, taken from the events at its first occurrence.
    const Properties& propertiesAt(yaml_node_t* n) {
        int nodeId = id(n);
        if (auto found = taken_.find(nodeId); found != taken_.end()) {
            return *found->second;
        }
        check(next_ < properties_.size(), "the second reading met more scalars than events");
        const Properties& p = properties_[next_++];
        check(p.value == scalarText(n), "the second reading lost its place among the events");
        taken_[nodeId] = &p;
        return p;
    }

    std::string_view scalarText(yaml_node_t* n) {
        return {reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length};
    }

    Json typed(yaml_node_t* n) {
        const Properties& p = propertiesAt(n);
        std::string_view text = scalarText(n);
        if (p.tagged) {
            try {
                return YamlScalars::typeTagged(p.tag, text);
            } catch (const core::util::InvalidArgumentError&) {
                throw Refused{"tag"};
            }
        }
        return n->data.scalar.style == YAML_PLAIN_SCALAR_STYLE ? YamlScalars::typePlain(text)
                                                               : Json(std::string(text));
    }

    // Converts the node at its occurrence: a node met again is an alias of it, which repeats
    // its value and counts its size against the budget.
    void convert(int nodeId, size_t depth, Json& value, size_t& size) {
        if (open_.count(nodeId)) {
            throw Refused{"recursive alias"};
        }
        if (auto done = done_.find(nodeId); done != done_.end()) {
            repeat(done->second.second);
            value = done->second.first;
            size = done->second.second;
            return;
        }
        yaml_node_t* n = node(nodeId);
        if (n->type == YAML_SCALAR_NODE) {
            value = typed(n);
            size = 1;
        } else {
            if (depth > kMaxDepth) {
                throw Refused{"depth"};
            }
            open_.insert(nodeId);
            if (n->type == YAML_SEQUENCE_NODE) {
                sequence(n, depth, value, size);
            } else {
                mapping(n, depth, value, size);
            }
            open_.erase(nodeId);
        }
        done_[nodeId] = {uses_[nodeId] > 1 ? value : Json(), size};
    }

    void repeat(size_t size) {
        if (size > kAliasNodeLimit - aliasNodes_) {
            throw Refused{"alias budget"};
        }
        aliasNodes_ += size;
    }

    void sequence(yaml_node_t* n, size_t depth, Json& value, size_t& size) {
        value = Json::array();
        size = 1;
        for (yaml_node_item_t* item = n->data.sequence.items.start;
             item < n->data.sequence.items.top; ++item) {
            Json itemValue;
            size_t itemSize = 0;
            convert(*item, depth + 1, itemValue, itemSize);
            size = saturatingAdd(size, itemSize);
            value.push_back(std::move(itemValue));
        }
    }

    void mapping(yaml_node_t* n, size_t depth, Json& value, size_t& size) {
        Json own = Json::object();
        std::vector<Json> sources;
        bool mergeSeen = false;
        size = 1;
        for (yaml_node_pair_t* pair = n->data.mapping.pairs.start; pair < n->data.mapping.pairs.top;
             ++pair) {
            yaml_node_t* key = node(pair->key);
            const bool viaAlias = done_.count(pair->key) || open_.count(pair->key);
            if (key->type != YAML_SCALAR_NODE) {
                throw Refused{"key not a scalar"};
            }
            if (viaAlias) {
                repeat(done_.count(pair->key) ? done_[pair->key].second : 1);
            } else {
                // Keys are text; an anchored one is typed for the aliases that repeat it.
                done_[pair->key] = {propertiesAt(key).anchored ? typed(key)
                                                               : Json(std::string(scalarText(key))),
                                    1};
            }
            std::string name(scalarText(key));
            const Properties& p = propertiesAt(key);
            const bool merge = !viaAlias && key->data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
                               name == "<<" && (!p.tagged || p.tag == "tag:yaml.org,2002:merge");
            if (!viaAlias && (own.contains(name) || (name == "<<" && mergeSeen))) {
                throw Refused{"duplicate key"};
            }
            Json item;
            size_t itemSize = 0;
            convert(pair->value, depth + 1, item, itemSize);
            size = saturatingAdd(size, itemSize);
            if (merge) {
                mergeSeen = true;
                if (item.is_object()) {
                    sources.push_back(std::move(item));
                } else if (item.is_array()) {
                    for (auto& source : item) {
                        if (!source.is_object()) {
                            throw Refused{"merge of no mapping"};
                        }
                        sources.push_back(std::move(source));
                    }
                } else {
                    throw Refused{"merge of a scalar"};
                }
                continue;
            }
            own[name] = std::move(item);
        }
        if (sources.empty()) {
            value = std::move(own);
            return;
        }
        value = Json::object();
        for (auto& source : sources) {
            for (auto& [name, member] : source.items()) {
                if (!value.contains(name)) {
                    value[name] = std::move(member);
                }
            }
        }
        for (auto& [name, member] : own.items()) {
            value[name] = std::move(member);
        }
    }

    static size_t saturatingAdd(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

    yaml_document_t& document_;
    const std::vector<Properties>& properties_;
    size_t& next_;
    size_t& aliasNodes_;
    std::map<int, const Properties*> taken_;
    std::set<int> open_;
    std::map<int, std::pair<Json, size_t>> done_;
    std::map<int, size_t> uses_;
};

// The second reading: the documents, or the reason it refuses; nothing when the loader refuses
// what the event stream allows (an anchor defined again).
struct Second {
    bool refused = false;
    bool incomparable = false;
    std::vector<Json> documents;
};

Second secondReading(std::string_view text) {
    Second out;
    auto properties = propertiesOf(text);
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    size_t aliasNodes = 0;
    size_t next = 0;
    bool endedImplicitly = false;
    while (true) {
        yaml_document_t document;
        if (yaml_parser_load(&parser, &document) == 0) {
            out.refused = true;
            auto says = [](const char* text) {
                return text != nullptr &&
                       std::string_view(text).find("duplicate anchor") != std::string_view::npos;
            };
            out.incomparable = says(parser.problem) || says(parser.context);
            break;
        }
        if (yaml_document_get_root_node(&document) == nullptr) {
            yaml_document_delete(&document);
            break;
        }
        bool directives = document.version_directive != nullptr ||
                          document.tag_directives.start != document.tag_directives.end;
        bool refused = directives && endedImplicitly;
        endedImplicitly = document.end_implicit != 0;
        try {
            if (refused) {
                throw Refused{"directive without an end marker before"};
            }
            if (auto value = Reference(document, properties, next, aliasNodes).root()) {
                out.documents.push_back(std::move(*value));
            }
        } catch (const Refused&) {
            refused = true;
        }
        yaml_document_delete(&document);
        if (refused) {
            out.refused = true;
            break;
        }
    }
    yaml_parser_delete(&parser);
    return out;
}

// Every string in the value (keys too) is made of bytes the text holds.
void requireBytesOfTheInput(const Json& value, const std::bitset<256>& bytes) {
    auto checkText = [&bytes](const std::string& text) {
        for (unsigned char c : text) {
            check(bytes[c] || c == '\n' || c == ' ', "a scalar holds a byte the text does not");
        }
    };
    if (value.is_string()) {
        checkText(value.get_ref<const std::string&>());
    } else if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            checkText(name);
            requireBytesOfTheInput(member, bytes);
        }
    } else if (value.is_array()) {
        for (const auto& item : value) {
            requireBytesOfTheInput(item, bytes);
        }
    }
}

bool blank(std::string_view text) {
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

} // namespace
} // namespace kelpforge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelpforge::fuzz;
    std::string_view text = asText(data, size);
    static const kelpforge::core::yaml::YamlParser parser(kAliasNodeLimit);

    std::vector<Json> ours;
    const bool read = refusesCleanly([&] { ours = parser.loadAll(text); });
    if (read && text.find('\\') == std::string_view::npos) {
        std::bitset<256> bytes;
        for (unsigned char c : text) {
            bytes.set(c);
        }
        for (const auto& document : ours) {
            requireBytesOfTheInput(document, bytes);
        }
    }
    if (blank(text)) {
        return 0; // white space alone is no document by our own rule, whatever YAML says of it
    }
    Second second = secondReading(text);
    if (second.incomparable) {
        return 0;
    }
    check(read != second.refused,
          read ? "read, but the second reading refuses" : "refused, but the second reading reads");
    if (!read) {
        return 0;
    }
    check(ours.size() == second.documents.size(), "the readings differ in their documents");
    for (size_t i = 0; i < ours.size(); ++i) {
        check(ours[i] == second.documents[i], "document " + std::to_string(i) +
                                                  " differs: " + ours[i].dump() + " against " +
                                                  second.documents[i].dump());
    }
    return 0;
}
