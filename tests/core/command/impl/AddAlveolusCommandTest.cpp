/*
 * Runs the add-alveolus command against temporary projects and compares the files it leaves with
 * fixtures. Some tests go through the whole command line with run() and look at the exit status,
 * the messages and the file tree; others call the command class directly for its errors, its
 * completion proposals and its template filling. The recurring rule is that a refused call changes
 * nothing on disk, which is checked by taking the tree before and after.
 */
#include "AuthoringFixture.hpp"

#include "core/command/impl/AddAlveolusCommand.hpp"
#include "core/json/JsonProvider.hpp"
#include "core/util/Errors.hpp"

namespace kelpforge::core::command::impl {
namespace {

using AddAlveolusCommandTest = AuthoringFixture;

const std::vector<std::string> kWebFiles{"com.example_shop_1.0.0.configmap.yaml",
                                         "com.example_shop_1.0.0.deployment.yaml",
                                         "com.example_shop_1.0.0.service.yaml"};

TEST_F(AddAlveolusCommandTest, addsTheExampleAlveolusToANewProject) {
    // The project comes from the new command itself, so this also shows that add-alveolus accepts
    // the manifest which new writes. An ASSERT stops the test here, as nothing below makes sense
    // without a project.
    ASSERT_EQ(0, run({"new", "--group", "com.example", "--artifact", "shop"}, folder_).status);
    fs::path project = folder_ / "shop";
    // The local variable run hides the fixture's method of that name from its own initializer
    // onwards, hence the this-> on the calls.
    auto run = this->run(
        {"add-alveolus", "--alveolus", "com.example:shop:1.0.0", "--image", "nginx"}, project);
    ASSERT_EQ(0, run.status) << run.err;
    // The keys are paths relative to the kelpforge folder, such as "manifest.json" or
    // "kubernetes/" plus a file name.
    auto files = tree(project / "kelpforge");
    for (const auto& name : kWebFiles) {
        EXPECT_EQ(read(fixture("add-alveolus/" + name)), files["kubernetes/" + name]) << name;
    }
    EXPECT_EQ(read(fixture("add-alveolus/shop-manifest.json")), files["manifest.json"]);
    // The manifest is reported last, after the three files it refers to, and the paths are shown
    // relative to the working folder.
    EXPECT_EQ((std::vector<std::string>{
                  "Created ./kelpforge/kubernetes/com.example_shop_1.0.0.configmap.yaml",
                  "Created ./kelpforge/kubernetes/com.example_shop_1.0.0.deployment.yaml",
                  "Created ./kelpforge/kubernetes/com.example_shop_1.0.0.service.yaml",
                  "Added alveolus 'com.example:shop:1.0.0' to './kelpforge/manifest.json'"}),
              logMessages(run.out));

    // The same alveolus again: refused, nothing changed.
    auto before = tree(project);
    auto again = this->run(
        {"add-alveolus", "--alveolus", "com.example:shop:1.0.0", "--image", "nginx"}, project);
    EXPECT_EQ(1, again.status);
    EXPECT_NE(std::string::npos,
              again.err.find("An alveolus is already named 'com.example:shop:1.0.0'"))
        << again.err;
    // The whole project is compared, not only the manifest, so a refusal that came after rewriting
    // a descriptor file would show.
    EXPECT_EQ(before, tree(project));
}

TEST_F(AddAlveolusCommandTest, skipsExistingFilesUnlessOverwriteAndStillAddsTheAlveolus) {
    fs::path manifest = write(folder_ / "kelpforge/manifest.json", "{}");
    for (const auto& name : kWebFiles) {
        // The content is made longer than the templates so that the overwrite further down must
        // also shorten the files; leftover characters at the end would break the comparison with
        // the fixtures.
        write(folder_ / "kelpforge/kubernetes" / name,
              "mine, longer than any template: " + std::string(4000, 'x') + "\n");
    }
    auto kept = tree(folder_ / "kelpforge/kubernetes");
    auto skipped =
        run({"add-alveolus", "--alveolus", "com.example:shop:1.0.0", "--image", "nginx"}, folder_);
    ASSERT_EQ(0, skipped.status) << skipped.err;
    EXPECT_EQ(kept, tree(folder_ / "kelpforge/kubernetes"));
    auto messages = logMessages(skipped.out);
    // Three skip messages and one for the added alveolus. The ASSERT keeps the loop below from
    // indexing past the end of the messages.
    ASSERT_EQ(4u, messages.size()) << skipped.out;
    for (size_t i = 0; i < kWebFiles.size(); ++i) {
        EXPECT_EQ("Skipping ./kelpforge/kubernetes/" + kWebFiles[i] +
                      " since it already exists and overwrite=false",
                  messages[i]);
    }
    auto names = AddAlveolusCommand::alveolusNames(json::JsonProvider().read(read(manifest)));
    EXPECT_EQ((std::vector<std::string>{"com.example:shop:1.0.0"}), names)
        << "a manifest without alveoli gets a list of the new one";

    // The first run has put the name into the manifest, and a taken name is refused, so the
    // manifest must be emptied before the second run can reach the files.
    write(manifest, "{}");
    auto overwritten = run({"add-alveolus", "--alveolus", "com.example:shop:1.0.0", "--image",
                            "nginx", "--overwrite", "true"},
                           folder_);
    ASSERT_EQ(0, overwritten.status) << overwritten.err;
    for (const auto& name : kWebFiles) {
        EXPECT_EQ(read(fixture("add-alveolus/" + name)),
                  read(folder_ / "kelpforge/kubernetes" / name))
            << name;
    }
}

TEST_F(AddAlveolusCommandTest, keepsAWrappedManifestAndTheMembersItDoesNotKnow) {
    fs::path manifest = folder_ / "recipe" / "manifest.json";
    write(manifest, read(fixture("add-alveolus/wrapped-before.json")));
    // The descriptors go into the kubernetes folder beside the given manifest, here
    // recipe/kubernetes. The type " Web " is accepted, so neither the case nor the surrounding
    // blanks count.
    auto run = this->run({"add-alveolus", "--manifest", "recipe/manifest.json", "--alveolus",
                          "web:1", "--image", "registry.local:5000/app", "--type", " Web "},
                         folder_);
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_EQ(read(fixture("add-alveolus/wrapped-after.json")), read(manifest));
    EXPECT_NE(std::string::npos, read(folder_ / "recipe/kubernetes/web_1.deployment.yaml")
                                     .find("          image: registry.local:5000/app\n"))
        << "an image with a ':' is kept as it is";
}

TEST_F(AddAlveolusCommandTest, fillsTheImageAndTheNames) {
    // The templates are filled in memory here, without a manifest or a project folder. An image
    // with a tag stays as given, one without gets ":latest", and the config map is named after the
    // alveolus with "-config" appended.
    auto tagged = AddAlveolusCommand::webFiles("app", "nginx:1.25");
    EXPECT_NE(std::string::npos, tagged.deployment.find("image: nginx:1.25\n"));
    auto bare = AddAlveolusCommand::webFiles("app", "nginx");
    EXPECT_NE(std::string::npos, bare.deployment.find("image: nginx:latest\n"));
    EXPECT_NE(std::string::npos, bare.configMap.find("  name: app-config\n"));
}

// One failing call. An empty message stands for a text owned by the JSON reader, in which case
// only the types of the errors and their equal texts are checked.
struct AddErrorCase {
    std::string name;
    std::map<std::string, std::string> settings;
    std::string manifest; // content of the manifest file, "<none>" for no file
    std::string message;
    bool wrapped; // an invalid-state error whose cause is the error with the message
};

// A parameterized test that needs an existing fixture takes the parameter through
// WithParamInterface, because TestWithParam would bring in testing::Test a second time.
class AddAlveolusCommandErrorTest : public AuthoringFixture,
                                    public ::testing::WithParamInterface<AddErrorCase> {};

TEST_P(AddAlveolusCommandErrorTest, failsAndWritesNothing) {
    const auto& c = GetParam();
    fs::path manifest = folder_ / "kelpforge/manifest.json";
    if (c.manifest != "<none>") {
        write(manifest, c.manifest);
    }
    auto settings = c.settings;
    // The temporary folder is known only at run time, so the manifest path is added to a copy of
    // the settings here, and the placeholder in the expected message is replaced below.
    settings["kelpforge.add-alveolus.manifest"] = manifest.string();
    std::string message = c.message;
    if (auto at = message.find("<manifest>"); at != std::string::npos) {
        // 10 is the length of the text "<manifest>", which is replaced whole.
        message.replace(at, 10, manifest.string());
    }
    // Taken after the manifest has been written, so that the test's own file is part of the state
    // that must survive.
    auto before = tree(folder_);
    auto command = this->command<AddAlveolusCommand>(settings);
    try {
        command->execute();
        FAIL() << "no error";
    } catch (const util::InvalidStateError& e) {
        ASSERT_TRUE(c.wrapped) << e.what();
        // Rethrowing a null exception pointer is undefined behaviour, so the test must stop here
        // if there is no cause.
        ASSERT_NE(nullptr, e.cause());
        try {
            // An exception thrown inside a handler does not reach the sibling handlers below. A
            // cause of another type therefore leaves the test body and is reported by GoogleTest
            // as a failure.
            std::rethrow_exception(e.cause());
        } catch (const util::InvalidArgumentError& cause) {
            // The outer error repeats the text of its cause, so a user sees the same message
            // whichever of the two is printed.
            EXPECT_EQ(std::string(cause.what()), e.what());
            if (!message.empty()) { // else the JSON reader's own text
                EXPECT_EQ(message, cause.what());
            }
        }
    } catch (const util::InvalidArgumentError& e) {
        // Only a missing --alveolus arrives unwrapped in this table; the other cases must come as
        // an invalid-state error.
        ASSERT_FALSE(c.wrapped) << e.what();
        EXPECT_EQ(message, e.what());
    }
    EXPECT_EQ(before, tree(folder_));
}

const std::string kOneAlveolus = R"({"alveoli": [{"name": "taken", "descriptors": []}]})";

// Some cases break two rules on purpose and so fix the order of the checks. "noAlveolus" also has
// the unsupported type helm, yet the alveolus is reported; "otherType" also lacks an image, yet
// the type is reported. The Service name in the digit case is the alveolus with colons and dots
// turned into dashes: 1st:web:1.0 becomes 1st-web-1-0, which starts with a digit.
INSTANTIATE_TEST_SUITE_P(
    Table, AddAlveolusCommandErrorTest,
    ::testing::Values(AddErrorCase{"noAlveolus",
                                   {{"kelpforge.add-alveolus.type", "helm"}},
                                   kOneAlveolus,
                                   "You didn't set --alveolus",
                                   false},
                      AddErrorCase{"noImage",
                                   {{"kelpforge.add-alveolus.alveolus", "a"}},
                                   kOneAlveolus,
                                   "You didn't set --image",
                                   true},
                      AddErrorCase{"otherType",
                                   {{"kelpforge.add-alveolus.alveolus", "a"},
                                    {"kelpforge.add-alveolus.type", "Helm"}},
                                   kOneAlveolus,
                                   "Unsupported type: Helm",
                                   true},
                      AddErrorCase{"noManifest",
                                   {{"kelpforge.add-alveolus.alveolus", "a"},
                                    {"kelpforge.add-alveolus.image", "nginx"}},
                                   "<none>",
                                   "manifest.json does not exist: <manifest>",
                                   true},
                      AddErrorCase{"notJson",
                                   {{"kelpforge.add-alveolus.alveolus", "a"},
                                    {"kelpforge.add-alveolus.image", "nginx"}},
                                   "{\"alveoli\": [",
                                   "",
                                   true},
                      AddErrorCase{"alveoliNotAList",
                                   {{"kelpforge.add-alveolus.alveolus", "a"},
                                    {"kelpforge.add-alveolus.image", "nginx"}},
                                   R"({"alveoli": {"name": "a"}})",
                                   "The manifest member 'alveoli' is a JSON object, not an array",
                                   true},
                      AddErrorCase{"taken",
                                   {{"kelpforge.add-alveolus.alveolus", "taken"},
                                    {"kelpforge.add-alveolus.image", "nginx"}},
                                   kOneAlveolus,
                                   "An alveolus is already named 'taken'",
                                   true},
                      AddErrorCase{
                          "alveolusLeavingTheFolder",
                          {{"kelpforge.add-alveolus.alveolus", "../../escape"},
                           {"kelpforge.add-alveolus.image", "nginx"}},
                          kOneAlveolus,
                          "Invalid --alveolus: it must not hold '/', '\\' or control characters",
                          true},
                      AddErrorCase{"alveolusWithoutALetterOrDigit",
                                   {{"kelpforge.add-alveolus.alveolus", "..:-"},
                                    {"kelpforge.add-alveolus.image", "nginx"}},
                                   kOneAlveolus,
                                   "Invalid --alveolus: '..:-' holds no letter or digit to name "
                                   "its objects by",
                                   true},
                      AddErrorCase{"serviceNameStartingWithADigit",
                                   {{"kelpforge.add-alveolus.alveolus", "1st:web:1.0"},
                                    {"kelpforge.add-alveolus.image", "nginx"}},
                                   kOneAlveolus,
                                   "Invalid --alveolus: '1st:web:1.0' would name its Service "
                                   "'1st-web-1-0', and a Service's name must start with a letter",
                                   true},
                      AddErrorCase{"imageStartingANewLine",
                                   {{"kelpforge.add-alveolus.alveolus", "a"},
                                    {"kelpforge.add-alveolus.image", "nginx\n  hostNetwork: true"}},
                                   kOneAlveolus,
                                   "Invalid --image: it must not hold control characters",
                                   true}),
    [](const auto& info) { return info.param.name; });

TEST_F(AddAlveolusCommandTest, proposesTypesBooleansAndTheManifestsAlveoli) {
    fs::path manifest = folder_ / "manifest.json";
    // The manifest does not exist yet when the command is made. The same command object is asked
    // again after each write below, so the proposals must come from the file as it is at that
    // moment.
    auto command =
        this->command<AddAlveolusCommand>({{"kelpforge.add-alveolus.manifest", manifest.string()}});
    EXPECT_EQ((std::vector<std::string>{"false", "true"}), command->complete({}, "overwrite"));
    EXPECT_EQ((std::vector<std::string>{"web"}), command->complete({}, "type"));
    EXPECT_TRUE(command->complete({}, "alveolus").empty()) << "no manifest";
    write(manifest, "not json");
    // Completion stays silent on a manifest it cannot parse, where execute() would raise an error.
    EXPECT_TRUE(command->complete({}, "alveolus").empty());
    write(manifest, R"({"alveoli": [{"name": "zeta"}, {"name": "Alpha"}, {"name": "beta"}]})");
    // The names come back sorted, not in the order of the manifest, which lists zeta first.
    EXPECT_EQ((std::vector<std::string>{"Alpha", "beta", "zeta"}),
              command->complete({}, "alveolus"));
    // The list may also sit one level down, under a "kelpforge" member.
    write(manifest, R"({"kelpforge": {"alveoli": [{"name": "wrapped"}]}})");
    EXPECT_EQ((std::vector<std::string>{"wrapped"}), command->complete({}, "alveolus"));
    EXPECT_TRUE(command->complete({}, "image").empty());
}

} // namespace
} // namespace kelpforge::core::command::impl
