/*
 * Runs ManifestReader inside a live Registry and checks the manifest it returns, the errors it
 * throws and the OnManifestRead events it sends. Each test gets a fresh fixture, whose constructor
 * starts the registry. read() passes a text as the root manifest and a resolver that looks up
 * referenced paths in files_, so a test has to fill files_ and the settings before it reads.
 * failure() turns a thrown error into text that can be compared whole, and events() shows what the
 * recorder gathered in the same registry.
 */
#include "core/service/recipe/ManifestReader.hpp"

#include "core/configuration/ConfigSource.hpp"
#include "core/event/OnManifestRead.hpp"
#include "core/json/JsonProducer.hpp"
#include "core/lang/placeholder/SubstitutorProducer.hpp"
#include "core/service/Registry.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kelpforge::core::service::recipe {
namespace {

using descriptor::Manifest;

// Keeps a copy of the events in the order they arrive, so index 0 is the manifest announced first.
struct ManifestRecorder {
    std::vector<event::OnManifestRead> seen;
    void onManifestRead(const event::OnManifestRead& e) { seen.push_back(e); }
};

// A registry with the reader's collaborators and a recorder of OnManifestRead; files are
// served from memory.
class ManifestReaderTest : public testing::Test {
protected:
    // The rows have to be in the table before start(). The last one wraps the recorder's own row
    // and names the member function that receives the event, which is what links the reader to the
    // recorder.
    ManifestReaderTest()
        : registry_({registration::shared<json::JsonProducer>(json::JsonProducer::kClassName),
                     registration::shared<lang::placeholder::SubstitutorProducer>(
                         lang::placeholder::SubstitutorProducer::kClassName),
                     registration::shared<ManifestReader>(ManifestReader::kClassName),
                     registration::observes(
                         registration::shared<ManifestRecorder>("test.ManifestRecorder"),
                         &ManifestRecorder::onManifestRead)}) {
        registry_.start();
    }
    // Runs before registry_ itself is destroyed, so the services are shut down while the registry
    // still exists.
    ~ManifestReaderTest() override { registry_.close(); }

    // Writes straight into the properties of the registry's own config source. The value is there
    // for later read() calls of the same test and goes away with the fixture.
    void setting(const std::string& key, const std::string& value) {
        registry_.config().find<configuration::ConfigurableConfigSource>()->properties()[key] =
            value;
    }

    // The root text comes from a supplier and references go through the second function, so no
    // file is touched. files_ is searched when a reference is resolved, not when read() is called.
    Manifest read(const std::string& text, std::optional<std::string> location = "loc") {
        return registry_.get<ManifestReader>()->readManifest(
            location, [text] { return text; },
            [this](const std::string& path) {
                auto it = files_.find(path);
                // An unknown path has to throw a recognisable error, since a test below checks
                // that it reaches the caller unchanged.
                if (it == files_.end()) {
                    throw util::InvalidArgumentError("no file " + path);
                }
                return it->second;
            });
    }

    // What read() throws, as "type: message".
    std::string failure(const std::string& text, std::optional<std::string> location = "loc") {
        // Only errors derived from KelpforgeError become text; another exception escapes and fails
        // the test. A reference to an unknown b.json gives
        // "kelpforge::core::util::InvalidArgumentError: no file b.json".
        try {
            read(text, std::move(location));
        } catch (const util::KelpforgeError& e) {
            return std::string(e.typeName()) + ": " + e.what();
        }
        return "no error";
    }

    // A reference to the recorder's live vector, so it also shows events from later reads in the
    // same test.
    std::vector<event::OnManifestRead>& events() { return registry_.get<ManifestRecorder>()->seen; }

    // An alveolus without a name shows as "-". Absent alveoli give an empty result, just as an
    // empty list does, so this helper can't tell the two apart.
    static std::vector<std::string> names(const Manifest& manifest) {
        std::vector<std::string> out;
        for (const auto& alveolus :
             manifest.getAlveoli().value_or(std::vector<Manifest::Alveolus>{})) {
            out.push_back(alveolus.getName().value_or("-"));
        }
        return out;
    }

    Registry registry_;
    std::map<std::string, std::string> files_;
};

// The type part that failure() puts before the message, so that one comparison checks both the
// error's type and its text.
const std::string kInvalidState = "kelpforge::core::util::InvalidStateError: ";
const std::string kInvalidArgument = "kelpforge::core::util::InvalidArgumentError: ";

// Only alveoli and references are gathered from referenced manifests. The requirements, linting
// rules and interpolateAlveoli of b.json are set here to show that they do not reach the root,
// whose own requirement stays as it was.
TEST_F(ManifestReaderTest, mergesReferencesDepthFirstAndAnnouncesTheInnermostFirst) {
    files_["b.json"] = R"({"alveoli":[{"name":"b1"}],"references":[{"path":"c.json"}],
                           "requirements":[{"minKelpforgeVersion":"99"}],"interpolateAlveoli":true,
                           "ignoredLintingRules":[{"name":"r"}]})";
    files_["c.json"] = R"({"alveoli":[{"name":"c1","descriptors":[{"name":"x"}]}]})";
    auto manifest = read(R"({"alveoli":[{"name":"a1"}],"references":[{"path":"b.json"}],
                             "requirements":[{"maxKelpforgeVersion":"2"}]})");
    EXPECT_EQ((std::vector<std::string>{"a1", "b1", "c1"}), names(manifest));
    EXPECT_EQ("[Manifest.ManifestReference(path=b.json), Manifest.ManifestReference(path=c.json)]",
              json::detail::Codec<Manifest::List<Manifest::ManifestReference>>::text(
                  manifest.getReferences()));
    EXPECT_EQ("[Manifest.Requirement(minKelpforgeVersion=null, maxKelpforgeVersion=2, "
              "forbiddenVersions=null)]",
              json::detail::Codec<Manifest::List<Manifest::Requirement>>::text(
                  manifest.getRequirements()));
    EXPECT_FALSE(manifest.getIgnoredLintingRules());
    EXPECT_FALSE(manifest.getInterpolateAlveoli());
    // The referenced descriptor keeps the location and flag settled while its manifest was read.
    const auto& merged = (*manifest.getAlveoli())[2].getDescriptors()->front();
    EXPECT_EQ(std::optional<std::string>("loc"), merged.getLocation());
    // c.json sets no flag, so its descriptor settles on false. The true in b.json, which refers to
    // it, is not handed down.
    EXPECT_EQ(std::optional<bool>(false), merged.getInterpolate());

    // One event for each manifest read. A manifest is announced after its references are merged
    // in: c.json shows c1 alone, b.json already shows b1 and c1, and the root's event equals the
    // manifest returned.
    ASSERT_EQ(3u, events().size());
    EXPECT_EQ((std::vector<std::string>{"c1"}), names(events()[0].manifest));
    EXPECT_EQ((std::vector<std::string>{"b1", "c1"}), names(events()[1].manifest));
    EXPECT_EQ(manifest, events()[2].manifest);
    EXPECT_EQ("OnManifestRead(manifest=" + manifest.toString() + ")", events()[2].toString());
}

// An absent list in the root is no obstacle to merging: the result holds b1 alone.
TEST_F(ManifestReaderTest, aManifestWithoutAlveoliTakesTheReferencedOnes) {
    files_["b.json"] = R"({"alveoli":[{"name":"b1"}]})";
    EXPECT_EQ((std::vector<std::string>{"b1"}),
              names(read(R"({"references":[{"path":"b.json"}]})")));
}

// The message starts and ends with the path that repeats, and carries the location given for the
// root even though the loop lies in referenced manifests.
TEST_F(ManifestReaderTest, refusesReferencesThatLeadBackNamingTheCycle) {
    files_["b.json"] = R"({"references":[{"path":"c.json"}]})";
    files_["c.json"] = R"({"references":[{"path":"b.json"}]})";
    files_["manifest.json"] = R"({"references":[{"path":"manifest.json"}]})";
    EXPECT_EQ(kInvalidArgument +
                  "Manifest references form a cycle: b.json -> c.json -> b.json (location=loc)",
              failure(R"({"references":[{"path":"b.json"}]})"));
    EXPECT_EQ(kInvalidArgument + "Manifest references form a cycle: manifest.json -> "
                                 "manifest.json (location=loc)",
              failure(files_["manifest.json"]));
    // The same file reached twice without a cycle is read twice.
    files_["d.json"] = R"({"alveoli":[{"name":"d1"}]})";
    files_["e.json"] = R"({"references":[{"path":"d.json"}]})";
    // d.json is reached directly and again through e.json. Only a path that is still being read
    // counts as a cycle, and alveoli with the same name are not merged into one.
    EXPECT_EQ((std::vector<std::string>{"d1", "d1"}),
              names(read(R"({"references":[{"path":"d.json"},{"path":"e.json"}]})")));
}

// Descriptor a has no location and takes that of the manifest, while b keeps its own "g:b:1".
TEST_F(ManifestReaderTest, stampsUnsetDescriptorLocationsOnlyWithAPresentLocation) {
    auto text = R"({"alveoli":[{"descriptors":[{"name":"a"},{"name":"b","location":"g:b:1"}]}]})";
    auto located = read(text, "g:a:1");
    const auto& descriptors = *(*located.getAlveoli())[0].getDescriptors();
    EXPECT_EQ(std::optional<std::string>("g:a:1"), descriptors[0].getLocation());
    EXPECT_EQ(std::optional<std::string>("g:b:1"), descriptors[1].getLocation());
    // A location of white space alone counts as no location, so in both rounds the descriptor
    // stays without one.
    for (auto location : {std::optional<std::string>(" \t"), std::optional<std::string>()}) {
        auto manifest = read(text, location);
        EXPECT_FALSE((*manifest.getAlveoli())[0].getDescriptors()->front().getLocation());
    }
}

// The members beside "kelpforge" are ignored, so "outer" does not appear. A null there is refused
// and does not fall back to the alveoli next to it.
TEST_F(ManifestReaderTest, takesOnlyTheKelpforgeMemberWhenThereIsOne) {
    auto manifest =
        read(R"({"alveoli":[{"name":"outer"}],"kelpforge":{"alveoli":[{"name":"in"}]}})");
    EXPECT_EQ((std::vector<std::string>{"in"}), names(manifest));
    EXPECT_EQ(kInvalidState + "Can't read manifest.json: (location=loc)",
              failure(R"({"kelpforge":null,"alveoli":[]})"));
}

// The expected flags stand in descriptor order. They are optional so that a flag left unset would
// differ from false and fail the test.
struct FlagCase {
    std::string name;
    std::string manifest;
    std::vector<std::optional<bool>> flags; // of the first alveolus's descriptors
};

// Adds the parameter through WithParamInterface because the fixture already derives from
// testing::Test; TestWithParam would bring in that base a second time.
class ManifestReaderFlagTest : public ManifestReaderTest,
                               public testing::WithParamInterface<FlagCase> {};

TEST_P(ManifestReaderFlagTest, settlesUnsetInterpolateFlags) {
    auto manifest = read(GetParam().manifest);
    std::vector<std::optional<bool>> flags;
    for (const auto& descriptor : *(*manifest.getAlveoli())[0].getDescriptors()) {
        flags.push_back(descriptor.getInterpolate());
    }
    EXPECT_EQ(GetParam().flags, flags);
}

// The nearest setting wins: the descriptor's own, then the alveolus's, then the manifest's, and
// false when there is none. In the first case the manifest says true and the alveolus false, so a
// becomes false, while b keeps its own true.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestReaderFlagTest,
    testing::Values(
        FlagCase{"alveolusWinsOverManifest",
                 R"({"interpolateAlveoli":true,"alveoli":[{"interpolateDescriptors":false,
                     "descriptors":[{"name":"a"},{"name":"b","interpolate":true}]}]})",
                 {false, true}},
        FlagCase{"manifestDefault",
                 R"({"interpolateAlveoli":true,"alveoli":[{"descriptors":[{"name":"a"}]}]})",
                 {true}},
        FlagCase{"neitherSet",
                 R"({"alveoli":[{"descriptors":[{"name":"a"},
                     {"name":"b","interpolate":false}]}]})",
                 {false, false}}),
    [](const auto& info) { return info.param.name; });

// The escaped placeholder shows the order of the steps. A backslash before a brace is not valid
// JSON, so the text parses only because substitution has already turned it into a plain {{later}}.
// The missing key takes the default after ":-", which is x.
TEST_F(ManifestReaderTest, substitutesPlaceholdersInTheRawTextBeforeParsing) {
    setting("app.name", "demo");
    setting("app.quote", "a\"b");
    auto manifest = read(R"({"alveoli":[{"name":"{{app.name}}","version":"\{{later}}",
                             "placeholders":{"k":"{{missing:-x}}"}}]})");
    const auto& alveolus = (*manifest.getAlveoli())[0];
    EXPECT_EQ(std::optional<std::string>("demo"), alveolus.getName());
    EXPECT_EQ(std::optional<std::string>("{{later}}"), alveolus.getVersion());
    EXPECT_EQ("x", alveolus.getPlaceholders()->at("k"));
    // Values go in verbatim: a quote ends the JSON string early.
    EXPECT_EQ(kInvalidState + "Can't read manifest.json: (location=loc)",
              failure(R"({"alveoli":[{"name":"{{app.quote}}"}]})"));
}

// Malformed bytes do not make the read fail. 0xFF can't start a sequence and 0xC3 lacks its second
// byte before the quote, so each becomes one U+FFFD and the name has two.
TEST_F(ManifestReaderTest, decodesLineEndsAndMalformedUtf8LikeAnyBundleText) {
    std::string lf = "{\n\"alveoli\": [{\"name\": \"a\\u00e9\", \"version\": \"1\"}]\n}\n";
    std::string crlf = "{\r\n\"alveoli\": [{\"name\": \"a\\u00e9\", \"version\": \"1\"}]\r\n}\r\n";
    EXPECT_EQ(read(lf), read(crlf));
    auto manifest = read("{\"alveoli\":[{\"name\":\"a\xff\xc3\"}]}");
    EXPECT_EQ(std::optional<std::string>("a\xEF\xBF\xBD\xEF\xBF\xBD"),
              (*manifest.getAlveoli())[0].getName());
}

TEST_F(ManifestReaderTest, refusesWhatIsNotAManifestAndPassesOtherErrorsUnchanged) {
    // The start shared by the refusals below, up to the location. An absent location is printed as
    // null.
    const std::string cantRead = kInvalidState + "Can't read manifest.json: (location=";
    // The inputs run from broken JSON and a root that is not an object to values of the wrong
    // shape deeper down: a null descriptor, text in place of a list, a reference without a path
    // and a null reference.
    EXPECT_EQ(cantRead + "loc)", failure("{"));
    EXPECT_EQ(cantRead + "null)", failure("[]", std::nullopt));
    EXPECT_EQ(cantRead + "loc)", failure(R"({"alveoli":[{"descriptors":[null]}]})"));
    EXPECT_EQ(cantRead + "loc)", failure(R"({"alveoli":"x"})"));
    EXPECT_EQ(cantRead + "loc)", failure(R"({"references":[{}]})"));
    EXPECT_EQ(cantRead + "loc)", failure(R"({"references":[null]})"));
    // The enumeration error stays reachable as the cause.
    try {
        read(R"({"alveoli":[{"descriptors":[{"includeIf":{"operator":"all"}}]}]})");
        FAIL();
    } catch (const util::InvalidStateError& e) {
        // The outer message says only that the manifest can't be read, so the detail a user needs
        // has to be looked for in the cause.
        EXPECT_NE(std::string::npos,
                  util::errors::message(e.cause()).find("unknown value 'all': use one of ANY"));
    }
    // The resolver's own error, and a referenced manifest's, pass through unwrapped.
    EXPECT_EQ(kInvalidArgument + "no file b.json",
              failure(R"({"references":[{"path":"b.json"}]})"));
    files_["bad.json"] = "nope";
    EXPECT_EQ(cantRead + "loc)", failure(R"({"references":[{"path":"bad.json"}]})"));
    // None of the reads above completed, so nothing was announced. That includes the roots that
    // parsed well but had a reference that failed.
    EXPECT_TRUE(events().empty());
}

} // namespace
} // namespace kelpforge::core::service::recipe
