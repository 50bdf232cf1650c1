#pragma once

#include <string>
#include <string_view>

namespace kelpforge::core::service::maven {

// The events of a streaming XML read: element names as written (no namespace processing) and
// character data in UTF-8, possibly split over several calls.
class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void startElement(std::string_view name) = 0;
    virtual void endElement(std::string_view name) = 0;
    virtual void characters(std::string_view text) = 0;
};

// Makes expat parsers with its defaults kept: no namespace processing, no validation, no
// external DTD or entity ever read (no handler for them is installed, parameter entities stay
// off) and expat's protection against entity expansion left on. The document's own declaration
// names its encoding, UTF-8 when it names none.
class XmlParserFactory {
public:
    // Reads the whole text with a new parser; throws IoError naming the line and column of a
    // malformed document. Errors thrown by the handler stop the read and pass unchanged.
    void parse(std::string_view text, XmlHandler& handler) const;
};

} // namespace kelpforge::core::service::maven
