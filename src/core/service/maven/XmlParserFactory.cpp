/*
 * Runs expat over a text held in memory and passes its events to an XmlHandler. The C callbacks
 * get a Context on the stack of parse() as user data and call the handler through guarded(), which
 * keeps a first exception there until parse() can rethrow it. Each call makes and frees its own
 * parser, so nothing is carried from one document to the next.
 */
#include "core/service/maven/XmlParserFactory.hpp"

#include "core/util/Errors.hpp"

#include <expat.h>

#include <climits>
#include <exception>
#include <memory>

namespace kelpforge::core::service::maven {
namespace {

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// Exceptions never cross expat's C frames: the first one stops the parser and is rethrown once
// XML_Parse has returned.
struct Context {
    XML_Parser parser;
    XmlHandler& handler;
    std::exception_ptr error;
};

template <class Step>
void guarded(void* data, Step&& step) {
    auto* context = static_cast<Context*>(data);
    // Expat may still deliver some events after it was told to stop; the handler must not see them
    // once it has failed.
    if (context->error) {
        return;
    }
    try {
        step(context->handler);
    } catch (...) {
        context->error = std::current_exception();
        // XML_FALSE makes the stop final, so the parser cannot be resumed.
        XML_StopParser(context->parser, XML_FALSE);
    }
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
    guarded(data, [name](XmlHandler& handler) { handler.startElement(name); });
}

void XMLCALL onEnd(void* data, const XML_Char* name) {
    guarded(data, [name](XmlHandler& handler) { handler.endElement(name); });
}

void XMLCALL onCharacters(void* data, const XML_Char* text, int length) {
    guarded(data, [text, length](XmlHandler& handler) {
        handler.characters(std::string_view(text, static_cast<size_t>(length)));
    });
}

} // namespace

void XmlParserFactory::parse(std::string_view text, XmlHandler& handler) const {
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser) {
        throw util::InvalidStateError("Can't create an XML parser: out of memory");
    }
    Context context{parser.get(), handler, nullptr};
    XML_SetUserData(parser.get(), &context);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onCharacters);
    // Fed in slices that fit expat's int lengths; the last call says the document ends.
    constexpr size_t kSlice = INT_MAX / 2;
    size_t offset = 0;
    // The body runs at least once, so an empty text also reaches expat as a finished document and
    // is reported as malformed rather than accepted.
    do {
        size_t size = std::min(kSlice, text.size() - offset);
        bool last = offset + size == text.size();
        auto status = XML_Parse(parser.get(), text.data() + offset, static_cast<int>(size),
                                last ? XML_TRUE : XML_FALSE);
        // Checked before the status: a stopped parser also returns an error, which would hide the
        // handler's own exception.
        if (context.error) {
            std::rethrow_exception(context.error);
        }
        if (status != XML_STATUS_OK) {
            // Expat counts columns from 0 and lines from 1, hence the one added to the column.
            throw util::IoError(std::string("XML error at line ") +
                                std::to_string(XML_GetCurrentLineNumber(parser.get())) +
                                ", column " +
                                std::to_string(XML_GetCurrentColumnNumber(parser.get()) + 1) +
                                ": " + XML_ErrorString(XML_GetErrorCode(parser.get())));
        }
        offset += size;
    } while (offset < text.size());
}

} // namespace kelpforge::core::service::maven
