/*
 * Exercises ArchiveReader on bundles built for each test, as folders and as zip archives: which
 * files become descriptors, how references resolve, which errors are raised and how the size
 * limits apply. The fixture's helpers write a bundle, read it through a started registry and turn
 * an error into text that can be compared whole. Limit tests start a registry of their own,
 * because the limits are process settings that must be set before it starts. Tests that need a zip
 * are skipped when Python is not available.
 */
#include "core/service/recipe/ArchiveReader.hpp"

#include "RecipeTable.hpp"
#include "core/json/JsonProvider.hpp"
#include "core/service/Registry.hpp"
#include "support/ScopedSettings.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <unistd.h>

namespace kelpforge::core::service::recipe {
namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kPython = "/usr/bin/python3";

// Bundles made at test time in a folder of their own: folders written file by file, zip
// archives written by Python's zipfile, which also stores duplicate names, directory entries
// and names starting with "/".
class ArchiveReaderTest : public testing::Test {
protected:
    ArchiveReaderTest() : registry_(tableWithRecipes()) { registry_.start(); }
    ~ArchiveReaderTest() override { registry_.close(); }

    // Creates missing parent folders and replaces a file that exists, which lets a test rewrite a
    // manifest. Binary mode keeps "\r\n" exactly as given.
    void write(const fs::path& file, const std::string& content) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }

    // Entry paths have to be relative: joining an absolute path to dir would discard dir. With no
    // entries the folder is still created, empty.
    fs::path folder(const std::string& name, const Entries& files) {
        fs::path dir = root_ / name;
        fs::create_directories(dir);
        for (const auto& [path, content] : files) {
            write(dir / path, content);
        }
        return dir;
    }

    // Skips the test when Python cannot be had.
    fs::path zip(const std::string& name, const Entries& entries) {
        // An empty path tells the caller that there is no archive; the skip itself happens in
        // SKIP_WITHOUT_PYTHON, in the test body.
        if (::access(kPython, X_OK) != 0) {
            return {};
        }
        // A list of pairs rather than an object, because an object could keep neither the order of
        // the entries nor a name that occurs twice.
        json::Json spec = json::Json::array();
        for (const auto& [entry, content] : entries) {
            spec.push_back(json::Json::array({entry, content}));
        }
        fs::path specFile = root_ / (name + ".entries.json");
        write(specFile, json::JsonProvider().write(spec));
        fs::path archive = root_ / name;
        // Takes the entry list as first argument and the archive as second. Warnings are silenced
        // because zipfile warns about each duplicate name, which some cases write on purpose.
        std::string script = "import json, sys, warnings, zipfile\n"
                             "warnings.simplefilter('ignore')\n"
                             "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                             "    for name, content in json.load(open(sys.argv[1])):\n"
                             "        z.writestr(name, content)\n";
        fs::path scriptFile = root_ / "make-zip.py";
        write(scriptFile, script);
        // The single quotes keep a path with blanks together as one shell argument.
        std::string command = std::string(kPython) + " '" + scriptFile.string() + "' '" +
                              specFile.string() + "' '" + archive.string() + "'";
        // An ASSERT would return without a value, which does not compile in a function returning a
        // path, so a failed script is recorded and the path returned anyway.
        EXPECT_EQ(0, std::system(command.c_str())) << command;
        return archive;
    }

    // The path is what gets read. The location is the text a zip's descriptors and manifest errors
    // carry; for a folder its own path takes that place.
    ArchiveReader::Archive read(const std::string& location, const fs::path& path) {
        return registry_.get<ArchiveReader>()->read(location, path);
    }

    // Type and message are joined so that one comparison covers both. Errors of other types pass
    // through and fail the test.
    std::string failure(const std::string& location, const fs::path& path) {
        try {
            read(location, path);
        } catch (const util::KelpforgeError& e) {
            return std::string(e.typeName()) + ": " + e.what();
        }
        return "no error";
    }

    // Keys come in the order of the descriptor map, which the expected lists follow.
    static std::vector<std::string> keys(const ArchiveReader::Archive& archive) {
        std::vector<std::string> out;
        for (const auto& entry : archive.getDescriptors()) {
            out.push_back(entry.first);
        }
        return out;
    }

    // Needs a manifest whose first alveolus has at least one descriptor, as kManifest has.
    static std::string firstLocation(const ArchiveReader::Archive& archive) {
        const auto& descriptor = (*archive.getManifest().getAlveoli())[0].getDescriptors()->front();
        return descriptor.getLocation().value_or("null");
    }

    Registry registry_;
    support::TemporaryFolder temporary_{"archive"};
    // Initialised from temporary_, so it has to stay declared after it.
    fs::path root_ = temporary_.path();
};

// These two match the "type: " start of what failure() and failureWith() return.
const std::string kInvalidState = "kelpforge::core::util::InvalidStateError: ";
const std::string kInvalidArgument = "kelpforge::core::util::InvalidArgumentError: ";
const std::string kManifest = R"({"alveoli":[{"name":"a","descriptors":[{"name":"a.yml"}]}]})";

// GTEST_SKIP returns from the function it stands in, so this has to be used in the test body and
// not in a helper. It must also come before the first use of the archive.
#define SKIP_WITHOUT_PYTHON(path)                                                                  \
    if ((path).empty()) {                                                                          \
        GTEST_SKIP() << kPython << " is needed to write zip archives";                             \
    }

// Four files are near misses or outsiders: c.YAML has the wrong case, d.txt the wrong extension,
// e.yaml lies outside kubernetes, and the manifest is no descriptor. Only a.yml and the nested
// b.json remain.
TEST_F(ArchiveReaderTest, folderTakesYamlAndJsonFilesInExactCaseUnderKubernetes) {
    auto dir = folder("bundle", {{"kelpforge/manifest.json", kManifest},
                                 {"kelpforge/kubernetes/a.yml", "kind: A\r\nx: 1\r\n"},
                                 {"kelpforge/kubernetes/sub/b.json", "{}"},
                                 {"kelpforge/kubernetes/c.YAML", "kind: C"},
                                 {"kelpforge/kubernetes/d.txt", "d"},
                                 {"kelpforge/e.yaml", "kind: E"}});
    // A relative path shows the difference between the archive's location, which stays as passed
    // in, and the location of its descriptors, which is made absolute.
    auto relative = fs::relative(dir, fs::current_path());
    auto archive = read("ignored", relative);
    EXPECT_EQ(
        (std::vector<std::string>{"kelpforge/kubernetes/a.yml", "kelpforge/kubernetes/sub/b.json"}),
        keys(archive));
    // Line ends become "\n" and the last one is dropped, so "kind: A\r\nx: 1\r\n" is read as
    // "kind: A\nx: 1".
    EXPECT_EQ("kind: A\nx: 1", archive.getDescriptors().at("kelpforge/kubernetes/a.yml"));
    EXPECT_EQ(relative, archive.getLocation());
    // Descriptor entries lead back to the folder by its absolute, normalised path.
    EXPECT_EQ(fs::canonical(dir).string(), firstLocation(archive));
    // The manifests are equal only if "/./" is normalised away, since the folder's path is part of
    // each descriptor.
    EXPECT_EQ(archive.getManifest(), read("other", dir.string() + "/./").getManifest());
}

TEST_F(ArchiveReaderTest, folderWalkFollowsNoLinkIntoAFolderButReadsLinkedFiles) {
    auto outside = folder("outside", {{"x.yaml", "kind: Outside"}});
    auto dir = folder("bundle", {{"kelpforge/manifest.json", kManifest},
                                 {"kelpforge/kubernetes/a.yml", "kind: A"}});
    // The folder behind this link holds x.yaml, which would show up as linked/x.yaml if the walk
    // went in.
    fs::create_directory_symlink(outside, dir / "kelpforge/kubernetes/linked");
    fs::create_symlink(outside / "x.yaml", dir / "kelpforge/kubernetes/file-link.yaml");
    auto archive = read("", dir);
    EXPECT_EQ((std::vector<std::string>{"kelpforge/kubernetes/a.yml",
                                        "kelpforge/kubernetes/file-link.yaml"}),
              keys(archive));
    EXPECT_EQ("kind: Outside", archive.getDescriptors().at("kelpforge/kubernetes/file-link.yaml"));
}

// A reference starts from the kelpforge folder even when the manifest naming it lies deeper:
// parts/a.json asks for b.json and gets kelpforge/b.json, not the decoy kelpforge/parts/b.json.
TEST_F(ArchiveReaderTest, folderReferencesResolveAgainstTheKelpforgeFolder) {
    auto dir = folder("bundle",
                      {{"kelpforge/manifest.json",
                        R"({"references":[{"path":"parts/a.json"}],"alveoli":[{"name":"root"}]})"},
                       {"kelpforge/parts/a.json",
                        R"({"references":[{"path":"b.json"}],"alveoli":[{"name":"a"}]})"},
                       {"kelpforge/b.json", R"({"alveoli":[{"name":"b"}]})"},
                       {"kelpforge/parts/b.json", R"({"alveoli":[{"name":"wrong"}]})"}});
    auto manifest = read("", dir).getManifest();
    ASSERT_EQ(3u, manifest.getAlveoli()->size());
    // Alveoli are in the order root, a, b: a manifest's own come before those of its references.
    EXPECT_EQ(std::optional<std::string>("b"), (*manifest.getAlveoli())[2].getName());

    write(dir / "kelpforge/manifest.json", R"({"references":[{"path":"missing.json"}]})");
    auto error = failure("", dir);
    // Compares up to the quote that closes the path. The reason after "': " is left out of the
    // comparison.
    EXPECT_EQ(kInvalidArgument + "Can't open '" + (dir / "kelpforge/missing.json").string() + "'",
              error.substr(0, error.find("': ") + 1));
}

TEST_F(ArchiveReaderTest, folderErrorsNameTheFile) {
    auto empty = folder("empty", {});
    EXPECT_EQ(kInvalidArgument + "No '" + empty.string() + "/kelpforge/manifest.json' found",
              failure("", empty));
    auto broken = folder("broken", {{"kelpforge/manifest.json", "{"}});
    EXPECT_EQ(kInvalidState + "Can't read manifest.json: (location=" + broken.string() + ")",
              failure("", broken));
    auto fifo = folder("fifo", {{"kelpforge/manifest.json", kManifest}});
    fs::create_directories(fifo / "kelpforge/kubernetes");
    // An ordinary open of a pipe that has no writer would block, so this case also shows that the
    // read ends with an error instead of hanging.
    ASSERT_EQ(0, ::mkfifo((fifo / "kelpforge/kubernetes/pipe.yaml").c_str(), 0600));
    EXPECT_EQ(kInvalidState + "Can't open '" + (fifo / "kelpforge/kubernetes/pipe.yaml").string() +
                  "': not a regular file",
              failure("", fifo));
}

// Unlike a folder, a zip is not filtered by extension or case: c.YAML and d.txt are taken. The
// directory entry sub/ and e.yaml, which lies outside kubernetes, are not.
TEST_F(ArchiveReaderTest, zipTakesEveryFileEntryUnderKubernetesWhateverItsName) {
    auto archive = zip("bundle.zip", {{"kelpforge/manifest.json", kManifest},
                                      {"kelpforge/kubernetes/a.yml", "kind: A\n"},
                                      {"kelpforge/kubernetes/c.YAML", "kind: C"},
                                      {"kelpforge/kubernetes/d.txt", "d"},
                                      {"kelpforge/kubernetes/sub/", ""},
                                      {"kelpforge/e.yaml", "kind: E"}});
    SKIP_WITHOUT_PYTHON(archive);
    auto read1 = read("g:a:1", archive);
    EXPECT_EQ((std::vector<std::string>{"kelpforge/kubernetes/a.yml", "kelpforge/kubernetes/c.YAML",
                                        "kelpforge/kubernetes/d.txt"}),
              keys(read1));
    EXPECT_EQ("kind: A", read1.getDescriptors().at("kelpforge/kubernetes/a.yml"));
    // For a zip the descriptors lead back to the location text, while the archive's own location
    // below is the file's path.
    EXPECT_EQ("g:a:1", firstLocation(read1));
    EXPECT_EQ(archive, read1.getLocation());
    // A second read gives an equal archive with the same hash, though nothing is shared through a
    // cache here.
    auto read2 = read("g:a:1", archive);
    EXPECT_EQ(read1, read2);
    EXPECT_EQ(read1.hashCode(), read2.hashCode());
    // Only the start and the end of the text are compared; the rest of the manifest's text lies
    // between them.
    EXPECT_TRUE(read1.toString().starts_with("ArchiveReader.Archive(location=" + archive.string() +
                                             ", manifest=Manifest(ignoredLintingRules=null"));
    EXPECT_TRUE(read1.toString().ends_with(
        "descriptors={kelpforge/kubernetes/a.yml=kind: A, kelpforge/kubernetes/c.YAML=kind: C, "
        "kelpforge/kubernetes/d.txt=d})"));
}

// A plain path names an entry under kelpforge/, while one starting with "/" is taken as the
// entry's full name, slash included. The two files differ in their alveolus, so the result shows
// which entry each reference reached.
TEST_F(ArchiveReaderTest, zipReferencesAreEntriesUnderKelpforgeOrFromTheRoot) {
    auto archive =
        zip("bundle.zip", {{"kelpforge/manifest.json",
                            R"({"references":[{"path":"shared.json"},{"path":"/shared.json"}]})"},
                           {"kelpforge/shared.json", R"({"alveoli":[{"name":"inside"}]})"},
                           {"/shared.json", R"({"alveoli":[{"name":"root"}]})"}});
    SKIP_WITHOUT_PYTHON(archive);
    auto manifest = read("g:a:1", archive).getManifest();
    // Fields absent from the JSON print as null, except chainDependencies, which is false.
    EXPECT_EQ("[Manifest.Alveolus(interpolateDescriptors=null, name=inside, version=null, "
              "descriptors=null, dependencies=null, chainDependencies=false, "
              "excludedDescriptors=null, patches=null, placeholders=null), "
              "Manifest.Alveolus(interpolateDescriptors=null, name=root, version=null, "
              "descriptors=null, dependencies=null, chainDependencies=false, "
              "excludedDescriptors=null, patches=null, placeholders=null)]",
              json::detail::Codec<descriptor::Manifest::List<descriptor::Manifest::Alveolus>>::text(
                  manifest.getAlveoli()));
}

struct ZipErrorCase {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // or underscores.
    std::string name;
    // Written in this order, and a name may occur twice.
    Entries entries;
    std::string error; // <zip> stands for the archive's path
};

class ArchiveReaderZipErrorTest : public ArchiveReaderTest,
                                  public testing::WithParamInterface<ZipErrorCase> {};

TEST_P(ArchiveReaderZipErrorTest, refusesTheBundleNamingWhatIsWrong) {
    auto archive = zip("bundle.zip", GetParam().entries);
    SKIP_WITHOUT_PYTHON(archive);
    std::string expected = GetParam().error;
    // The archive's path is known only at run time, as it lies in a temporary folder. Five is the
    // length of the marker, which a case holds at most once.
    if (auto at = expected.find("<zip>"); at != std::string::npos) {
        expected.replace(at, 5, archive.string());
    }
    EXPECT_EQ(expected, failure("g:a:1", archive));
}

// The noManifest case does hold a manifest.json, but at the root, where it does not count. The
// duplicate cases are refused instead of one entry winning over the other.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveReaderZipErrorTest,
    testing::Values(
        ZipErrorCase{
            "noManifest", {{"manifest.json", "{}"}}, kInvalidState + "No manifest.json in <zip>"},
        ZipErrorCase{"duplicateDescriptor",
                     {{"kelpforge/manifest.json", "{}"},
                      {"kelpforge/kubernetes/a.yaml", "kind: A"},
                      {"kelpforge/kubernetes/a.yaml", "kind: B"}},
                     kInvalidState + "Duplicate entry 'kelpforge/kubernetes/a.yaml' in <zip>"},
        ZipErrorCase{"duplicateManifest",
                     {{"kelpforge/manifest.json", "{}"}, {"kelpforge/manifest.json", "{}"}},
                     kInvalidState + "Duplicate entry 'kelpforge/manifest.json' in <zip>"},
        ZipErrorCase{"missingReference",
                     {{"kelpforge/manifest.json", R"({"references":[{"path":"x.json"}]})"}},
                     kInvalidState + "No 'kelpforge/x.json' in <zip>"},
        ZipErrorCase{"manifestNotJson",
                     {{"kelpforge/manifest.json", "{\"alveoli\":"}},
                     kInvalidState + "Can't read manifest.json: (location=g:a:1)"}),
    [](const auto& info) { return info.param.name; });

// --- limits (1000 bytes a file, 3000 a bundle)

struct LimitCase {
    // Serves as the end of the test's name and as the text PrintTo writes, so it has to be unique
    // and fit for an identifier.
    std::string name;
    Entries entries;
    // True builds the bundle as a folder, false as a zip.
    bool asFolder;
    std::string error; // <bundle> stands for the archive's (or folder's) path
};

// GoogleTest finds this overload by the argument's type and prints the name; otherwise it would
// dump the bytes of the struct.
void PrintTo(const LimitCase& c, std::ostream* out) {
    *out << c.name;
}

// The failure of a read by a run whose settings are `settings` (the process settings a run
// starts with).
std::string failureWith(const std::map<std::string, std::string>& settings,
                        const std::function<void(Registry&)>& use) {
    // Declared before the registry, so the settings are in force when it starts and until it has
    // been closed and destroyed.
    support::ScopedSettings scoped;
    for (const auto& [key, value] : settings) {
        scoped.set(key, value);
    }
    Registry registry(tableWithRecipes());
    registry.start();
    std::string error = "no error";
    try {
        // Only errors raised in here become text; one raised while the registry starts leaves the
        // function.
        use(registry);
    } catch (const util::KelpforgeError& e) {
        error = std::string(e.typeName()) + ": " + e.what();
    }
    registry.close();
    return error;
}

// Small enough for short strings to pass them: 1000 bytes for one file, 3000 for the bundle.
const std::map<std::string, std::string> kSmallLimits{{ArchiveReader::kMaxEntrySizeKey, "1000"},
                                                      {ArchiveReader::kMaxTotalSizeKey, "3000"}};

class ArchiveReaderLimitTest : public ArchiveReaderTest,
                               public testing::WithParamInterface<LimitCase> {};

TEST_P(ArchiveReaderLimitTest, refusesWhatExpandsPastItNamingBundleAndFile) {
    const auto& c = GetParam();
    fs::path bundle = c.asFolder ? folder("b", c.entries) : zip("bundle.zip", c.entries);
    // A folder's path is not empty, so this skips only the zip cases.
    SKIP_WITHOUT_PYTHON(bundle);
    std::string expected = c.error;
    // Loops because a folder case names the bundle twice, once inside the file's path. It ends
    // because the inserted path does not contain the marker, which is eight characters long.
    for (size_t at; (at = expected.find("<bundle>")) != std::string::npos;) {
        expected.replace(at, 8, bundle.string());
    }
    EXPECT_EQ(expected, failureWith(kSmallLimits, [&](Registry& registry) {
                  registry.get<ArchiveReader>()->read("g:a:1", bundle);
              }));
}

// Twice the limit for one file, so a single entry is enough to be refused.
const std::string kBig(2000, 'x');
// Under the limit for one file. With the two bytes of the manifest "{}", three of them make 2702
// and pass, while the fourth makes 3602 and breaks the limit of 3000.
const std::string kNear(900, 'x');
const std::string kPastOneFile = " expands past the limit of 1000 bytes for one file "
                                 "(kelpforge.archive.maxEntrySize)";
const std::string kPastTheBundle = " takes the bundle past the limit of 3000 bytes for a whole "
                                   "bundle (kelpforge.archive.maxTotalSize)";

// The manifest case appends text that is not JSON, yet the size is reported: the limit applies
// before parsing. In repeatedReference the manifest has 88 bytes and p.json 900, padded with
// blanks to stay valid JSON; three reads reach 2788 and the fourth 3688. The folder case names the
// file by its full path, where the zip cases use the entry's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveReaderLimitTest,
    testing::Values(
        LimitCase{"descriptor",
                  {{"kelpforge/manifest.json", "{}"}, {"kelpforge/kubernetes/big.yaml", kBig}},
                  false,
                  kInvalidState + "'kelpforge/kubernetes/big.yaml' of the bundle <bundle>" +
                      kPastOneFile},
        LimitCase{"manifest",
                  {{"kelpforge/manifest.json", "{}" + kBig}},
                  false,
                  kInvalidState + "'kelpforge/manifest.json' of the bundle <bundle>" +
                      kPastOneFile},
        LimitCase{"filesTogether",
                  {{"kelpforge/manifest.json", "{}"},
                   {"kelpforge/kubernetes/1.yaml", kNear},
                   {"kelpforge/kubernetes/2.yaml", kNear},
                   {"kelpforge/kubernetes/3.yaml", kNear},
                   {"kelpforge/kubernetes/4.yaml", kNear}},
                  false,
                  kInvalidState + "'kelpforge/kubernetes/4.yaml' of the bundle <bundle>" +
                      kPastTheBundle},
        // A manifest named again and again is read each time: each read counts.
        LimitCase{"repeatedReference",
                  {{"kelpforge/manifest.json",
                    R"({"references":[{"path":"p.json"},{"path":"p.json"},{"path":"p.json"},)"
                    R"({"path":"p.json"}]})"},
                   {"kelpforge/p.json", "{}" + std::string(898, ' ')}},
                  false,
                  kInvalidState + "'kelpforge/p.json' of the bundle <bundle>" + kPastTheBundle},
        LimitCase{"folderDescriptor",
                  {{"kelpforge/manifest.json", "{}"}, {"kelpforge/kubernetes/big.yaml", kBig}},
                  true,
                  kInvalidState +
                      "'<bundle>/kelpforge/kubernetes/big.yaml' of the bundle <bundle>" +
                      kPastOneFile}),
    [](const auto& info) { return info.param.name; });

// An entry whose header declares fewer bytes than it expands to: its reading stops there.
TEST_F(ArchiveReaderTest, anEntryExpandingPastItsDeclaredSizeIsRefused) {
    // Read through the fixture's registry, which was started without the small limits, so the 5000
    // bytes are refused for exceeding the declared size.
    auto archive = zip("bundle.zip", {{"kelpforge/manifest.json", "{}"},
                                      {"kelpforge/kubernetes/a.yaml", std::string(5000, 'x')}});
    SKIP_WITHOUT_PYTHON(archive);
    // The uncompressed size of the entry, in its local header and in the central directory.
    std::string script = "import struct, sys\n"
                         "data = bytearray(open(sys.argv[1], 'rb').read())\n"
                         "local = data.rfind(b'PK\\x03\\x04', 0, data.find(b'a.yaml'))\n"
                         "central = data.rfind(b'PK\\x01\\x02', 0, data.rfind(b'a.yaml'))\n"
                         "struct.pack_into('<I', data, local + 22, 10)\n"
                         "struct.pack_into('<I', data, central + 24, 10)\n"
                         "open(sys.argv[1], 'wb').write(data)\n";
    // The script finds the first and the last occurrence of the name, which lie in the local
    // header and in the central directory, and searches back from each to the header's signature.
    // Both sizes are set to 10, so the two headers agree with each other but not with the data.
    fs::path scriptFile = root_ / "lie.py";
    write(scriptFile, script);
    ASSERT_EQ(0, std::system((std::string(kPython) + " '" + scriptFile.string() + "' '" +
                              archive.string() + "'")
                                 .c_str()));
    std::string error = failure("g:a:1", archive);
    // Only the start is compared, up to the archive's path; the wording after it is left open.
    EXPECT_EQ(0u, error.find(kInvalidState + "'kelpforge/kubernetes/a.yaml' of the bundle " +
                             archive.string()))
        << error;
}

// The limits are checked when the reader is created: fetching it is enough to fail, with no bundle
// read.
TEST_F(ArchiveReaderTest, aLimitThatIsNotPositiveIsRefused) {
    EXPECT_EQ(kInvalidArgument +
                  "Invalid value '0' for key 'kelpforge.archive.maxTotalSize': use a positive "
                  "number of bytes",
              failureWith({{ArchiveReader::kMaxTotalSizeKey, "0"}},
                          [](Registry& registry) { registry.get<ArchiveReader>(); }));
}

// The file is written directly, so this test needs no Python and is not skipped.
TEST_F(ArchiveReaderTest, aFileThatIsNoZipArchiveIsAnInvalidState) {
    write(root_ / "plain.zip", "not a zip");
    EXPECT_EQ(kInvalidState + "Can't open '" + (root_ / "plain.zip").string() +
                  "' as a zip archive: Not a zip archive",
              failure("g:a:1", root_ / "plain.zip"));
}

} // namespace
} // namespace kelpforge::core::service::recipe
