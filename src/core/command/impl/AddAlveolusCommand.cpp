/*
 * Adds an alveolus to a manifest and, for the web type, writes the three Kubernetes descriptors it
 * refers to. The command picks a type first: web is handled here, other types go to the handlers
 * found in the registry. The web path checks its values, parses the manifest and adds the entry in
 * memory, then writes the descriptors, and replaces the manifest last. Shell completion reads the
 * same manifest through the same shape checks, but answers with an empty list where the command
 * would throw.
 */
#include "core/command/impl/AddAlveolusCommand.hpp"

#include "core/command/impl/AddAlveolusTypeHandler.hpp"
#include "core/command/impl/AuthoringFiles.hpp"
#include "core/json/JsonProvider.hpp"
#include "core/json/JsonRecord.hpp"
#include "core/service/Registry.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Text.hpp"
#include "logging/TavoroLoggers.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>

namespace kelpforge::core::command::impl {

namespace fs = std::filesystem;
using json::Json;

namespace {

// The object's name, "%NAME%-config", is repeated in the configMapRef of the Deployment below; the
// two must change together or the container's environment source is not found.
constexpr std::string_view kConfigMap = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: %NAME%-config
  labels:
    app: %NAME%
data:
  # you can drop this variable, it is here for demo purposes
  APP: %NAME%
)";

// The "app" label under selector.matchLabels must equal the one under template.metadata.labels, or
// Kubernetes rejects the Deployment. The Service selects its pods by the same label. The probe
// lines are YAML comments, left in the generated file for the user to enable.
constexpr std::string_view kDeployment = R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: %NAME%-deployment
  labels:
    app: %NAME%
spec:
  replicas: 1
  selector:
    matchLabels:
      app: %NAME%
  template:
    metadata:
      labels:
        app: %NAME%
      annotations:
        prometheus.io/scrape: 'false'
        prometheus.io/port: '8080'
        prometheus.io/path: '/metrics'
    spec:
      containers:
        - name: %NAME%
          image: %IMAGE%
          imagePullPolicy: IfNotPresent
          envFrom:
            - configMapRef:
                name: %NAME%-config
          ports:
            - containerPort: 8080
#          livenessProbe:
#            httpGet:
#              path: /api/health/live
#              port: 8080
#            initialDelaySeconds: 3
#            periodSeconds: 5
#          readinessProbe:
#            httpGet:
#              path: /api/health/ready
#              port: 8080
#            initialDelaySeconds: 3
#            periodSeconds: 5
)";

// targetPort has to match the containerPort of the Deployment, and the selector its pod label;
// otherwise the Service exists but reaches no container.
constexpr std::string_view kService = R"(apiVersion: v1
kind: Service
metadata:
  name: %NAME%
  labels:
    app: %NAME%
spec:
  type: NodePort
  ports:
    - protocol: TCP
      port: 8080
      targetPort: 8080
# for convenience for testing purposes http://$(minikube ip):31080)
#      nodePort: 31080
  selector:
    app: %NAME%
)";

// One pass over the template: a name that holds "%IMAGE%" is not filled in again.
std::string fill(std::string_view text, const std::string& name, const std::string& image) {
    std::string out;
    out.reserve(text.size());
    // The position moves past a whole placeholder, 6 or 7 characters, or past one ordinary
    // character. Near the end substr returns a shorter piece, which simply does not match.
    // Inserted values are never scanned.
    for (size_t at = 0; at < text.size();) {
        if (text.substr(at, 6) == "%NAME%") {
            out += name;
            at += 6;
        } else if (text.substr(at, 7) == "%IMAGE%") {
            out += image;
            at += 7;
        } else {
            out += text[at++];
        }
    }
    return out;
}

bool hasControl(const std::string& value) {
    return std::any_of(value.begin(), value.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control characters, refusing every non-ASCII UTF-8 name.
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// The alveolus name becomes file names and YAML values, the image a YAML value: neither may
// lead out of the descriptor folder or start a new line.
void requireSafeValues(const std::string& alveolus, const std::string& image) {
    if (alveolus.empty()) {
        throw util::InvalidArgumentError("Invalid --alveolus: it must not be empty");
    }
    // A ':' is allowed here, because it is replaced before the name is used for files.
    if (alveolus.find('/') != std::string::npos || alveolus.find('\\') != std::string::npos ||
        hasControl(alveolus)) {
        throw util::InvalidArgumentError(
            "Invalid --alveolus: it must not hold '/', '\\' or control characters");
    }
    if (hasControl(image)) {
        throw util::InvalidArgumentError("Invalid --image: it must not hold control characters");
    }
}

// The object holding the manifest's members: the root, or its "kelpforge" member.
Json& manifestBody(Json& document) {
    if (!document.is_object()) {
        throw util::InvalidArgumentError(std::string("The manifest is a JSON ") +
                                         document.type_name() + ", not an object");
    }
    // The result refers into the caller's document, so edits made through it land in the full tree
    // and the wrapper with its other members stays in place.
    auto wrapped = document.find("kelpforge");
    if (wrapped == document.end()) {
        return document;
    }
    if (!wrapped->is_object()) {
        throw util::InvalidArgumentError(std::string("The manifest member 'kelpforge' is a JSON ") +
                                         wrapped->type_name() + ", not an object");
    }
    return *wrapped;
}

// The alveoli list as the manifest model binds it: absent or null is no list, anything but an
// array of objects with text names is not a manifest.
const Json* alveoliOf(const Json& body) {
    auto alveoli = body.find("alveoli");
    if (alveoli == body.end() || alveoli->is_null()) {
        return nullptr;
    }
    if (!alveoli->is_array()) {
        throw util::InvalidArgumentError(std::string("The manifest member 'alveoli' is a JSON ") +
                                         alveoli->type_name() + ", not an array");
    }
    for (size_t i = 0; i < alveoli->size(); ++i) {
        const Json& entry = (*alveoli)[i];
        // end() only fills the variable for a non-object; the condition below tests is_object()
        // first and never looks at it then. An entry whose name is missing or null is accepted.
        auto name = entry.is_object() ? entry.find("name") : entry.end();
        if (!entry.is_object() || (name != entry.end() && !name->is_null() && !name->is_string())) {
            throw util::InvalidArgumentError("The manifest entry alveoli[" + std::to_string(i) +
                                             "] is not an alveolus (an object with a text name)");
        }
    }
    // The pointer leads into the caller's tree: it must not be used once that tree is gone or its
    // list has been replaced.
    return &*alveoli;
}

} // namespace

// The registry is held by reference and must outlive the command.
AddAlveolusCommand::AddAlveolusCommand(service::Registry& registry)
    : registry_(registry), logger_(logging::TavoroLoggers::getLogger(kClassName)) {}

const configuration::OptionTable<AddAlveolusCommand>& AddAlveolusCommand::options() {
    using configuration::option;
    // The keys have the form Args::toProperties builds, "kelpforge.<command>.<option>", so
    // "--image" of this command reaches "kelpforge.add-alveolus.image". The default texts repeat
    // the member initialisers in the header; change both together.
    static const configuration::OptionTable<AddAlveolusCommand> table{
        kClassName,
        {option(&AddAlveolusCommand::manifest_, "manifest", "kelpforge.add-alveolus.manifest",
                "./kelpforge/manifest.json", "Manifest to add the aveolus inside."),
         option(&AddAlveolusCommand::alveolus_, "alveolus", "kelpforge.add-alveolus.alveolus",
                std::string(UNSET), "Alveolus name."),
         option(&AddAlveolusCommand::image_, "image", "kelpforge.add-alveolus.image",
                std::string(UNSET), "Deployment image."),
         option(&AddAlveolusCommand::type_, "type", "kelpforge.add-alveolus.type", "web",
                "Alveolus/template type. `web` will create a `ConfigMap`, `Deployment` and "
                "`Service`."),
         option(&AddAlveolusCommand::overwrite_, "overwrite", "kelpforge.add-alveolus.overwrite",
                "false", "If `false`, generated files already existing will be skipped.")}};
    return table;
}

std::vector<std::string> AddAlveolusCommand::complete(const std::map<std::string, std::string>&,
                                                      const std::string& optionName) {
    if (optionName == "overwrite") {
        return {"false", "true"};
    }
    if (optionName == "type") {
        // The set sorts the proposals and drops a handler name that equals the built-in "web".
        std::set<std::string> types{"web"};
        for (const auto& handler : registry_.all<AddAlveolusTypeHandler>()) {
            types.insert(handler->name());
        }
        return {types.begin(), types.end()};
    }
    if (optionName == "alveolus") {
        try {
            fs::path manifest(manifest_);
            if (!fs::exists(manifest)) {
                return {};
            }
            auto names = alveolusNames(json::JsonProvider().read(AuthoringFiles::read(manifest)));
            std::sort(names.begin(), names.end());
            return names;
        } catch (const std::exception&) {
            return {}; // completion never fails on a manifest it cannot read
        }
    }
    return {};
}

AddAlveolusCommand::WebFiles AddAlveolusCommand::webFiles(const std::string& resourceName,
                                                          const std::string& image) {
    // An image without ':' gets a tag, so "shop" becomes "shop:latest", while "shop:1.2" stays as
    // typed.
    std::string fullImage = image.find(':') == std::string::npos ? image + ":latest" : image;
    return {fill(kConfigMap, resourceName, fullImage), fill(kDeployment, resourceName, fullImage),
            fill(kService, resourceName, fullImage)};
}

std::vector<std::string> AddAlveolusCommand::alveolusNames(const json::Json& manifest) {
    // manifestBody needs a modifiable tree, hence the copy. The list pointer leads into it, so the
    // copy has to live until the loop is done. Names come back in manifest order, duplicates
    // included.
    Json copy = manifest;
    const Json* alveoli = alveoliOf(manifestBody(copy));
    std::vector<std::string> names;
    if (alveoli) {
        for (const auto& entry : *alveoli) {
            auto name = entry.find("name");
            if (name != entry.end() && name->is_string()) {
                names.push_back(name->get<std::string>());
            }
        }
    }
    return names;
}

void AddAlveolusCommand::addAlveolus(json::Json& manifest, const std::string& alveolus,
                                     const std::vector<std::string>& descriptorNames) {
    Json& body = manifestBody(manifest);
    // Shape and duplicate checks come before the first change, so a refused call leaves the
    // manifest as it was. Names are compared exactly, including case.
    if (const Json* alveoli = alveoliOf(body)) {
        for (const auto& entry : *alveoli) {
            auto name = entry.find("name");
            if (name != entry.end() && name->is_string() && name->get<std::string>() == alveolus) {
                throw util::InvalidArgumentError("An alveolus is already named '" + alveolus + "'");
            }
        }
    } else {
        // Covers both a missing list and an explicit null, so that push_back below finds an array.
        body["alveoli"] = Json::array();
    }
    // Members in the order the manifest model writes them: lexicographic, flags spelled out.
    Json descriptors = Json::array();
    for (const auto& name : descriptorNames) {
        Json descriptor = Json::object();
        descriptor["await"] = false;
        descriptor["awaitOnDelete"] = false;
        descriptor["interpolate"] = false;
        descriptor["name"] = name;
        descriptors.push_back(std::move(descriptor));
    }
    Json entry = Json::object();
    entry["chainDependencies"] = false;
    entry["descriptors"] = std::move(descriptors);
    entry["name"] = alveolus;
    body["alveoli"].push_back(std::move(entry));
}

lang::Future<lang::Unit> AddAlveolusCommand::execute() {
    // Thrown outside the try block, this error reaches the caller as InvalidArgumentError, whereas
    // the ones below are turned into InvalidStateError.
    if (alveolus_ == UNSET) {
        throw util::InvalidArgumentError("You didn't set --alveolus");
    }
    try {
        // " Web " is taken as "web". Handler names are compared with this lower-cased text, so a
        // handler must be named in lower case to be found, and one named "web" is never reached.
        std::string type = util::text::toLower(util::text::trimWhitespace(type_));
        if (type == "web") {
            if (image_ == UNSET) {
                throw util::InvalidArgumentError("You didn't set --image");
            }
            return executeWeb();
        }
        for (const auto& handler : registry_.all<AddAlveolusTypeHandler>()) {
            if (handler->name() == type) {
                return handler->execute();
            }
        }
        throw util::InvalidArgumentError("Unsupported type: " + type_);
    } catch (const util::KelpforgeError& e) {
        throw util::InvalidStateError(e.what(), std::current_exception());
    } catch (const std::exception& e) {
        throw util::InvalidStateError(e.what(), std::make_exception_ptr(util::IoError(e.what())));
    }
}

lang::Future<lang::Unit> AddAlveolusCommand::executeWeb() {
    requireSafeValues(alveolus_, image_);
    // The objects' names: a Service and a container must be named by a DNS label, which
    // "com.example-shop-1.0.0" (the alveolus with "-" for ":") is not.
    std::string resourceName = util::text::toDnsLabel(alveolus_);
    if (resourceName.empty()) {
        throw util::InvalidArgumentError("Invalid --alveolus: '" + alveolus_ +
                                         "' holds no letter or digit to name its objects by");
    }
    if (resourceName.front() < 'a' || resourceName.front() > 'z') {
        throw util::InvalidArgumentError("Invalid --alveolus: '" + alveolus_ +
                                         "' would name its Service '" + resourceName +
                                         "', and a Service's name must start with a letter");
    }
    fs::path manifest(manifest_);
    std::error_code error;
    // With an error code, a path that cannot be examined is reported as missing instead of
    // throwing. The message gives the absolute path, since the default one depends on the working
    // directory.
    if (!fs::exists(manifest, error)) {
        throw util::InvalidArgumentError("manifest.json does not exist: " +
                                         fs::absolute(manifest).lexically_normal().string());
    }
    // Everything that can refuse the run is checked before the first write.
    Json document;
    try {
        document =
            json::JsonProvider().read(util::text::trimWhitespace(AuthoringFiles::read(manifest)));
    } catch (const util::InvalidArgumentError& e) {
        throw util::InvalidArgumentError(manifest.string() + ": " + e.what(),
                                         std::current_exception());
    }
    // File names keep more of the alveolus than the object names do: "com.example:shop:1.0" gives
    // "com.example_shop_1.0.configmap". The manifest lists that name without an extension, and
    // ".yaml" is added only when the file is written.
    std::string prefix = alveolus_;
    std::replace(prefix.begin(), prefix.end(), ':', '_');
    prefix += ".";
    std::vector<std::string> descriptors{prefix + "configmap", prefix + "deployment",
                                         prefix + "service"};
    // Changes the parsed tree only. A duplicate alveolus is refused here, while the disk is still
    // untouched.
    addAlveolus(document, alveolus_, descriptors);

    // A bare "manifest.json" has no parent path, so the current folder is used.
    io::OutputFolder recipe(manifest.has_parent_path() ? manifest.parent_path() : fs::path("."));
    recipe.createFolder("kubernetes");
    WebFiles files = webFiles(resourceName, image_);
    writeDescriptor(recipe, descriptors[0] + ".yaml", files.configMap);
    writeDescriptor(recipe, descriptors[1] + ".yaml", files.deployment);
    writeDescriptor(recipe, descriptors[2] + ".yaml", files.service);

    // Written last: if a descriptor fails, the manifest does not yet name the alveolus, and a
    // second run is not refused as a duplicate.
    AuthoringFiles::replace(manifest, json::JsonProvider().writePretty(document));
    logger_->info("Added alveolus '" + alveolus_ + "' to '" + manifest_ + "'");
    // All work is done by now, so the future is returned already completed.
    return lang::Future<lang::Unit>::completed({});
}

void AddAlveolusCommand::writeDescriptor(const io::OutputFolder& recipe, const std::string& name,
                                         const std::string& content) const {
    fs::path file = recipe.path() / "kubernetes" / name;
    // Shown as the manifest option wrote it.
    std::string shown = file.string();
    std::error_code error;
    // symlink_status looks at the link itself, so a link whose target is missing also counts as
    // existing and is skipped. When overwrite is set the check is not made at all.
    if (!overwrite_ && fs::exists(fs::symlink_status(file, error))) {
        logger_->info("Skipping " + shown + " since it already exists and overwrite=false");
        return;
    }
    recipe.write(fs::path("kubernetes") / name, content);
    logger_->info("Created " + shown);
}

} // namespace kelpforge::core::command::impl
