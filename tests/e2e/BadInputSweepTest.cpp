// Every command of the built program fed broken input, as a user would feed it: each run must end
// with exit status 1 within the time bound, with a message on standard error that names what is
// wrong and where, without the library's own type names, and without a half-written file.

#include "e2e/Sweep.hpp"

#include "ApiServer.hpp"
#include "support/LoopbackSockets.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelpforge::e2e {
namespace {

namespace fs = std::filesystem;

// A server that answers every request with bytes that are no HTTP, or hangs up at once.
class BrokenServer {
public:
    // The handler serves one connection and runs after the constructor has returned, so it
    // captures the flag by value. It reads the request head first and ignores the result, since
    // the answer is the same whatever arrived. With garbage false it returns without writing a
    // byte, and the client sees the connection end instead of a reply.
    explicit BrokenServer(bool garbage) {
        port_ = listener_.start([garbage](int fd, const std::atomic<bool>& stopping) {
            support::Stream stream(fd, nullptr, stopping);
            (void)stream.readHead();
            if (garbage) {
                stream.writeAll("SSH-2.0-OpenSSH_9.2 not http at all\r\n\r\n");
            }
        });
    }
    // The listener picks the port, so it is known only at run time. That is why the cases hold
    // @GARBAGE@ and @HANGUP@ in place of numbers.
    int port() const { return port_; }

private:
    support::LoopbackListener listener_;
    int port_ = 0;
};

// One broken input. `files` are written into the home first (a value "@DIR@" makes a folder,
// "@UNREADABLE@" a file nobody may read); `args` may hold @GARBAGE@ and @HANGUP@ (the ports of
// the two broken servers) and @HUGE@ (a value of 100 kB, near the longest one argument may be).
// `expected` must show on standard error; `absent` lists files that must not exist afterwards.
struct Case {
    // Used as the name of the test and of its home folder. googletest accepts only letters, digits
    // and underscores here, and the name must be unique within the list.
    const char* name;
    // The keys are paths relative to the home folder. They are written in the order of the map,
    // which is sorted by key and not as listed in the case.
    std::map<std::string, std::string> files;
    // Starts with the name of the command, which the test cuts off at the first blank to see
    // whether the build has it. Quotes work as in a shell: '' passes an empty argument.
    std::string args;
    // Every part is searched on its own, so the order in the message does not matter. The port
    // markers are filled in here as well, but @HUGE@ is not.
    std::vector<std::string> expected;
    // Paths relative to the home folder, of files or of whole folders. Do not list an input of the
    // case here, since the check only asks whether the path exists after the run.
    std::vector<std::string> absent;
    // A finding not fixed yet: the case is skipped with this reason.
    const char* open = nullptr;
};

// One alveolus, shop, with one descriptor. The descriptor is listed as config without an
// extension, while bundle() stores it as config.yaml.
const char* const kManifest = R"({"alveoli":[{"name":"shop","descriptors":[{"name":"config"}]}]})";
// A valid descriptor without placeholders. The target cases further down look for the word
// ConfigMap in the output to see that it got there.
const char* const kConfig =
    "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: config\n  namespace: default\n"
    "data:\n  mode: plain\n";

// A recipe folder with one alveolus, with `extra` files written over it.
std::map<std::string, std::string> bundle(std::map<std::string, std::string> extra = {}) {
    // These defaults make a recipe that works, so a case built on it fails only for the part it
    // breaks or the arguments it gives.
    std::map<std::string, std::string> files{
        {"bundle/kelpforge/manifest.json", kManifest},
        {"bundle/kelpforge/kubernetes/config.yaml", kConfig},
        {"bundle/pom.xml", "<project><groupId>com.example</groupId><artifactId>shop</artifactId>"
                           "<version>1.0.0</version></project>"},
    };
    for (auto& [name, text] : extra) {
        // Replaces a default with the same path, or adds a file. A broken bundle/pom.xml takes the
        // place of the good one, while bundle/kelpforge/kubernetes/config.json is put beside
        // config.yaml.
        files[name] = text;
    }
    return files;
}

// Begins with a blank and ends at the colon, so a case appends it to its arguments and then adds a
// port marker. It is a std::string because two string literals cannot be joined with +.
const std::string kExplicit = " --kubeconfig explicit --kelpforge.kube.api http://127.0.0.1:";
const char* const kBadYamlKubeconfig = "apiVersion: v1\nclusters: [\n";

// The entries give name, files, args, expected and absent in that order; `open` is left out and
// stays null. To add a case, give a text that the message must contain because of this very input,
// such as the path or the port. A word that any failure would print proves nothing.
const std::vector<Case>& cases() {
    static const std::vector<Case> all{
        // http
        {"HttpGarbageServer",
         {},
         "http --kubeconfig explicit --kelpforge.kube.api http://127.0.0.1:@GARBAGE@",
         {"127.0.0.1:@GARBAGE@"},
         {}},
        {"HttpServerHangsUp",
         {},
         "http --kubeconfig explicit --kelpforge.kube.api http://127.0.0.1:@HANGUP@",
         {"127.0.0.1:@HANGUP@"},
         {}},
        {"HttpMalformedKubeconfig",
         {{".kube/config", kBadYamlKubeconfig}},
         "http",
         {".kube/config", "line 3"},
         {}},
        {"HttpMalformedJsonKubeconfig",
         {{"kube.json", "{\"apiVersion\": \"v1\", \"clusters\": ["}},
         "http --kubeconfig kube.json",
         {"kube.json"},
         {}},
        {"HttpMissingKubeconfig", {}, "http --kubeconfig nosuch/config", {"nosuch/config"}, {}},
        {"HttpFolderAsKubeconfig",
         {{"kubedir", "@DIR@"}},
         "http --kubeconfig kubedir",
         {"kubedir"},
         {}},
        {"HttpUnreadableKubeconfig",
         {{"locked.yaml", "@UNREADABLE@"}},
         "http --kubeconfig locked.yaml",
         {"locked.yaml"},
         {}},
        {"HttpMissingTokenFile",
         {{".kube/config", "apiVersion: v1\nclusters:\n- name: c\n  cluster:\n    server: "
                           "http://127.0.0.1:1\nusers:\n- name: u\n  user:\n    tokenFile: "
                           "nosuch-token\ncontexts:\n- name: x\n  context:\n    cluster: c\n"
                           "    user: u\ncurrent-context: x\n"}},
         "http",
         {"nosuch-token"},
         {}},
        {"HttpBrokenClientKey",
         {{".kube/config",
           "apiVersion: v1\nclusters:\n- name: c\n  cluster:\n    server: "
           "https://127.0.0.1:1\nusers:\n- name: u\n  user:\n    client-certificate-data: "
           "bm90IGEgY2VydA==\n    client-key-data: bm90IGEga2V5\ncontexts:\n- name: x\n"
           "  context:\n    cluster: c\n    user: u\ncurrent-context: x\n"}},
         "http",
         {"client"},
         {}},
        {"HttpUnknownContext",
         {{".kube/config", "apiVersion: v1\nclusters: []\n"}},
         "http --kelpforge.kube.context nosuch",
         {"nosuch"},
         {}},
        {"HttpHugePath",
         {},
         "http --kubeconfig explicit --kelpforge.kube.api http://127.0.0.1:@HANGUP@ --path /@HUGE@",
         {"127.0.0.1:@HANGUP@"},
         {}},
        // the launcher
        {"MissingConfigFile",
         {},
         "version --config-file nosuch.properties",
         {"nosuch.properties"},
         {}},
        {"FolderAsConfigFile", {{"conf", "@DIR@"}}, "version --config-file conf", {"conf"}, {}},
        // new
        {"NewHostileArtifact", {}, "new --group g --artifact ../evil", {"../evil"}, {"evil"}},
        {"NewEmptyGroup", {}, "new --group '' --artifact demo", {"group"}, {"demo"}},
        {"NewEmptyArtifact", {}, "new --group g --artifact ''", {"artifact"}, {"kelpforge"}},
        {"NewHugeArtifact", {}, "new --group g --artifact @HUGE@", {"artifact"}, {}},
        // add-alveolus
        {"AddAlveolusMissingManifest",
         {},
         "add-alveolus --alveolus web --image nginx --manifest nosuch.json",
         {"nosuch.json"},
         {"kubernetes"}},
        {"AddAlveolusMalformedManifest",
         {{"m/manifest.json", R"({"alveoli": [)"}},
         "add-alveolus --alveolus web --image nginx --manifest m/manifest.json",
         {"m/manifest.json", "line 1"},
         {"m/kubernetes"}},
        {"AddAlveolusFolderAsManifest",
         {{"m", "@DIR@"}},
         "add-alveolus --alveolus web --image nginx --manifest m",
         {"m"},
         {"kubernetes"}},
        {"AddAlveolusHostileName",
         {{"m/manifest.json", R"({"alveoli": []})"}},
         "add-alveolus --alveolus ../web --image nginx --manifest m/manifest.json",
         {"--alveolus"},
         {"m/kubernetes", "web"}},
        {"AddAlveolusEmptyName",
         {{"m/manifest.json", R"({"alveoli": []})"}},
         "add-alveolus --alveolus '' --image nginx --manifest m/manifest.json",
         {"alveolus"},
         {"m/kubernetes"}},
        // yaml2json
        {"Yaml2JsonMalformedYaml",
         {{"in/good.yaml", "a: 1\n"}, {"in/sub/bad.yaml", "a: [\n"}},
         "yaml2json --input in --output out",
         {"bad.yaml", "line 2"},
         {"out"}},
        // A merge of the sequence it is written in crashed the program (exit 139).
        {"Yaml2JsonMergeOfItsOwnSequence",
         {{"in/loop.yaml", "s: &s [{<<: *s}]\n"}},
         "yaml2json --input in --output out",
         {"loop.yaml", "Recursive YAML alias *s at line 1, column 13"},
         {"out"}},
        {"Yaml2JsonMissingInput", {}, "yaml2json --input nosuch --output out", {"nosuch"}, {"out"}},
        {"Yaml2JsonUnreadableFile",
         {{"in/a.yaml", "@UNREADABLE@"}},
         "yaml2json --input in --output out",
         {"a.yaml"},
         {"out"}},
        // cipher, decipher, create-master-password, cipher-password
        {"CipherWithoutValue", {}, "cipher --masterPassword m", {"value"}, {}},
        {"DecipherTruncatedValue",
         {},
         "decipher --value '{abcd}' --masterPassword m",
         {"ciphered value"},
         {}},
        {"DecipherWrongMaster",
         {},
         "decipher --value '{QUJDREVGR0hJSktMTU5PUFFSU1RVVldY}' --masterPassword m",
         {"ciphered value"},
         {}},
        {"CipherPasswordWithoutMaster",
         {{".m2/settings.xml", "<settings/>"}},
         "cipher-password --password x",
         {"settings-security.xml"},
         {}},
        {"CipherPasswordMalformedSecurity",
         {{".m2/settings.xml", "<settings/>"},
          {".m2/settings-security.xml", "<settingsSecurity><master>"}},
         "cipher-password --password x",
         {"settings-security.xml"},
         {}},
        // build, deploy
        {"BuildMalformedPom",
         bundle({{"bundle/pom.xml", "<project><groupId>g"}}),
         "build --dir bundle",
         {"pom.xml"},
         {"bundle/target"}},
        {"BuildMissingDir", {}, "build --dir nosuch", {"nosuch"}, {"nosuch"}},
        {"BuildHostileVersion",
         bundle(),
         "build --dir bundle --version ../1",
         {"../1"},
         {"bundle/target"}},
        {"BuildEmptyArtifact",
         bundle(),
         "build --dir bundle --artifact ''",
         {"artifact"},
         {"bundle/target"}},
        {"DeployGarbageNexus",
         bundle(),
         "deploy --dir bundle --deployInLocalRepository false --nexusBaseApi "
         "http://u:p@127.0.0.1:@GARBAGE@/nexus",
         {"127.0.0.1:@GARBAGE@"},
         {}},
        {"DeployNexusHangsUp",
         bundle(),
         "deploy --dir bundle --deployInLocalRepository false --nexusBaseApi "
         "http://u:p@127.0.0.1:@HANGUP@/nexus",
         {"127.0.0.1:@HANGUP@"},
         {}},
        {"DeployNotAUrl",
         bundle(),
         "deploy --dir bundle --deployInLocalRepository false --nexusBaseApi 'ht tp://x'",
         {"ht tp://x"},
         {}},
        // versions, check-update
        {"VersionsGarbageRepository",
         {},
         "versions --group g --artifact a --kelpforge.maven.repositories.release "
         "http://127.0.0.1:@GARBAGE@/repo",
         {"127.0.0.1:@GARBAGE@"},
         {}},
        {"VersionsRepositoryHangsUp",
         {},
         "versions --group g --artifact a --kelpforge.maven.repositories.release "
         "http://127.0.0.1:@HANGUP@/repo",
         {"127.0.0.1:@HANGUP@"},
         {}},
        {"VersionsHostileGroup", {}, "versions --group ../g --artifact a", {"../g"}, {}},
        {"VersionsEmptyGroup", {}, "versions --group '' --artifact a", {"group"}, {}},
        {"CheckUpdateGarbageRepository",
         {{"bin/kelpforge", "old"}},
         "check-update --repository http://127.0.0.1:@GARBAGE@/repo --update true "
         "--installLocation bin/kelpforge",
         {"127.0.0.1:@GARBAGE@"},
         {}},
        // lint, list-lint-rules
        {"LintMissingFrom", {}, "lint --from nosuch --alveolus shop", {"nosuch"}, {}},
        {"LintMalformedManifest",
         bundle({{"bundle/kelpforge/manifest.json", R"({"alveoli": [)"}}),
         "lint --from bundle --alveolus shop",
         {"manifest.json"},
         {}},
        {"LintMalformedDescriptor",
         bundle({{"bundle/kelpforge/kubernetes/config.yaml", "a: [\n"}}),
         "lint --from bundle --alveolus shop --output report.sarif",
         {"'config' (", "line 2"},
         {"report.sarif"}},
        {"LintNoSuchAlveolus", bundle(), "lint --from bundle --alveolus nosuch", {"nosuch"}, {}},
        {"LintNotAZip",
         {{"bundle.zip", "this is no zip"}},
         "lint --from bundle.zip --alveolus shop",
         {"bundle.zip"},
         {}},
        {"LintTruncatedZip",
         {{"bundle.zip", std::string("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10)}},
         "lint --from bundle.zip --alveolus shop",
         {"bundle.zip"},
         {}},
        {"LintUnknownFailLevel",
         bundle(),
         "lint --from bundle --alveolus shop --failLevel SOMETIMES",
         {"SOMETIMES"},
         {}},
        {"LintFolderAsOutput",
         bundle({{"report", "@DIR@"}}),
         "lint --from bundle --alveolus shop --output report --failLevel OFF",
         {"report"},
         {}},
        // apply, delete
        {"ApplyMalformedDescriptor",
         bundle({{"bundle/kelpforge/kubernetes/config.json", "{\"kind\": "}}),
         "apply --from bundle --alveolus shop" + kExplicit + "@HANGUP@",
         {"config"},
         {}},
        {"ApplyNoSuchAlveolus",
         bundle(),
         "apply --from bundle --alveolus nosuch" + kExplicit + "@HANGUP@",
         {"nosuch"},
         {}},
        {"ApplyNotAZip",
         {{"bundle.zip", "this is no zip"}},
         "apply --from bundle.zip --alveolus shop" + kExplicit + "@HANGUP@",
         {"bundle.zip"},
         {}},
        {"ApplyServerHangsUp",
         bundle(),
         "apply --from bundle --alveolus shop" + kExplicit + "@HANGUP@",
         {"127.0.0.1:@HANGUP@"},
         {}},
        {"ApplyGarbageServer",
         bundle(),
         "apply --from bundle --alveolus shop" + kExplicit + "@GARBAGE@",
         {"127.0.0.1:@GARBAGE@"},
         {}},
        {"ApplyHostileName",
         bundle({{"bundle/kelpforge/kubernetes/config.yaml",
                  "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: ../../x\n"}}),
         "apply --from bundle --alveolus shop" + kExplicit + "@HANGUP@",
         {"../../x"},
         {}},
        {"DeleteServerHangsUp",
         bundle(),
         "delete --from bundle --alveolus shop" + kExplicit + "@HANGUP@",
         {"127.0.0.1:@HANGUP@"},
         {}},
        // diff, inspect
        {"DiffServerHangsUp",
         bundle(),
         "diff --from bundle --alveolus shop --outputType FILE --dumpLocation out/report.diff" +
             kExplicit + "@HANGUP@",
         {"127.0.0.1:@HANGUP@"},
         {"out/report.diff"}},
        {"DiffUnknownDiffType",
         bundle(),
         "diff --from bundle --alveolus shop --diffType SIDEWAYS" + kExplicit + "@HANGUP@",
         {"SIDEWAYS"},
         {}},
        {"InspectMalformedManifest",
         bundle({{"bundle/kelpforge/manifest.json", "{"}}),
         "inspect --from bundle --alveolus shop",
         {"manifest.json"},
         {}},
        // process, run, rollback
        {"ProcessMalformedDescriptor",
         bundle({{"bundle/kelpforge/kubernetes/config.yaml", "a: [\n"}}),
         "process --from bundle --alveolus shop --output rendered",
         {"'config' (", "line 2"},
         {"rendered"}},
        {"ProcessHostileDescriptorName",
         bundle({{"bundle/kelpforge/manifest.json",
                  R"({"alveoli":[{"name":"shop","descriptors":[{"name":"../../escaped"}]}]})"}}),
         "process --from bundle --alveolus shop --output rendered",
         {"escaped"},
         {"escaped.json", "escaped"}},
        {"ProcessNotAZip",
         {{"bundle.zip", "this is no zip"}},
         "process --from bundle.zip --alveolus shop",
         {"bundle.zip"},
         {}},
        {"RollbackServerHangsUp",
         bundle(),
         "rollback --from bundle --alveolus shop --previousFrom bundle --previousAlveolus shop" +
             kExplicit + "@HANGUP@",
         {"127.0.0.1:@HANGUP@"},
         {}},
        // hostile recipes: a dependency cycle, a script that never ends
        {"ProcessDependencyCycle",
         bundle({{"bundle/kelpforge/manifest.json",
                  R"({"alveoli":[{"name":"shop","dependencies":[{"name":"base"}]},)"
                  R"({"name":"base","dependencies":[{"name":"shop"}]}]})"}}),
         "process --from bundle --alveolus shop --output rendered",
         {"Dependency cycle: shop -> base -> shop"},
         {"rendered"}},
        {"ApplySelfDependency",
         bundle({{"bundle/kelpforge/manifest.json",
                  R"({"alveoli":[{"name":"shop","dependencies":[{"name":"shop"}],)"
                  R"("descriptors":[{"name":"config"}]}]})"}}),
         "apply --from bundle --alveolus shop" + kExplicit + "@HANGUP@",
         {"Dependency cycle: shop -> shop"},
         {}},
        {"LintDependencyCycle",
         bundle({{"bundle/kelpforge/manifest.json",
                  R"({"alveoli":[{"name":"shop","dependencies":[{"name":"shop"}]}]})"}}),
         "lint --from bundle --alveolus shop --output report.sarif",
         {"Dependency cycle: shop -> shop"},
         {"report.sarif"}},
        {"ProcessEndlessScript",
         bundle({{"bundle/kelpforge/manifest.json",
                  R"({"alveoli":[{"name":"shop","interpolateDescriptors":true,)"
                  R"("descriptors":[{"name":"config"}]}]})"},
                 {"bundle/kelpforge/kubernetes/config.yaml",
                  "kind: ConfigMap\ndata:\n  spin: '{{jsr223:while (true);}}'\n"}}),
         "process --from bundle --alveolus shop --output rendered -Dkelpforge.scripts.timeout=300",
         {"The script ran longer than 300 ms"},
         {"rendered"}},
        // helm, placeholder-extract
        {"HelmMalformedDescriptor",
         bundle({{"bundle/kelpforge/kubernetes/config.yaml", "a: [\n"}}),
         "helm --from bundle --alveolus shop --output chart",
         {"'config' (", "line 2"},
         {"chart"}},
        {"HelmNoSuchAlveolus",
         bundle(),
         "helm --from bundle --alveolus nosuch --output chart",
         {"nosuch"},
         {"chart"}},
        {"PlaceholderExtractUnknownOutputType",
         bundle(),
         "placeholder-extract --from bundle --alveolus shop --outputType PAPER",
         {"PAPER"},
         {}},
        // each message names its input: the descriptor, the path given, the kubeconfig entry
        // and file, the folder a report cannot go to, the folder a relative path was taken in
        {"ProcessMalformedJsonDescriptor",
         bundle({{"bundle/kelpforge/manifest.json",
                  R"({"alveoli":[{"name":"shop","descriptors":[{"name":"config.json"}]}]})"},
                 {"bundle/kelpforge/kubernetes/config.json", "{\"kind\": "}}),
         "process --from bundle --alveolus shop --output rendered",
         {"'config.json' (", "kubernetes/config.json", "line 1"},
         {"rendered"}},
        {"DeleteMalformedDescriptor",
         bundle({{"bundle/kelpforge/kubernetes/config.yaml", "a: [\n"}}),
         "delete --from bundle --alveolus shop" + kExplicit + "@HANGUP@",
         {"'config' (", "line 2"},
         {}},
        {"RollbackMalformedDescriptor",
         bundle({{"bundle/kelpforge/kubernetes/config.yaml", "a: [\n"}}),
         "rollback --from bundle --alveolus shop --previousFrom bundle --previousAlveolus shop" +
             kExplicit + "@HANGUP@",
         {"'config' (", "line 2"},
         {}},
        {"InspectFolderAsManifest",
         {{"recipes", "@DIR@"}},
         "inspect --manifest recipes",
         {"recipes'"},
         {}},
        {"ApplyMissingRelativeFrom",
         {},
         "apply --from nosuch/base" + kExplicit + "@HANGUP@",
         {"nosuch/base", "relative to the working folder"},
         {}},
        {"HttpGarbageCertificateAuthority",
         {{".kube/ca.pem", "garbage\n"},
          {".kube/config", "apiVersion: v1\nclusters:\n- name: c\n  cluster:\n    server: "
                           "https://127.0.0.1:1\n    certificate-authority: ca.pem\nusers:\n"
                           "- name: u\n  user:\n    token: t\ncontexts:\n- name: x\n"
                           "  context:\n    cluster: c\n    user: u\ncurrent-context: x\n"}},
         "http",
         {"ca.pem", "'c'", ".kube/config"},
         {}},
        {"HttpGarbageClientCertificateFile",
         {{".kube/cert.pem", "garbage\n"},
          {".kube/key.pem", "garbage\n"},
          {".kube/config",
           "apiVersion: v1\nclusters:\n- name: c\n  cluster:\n    server: "
           "https://127.0.0.1:1\n    insecure-skip-tls-verify: true\nusers:\n- name: u\n"
           "  user:\n    client-certificate: cert.pem\n    client-key: key.pem\n"
           "contexts:\n- name: x\n  context:\n    cluster: c\n    user: u\n"
           "current-context: x\n"}},
         "http",
         {"cert.pem", "'u'", ".kube/config"},
         {}},
        {"LintReportFolderBlocked",
         bundle({{"taken", "a file"}}),
         "lint --from bundle --alveolus shop --output taken/report.sarif --failLevel OFF",
         {"taken"},
         {}},
        {"DiffReportFolderBlocked",
         bundle({{"taken", "a file"}}),
         "diff --from bundle --alveolus shop --outputType FILE --dumpLocation taken/x.diff "
         "--kelpforge.kube.dryRun true" +
             kExplicit + "@HANGUP@",
         {"taken"},
         {}},
    };
    return all;
}

// Type names of the libraries and the standard library: the program's own error types, in the
// launcher's "type: message" and "Caused by:" lines, are the only ones a user should see.
const std::vector<std::string> kInternals{
    "std::",        "nlohmann", "basic_string", "terminate called", "what():", "Aborted",
    "Segmentation", "__cxx",    "boost::",      "httplib::",        "libzip",  "fy_"};

// Replaces every occurrence of the key. The search goes on behind the inserted value, so a value
// that contains the key is not replaced again. For "a@K@b@K@" with "1" the first hit at 1 gives
// "a1b@K@", the search resumes at 2, and the hit at 3 gives "a1b1". The key must not be empty, as
// an empty one is found at every position and the loop would not end.
std::string fill(std::string text, const std::string& key, const std::string& value) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        text.replace(at, key.size(), value);
        at += value.size();
    }
    return text;
}

// Holds no state: the test body creates the servers and the home folder itself, so nothing passes
// from one case to the next.
class BadInputSweepTest : public testing::TestWithParam<Case> {};

// The reasons to skip come first, before anything is started. Then the servers run, the input is
// written, the markers are replaced by real ports and the program is run once. What follows looks
// at the status, at standard error and at the files the run left in the home folder.
TEST_P(BadInputSweepTest, FailsCleanly) {
    const Case& c = GetParam();
    if (c.open != nullptr) {
        GTEST_SKIP() << "open finding: " << c.open;
    }
    // For a case of one word, such as "http", find() gives npos and substr() takes the whole text.
    std::string command = c.args.substr(0, c.args.find(' '));
    if (!sweep::known(command)) {
        GTEST_SKIP() << command << " is not in this build";
    }
    for (const auto& [name, text] : c.files) {
        // Permission bits do not hold back user 0, so the program would read the file and the
        // expected failure would not come. The effective user counts, as that is what the kernel
        // checks when a file is opened.
        if (text == "@UNREADABLE@" && ::geteuid() == 0) {
            GTEST_SKIP() << "run as root, every file is readable";
        }
    }
    // Both servers run for every case, needed or not, because ports() asks both for their number.
    // They are locals of the test so that they outlive the program's run.
    BrokenServer garbage(true);
    BrokenServer hangUp(false);
    support::ProgramRunner runner(c.name);
    for (const auto& [name, text] : c.files) {
        if (text == "@DIR@") {
            // Makes the parent folders too, so a case may name a nested folder without listing the
            // ones above it.
            fs::create_directories(runner.home() / name);
        } else if (text == "@UNREADABLE@") {
            // The text has to be written before the permissions are taken away; afterwards the
            // test itself could not open the file.
            fs::path file = runner.write(name, "secret: text\n");
            fs::permissions(file, fs::perms::none);
        } else {
            runner.write(name, text);
        }
    }
    auto ports = [&](std::string text) {
        return fill(fill(std::move(text), "@GARBAGE@", std::to_string(garbage.port())), "@HANGUP@",
                    std::to_string(hangUp.port()));
    };
    // The large value goes in last, so the port markers are searched for in the short text only.
    // 100000 characters stay below the 128 KiB that Linux commonly allows for a single argument,
    // so the program does start and has to refuse the value itself.
    std::string arguments = fill(ports(c.args), "@HUGE@", std::string(100000, 'x'));
    // Taken after the input is in place and before the program starts. Any earlier and the case's
    // own files would count as written by the run.
    const auto before = sweep::files(runner.home());
    // The program gets an HTTP timeout of its own, so a server that never answers properly should
    // end in a reported error and not in the time bound of the sweep. A run that exceeds the bound
    // comes back with the status kTimedOut.
    support::ProgramRun run =
        sweep::bounded(runner, arguments + " --kelpforge.kube.http.timeout 5000");

    EXPECT_NE(run.status, sweep::kTimedOut)
        << "did not end within " << sweep::kBoundSeconds << " s";
    // Exactly 1 and not merely non-zero: a crash also gives a non-zero status, for instance 139
    // after a segmentation fault. Only the first 2000 characters are shown, to keep the report
    // short.
    EXPECT_EQ(run.status, 1) << run.err.substr(0, 2000);
    for (const auto& part : c.expected) {
        // Only standard error is searched, so a message printed to standard output does not count.
        EXPECT_NE(run.err.find(ports(part)), std::string::npos)
            << "standard error does not name " << ports(part) << ":\n"
            << run.err.substr(0, 2000);
    }
    for (const auto& internal : kInternals) {
        // A plain substring search. "terminate called" and "what():" are what the C++ runtime
        // prints for an exception nobody caught, so they also reveal a crash that the status alone
        // would not explain.
        EXPECT_EQ(run.err.find(internal), std::string::npos)
            << "standard error shows " << internal << ":\n"
            << run.err.substr(0, 2000);
    }
    // The library's own error kinds spelled out as the program's message are internals too.
    EXPECT_EQ(run.err.find("filesystem error"), std::string::npos) << run.err.substr(0, 2000);
    // Asks for the path itself, so a folder that was made and left behind is noticed too, such as
    // bundle/target after a refused build.
    for (const auto& name : c.absent) {
        EXPECT_FALSE(fs::exists(runner.home() / name)) << name << " was left behind";
    }
    // Nothing half-written: whatever the run wrote is one of the few files a failed run may keep.
    for (const auto& [name, content] : sweep::written(before, sweep::files(runner.home()))) {
        // deploy builds first: its bundle is complete when the upload fails.
        bool kept = name.starts_with(".m2/") || name.starts_with("logs/") ||
                    (command == "deploy" && name.starts_with("bundle/target/"));
        // One expectation for each file, so a failing case lists all its leftovers at once. A file
        // in bundle/target/ passes for deploy but fails for build, which must refuse the input
        // before packing anything.
        EXPECT_TRUE(kept) << name << " was written by a failed run";
    }
    // The error stays readable: a huge input is not echoed whole.
    EXPECT_LT(run.err.size(), 64U * 1024U) << "standard error holds " << run.err.size() << " bytes";
    for (const auto& [name, text] : c.files) {
        if (text == "@UNREADABLE@") {
            // Undoes perms::none from the setup, so no unreadable file stays behind in the home
            // folder. The checks above are EXPECTs and not ASSERTs, which is what lets a failing
            // case still get here.
            fs::permissions(runner.home() / name, fs::perms::owner_all);
        }
    }
}

// Creates one test per entry of cases(), so a single case can be chosen with a filter, for
// instance Commands/BadInputSweepTest.FailsCleanly/HttpGarbageServer.
INSTANTIATE_TEST_SUITE_P(Commands, BadInputSweepTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                             // Without this function googletest would number the cases, and a case
                             // added in the middle would rename those after it.
                             return std::string(info.param.name);
                         });

// Hostile output targets: links planted inside the folders the commands fill, pointing at a file
// and a folder outside, and report targets that are no regular file. Each run must succeed
// without writing through a link (the file and the folder outside stay as they were), leave a
// regular file where the link was, and write into a FIFO or /dev/stdout rather than replace it.
struct TargetCase {
    // Bound by the same rules as the name of a Case: letters, digits and underscores, unique in
    // its list.
    const char* name;
    // Written into the home over the recipe folder of `bundle()`: a value "@LINK:<to>" makes a
    // link to <to>, "@FIFO@" a FIFO (read while the command runs).
    std::map<std::string, std::string> files;
    // The first word is the command, as in a Case.
    std::string args; // may hold @API@, the port of an API server stand-in
    // Files that must be regular afterwards and hold the text.
    std::map<std::string, std::string> written;
    // What the FIFO, or standard output, must have received.
    std::string streamed;
};

// The link targets in the cases have to lead here. A relative link is resolved from the folder
// that holds it, so rendered/config needs ../victim.txt, while bundle/target/shop-1.0.0.jar, one
// level deeper, needs ../../victim.txt.
const char* const kVictim = "victim.txt";
// Stays empty in a good run; anything found in it was written through a linked folder.
const char* const kVictimFolder = "victims";

// The entries give name, files, args, written and streamed. An empty text in `written`, as for the
// placeholder files, asks only for a regular file, because an empty string is found in any
// content. An empty `streamed` turns the stream check off. Each link stands where the command will
// write, either as the file itself or as a folder on the way to it.
const std::vector<TargetCase>& targetCases() {
    static const std::vector<TargetCase> all{
        {"ProcessFolderHoldsALink",
         {{"rendered/config", "@LINK:../victim.txt"}},
         "process --from bundle --alveolus shop --output rendered",
         {{"rendered/config", "ConfigMap"}},
         ""},
        {"ProcessConcatIntoAFifo",
         {{"rendered.fifo", "@FIFO@"}},
         "process --from bundle --alveolus shop --output rendered.fifo --concat true",
         {},
         "ConfigMap"},
        {"HelmChartHoldsLinks",
         {{"chart/Chart.yaml", "@LINK:../victim.txt"}, {"chart/templates", "@LINK:../victims"}},
         "helm --from bundle --alveolus shop --output chart",
         {{"chart/Chart.yaml", "apiVersion: v2"},
          {"chart/templates/shop.config.yaml", "ConfigMap"}},
         ""},
        {"PlaceholderExtractFolderHoldsLinks",
         {{"extract/placeholders.properties", "@LINK:../victim.txt"},
          {"extract/placeholders.completion.properties", "@LINK:../victim.txt"},
          {"extract/placeholders.adoc", "@LINK:../victim.txt"}},
         "placeholder-extract --from bundle --alveolus shop --outputType FILE --dumpLocation "
         "extract",
         {{"extract/placeholders.properties", ""},
          {"extract/placeholders.completion.properties", ""},
          {"extract/placeholders.adoc", ""}},
         ""},
        {"Yaml2JsonFolderHoldsLinks",
         {{"yamls/a.yaml", kConfig},
          {"yamls/sub/b.yaml", kConfig},
          {"jsons/a.json", "@LINK:../victim.txt"},
          {"jsons/sub", "@LINK:../victims"}},
         "yaml2json --input yamls --output jsons",
         {{"jsons/a.json", "ConfigMap"}, {"jsons/sub/b.json", "ConfigMap"}},
         ""},
        {"NewProjectFolderHoldsLinks",
         {{"demo/pom.xml", "@LINK:../victim.txt"}, {"demo/kelpforge", "@LINK:../victims"}},
         "new --group com.example --artifact demo --force true",
         {{"demo/pom.xml", "<artifactId>demo</artifactId>"},
          {"demo/kelpforge/manifest.json", "alveoli"}},
         ""},
        {"AddAlveolusFolderHoldsLinks",
         {{"bundle/kelpforge/kubernetes", "@LINK:../../victims"}},
         "add-alveolus --alveolus web --image nginx --manifest bundle/kelpforge/manifest.json",
         {{"bundle/kelpforge/kubernetes/web.deployment.yaml", "nginx"}},
         ""},
        {"BuildFolderHoldsALink",
         {{"bundle/target/shop-1.0.0.jar", "@LINK:../../victim.txt"}},
         "build --dir bundle --group com.example --artifact shop --version 1.0.0 "
         "--deployInLocalRepository false",
         {{"bundle/target/shop-1.0.0.jar", "kelpforge/manifest.json"}},
         ""},
        {"LintReportIntoAFifo",
         {{"report.fifo", "@FIFO@"}},
         "lint --from bundle --alveolus shop --output report.fifo --failLevel OFF",
         {},
         "\"version\":\"2.1.0\""},
        {"LintReportToStandardOutput",
         {},
         "lint --from bundle --alveolus shop --output /dev/stdout --failLevel OFF",
         {},
         "\"version\":\"2.1.0\""},
        {"DiffReportIntoAFifo",
         {{"report.fifo", "@FIFO@"}},
         "diff --from bundle --alveolus shop --outputType FILE --dumpLocation report.fifo" +
             kExplicit + "@API@",
         {},
         "config"},
        {"DiffReportToStandardOutput",
         {},
         "diff --from bundle --alveolus shop --outputType FILE --dumpLocation /dev/stdout" +
             kExplicit + "@API@",
         {},
         "config"},
    };
    return all;
}

// Reads a FIFO, without blocking the writer's opening, until told to stop.
class FifoReader {
public:
    // With O_NONBLOCK the reading end opens at once although nobody writes yet, and from then on a
    // writer's open does not block either. O_CLOEXEC keeps the descriptor out of the program under
    // test. If the open fails, fd_ is -1: poll ignores a negative descriptor, so the thread just
    // waits for stop(), which then gives an empty text.
    explicit FifoReader(const fs::path& fifo)
        : fd_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), thread_([this] { run(); }) {
    }
    // A std::thread destroyed while still joinable ends the whole process, so a test that leaves
    // early through an ASSERT needs this call too.
    ~FifoReader() { stop(); }
    // The thread holds a pointer to this object and the descriptor is closed exactly once, so
    // neither can be shared with a copy. Declaring these also leaves the class without a move.
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    // Everything read once the writer is gone.
    const std::string& stop() {
        // Order matters here: set the flag, wait for the thread, then read the rest on the calling
        // thread. Call it only after the writer has finished, since what is written later is lost
        // once the descriptor is closed.
        stopping_.store(true);
        // False on a second call, so the destructor may call stop() again after the test has done
        // so.
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            // Picks up what arrived between the thread's last read and the flag. Without it,
            // output written just before the program ended could be missing.
            drain();
            ::close(fd_);
            // Marks the descriptor as closed, so that a later call neither reads from it nor
            // closes a number that may belong to another file by then.
            fd_ = -1;
        }
        // The reference stays valid only as long as the reader does; the test copies the text.
        return read_;
    }

private:
    void run() {
        while (!stopping_.load()) {
            pollfd ready{fd_, POLLIN, 0};
            // Wakes at least every 50 ms to look at the flag, which limits how long stop() waits
            // for the thread when no data comes.
            if (::poll(&ready, 1, 50) > 0) {
                drain();
            }
        }
    }
    void drain() {
        char buffer[4096];
        // Reads until nothing is left for now. read() gives 0 when no writer has the FIFO open and
        // -1 when one has but the pipe is empty; both end the loop. This relies on O_NONBLOCK, as
        // a blocking read would hang in the second case and stop() would never get its thread
        // back.
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            read_.append(buffer, static_cast<size_t>(n));
        }
    }

    int fd_;
    // Needs no lock: the thread alone appends to it until it is joined, and the caller touches it
    // only after that.
    std::string read_;
    // Set by the thread that calls stop() and read by the reader thread, hence atomic.
    std::atomic<bool> stopping_{false};
    // Must stay the last member. Members are initialised in the order of declaration, and the
    // thread uses the three above as soon as it starts.
    std::thread thread_;
};

// Without state, like the fixture of the input sweep; every case builds its own home folder.
class OutputTargetSweepTest : public testing::TestWithParam<TargetCase> {};

// Here the run has to succeed, unlike in the input sweep. The recipe folder is written first, then
// the file and folder outside, then the links and FIFOs of the case. After the run the test checks
// that the outside is untouched, that the links gave way to regular files and that a stream
// received its text.
TEST_P(OutputTargetSweepTest, WritesNothingThroughALink) {
    const TargetCase& c = GetParam();
    std::string command = c.args.substr(0, c.args.find(' '));
    if (!sweep::known(command)) {
        GTEST_SKIP() << command << " is not in this build";
    }
    // The diff cases need a server that really answers, since their runs must end with status 0.
    // The other cases start it as well but do not use its port.
    testsupport::apiserver::ApiServer api;
    support::ProgramRunner runner(c.name);
    // Comes before the files of the case, so that a link can take the place of a part of the
    // recipe.
    for (const auto& [name, text] : bundle()) {
        runner.write(name, text);
    }
    // The target must exist and hold a known text: any write through a link then shows as a
    // changed content.
    runner.write(kVictim, "precious");
    fs::create_directories(runner.home() / kVictimFolder);
    std::unique_ptr<FifoReader> reader;
    for (const auto& [name, text] : c.files) {
        fs::path path = runner.home() / name;
        // Neither a link nor a FIFO brings its parent folders along, and folders such as rendered
        // or chart do not exist yet.
        fs::create_directories(path.parent_path());
        if (text.starts_with("@LINK:")) {
            // A link cannot be created where something already exists. In
            // AddAlveolusFolderHoldsLinks the path is the recipe's kubernetes folder with
            // config.yaml in it, so it has to be removed with its content.
            fs::remove_all(path);
            // Cuts off the six characters of "@LINK:", so "@LINK:../victim.txt" links to
            // ../victim.txt. The target is stored as it stands and is relative to the folder of
            // the link, not to the home folder.
            fs::create_symlink(text.substr(6), path);
        } else if (text == "@FIFO@") {
            // An ASSERT, because without the FIFO the program would create an ordinary file and
            // the rest of the test would say nothing.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            // Has to be open before the program runs: opening a FIFO for writing blocks until
            // there is a reader, and the run would hit its time bound. There is one reader, so a
            // case can have one FIFO at most.
            reader = std::make_unique<FifoReader>(path);
        } else {
            runner.write(name, text);
        }
    }
    std::string arguments = fill(c.args, "@API@", std::to_string(api.port()));
    support::ProgramRun run = sweep::bounded(runner, arguments);
    // The program has ended by now, so stop() finds all it wrote. Cases without a FIFO are judged
    // by standard output, which is where a report sent to /dev/stdout arrives.
    std::string streamed = reader ? reader->stop() : run.out;

    EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
    // Compares the whole content, so text appended through the link is noticed as well as a
    // replacement.
    EXPECT_EQ(support::TemporaryFolder::read(runner.home() / kVictim), "precious")
        << "written through a link";
    EXPECT_TRUE(fs::is_empty(runner.home() / kVictimFolder)) << "written through a folder link";
    for (const auto& [name, text] : c.written) {
        fs::path path = runner.home() / name;
        // Both checks are needed. is_symlink looks at the path itself, while is_regular_file
        // follows a link, so a link left pointing at victim.txt would pass the second check alone.
        EXPECT_FALSE(fs::is_symlink(path)) << name << " is still a link";
        EXPECT_TRUE(fs::is_regular_file(path)) << name << " was not written";
        // Looks for the text in the raw bytes. This works for the jar too, because a zip archive
        // stores the names of its entries uncompressed, so kelpforge/manifest.json can be found in
        // it.
        EXPECT_NE(support::TemporaryFolder::read(path).find(text), std::string::npos)
            << name << " does not hold " << text;
    }
    for (const auto& [name, text] : c.files) {
        if (text == "@FIFO@") {
            // Writing a temporary file and renaming it over the target suits a regular file, but
            // here it would leave an ordinary file in place of the FIFO and the reader would get
            // nothing.
            EXPECT_TRUE(fs::is_fifo(runner.home() / name)) << name << " was replaced";
        }
    }
    // The link cases leave this text empty, as their result is judged by the files alone.
    if (!c.streamed.empty()) {
        EXPECT_NE(streamed.find(c.streamed), std::string::npos)
            << "the stream did not receive " << c.streamed << ":\n"
            << streamed.substr(0, 2000);
    }
}

// The prefix Commands may be used again because the suite is a different one; a full name reads
// Commands/OutputTargetSweepTest.WritesNothingThroughALink/LintReportIntoAFifo.
INSTANTIATE_TEST_SUITE_P(Commands, OutputTargetSweepTest, testing::ValuesIn(targetCases()),
                         [](const testing::TestParamInfo<TargetCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace kelpforge::e2e
