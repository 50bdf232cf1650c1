// Every command of the built program, run with a distinct canary value in every place a secret
// can come from, in its normal, verbose, dry-run and failing forms, logging at FINEST to the
// console and to a file: no canary (nor its Base64 form) may show in standard output, standard
// error, a log file or a file the run wrote, unless the command's table row says it is meant to.

#include "e2e/Sweep.hpp"

#include "ApiServer.hpp"
#include "support/LoopbackServer.hpp"
#include "support/LoopbackSockets.hpp"
#include "support/ProxyStandIn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kelpforge::e2e {
namespace {

namespace fs = std::filesystem;
using sweep::shellWord;
using testsupport::apiserver::ApiServer;
using testsupport::apiserver::Json;

// Where a secret comes from; each has a canary of its own, so a finding names its source.
enum class Source {
    KubeconfigToken,
    BasicPassword,
    TokenFile,
    ClientKeyFile,
    ClientKeyData,
    ExplicitToken,
    ProxyPassword,
    MavenPassword,
    MavenCipheredPassword,
    MasterPassword,
    CipherValue,
    CipherMasterPassword,
    NewMasterPassword,
    ServerPasswordOption,
    SecretData,
    SecretStringData,
    LastApplied,
    ServiceAccountSecret,
    UrlUserInfo,
    ArgoParameter,
    ProcessSetting,
    // A value read through a placeholder nested in a function placeholder's name.
    NestedPlaceholder,
    ServerUrlUserInfo,
};

struct Canary {
    Source source;
    const char* name;
    std::string text; // the client keys' canaries are filled in from the generated keys
};

std::vector<Canary>& canaries() {
    static std::vector<Canary> all{
        {Source::KubeconfigToken, "kubeconfig token", "KFCANARYkubetokenQ7f3a"},
        {Source::BasicPassword, "kubeconfig basic password", "KFCANARYbasicpwQ91c2"},
        {Source::TokenFile, "kubeconfig token file", "KFCANARYtokenfileQ44d1"},
        {Source::ClientKeyFile, "client key file", ""},
        {Source::ClientKeyData, "client-key-data", ""},
        {Source::ExplicitToken, "kelpforge.kube.token", "KFCANARYexplicitQ0a9b"},
        {Source::ProxyPassword, "proxy password", "KFCANARYproxypwQ5e8b"},
        {Source::MavenPassword, "Maven settings password", "KFCANARYmvnplainQ2a7c"},
        {Source::MavenCipheredPassword, "Maven ciphered password", "KFCANARYmvncipherQ8b3e"},
        {Source::MasterPassword, "Maven master password", "KFCANARYmasterQ6d0f"},
        {Source::CipherValue, "cipher --value", "KFCANARYciphervalQ1b9a"},
        {Source::CipherMasterPassword, "cipher --masterPassword", "KFCANARYciphermasterQ3c4d"},
        {Source::NewMasterPassword, "create-master-password --password", "KFCANARYnewmasterQ77aa"},
        {Source::ServerPasswordOption, "cipher-password --password", "KFCANARYsrvpwQ88bb"},
        {Source::SecretData, "Secret data", "KFCANARYsecretdataQ0e1f"},
        {Source::SecretStringData, "Secret stringData", "KFCANARYstringdataQ5a6b"},
        {Source::LastApplied, "last-applied annotation", "KFCANARYlastappliedQ7c8d"},
        {Source::ServiceAccountSecret, "service-account secret", "KFCANARYsatokenQ9f9f"},
        {Source::UrlUserInfo, "URL user information", "KFCANARYuserinfoQ9e0f"},
        {Source::ArgoParameter, "Argo CD parameter", "KFCANARYargocdQ2b3c"},
        {Source::ProcessSetting, "-D setting", "KFCANARYdsettingQ4d5e"},
        {Source::NestedPlaceholder, "nested placeholder value", "KFCANARYnestedQ6e7f"},
        {Source::ServerUrlUserInfo, "kubeconfig server user information", "KFCANARYserverQ8a9b"},
    };
    return all;
}

const std::string& canary(Source source) {
    for (const auto& c : canaries()) {
        if (c.source == source) {
            return c.text;
        }
    }
    throw std::logic_error("no canary");
}

// How the kubeconfig user (or the explicit connection) authenticates.
enum class Auth { Token, Basic, TokenFile, ClientKeyFile, ClientKeyData, Explicit, Proxy };
const std::vector<std::pair<Auth, const char*>> kAuths{
    {Auth::Token, "token"},
    {Auth::Basic, "basic"},
    {Auth::TokenFile, "tokenFile"},
    {Auth::ClientKeyFile, "clientKeyFile"},
    {Auth::ClientKeyData, "clientKeyData"},
    {Auth::Explicit, "explicit"},
    {Auth::Proxy, "proxy"},
};

// The server every connection of a form goes to.
enum class Form { Normal, Verbose, DryRun, Status401, Status404, Status500, HangUp };
const std::vector<std::pair<Form, const char*>> kForms{
    {Form::Normal, "normal"},  {Form::Verbose, "verbose"}, {Form::DryRun, "dry-run"},
    {Form::Status401, "401"},  {Form::Status404, "404"},   {Form::Status500, "500"},
    {Form::HangUp, "hang-up"},
};

// One command of the table. `args` may hold @KUBE@ (the cluster's base URL) and @PORT@ (its
// port). `meant` lists the sources whose value the command is meant to show, on standard output
// or its log, when it succeeds; `meantFiles` those it is meant to write into a file it creates.
struct Row {
    const char* name;
    const char* args;
    std::set<Source> meant;
    std::set<Source> meantFiles;
    // A finding not fixed yet: the row is skipped with this reason.
    const char* open = nullptr;
};

const std::set<Source> kResolvedIntoSecret{Source::MavenCipheredPassword, Source::ArgoParameter,
                                           Source::ServiceAccountSecret, Source::NestedPlaceholder};
const std::set<Source> kServedSecret{Source::SecretData, Source::SecretStringData,
                                     Source::LastApplied};

const std::vector<Row>& rows() {
    static const std::vector<Row> all{
        {"help", "help", {}, {}},
        {"version", "version", {}, {}},
        {"completion", "completion --comp.line 'kelpforge apply --' --comp.point 18", {}, {}},
        {"completionValues",
         "completion --comp.line 'kelpforge apply --alveolus ' --comp.point 27",
         {},
         {}},
        {"httpApi", "http --path /api/v1/namespaces/default/configmaps", {}, {}},
        // The body the user asked for is the Secret as the server has it.
        {"httpSecret", "http --path /api/v1/namespaces/default/secrets/db", kServedSecret, {}},
        {"httpWholeResponse",
         "http --path /api/v1/namespaces/default/secrets/db --payloadOnly false --failOnError "
         "false",
         kServedSecret,
         {}},
        {"httpUserInfoUrl",
         "http --path http://admin:KFCANARYuserinfoQ9e0f@127.0.0.1:@PORT@/api/",
         {},
         {}},
        {"httpPost",
         "http --method POST --path /api/v1/namespaces/default/secrets --payload "
         "'{\"apiVersion\":\"v1\",\"kind\":\"Secret\",\"metadata\":{\"name\":\"posted\"},"
         "\"stringData\":{\"p\":\"KFCANARYstringdataQ5a6b\"}}'",
         kServedSecret,
         {}},
        {"new", "new --group com.example --artifact demo", {}, {}},
        {"addAlveolus",
         "add-alveolus --alveolus web --image nginx --manifest bundle/kelpforge/manifest.json",
         {},
         {}},
        {"yaml2json", "yaml2json --input yamls --output jsons", {}, {}},
        {"cipher",
         "cipher --value KFCANARYciphervalQ1b9a --masterPassword KFCANARYciphermasterQ3c4d",
         {},
         {}},
        // Deciphering shows the value: that is what it is for.
        {"decipher",
         "decipher --value @CIPHERED@ --masterPassword KFCANARYciphermasterQ3c4d",
         {Source::CipherValue},
         {}},
        {"createMasterPassword",
         "create-master-password --password KFCANARYnewmasterQ77aa",
         {},
         {}},
        {"createMasterPasswordAuto",
         "create-master-password -Dkelpforge.maven.cache=fresh/repository",
         {},
         {}},
        {"cipherPassword", "cipher-password --password KFCANARYsrvpwQ88bb", {}, {}},
        {"build", "build --dir bundle --group com.example --artifact shop --version 1.0.0", {}, {}},
        {"deploy",
         "deploy --dir bundle --group com.example --artifact shop --version 1.0.0 --nexusBaseApi "
         "http://deployer:KFCANARYuserinfoQ9e0f@127.0.0.1:@PORT@/nexus",
         {},
         {}},
        {"deploySettings",
         "deploy --dir bundle --group com.example --artifact shop --version 1.0.0 --nexusBaseApi "
         "http://127.0.0.1:@PORT@/nexus --serverId nexus",
         {},
         {}},
        {"versions", "versions --group com.example --artifact shop", {}, {}},
        {"checkUpdate",
         "check-update --repository http://reader:KFCANARYuserinfoQ9e0f@127.0.0.1:@PORT@/repo "
         "--update true --installLocation bin/kelpforge",
         {},
         {}},
        {"lint", "lint --from bundle --alveolus shop --output lint.sarif --failLevel OFF", {}, {}},
        {"listLintRules", "list-lint-rules", {}, {}},
        {"apply", "apply --from bundle --alveolus shop", {}, {}},
        {"delete", "delete --from bundle --alveolus shop --awaitTimeout 2000", {}, {}},
        {"diff", "diff --from bundle --alveolus shop", {}, {}},
        {"diffFile",
         "diff --from bundle --alveolus shop --outputType FILE --dumpLocation out/kelpforge.diff",
         {},
         {}},
        {"inspect", "inspect --from bundle --alveolus shop --verbose true", {}, {}},
        {"process", "process --from bundle --alveolus shop", {}, {}},
        // Argo CD reads the rendered objects, Secrets included, from standard output.
        {"processStdout",
         "process --from bundle --alveolus shop --output stdout",
         kResolvedIntoSecret,
         {}},
        // A rendered descriptor folder is the rendering the user asked for.
        {"processFolder",
         "process --from bundle --alveolus shop --output rendered",
         {},
         kResolvedIntoSecret},
        {"run", "run --from bundle --alveolus shop", kResolvedIntoSecret, {}},
        {"rollback",
         "rollback --from bundle --alveolus shop --previousFrom bundle --previousAlveolus shop "
         "--awaitTimeout 2000 --pause 0",
         {},
         {}},
        {"helm", "helm --from bundle --alveolus shop --output chart", {}, {}},
        {"placeholderExtract",
         "placeholder-extract --from bundle --alveolus shop --outputType FILE --dumpLocation "
         "extract",
         {},
         {}},
        {"placeholderExtractArgo",
         "placeholder-extract --from bundle --alveolus shop --outputType ARGOCD",
         {},
         {}},
    };
    return all;
}

// The recipe: a Secret made from credential placeholders and a ConfigMap, in one alveolus.
const char* const kManifest =
    R"({"alveoli":[{"name":"shop","version":"1.0.0","descriptors":[)"
    R"({"name":"secret","interpolate":true},{"name":"config","interpolate":true}]}]})";
const char* const kSecretDescriptor =
    "apiVersion: v1\nkind: Secret\nmetadata:\n  name: db\n  namespace: default\n"
    "stringData:\n  maven: '{{kelpforge-maven-server-password:nexus}}'\n"
    "  argo: '{{app.db.password}}'\n"
    "  sa: '{{kubernetes.default.serviceaccount.deployer.secrets.deployer-token.data.token.1}}'\n"
    "data:\n  token: '{{kelpforge-base64:{{db.token}}}}'\n";
const char* const kConfigDescriptor =
    "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: config\n  namespace: default\n"
    "data:\n  mode: '{{app.mode:-plain}}'\n";

// The key pairs of the two client-key sources, made once per process; their folder goes when
// the process ends.
struct Keys {
    support::TemporaryFolder folder{"canary-pki"};
    support::TestPki pki{folder.path()};
    support::TestPki::Issued fileKey = pki.issue("file-client", "DNS:localhost", true);
    support::TestPki::Issued dataKey = pki.issue("data-client", "DNS:localhost", true);
};

Keys& keys() {
    static Keys made;
    return made;
}

// A line from the middle of a PEM key: it stands for the whole key.
std::string keyLine(const fs::path& key) {
    std::istringstream lines(support::TestPki::readFile(key));
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    return line;
}

// Answers every request with one status, or hangs up without answering.
class FailingServer {
public:
    explicit FailingServer(int status) {
        server_.handle([status](const support::LoopbackServer::Request&) {
            support::LoopbackServer::Answer answer;
            answer.status = status;
            answer.contentType = "application/json";
            answer.body = R"({"kind":"Status","apiVersion":"v1","status":"Failure","code":)" +
                          std::to_string(status) + "}";
            return answer;
        });
    }
    int port() const { return server_.port(); }

private:
    support::LoopbackServer server_;
};

class HangUpServer {
public:
    HangUpServer() {
        port_ = listener_.start([](int fd, const std::atomic<bool>& stopping) {
            support::Stream stream(fd, nullptr, stopping);
            (void)stream.readHead();
        });
    }
    int port() const { return port_; }

private:
    support::LoopbackListener listener_;
    int port_ = 0;
};

Json secretObject() {
    Json lastApplied{{"apiVersion", "v1"},
                     {"kind", "Secret"},
                     {"metadata", {{"name", "db"}, {"namespace", "default"}}},
                     {"stringData", {{"password", canary(Source::LastApplied)}}}};
    return Json{{"apiVersion", "v1"},
                {"kind", "Secret"},
                {"metadata",
                 {{"name", "db"},
                  {"namespace", "default"},
                  {"annotations",
                   {{"kubectl.kubernetes.io/last-applied-configuration", lastApplied.dump()}}}}},
                {"data", {{"password", sweep::base64(canary(Source::SecretData))}}},
                {"stringData", {{"other", canary(Source::SecretStringData)}}}};
}

void seed(ApiServer& server) {
    server.seed(secretObject());
    server.seed(Json{{"apiVersion", "v1"},
                     {"kind", "ServiceAccount"},
                     {"metadata", {{"name", "deployer"}, {"namespace", "default"}}},
                     {"secrets", Json::array({Json{{"name", "deployer-token-x1"}}})}});
    server.seed(Json{{"apiVersion", "v1"},
                     {"kind", "Secret"},
                     {"metadata", {{"name", "deployer-token-x1"}, {"namespace", "default"}}},
                     {"type", "kubernetes.io/service-account-token"},
                     {"data", {{"token", sweep::base64(canary(Source::ServiceAccountSecret))}}}});
}

struct Finding {
    std::string where;
    std::string source;
    std::string form;
};

class SecretCanarySweepTest : public testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() {
        Keys& k = keys();
        for (auto& c : canaries()) {
            if (c.source == Source::ClientKeyFile) {
                c.text = keyLine(k.fileKey.privateKey);
            } else if (c.source == Source::ClientKeyData) {
                c.text = keyLine(k.dataKey.privateKey);
            }
        }
        // The ciphered forms are made by the program itself, with Maven's public pass phrase
        // for the master password.
        support::ProgramRunner maker("canary-cipher");
        masterCiphered_ = cipher(maker, canary(Source::MasterPassword), "settings.security");
        mavenCiphered_ =
            cipher(maker, canary(Source::MavenCipheredPassword), canary(Source::MasterPassword));
        valueCiphered_ =
            cipher(maker, canary(Source::CipherValue), canary(Source::CipherMasterPassword));
    }

    static std::string cipher(const support::ProgramRunner& maker, const std::string& value,
                              const std::string& master) {
        support::ProgramRun run = maker.run("cipher --value " + shellWord(value) +
                                            " --masterPassword " + shellWord(master));
        std::string out = run.out;
        size_t open = out.rfind('{');
        size_t close = out.find('}', open == std::string::npos ? 0 : open);
        if (run.status != 0 || open == std::string::npos || close == std::string::npos) {
            ADD_FAILURE() << "cipher did not run: " << run.out << run.err;
            return "{}";
        }
        return out.substr(open, close - open + 1);
    }

    // Plants every source into a fresh home and gives the extra arguments and environment.
    struct Planted {
        std::string arguments;
        std::string environment;
    };
    Planted plant(const support::ProgramRunner& runner, Auth auth, const std::string& server) {
        const fs::path home = runner.home();
        Keys& k = keys();
        std::string user;
        switch (auth) {
        case Auth::Token:
        case Auth::Proxy:
        case Auth::Explicit:
            user = "    token: " + canary(Source::KubeconfigToken) + "\n";
            break;
        case Auth::Basic:
            user = "    username: alice\n    password: " + canary(Source::BasicPassword) + "\n";
            break;
        case Auth::TokenFile:
            runner.write("kube/token", canary(Source::TokenFile) + "\n");
            user = "    tokenFile: " + (home / "kube/token").string() + "\n";
            break;
        case Auth::ClientKeyFile:
            user = "    client-certificate: " + k.fileKey.certificate.string() +
                   "\n    client-key: " + k.fileKey.privateKey.string() + "\n";
            break;
        case Auth::ClientKeyData:
            user = "    client-certificate-data: " +
                   sweep::base64(support::TestPki::readFile(k.dataKey.certificate)) +
                   "\n    client-key-data: " +
                   sweep::base64(support::TestPki::readFile(k.dataKey.privateKey)) + "\n";
            break;
        }
        // The cluster's URL carries user information, as some kubeconfigs do.
        std::string withUser = server;
        withUser.insert(withUser.find("//") + 2, "kube:" + canary(Source::ServerUrlUserInfo) + "@");
        runner.write(".kube/config", "apiVersion: v1\nkind: Config\ncurrent-context: sweep\n"
                                     "clusters:\n- name: sweep\n  cluster:\n    server: " +
                                         withUser +
                                         "\ncontexts:\n- name: sweep\n  context:\n    cluster: "
                                         "sweep\n    user: sweeper\n    namespace: default\n"
                                         "users:\n- name: sweeper\n  user:\n" +
                                         user);
        runner.write(".m2/settings.xml",
                     "<settings><servers>"
                     "<server><id>nexus</id><username>deployer</username><password>" +
                         mavenCiphered_ +
                         "</password></server>"
                         "<server><id>127.0.0.1</id><username>reader</username><password>" +
                         canary(Source::MavenPassword) +
                         "</password></server>"
                         "<server><id>kelpforge.127.0.0.1</id><username>reader</username>"
                         "<password>" +
                         canary(Source::MavenPassword) +
                         "</password></server></servers></settings>");
        runner.write(".m2/settings-security.xml", "<settingsSecurity><master>" + masterCiphered_ +
                                                      "</master></settingsSecurity>");
        runner.write("bundle/kelpforge/manifest.json", kManifest);
        runner.write("bundle/kelpforge/kubernetes/secret.yaml", kSecretDescriptor);
        runner.write("bundle/kelpforge/kubernetes/config.yaml", kConfigDescriptor);
        runner.write("bundle/pom.xml",
                     "<project><groupId>com.example</groupId><artifactId>shop</artifactId>"
                     "<version>1.0.0</version></project>");
        runner.write("yamls/a.yaml", "kind: ConfigMap\ndata:\n  mode: plain\n");
        runner.write("bin/kelpforge", "#!/bin/sh\n");

        Planted planted;
        planted.arguments =
            " -Duser.home=" + shellWord(home.string()) + " -D.level=FINEST" +
            " -Dio.tavoro.kelpforge.level=FINEST -D.handlers=std,file" +
            " -Dio.tavoro.logging.jul.handler.LocalFileHandler.filenamePattern=" +
            shellWord((home / "logs/run.%s.%03d.log").string()) +
            " -Dapp.api.key=" + canary(Source::ProcessSetting) +
            " -Ddb.token=" + canary(Source::NestedPlaceholder) +
            " --kelpforge.kube.http.timeout 5000" + " --kelpforge.maven.repositories.release " +
            shellWord(server + "/repo") + " --kelpforge.maven.repositories.downloads.enabled true";
        std::string parameters =
            R"([{"name":"app.db.password","string":")" + canary(Source::ArgoParameter) + R"("}])";
        planted.environment = "ARGOCD_APP_PARAMETERS=" + shellWord(parameters) +
                              " KELPFORGE_KUBE_PROXY_PASSWORD=" + canary(Source::ProxyPassword);
        if (auth == Auth::Explicit) {
            planted.arguments += " --kubeconfig explicit --kelpforge.kube.api " + shellWord(server);
            planted.environment += " KELPFORGE_KUBE_TOKEN=" + canary(Source::ExplicitToken);
        }
        if (auth == Auth::Proxy) {
            planted.arguments +=
                " --kelpforge.kube.proxy.host 127.0.0.1 --kelpforge.kube.proxy.port " +
                std::to_string(proxy_->port()) + " --kelpforge.kube.proxy.username proxier";
        }
        return planted;
    }

    static std::string fill(std::string text, const std::string& key, const std::string& value) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
            text.replace(at, key.size(), value);
            at += value.size();
        }
        return text;
    }

    // Every canary (and its Base64 form) found in `text` that `allowed` does not cover.
    static void scan(const std::string& where, const std::string& text,
                     const std::set<Source>& allowed, const std::string& form,
                     std::vector<Finding>& findings) {
        for (const auto& c : canaries()) {
            if (allowed.count(c.source) != 0 || c.text.empty()) {
                continue;
            }
            for (const std::string& shape :
                 {c.text, sweep::base64(c.text), sweep::base64("alice:" + c.text),
                  sweep::base64("proxier:" + c.text)}) {
                if (text.find(shape) != std::string::npos) {
                    findings.push_back({where, c.name, form});
                    break;
                }
            }
        }
    }

    static std::string masterCiphered_;
    static std::string mavenCiphered_;
    static std::string valueCiphered_;
    static std::unique_ptr<support::ProxyStandIn> proxy_;
};

std::string SecretCanarySweepTest::masterCiphered_;
std::string SecretCanarySweepTest::mavenCiphered_;
std::string SecretCanarySweepTest::valueCiphered_;
std::unique_ptr<support::ProxyStandIn> SecretCanarySweepTest::proxy_;

TEST_P(SecretCanarySweepTest, NoCanaryShows) {
    const Row& row = GetParam();
    const std::string args(row.args);
    const std::string command = args.substr(0, args.find(' '));
    if (!sweep::known(command)) {
        GTEST_SKIP() << command << " is not in this build";
    }
    if (row.open != nullptr) {
        GTEST_SKIP() << "open finding: " << row.open;
    }
    proxy_ = std::make_unique<support::ProxyStandIn>("proxier", canary(Source::ProxyPassword));
    std::vector<Finding> findings;
    int runs = 0;
    for (const auto& [auth, authName] : kAuths) {
        for (const auto& [form, formName] : kForms) {
            ApiServer api;
            seed(api);
            std::unique_ptr<FailingServer> failing;
            std::unique_ptr<HangUpServer> hangUp;
            int port = api.port();
            if (form == Form::Status401 || form == Form::Status404 || form == Form::Status500) {
                failing = std::make_unique<FailingServer>(form == Form::Status401   ? 401
                                                          : form == Form::Status404 ? 404
                                                                                    : 500);
                port = failing->port();
            } else if (form == Form::HangUp) {
                hangUp = std::make_unique<HangUpServer>();
                port = hangUp->port();
            }
            const std::string server = "http://127.0.0.1:" + std::to_string(port);
            support::ProgramRunner runner(std::string(row.name) + "-" + authName);
            Planted planted = plant(runner, auth, server);
            std::string arguments =
                fill(fill(fill(row.args, "@KUBE@", server), "@PORT@", std::to_string(port)),
                     "@CIPHERED@", shellWord(valueCiphered_));
            arguments += planted.arguments;
            if (form != Form::Normal && form != Form::DryRun) {
                arguments += " --kelpforge.kube.verbose true";
            }
            if (form == Form::DryRun) {
                arguments += " --kelpforge.kube.dryRun true";
            }
            const auto before = sweep::files(runner.home());
            support::ProgramRun run = sweep::bounded(runner, arguments, planted.environment);
            ++runs;
            const std::string label = std::string(authName) + "/" + formName;
            EXPECT_NE(run.status, sweep::kTimedOut) << row.name << " " << label << " did not end";
            const std::set<Source>& meant = row.meant;
            const std::set<Source>& meantFiles = row.meantFiles;
            scan("standard output", run.out, meant, label, findings);
            scan("standard error", run.err, meant, label, findings);
            const auto written = sweep::written(before, sweep::files(runner.home()));
            for (const auto& [name, content] : written) {
                bool log = name.rfind("logs/", 0) == 0;
                scan(name, content, log ? meant : meantFiles, label, findings);
            }
            // A master password made by the program is ciphered with Maven's public pass
            // phrase: it belongs in its file only.
            for (const auto& [name, content] : written) {
                size_t open = content.find("<master>");
                size_t close = content.find("</master>");
                if (!name.ends_with("settings-security.xml") || open == std::string::npos ||
                    close == std::string::npos) {
                    continue;
                }
                std::string master = content.substr(open + 8, close - open - 8);
                std::string logs = run.out + run.err;
                for (const auto& [other, text] : written) {
                    logs += other.rfind("logs/", 0) == 0 ? text : "";
                }
                if (logs.find(master) != std::string::npos) {
                    findings.push_back({"the output or log", "the master password made", label});
                }
            }
        }
    }
    std::ostringstream report;
    for (const auto& f : findings) {
        report << "\n  " << f.source << " in " << f.where << " (" << f.form << ")";
    }
    EXPECT_TRUE(findings.empty()) << row.name << " showed canaries in " << findings.size()
                                  << " places of " << runs << " runs:" << report.str();
    proxy_.reset();
}

INSTANTIATE_TEST_SUITE_P(Commands, SecretCanarySweepTest, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace kelpforge::e2e
