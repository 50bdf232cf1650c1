/*
 * Checks how AlveolusHandler finds alveoli, loads their descriptors and prepares the text with
 * patches and placeholders. The fixture starts a registry with the real recipe services and writes
 * bundles as folders or zips under a temporary directory. Root lookup yields a manifest with an
 * alveolus, whose descriptor entries feed findDescriptor, and the loaded text then goes through
 * prepare. Errors can surface at the call or only at get() on the returned future, and the tests
 * rely on that difference. Built-in resources, the working directory and the placeholder overlay
 * are shared state that must be restored.
 */
#include "core/service/alveolus/AlveolusHandler.hpp"
#include "core/configuration/ConfigSource.hpp"
#include "core/http/Registrations.hpp"
#include "core/lang/placeholder/Registrations.hpp"
#include "core/service/Registrations.hpp"
#include "core/service/Registry.hpp"
#include "core/service/alveolus/Registrations.hpp"
#include "core/service/maven/Registrations.hpp"
#include "core/service/recipe/Registrations.hpp"
#include "core/util/BuiltinResources.hpp"
#include "core/util/Errors.hpp"
#include "support/TemporaryFolder.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace kelpforge::core::service::alveolus {
namespace {

namespace fs = std::filesystem;
using descriptor::Manifest;
using util::BuiltinResources;
using Handler = AlveolusHandler;

// Strips the wrapping added on the way through a future before taking the message, so the expected
// texts hold for an error thrown directly as well as for one delivered by get().
std::string errorText(std::exception_ptr error) {
    return util::errors::message(util::errors::unwrap(std::move(error)));
}

void write(const fs::path& path, const std::string& text) {
    // Creates the missing folders first, since opening a stream does not. Binary mode keeps "\r\n"
    // as written, which the line ending checks depend on.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A run with the recipe readers and the handler, bundles written under a fresh folder.
class AlveolusHandlerTest : public testing::Test {
protected:
    // Collects the rows of the modules into one table before the registry is made, because the
    // handler's dependencies are spread over them. The bundles are written later by the tests, so
    // starting the registry needs none of them.
    void SetUp() override {
        auto table = service::registrations();
        for (auto& row : lang::placeholder::registrations()) {
            table.push_back(std::move(row));
        }
        for (auto rows : {http::registrations(), maven::registrations(), recipe::registrations(),
                          alveolus::registrations()}) {
            table.insert(table.end(), rows.begin(), rows.end());
        }
        registry_ = std::make_unique<Registry>(std::move(table));
        registry_->start();
        handler_ = registry_->get<Handler>();
    }

    void TearDown() override {
        // Built-in resources are static and would otherwise leak into the next test, where a scan
        // with "auto" would find them. The handler is released before the registry closes, so the
        // fixture holds no service past its disposal.
        BuiltinResources::clear();
        handler_.reset();
        registry_->close();
    }

    std::map<std::string, std::string>& commandLine() {
        return registry_->config().find<configuration::ConfigurableConfigSource>()->properties();
    }

    // A folder bundle: its manifest and descriptor files (names under kelpforge/kubernetes/).
    fs::path bundle(const std::string& name, const std::string& manifest,
                    const std::map<std::string, std::string>& descriptors = {}) {
        fs::path folder = root_ / name;
        write(folder / "kelpforge/manifest.json", manifest);
        for (const auto& [file, text] : descriptors) {
            write(folder / "kelpforge/kubernetes" / file, text);
        }
        return folder;
    }

    // The folder zipped by Python's zipfile, entries relative to the folder.
    fs::path zip(const fs::path& folder) {
        fs::path archive = folder.string() + ".zip";
        // The two paths are passed as arguments to the script instead of being pasted into it.
        // Entry names are made relative to the folder, so the archive starts at kelpforge/ just
        // like a folder bundle.
        std::string command = "/usr/bin/python3 -c \"import os,sys,zipfile\n"
                              "z=zipfile.ZipFile(sys.argv[2],'w')\n"
                              "for d,_,fs in os.walk(sys.argv[1]):\n"
                              "  for f in fs:\n"
                              "    p=os.path.join(d,f); z.write(p,os.path.relpath(p,sys.argv[1]))\n"
                              "z.close()\" '" +
                              folder.string() + "' '" + archive.string() + "'";
        if (std::system(command.c_str()) != 0) {
            // Records the failure but does not stop the test, so a missing Python shows up first
            // here and then again in the checks that read the archive.
            ADD_FAILURE() << "zip failed: " << command;
        }
        return archive;
    }

    // Builds a descriptor reference as a manifest would hold it. Without a location only built-in
    // resources can supply it, as descriptorLookupFailures shows.
    Manifest::Descriptor entry(const std::string& name, std::optional<std::string> location,
                               bool interpolate = false) {
        Manifest::Descriptor d;
        d.setName(name);
        d.setLocation(std::move(location));
        d.setInterpolate(interpolate);
        return d;
    }

    // The order of these members matters. root_ is initialised from temporary_, so it must come
    // after it, and the registry and handler are destroyed before the folder they read from.
    support::TemporaryFolder temporary_{"alveolus"};
    fs::path root_ = temporary_.path();
    std::unique_ptr<Registry> registry_;
    std::shared_ptr<Handler> handler_;
};

// --- root lookup

const std::string kOne =
    R"({"alveoli":[{"name":"solo","version":"1","descriptors":[{"name":"app"}]}]})";
const std::string kTwo = R"({"alveoli":[{"name":"a"},{"name":"b"}]})";
// The alveolus literally named "auto" tells two meanings apart: "auto" as a request for the sole
// alveolus, and "auto" as an actual name among several.
const std::string kWithAuto = R"({"alveoli":[{"name":"a"},{"name":"auto","version":"9"}]})";
// Two entries with the same name and different versions, to show that the first one wins.
const std::string kDup =
    R"({"alveoli":[{"name":"dup","version":"1"},{"name":"dup","version":"2"}]})";

// One row of the lookup table. The $ marks stand for paths that exist only once the fixture has
// written its bundles, so expand() fills them in when the test runs.
struct RootCase {
    std::string name;
    std::string from;     // $x: the folder bundle x, $x.zip: its zip
    std::string manifest; // $x: bundle x's manifest file; inline text as is
    std::string alveolus;
    std::string expected; // "name:version,..." or "error:<message>" ($x as above)
};

class RootLookupTable : public AlveolusHandlerTest, public testing::WithParamInterface<RootCase> {
protected:
    void SetUp() override {
        AlveolusHandlerTest::SetUp();
        paths_["$one"] = bundle("one", kOne, {{"app.yaml", "kind: A"}}).string();
        paths_["$two"] = bundle("two", kTwo).string();
        paths_["$withauto"] = bundle("withauto", kWithAuto).string();
        paths_["$empty"] = bundle("empty", R"({"alveoli":[]})").string();
        paths_["$none"] = bundle("none", "{}").string();
        paths_["$dup"] = bundle("dup", kDup).string();
        // The archives are made from the folders above, so those must already be written.
        paths_["$two.zip"] = zip(root_ / "two").string();
        paths_["$one.zip"] = zip(root_ / "one").string();
    }

    std::string expand(std::string text, bool manifestFile) {
        // The zip marks go first because "$two" is also the start of "$two.zip". In the other
        // order, with manifestFile set, "$two.zip" would become the manifest path of the folder
        // followed by ".zip".
        for (const auto& key : {"$two.zip", "$one.zip"}) {
            for (size_t at; (at = text.find(key)) != std::string::npos;) {
                text.replace(at, std::string(key).size(), paths_[key]);
            }
        }
        for (const auto& [key, path] : paths_) {
            // Repeats until the mark is gone, since one text may hold it more than once. A
            // replacement must therefore not contain the mark itself, or the loop would not end.
            for (size_t at; (at = text.find(key)) != std::string::npos;) {
                text.replace(at, key.size(),
                             manifestFile ? path + "/kelpforge/manifest.json" : path);
            }
        }
        return text;
    }

    std::map<std::string, std::string> paths_;
};

TEST_P(RootLookupTable, finds) {
    const auto& c = GetParam();
    std::string result;
    try {
        auto roots =
            handler_->findRootAlveoli(expand(c.from, false), expand(c.manifest, true), c.alveolus)
                .get();
        for (const auto& root : roots) {
            // Writes "name:version" joined by commas. A missing version leaves nothing after the
            // colon, so alveolus b of kTwo prints as "b:".
            result += (result.empty() ? "" : ",") + root.getAlveolus().getName().value_or("null") +
                      ":" + root.getAlveolus().getVersion().value_or("");
        }
    } catch (...) {
        result = "error:" + errorText(std::current_exception());
    }
    // Decides what a $ mark in the expected message means. With an explicit manifest the error
    // names the manifest file; with "skip" it names the bundle. "Didn't find alveolus 'auto' in
    // '$two'" occurs in both forms, so the wording alone is not enough and the manifest argument
    // is checked as well.
    bool expectsManifestFile = c.expected.find("in manifest") != std::string::npos ||
                               c.expected.find("Didn't find") != std::string::npos;
    EXPECT_EQ(result, expand(c.expected, expectsManifestFile && c.manifest != "skip"));
}

// The first cases give an explicit manifest, which takes precedence over from. With "auto", a sole
// alveolus is taken whatever its name, so $one gives solo:1, while $two has a choice and fails for
// want of an alveolus named auto. The cases with "skip" go through the bundle, or through the
// built-in manifests if from is "auto" too. An empty scan is fine for "auto" but an error for a
// given name.
INSTANTIATE_TEST_SUITE_P(
    Roots, RootLookupTable,
    testing::Values(
        RootCase{"explicitOnlyAlveolusIsAuto", "auto", "$one", "auto", "solo:1"},
        RootCase{"explicitIgnoresFrom", "$two", "$one", "auto", "solo:1"},
        RootCase{"explicitTwoWantsAuto", "auto", "$two", "auto",
                 "error:Didn't find alveolus 'auto' in '$two'"},
        RootCase{"explicitTwoWithAuto", "auto", "$withauto", "auto", "auto:9"},
        RootCase{"explicitEmptyWantsAuto", "auto", "$empty", "auto",
                 "error:Didn't find alveolus 'auto' in '$empty'"},
        RootCase{"explicitWithoutAlveoli", "auto", "$none", "auto",
                 "error:No alveoli in manifest '$none'"},
        RootCase{"explicitNamed", "auto", "$two", "b", "b:"},
        RootCase{"explicitFirstOfSameName", "auto", "$dup", "dup", "dup:1"},
        RootCase{"inline", "auto", R"({"alveoli":[{"name":"x"},{"name":"y"}]})", "y", "y:"},
        RootCase{"inlineReference", "auto",
                 R"({"references":[{"path":"more.json"}],"alveoli":[{"name":"x"}]})", "x",
                 "error:Relative references foriddden for in memory manifest.json: 'more.json'"},
        RootCase{"autoScanOfNothing", "auto", "skip", "auto", ""},
        RootCase{"namedAmongNoBuiltin", "auto", "skip", "x", "error:No alveolus named 'x' found"},
        RootCase{"bundleOnlyAlveolus", "$one", "skip", "auto", "solo:1"},
        RootCase{"zipOnlyAlveolus", "$one.zip", "skip", "auto", "solo:1"},
        RootCase{"bundleTwoWantsAuto", "$two", "skip", "auto",
                 "error:Didn't find alveolus 'auto' in '$two'"},
        RootCase{"bundleNamedAuto", "$withauto", "skip", "auto", "auto:9"},
        RootCase{"bundleWithoutAlveoli", "$none", "skip", "a",
                 "error:No alveolus in manifest of $none"},
        RootCase{"bundleNamed", "$two", "skip", "b", "b:"},
        RootCase{"zipNamed", "$two.zip", "skip", "a", "a:"},
        RootCase{"bundleMissingName", "$two", "skip", "x",
                 "error:No alveolus 'x' found, available in '$two': a,b"}),
    [](const testing::TestParamInfo<RootCase>& info) { return info.param.name; });

TEST_F(AlveolusHandlerTest, inlineTextWithLeadingBlankIsAPath) {
    // Text is taken as inline JSON only if it begins with the brace. With a blank in front it is
    // treated as a file path, and the missing file raises an error at the call itself, without
    // get().
    EXPECT_THROW(handler_->findRootAlveoli("auto", R"( {"alveoli":[]})", "auto"),
                 util::InvalidArgumentError);
}

TEST_F(AlveolusHandlerTest, builtinManifestsAreScannedInOrderWithoutDuplicates) {
    // The same manifest is added twice under one name, and its alveoli must still appear once. The
    // third manifest brings c and, through its reference, d, so the result is b, a, c, d.
    BuiltinResources::add("kelpforge/manifest.json", R"({"alveoli":[{"name":"b"},{"name":"a"}]})");
    BuiltinResources::add("kelpforge/manifest.json", R"({"alveoli":[{"name":"b"},{"name":"a"}]})");
    BuiltinResources::add("kelpforge/manifest.json",
                          R"({"references":[{"path":"more.json"}],"alveoli":[{"name":"c"}]})");
    BuiltinResources::add("kelpforge/more.json", R"({"alveoli":[{"name":"d"}]})");
    auto roots = handler_->findRootAlveoli("auto", "skip", "auto").get();
    std::vector<std::string> names;
    for (const auto& root : roots) {
        names.push_back(*root.getAlveolus().getName());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c", "d"}));
    // A lookup by name also reaches an alveolus that came in only through a reference.
    auto found = handler_->findRootAlveoli("auto", "skip", "d").get();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(*found.front().getAlveolus().getName(), "d");
}

TEST_F(AlveolusHandlerTest, requirementsOfTheRootFailTheLookup) {
    auto folder = bundle(
        "old", R"({"requirements":[{"maxKelpforgeVersion":"0.0.1"}],"alveoli":[{"name":"x"}]})");
    // The call stands outside the check, so it must return normally: an unmet version requirement
    // is reported through the future.
    auto pending = handler_->findRootAlveoli(folder.string(), "skip", "x");
    EXPECT_THROW(pending.get(), util::InvalidArgumentError);
}

TEST_F(AlveolusHandlerTest, referencesResolveFromTheWorkingDirectoryThenTheManifestFolder) {
    auto folder =
        bundle("refs", R"({"references":[{"path":"more.json"}],"alveoli":[{"name":"x"}]})");
    write(folder / "kelpforge/more.json", R"({"alveoli":[{"name":"beside"}]})");
    auto file = (folder / "kelpforge/manifest.json").string();
    // Reads the manifest anew each time, so the same file can give different results as the files
    // around it change.
    auto names = [&] {
        std::vector<std::string> out;
        Manifest manifest = handler_->readManifest(file);
        for (const auto& a : *manifest.getAlveoli()) {
            out.push_back(*a.getName());
        }
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"x", "beside"}));

    auto previous = fs::current_path();
    fs::create_directories(root_ / "cwd");
    // The working directory belongs to the whole process. It is put back before the result is
    // compared, so a failed comparison cannot leave it changed for later tests.
    fs::current_path(root_ / "cwd");
    write(root_ / "cwd/more.json", R"({"alveoli":[{"name":"working"}]})");
    auto fromWorkingDirectory = names();
    fs::current_path(previous);
    // Both candidates exist at this point, and the one in the working directory wins over the one
    // beside the manifest.
    EXPECT_EQ(fromWorkingDirectory, (std::vector<std::string>{"x", "working"}));

    // With the copy beside the manifest gone and the old working directory restored, neither place
    // has the file, and the reference becomes an error.
    fs::remove(folder / "kelpforge/more.json");
    EXPECT_THROW(names(), util::InvalidArgumentError);
}

TEST_F(AlveolusHandlerTest, explicitManifestLocatesItsDescriptorsInItsBundleFolder) {
    auto folder = bundle("located", kOne, {{"app.yaml", "kind: A\r\nx: 1"}});
    auto roots = handler_
                     ->findRootAlveoli(
                         "auto", (folder / "kelpforge/../kelpforge/manifest.json").string(), "auto")
                     .get();
    const auto& entry = roots.at(0).getAlveolus().getDescriptors()->at(0);
    EXPECT_EQ(entry.getLocation(), folder.string());
    auto loaded =
        handler_->findDescriptor(entry, registry_->get<recipe::ArchiveReader>()->newCache()).get();
    // The file was written with "\r\n", and loading turns this into "\n".
    EXPECT_EQ(loaded.getContent(), "kind: A\nx: 1");
    EXPECT_EQ(loaded.getUri(), "file://" + (folder / "kelpforge/kubernetes/app.yaml").string());
    EXPECT_EQ(loaded.getResource(), "kelpforge/kubernetes/app.yaml");
    EXPECT_EQ(loaded.getExtension(), "yaml");
    EXPECT_FALSE(loaded.isFromDownloadedBundle());
}

TEST_F(AlveolusHandlerTest, bundleLookupStampsACopyNotTheCachedManifest) {
    // Despite its name, this variable holds the path of the archive that zip() returns.
    auto folder =
        zip(bundle("stamp", R"({"alveoli":[{"name":"x","descriptors":[{"name":"app"}]}]})",
                   {{"app.yaml", "kind: A"}}));
    auto cache = registry_->get<recipe::ArchiveReader>()->newCache();
    auto found = handler_->findAlveolus(folder.string(), std::string("x"), cache).get();
    // The manifest text gives no location for the descriptor, so the value found here was filled
    // in by the lookup. The descriptor can then be loaded from the same archive through the same
    // cache.
    EXPECT_EQ(found.getAlveolus().getDescriptors()->at(0).getLocation(), folder.string());
    auto loaded =
        handler_->findDescriptor(found.getAlveolus().getDescriptors()->at(0), cache).get();
    // In an archive the entry is joined to the file with "!", where a folder bundle has a plain
    // path.
    EXPECT_EQ(loaded.getUri(), "file://" + folder.string() + "!kelpforge/kubernetes/app.yaml");
    EXPECT_EQ(loaded.getContent(), "kind: A");
    EXPECT_FALSE(found.isFromDownloadedBundle());
}

TEST_F(AlveolusHandlerTest, completionNamesAreSortedAndFailuresGiveNone) {
    auto folder = bundle("names", R"({"alveoli":[{"name":"b"},{"name":"a"},{"name":"a"}]})");
    EXPECT_TRUE(handler_->findCompletionAlveoli({}).empty());
    // Sorting does not remove repeats: the two alveoli named a are both proposed.
    EXPECT_EQ(handler_->findCompletionAlveoli({{"from", folder.string()}}),
              (std::vector<std::string>{"a", "a", "b"}));
    EXPECT_EQ(handler_->findCompletionAlveoli(
                  {{"manifest", (folder / "kelpforge/manifest.json").string()}}),
              (std::vector<std::string>{"a", "a", "b"}));
    // A bad bundle yields no proposals, whereas a bad explicit manifest still throws, as the next
    // check shows.
    EXPECT_TRUE(handler_->findCompletionAlveoli({{"from", (root_ / "missing").string()}}).empty());
    EXPECT_THROW(handler_->findCompletionAlveoli({{"manifest", (root_ / "missing.json").string()}}),
                 util::InvalidArgumentError);
}

// --- exclusions

TEST_F(AlveolusHandlerTest, excludeAppendsDescriptorsThenLocationsOnACopy) {
    Manifest::Alveolus alveolus;
    alveolus.setName("x");
    alveolus.setChainDependencies(true);
    alveolus.setInterpolateDescriptors(true);
    // Starts with an exclusion of its own, so the checks can tell appending from replacing.
    alveolus.setExcludedDescriptors(Manifest::share(
        std::vector<Manifest::DescriptorRef>{Manifest::DescriptorRef("own", "here")}));
    Manifest manifest;
    manifest.setAlveoli(std::vector<Manifest::Alveolus>{alveolus});
    Handler::ManifestAndAlveolus root(manifest, alveolus);

    // The word "none" in both arguments means there is nothing to exclude, and the result equals
    // the original.
    auto same = root.exclude("none", "none");
    EXPECT_EQ(same, root);

    // Prints an exclusion as "name@location", so that one list shows both the values and their
    // order.
    auto refs = [](const Handler::ManifestAndAlveolus& value) {
        std::vector<std::string> out;
        for (const auto& ref : *value.getAlveolus().getExcludedDescriptors()) {
            out.push_back(ref.getName().value_or("null") + "@" +
                          ref.getLocation().value_or("null"));
        }
        return out;
    };
    // The first argument lists locations, the second descriptor names. Splitting "x, y," at commas
    // keeps the blank in " y" and drops the empty piece at the end. Names get the location "*",
    // locations get the name "*", and the names come first.
    auto excluded = root.exclude("g:a:1", "x, y,");
    EXPECT_EQ(refs(excluded), (std::vector<std::string>{"own@here", "x@*", " y@*", "*@g:a:1"}));
    EXPECT_TRUE(excluded.getAlveolus().isChainDependencies());
    EXPECT_EQ(excluded.getAlveolus().getInterpolateDescriptors(), true);
    EXPECT_EQ(excluded.getManifest(), manifest);
    // The original must stay as it was, since exclude() works on a copy.
    EXPECT_EQ(refs(root), (std::vector<std::string>{"own@here"}));

    // An empty piece at the front is kept, unlike one at the end, so ",a" gives an empty name and
    // then a. A lone comma consists of empty pieces only and adds nothing.
    EXPECT_EQ(refs(root.exclude("none", ",a")),
              (std::vector<std::string>{"own@here", "@*", "a@*"}));
    EXPECT_EQ(refs(root.exclude(",", "none")), (std::vector<std::string>{"own@here"}));
    EXPECT_NE(root.exclude("none", "a"), root);
}

TEST_F(AlveolusHandlerTest, valueTypesPrintTheirFields) {
    Handler::LoadedDescriptor d(entry("app", std::nullopt), "kind: A", "yaml", "u", "r");
    // rfind with position 0 can match only at the very start, so this checks a prefix and leaves
    // the remaining fields of the descriptor open.
    EXPECT_EQ(d.toString().rfind("AlveolusHandler.LoadedDescriptor(configuration=Manifest."
                                 "Descriptor(type=kubernetes, name=app, location=null",
                                 0),
              0u);
    EXPECT_NE(d.toString().find(", content=kind: A, extension=yaml, uri=u, resource=r)"),
              std::string::npos);
    EXPECT_EQ(d,
              Handler::LoadedDescriptor(entry("app", std::nullopt), "kind: A", "yaml", "u", "r"));
    EXPECT_EQ(d.hashCode(),
              Handler::LoadedDescriptor(entry("app", std::nullopt), "kind: A", "yaml", "u", "r")
                  .hashCode());
    EXPECT_NE(d, d.withContent("kind: B"));

    Handler::AlveolusContext context(Manifest(), Manifest::Alveolus(),
                                     {{Selector("*"), Manifest::Patch()}}, {{"k", "v"}}, {},
                                     nullptr);
    EXPECT_EQ(context, Handler::AlveolusContext(Manifest(), Manifest::Alveolus(),
                                                {{Selector("*"), Manifest::Patch()}}, {{"k", "v"}},
                                                {}, nullptr));
    EXPECT_NE(context.toString().find(", placeholders={k=v}, excludes=[], cache=null)"),
              std::string::npos);
}

// --- descriptors

TEST_F(AlveolusHandlerTest, extensionsOfDescriptorNames) {
    struct Name {
        std::string name, resource, extension;
    };
    std::map<std::string, std::string> files;
    // Each row gives the name, the file looked up and the resulting extension. A name that ends in
    // neither yaml, yml nor json and has no such dash form gets ".yaml" added, as app and app.YAML
    // do; the match is case-sensitive. "appyml" passes without a dot and counts as yaml. For
    // "my.app-yml" the extension is whatever follows the last dot.
    std::vector<Name> names{{"app", "app.yaml", "yaml"},
                            {"app.json", "app.json", "json"},
                            {"app.yml", "app.yml", "yaml"},
                            {"appyml", "appyml", "yaml"},
                            {"my.app-yml", "my.app-yml", "app-yml"},
                            {"app.YAML", "app.YAML.yaml", "yaml"}};
    // The bundle reader keeps only .yaml, .yml and .json files: the others are built in.
    for (const auto& n : names) {
        if (n.extension == "app-yml" || n.name == "appyml") {
            BuiltinResources::add("kelpforge/kubernetes/" + n.resource, "kind: " + n.name);
        } else {
            files[n.resource] = "kind: " + n.name;
        }
    }
    auto folder = bundle("ext", "{}", files);
    auto cache = registry_->get<recipe::ArchiveReader>()->newCache();
    for (const auto& n : names) {
        // The location is the folder for all the names, even for those that exist only as built-in
        // resources, so this also shows that a built-in one is found when a location is given.
        auto loaded = handler_->findDescriptor(entry(n.name, folder.string()), cache).get();
        EXPECT_EQ(loaded.getResource(), "kelpforge/kubernetes/" + n.resource) << n.name;
        EXPECT_EQ(loaded.getExtension(), n.extension) << n.name;
        EXPECT_EQ(loaded.getContent(), "kind: " + n.name) << n.name;
    }
    auto helm = entry("app", folder.string());
    helm.setType("helm");
    try {
        // No get() here: an unsupported type is rejected by the call itself, before any lookup.
        handler_->findDescriptor(helm, cache);
        ADD_FAILURE() << "no error raised";
    } catch (const util::InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), "Unsupported type: 'helm'");
    }
}

TEST_F(AlveolusHandlerTest, descriptorLookupFailures) {
    auto cache = registry_->get<recipe::ArchiveReader>()->newCache();
    // Unlike the unsupported type, a missing location fails the returned future, so the call stays
    // outside the try block.
    auto pending = handler_->findDescriptor(entry("app", std::nullopt), cache);
    try {
        pending.get();
        ADD_FAILURE() << "no error";
    } catch (...) {
        auto text = errorText(std::current_exception());
        EXPECT_EQ(text.rfind("No location for descriptor: >Manifest.Descriptor(type=kubernetes, "
                             "name=app, location=null",
                             0),
                  0u)
            << text;
        EXPECT_NE(text.find("< so it will not be downloadable."), std::string::npos) << text;
    }
    auto folder = bundle("lacking", "{}");
    try {
        handler_->findDescriptor(entry("app", folder.string()), cache).get();
        ADD_FAILURE() << "no error";
    } catch (...) {
        EXPECT_EQ(errorText(std::current_exception()),
                  "No descriptor 'kelpforge/kubernetes/app.yaml' found in '" + folder.string() +
                      "'");
    }
    // The same entry without a location that failed above now succeeds, because a built-in
    // resource supplies it. Loading also drops the newline at the end of the text.
    BuiltinResources::add("kelpforge/kubernetes/app.yaml", "kind: Builtin\r\nx: 1\n");
    auto builtin = handler_->findDescriptor(entry("app", std::nullopt), cache).get();
    EXPECT_EQ(builtin.getContent(), "kind: Builtin\nx: 1");
}

// A selector with names it must match in full and names it must refuse.
struct SelectorCase {
    std::string name;
    std::string selector;
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
};

class SelectorTable : public testing::TestWithParam<SelectorCase> {};

TEST_P(SelectorTable, matchesWholeNames) {
    const auto& c = GetParam();
    Selector selector = Handler::toPredicate(c.selector);
    for (const auto& name : c.accepted) {
        EXPECT_TRUE(selector(name)) << name;
    }
    for (const auto& name : c.refused) {
        EXPECT_FALSE(selector(name)) << name;
    }
}

// A lone "*" accepts all names, even the empty one. Elsewhere the text acts as a regular
// expression, so in "app-*" the star repeats the dash: "app" and "app--" match but "app-db" does
// not. Matching "app-db" takes "app-.*". The prefix "regex:" is removed before matching, so it is
// not part of the name.
INSTANTIATE_TEST_SUITE_P(
    Selectors, SelectorTable,
    testing::Values(
        SelectorCase{"all", "*", {"app", "", "x.yaml"}, {}},
        SelectorCase{"starIsAQuantifier", "app-*", {"app", "app-", "app--"}, {"app-db", "xapp"}},
        SelectorCase{"dotStar", "app-.*", {"app-db", "app-"}, {"app", "my-app-db"}},
        SelectorCase{
            "regexPrefix", "regex:app-[a-z]+", {"app-db"}, {"app-", "app-db1", "regex:app-db"}},
        SelectorCase{"regexPrefixWithStar", "regex:app-.*", {"app-db"}, {"x"}},
        SelectorCase{"plain", "app-db.yaml", {"app-db.yaml"}, {"app-db", "App-db.yaml"}}),
    [](const testing::TestParamInfo<SelectorCase>& info) { return info.param.name; });

TEST(SelectorTest, invalidExpressionIsRaised) {
    // The expression is compiled when the selector is made, so a bad one fails here and not at its
    // first use.
    EXPECT_THROW(Handler::toPredicate("regex:("), std::regex_error);
}

// Patches as the walk hands them: every pair kept, the selector from the descriptor name.
Handler::Patches patches(const std::vector<std::string>& jsonPatches) {
    Handler::Patches out;
    for (const auto& text : jsonPatches) {
        auto patch = json::Json::parse(text).get<json::Json>();
        Manifest::Patch p;
        // A patch without a descriptor name gets "*" and so applies to all descriptors; one
        // without the interpolate flag is left as written.
        p.setDescriptorName(patch.value("descriptorName", "*"));
        p.setInterpolate(patch.value("interpolate", false));
        if (patch.contains("patch")) {
            p.setPatch(patch["patch"]);
        }
        if (patch.contains("includeIf")) {
            // The conditions are system property checks, the kind that looks a key up in the
            // configuration. This lets a test switch a patch on or off with a placeholder.
            Manifest::Conditions conditions;
            std::vector<Manifest::Condition> list;
            for (const auto& c : patch["includeIf"]) {
                Manifest::Condition condition;
                condition.setType(Manifest::ConditionType::SYSTEM_PROPERTY);
                condition.setKey(c["key"].get<std::string>());
                condition.setValue(c["value"].get<std::string>());
                list.push_back(condition);
            }
            conditions.setConditions(list);
            p.setIncludeIf(conditions);
        }
        // Adds a pair for each text, so two patches with the same selector both stay and apply in
        // the order given.
        out.emplace_back(Handler::toPredicate(*p.getDescriptorName()), p);
    }
    return out;
}

TEST_F(AlveolusHandlerTest, patchesSelectedByNameAndExtensionEachApply) {
    Handler::LoadedDescriptor app(entry("app-db", "x"), "kind: A\nmetadata:\n  name: n", "yaml",
                                  "u", "kelpforge/kubernetes/app-db.yaml");
    // The first two patches share the selector "*" and both apply. The third matches the bare
    // name, the fourth the name with its extension, and the last matches neither, so no z appears
    // in the result.
    auto prepared = handler_->prepare(
        app,
        patches(
            {R"({"patch":[{"op":"add","path":"/a","value":1}]})",
             R"({"patch":[{"op":"add","path":"/b","value":2}]})",
             R"({"descriptorName":"regex:app-[a-z]+","patch":[{"op":"add","path":"/c","value":3}]})",
             R"({"descriptorName":"app-db.yaml","patch":[{"op":"add","path":"/metadata/labels","value":{"x":"y"}}]})",
             R"({"descriptorName":"other","patch":[{"op":"add","path":"/z","value":0}]})"}),
        {});
    // Patching turns the YAML text into JSON, with the keys in their original order and the added
    // ones at the end. The extension still says yaml, which holds because JSON text is also valid
    // YAML.
    EXPECT_EQ(prepared.getContent(),
              R"({"kind":"A","metadata":{"name":"n","labels":{"x":"y"}},"a":1,"b":2,"c":3})");
    EXPECT_EQ(prepared.getExtension(), "yaml");
    // With nothing to patch, the descriptor comes back equal, its YAML text untouched.
    EXPECT_EQ(handler_->prepare(app, {}, {}), app);
}

TEST_F(AlveolusHandlerTest, failedPatchWithoutInterpolationNamesTheDescriptor) {
    Handler::LoadedDescriptor app(entry("app", "x"), R"({"kind":"A"})", "json", "u", "r");
    try {
        // The descriptor is not interpolated, so there is no second attempt: the failure is
        // wrapped in an error that names the descriptor and keeps the original as its cause.
        handler_->prepare(app, patches({R"({"patch":[{"op":"remove","path":"/missing"}]})"}), {});
        ADD_FAILURE() << "no error";
    } catch (const util::InvalidStateError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Can't patch 'app': ", 0), 0u) << e.what();
        EXPECT_TRUE(e.cause());
    }
}

TEST_F(AlveolusHandlerTest, failedPatchIsRetriedOnTheInterpolatedText) {
    // The text is no JSON until its placeholder is resolved.
    Handler::LoadedDescriptor app(entry("app", "x", true), R"({"kind":"A","n":{{count}}})", "json",
                                  "u", "r");
    // The value carries a placeholder too, but the patch does not ask for interpolation, so it
    // must come out unresolved.
    auto add = patches({R"({"patch":[{"op":"add","path":"/m","value":"{{count}}"}]})"});
    auto prepared = handler_->prepare(app, add, {{"count", "3"}});
    // Resolved once by the retry; the patch's own text was not interpolated.
    EXPECT_EQ(prepared.getContent(), R"({"kind":"A","n":3,"m":"{{count}}"})");

    auto failing = patches({R"({"patch":[{"op":"remove","path":"/missing"}]})"});
    // The text parses once interpolated, but the removal fails again on the retry. The second
    // error passes without the "Can't patch" wrapping, hence the different type from the test
    // above.
    EXPECT_THROW(handler_->prepare(app, failing, {{"count", "3"}}), util::InvalidArgumentError);
}

TEST_F(AlveolusHandlerTest, interpolatingPatchAndIncludeIfUnderTheOverlay) {
    Handler::LoadedDescriptor app(entry("app", "x", false), "kind: '{{kind}}'", "yaml", "u", "r");
    auto excluded = patches({R"({"interpolate":true,"includeIf":[{"key":"mode","value":"on"}],
                                  "patch":[{"op":"add","path":"/x","value":"{{kind}}"}]})"});
    // Excluded by its condition, the patch still interpolated the text.
    EXPECT_EQ(handler_->prepare(app, excluded, {{"kind", "K"}, {"mode", "off"}}).getContent(),
              "kind: 'K'");
    // The condition sees the alveolus placeholders through the overlay.
    EXPECT_EQ(handler_->prepare(app, excluded, {{"kind", "K"}, {"mode", "on"}}).getContent(),
              R"({"kind":"K","x":"K"})");
}

TEST_F(AlveolusHandlerTest, escapedPlaceholderIsResolvedByTheSecondPass) {
    // The raw string keeps the backslash, which shields the placeholder once. The descriptor's own
    // interpolation turns it into a plain {{port}}, and the pass requested by the patch then
    // resolves it to 80.
    Handler::LoadedDescriptor app(entry("app", "x", true), R"({"a":"\{{port}}"})", "json", "u",
                                  "r");
    auto prepared = handler_->prepare(
        app, patches({R"({"interpolate":true,"patch":[{"op":"add","path":"/b","value":1}]})"}),
        {{"port", "80"}});
    EXPECT_EQ(prepared.getContent(), R"({"a":"80","b":1})");
}

TEST_F(AlveolusHandlerTest, commandLineOptionBeatsAlveolusPlaceholder) {
    // The command line source ranks above the placeholders passed to prepare, so port becomes 8080
    // and not 80. The host has no such entry and still comes from the placeholders.
    commandLine()["port"] = "8080";
    Handler::LoadedDescriptor app(entry("app", "x", true), "port: {{port}}\nhost: {{host}}", "yaml",
                                  "u", "r");
    auto prepared = handler_->prepare(app, {}, {{"port", "80"}, {"host", "h"}});
    EXPECT_EQ(prepared.getContent(), "port: 8080\nhost: h");
}

TEST_F(AlveolusHandlerTest, overlayIsRestoredOnEveryWayOut) {
    auto& config = registry_->config();
    Handler::LoadedDescriptor app(entry("app", "x"), "a: 1\n---\nb: 2", "yaml", "u", "r");
    // First way out, the normal return: the placeholder k must not be visible in the configuration
    // afterwards.
    EXPECT_EQ(handler_->prepare(app, {}, {{"k", "v"}}), app);
    EXPECT_FALSE(config.getValue("k"));
    // Several documents cannot be patched, and the YAML error passes unchanged.
    try {
        // Second way out, by exception: the two YAML documents make the patch fail. The handlers
        // below separate an error passed on as it was from one wrapped in InvalidStateError, which
        // would fail the test.
        handler_->prepare(app, patches({R"({"patch":[{"op":"add","path":"/c","value":3}]})"}),
                          {{"k", "v"}});
        ADD_FAILURE() << "no error";
    } catch (const util::InvalidStateError& e) {
        ADD_FAILURE() << "wrapped: " << e.what();
    } catch (const util::InvalidArgumentError&) {
    }
    EXPECT_FALSE(config.getValue("k"));
    // Third case, an overlay that was already in place. After the failure the value must be
    // "outer" again, which shows that prepare() restores the previous overlay instead of just
    // clearing it.
    configuration::ThreadLocalConfigSource::withContext({{"k", "outer"}}, [&] {
        EXPECT_THROW(
            handler_->prepare(app, patches({R"({"patch":[{"op":"add","path":"/c","value":3}]})"}),
                              {{"k", "inner"}}),
            util::InvalidArgumentError);
        EXPECT_EQ(config.getValue("k"), "outer");
    });
}

} // namespace
} // namespace kelpforge::core::service::alveolus
