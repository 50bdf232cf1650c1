// The XML readers of the Maven client: settings.xml servers, the master password of
// settings-security.xml and project coordinates. The first byte picks the reader, the rest is
// the document. Any input ends in a result, a parse failure or one of the two error kinds; no
// external entity is read; a server's text form never shows its credentials.
#include "FuzzSupport.hpp"

#include "core/service/maven/Maven.hpp"
#include "tools/codec/simple/SimpleCodec.hpp"

#include <cstddef>
#include <cstdint>

using kelpforge::core::service::maven::Maven;
using kelpforge::core::service::maven::XmlParserFactory;
using kelpforge::fuzz::check;
using kelpforge::fuzz::refusesCleanly;
using kelpforge::tools::codec::simple::SimpleCodec;
using kelpforge::tools::codec::simple::SimpleCodecConfiguration;

namespace {

std::optional<std::string> decipher(const std::optional<std::string>& value,
                                    const std::optional<std::string>& master) {
    if (!value) {
        return std::nullopt;
    }
    return SimpleCodec(SimpleCodecConfiguration(master)).decrypt(*value);
}

void readServer(const XmlParserFactory& factory, std::string_view text, bool withMaster) {
    std::optional<std::string> master;
    if (withMaster) {
        master = "fuzz master";
    }
    Maven::MvnServerExtractor extractor("kelpforge.repo", master, decipher);
    std::optional<Maven::Server> server;
    if (refusesCleanly(
            [&] {
                factory.parse(text, extractor);
                server = extractor.result();
            },
            true) &&
        server) {
        check(server->id == "kelpforge.repo", "a server of another id");
        check(server->toString() == "Maven.Server(id=" + server->id +
                                        ", username=" + (server->username ? "***" : "null") +
                                        ", password=" + (server->password ? "***" : "null") + ")",
              "a text form shows a credential");
    }
}

void readMaster(const XmlParserFactory& factory, std::string_view text) {
    Maven::MvnMasterExtractor extractor;
    if (refusesCleanly([&] { factory.parse(text, extractor); }, true)) {
        if (auto master = extractor.master()) {
            check(master->find_first_of(" \t\r\n") != 0, "an untrimmed master password");
        }
    }
}

void readProject(const XmlParserFactory& factory, std::string_view text) {
    Maven::GavParser parser;
    if (refusesCleanly([&] { factory.parse(text, parser); }, true)) {
        check(parser.elements.empty(), "elements left open after a whole document");
        check(!parser.version || parser.version->find("root:") == std::string::npos,
              "an external entity was read");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static const XmlParserFactory factory;
    std::string_view text = kelpforge::fuzz::asText(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        readServer(factory, text, true);
        break;
    case 1:
        readServer(factory, text, false);
        break;
    case 2:
        readMaster(factory, text);
        break;
    default:
        readProject(factory, text);
        break;
    }
    return 0;
}
