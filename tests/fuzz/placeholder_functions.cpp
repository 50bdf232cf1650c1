// The built-in placeholder functions on names and arguments from downloaded recipes. The input's
// first byte picks a function (or none: the rest is the whole name) and whether the recipe counts
// as downloaded; the rest is the argument. File functions read a small fixture folder, the working
// directory, always as a downloaded recipe would (so nothing outside it, no device, is read). Any
// input ends in a value, none, or one of the program's two error kinds with a message.
#include "FuzzSupport.hpp"

#include "core/event/OnPlaceholder.hpp"
#include "core/lang/placeholder/SubstitutorProducer.hpp"
#include "core/service/Registry.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;
using kelpforge::core::lang::placeholder::MavenServers;
using kelpforge::core::lang::placeholder::PlaceholderOrigin;
using kelpforge::core::lang::placeholder::SubstitutorProducer;
using kelpforge::core::service::Registry;
using kelpforge::fuzz::check;
using kelpforge::fuzz::refusesCleanly;

struct FixedServers : MavenServers {
    std::optional<Credentials> findServer(const std::string& id) override {
        return id == "releases" ? std::optional(Credentials{"user", "password"}) : std::nullopt;
    }
};

constexpr std::array<std::string_view, 22> kFunctions = {
    "kelpforge-directory-json-key-value-pairs-content:",
    "kelpforge-directory-json-key-value-pairs:",
    "kelpforge-inline-file:",
    "kelpforge-inlined-file:",
    "kelpforge-base64-file:",
    "kelpforge-base64:",
    "kelpforge-quote-escaped-inline-file:",
    "kelpforge-json-inline-file:",
    "kelpforge-json-string:",
    "kelpforge-indent:",
    "kelpforge-strip:",
    "kelpforge-digest:",
    "kelpforge-decipher:",
    "kelpforge-uppercase:",
    "kelpforge-lowercase:",
    "kelpforge-strip-leading:",
    "kelpforge-strip-trailing:",
    "kelpforge-maven-server-username:",
    "kelpforge-maven-server-password:",
    "date:",
    "kubernetes.",
    "kubeconfig.cluster.",
};

// A folder of its own, made once: plain files, a "____" name, broken UTF-8, a sub-folder, a file
// that includes itself, a link leaving the folder.
fs::path makeFixture() {
    fs::path folder = fs::temp_directory_path() / ("kelpforge-fuzz-" + std::to_string(getpid()));
    fs::create_directories(folder / "dir" / "sub");
    auto write = [&](const std::string& name, const std::string& content) {
        std::ofstream(folder / name, std::ios::binary) << content;
    };
    write("a.txt", "it's \"a\"\r\nline\n");
    write("dir/b.txt", "2");
    write("dir/a____c.txt", "1\n");
    write("dir/sub/x.yaml", "x: 1");
    write("broken.bin", "a\xff\xfe\x01");
    write("self.json", "{{kelpforge-json-inline-file:self.json}}");
    write("nested.json", "{\"v\": \"{{kelpforge-base64:{{kelpforge-inline-file:a.txt}}}}\"}");
    std::error_code ignored;
    fs::create_symlink("/etc/hostname", folder / "out.txt", ignored);
    return folder;
}

struct Harness {
    Harness() : fixture(makeFixture()), home(fs::current_path()) { registry.start(); }
    ~Harness() {
        std::error_code ignored;
        fs::remove_all(fixture, ignored);
    }
    // libFuzzer reads its corpus by relative paths, so the fixture is the working directory
    // only while one input runs.
    struct InFixture {
        explicit InFixture(const Harness& h) : harness(h) { fs::current_path(h.fixture); }
        ~InFixture() { fs::current_path(harness.home); }
        const Harness& harness;
    };
    fs::path fixture;
    fs::path home;
    Registry registry{{kelpforge::core::service::registration::shared<FixedServers, MavenServers>(
        "fuzz.MavenServers")}};
    SubstitutorProducer producer{
        SubstitutorProducer::Collaborators(registry),
        [] { return std::chrono::system_clock::time_point(std::chrono::hours(1)); },
        [](std::chrono::system_clock::time_point instant) {
            return kelpforge::logging::DateTimes::utc(instant);
        }};
    std::shared_ptr<kelpforge::core::lang::Substitutor> engine = producer.substitutor();
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    if (size == 0) {
        return 0;
    }
    size_t pick = data[0] & 0x7f;
    bool downloaded = (data[0] & 0x80) != 0;
    std::string argument(kelpforge::fuzz::asText(data + 1, size - 1));
    std::string name =
        pick < kFunctions.size() ? std::string(kFunctions[pick]) + argument : argument;
    bool readsFiles = pick <= 7;
    Harness::InFixture inFixture(harness);
    std::optional<PlaceholderOrigin::DownloadedBundle> scope;
    if (downloaded || readsFiles) {
        scope.emplace("fuzz-bundle.zip");
    }
    std::optional<std::string> value;
    if (refusesCleanly([&] { value = harness.engine->getOrDefault(name, std::nullopt); })) {
        if (pick == 8 && value) { // a JSON string body holds no raw control character
            for (char c : *value) {
                check(static_cast<unsigned char>(c) >= 0x20, "a control character in JSON");
            }
        }
        if ((pick == 17 || pick == 18) && downloaded) {
            check(false, "Maven credentials reached a downloaded recipe");
        }
    }
    std::string text = "{{" + name + "}}";
    refusesCleanly([&] { harness.engine->replace(text); });
    return 0;
}
