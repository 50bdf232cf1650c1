#pragma once

#include "core/json/JsonRecord.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace kelpforge::core::yaml {

// Reads YAML text into JSON values from libyaml's events: every document of the text, in order,
// with the YAML 1.1 typing of YamlScalars, anchors, aliases and the "<<" merge key applied here.
// Each read has its own libyaml parser (a few small buffers, cheaper than the text's events), so
// one instance serves every thread. The text is read as it stands: white space around it is part
// of its YAML; only a text of white space alone reads as no document.
//
// Errors are InvalidArgumentError naming line and column; libyaml prints nothing. Duplicate
// keys in one mapping are errors. Aliases may add at most `aliasNodeLimit` nodes to a text, so a
// document built to explode ("billion laughs") fails instead of exhausting memory; nesting is
// bounded like JSON's (512 levels).
class YamlParser {
public:
    static constexpr size_t kDefaultAliasNodeLimit = 1'000'000;

    explicit YamlParser(size_t aliasNodeLimit = kDefaultAliasNodeLimit)
        : aliasNodeLimit_(aliasNodeLimit) {}

    // Every document that has content, in text order (an empty document, such as the one after
    // a trailing "---", is left out). An empty text gives no document.
    std::vector<json::Json> loadAll(std::string_view text) const;

    // The one document of the text: JSON null when there is none, an InvalidArgumentError (the
    // several-documents error) when there are more.
    json::Json load(std::string_view text) const;

private:
    size_t aliasNodeLimit_;
};

// The error raised when one document was expected and the text holds several.
class SeveralDocumentsError : public util::InvalidArgumentError {
public:
    explicit SeveralDocumentsError(size_t count)
        : InvalidArgumentError("Expected a single YAML document but the text holds " +
                               std::to_string(count)),
          count_(count) {}
    size_t count() const { return count_; }

private:
    size_t count_;
};

} // namespace kelpforge::core::yaml
