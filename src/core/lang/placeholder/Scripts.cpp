#include "core/lang/placeholder/Scripts.hpp"

#include "core/configuration/Config.hpp"
#include "core/util/Errors.hpp"
#include "core/util/StopRequest.hpp"
#include "core/util/Text.hpp"
#include "logging/TavoroLoggers.hpp"

#include <duktape.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace kelpforge::core::lang::placeholder {
namespace {

constexpr std::string_view kMarker = "kelpforge.language:";
constexpr const char* kPendingKey = "kelpforgePending";

// The error a script raised, as the cause of the invalid-state error that reports it.
class ScriptError : public util::KelpforgeError {
public:
    explicit ScriptError(const std::string& message) : util::KelpforgeError(message) {}
    const char* typeName() const noexcept override { return "kelpforge::core::lang::ScriptError"; }
};

enum Operation : int { LookupByName, LookupByType, GetValue, GetNamespace, GetClusters };

struct FacadeFunction {
    const char* name;
    Operation operation;
    duk_idx_t arguments;
};

struct Facade {
    const char* name;
    const char* type;
    bool needsCluster;
    std::array<FacadeFunction, 2> functions;
    size_t functionCount;
};

constexpr std::array<Facade, 2> kFacades{{
    {"config",
     "io.tavoro.kelpforge.core.configuration.Config",
     false,
     {{{"getValue", GetValue, 1}, {}}},
     1},
    {"httpKubeClient",
     "io.tavoro.kelpforge.core.kube.HttpKubeClient",
     true,
     {{{"getNamespace", GetNamespace, 0}, {"getClusters", GetClusters, 0}}},
     2},
}};

// One evaluation: what the script reaches, and the outcome of the last call it made into the
// program. duktape unwinds with longjmp, so the C functions it calls keep no C++ object with a
// destructor in their frames: whatever such an object holds lives here, and every C++ call
// they make is noexcept and leaves its failure here.
struct Run {
    const SubstitutorProducer::Scripts::Facades* facades = nullptr;
    size_t used = 0; // heap bytes
    std::chrono::steady_clock::time_point deadline;
    bool timedOut = false;
    bool interrupted = false; // the run was asked to stop
    const std::string* source = nullptr;
    bool absent = false;
    std::exception_ptr pending;
    std::string message;
    std::optional<std::string> text;
    std::vector<ClusterPlaceholders::Cluster> clusters;
};

struct alignas(std::max_align_t) Block {
    size_t size;
};

// The heap of a script is bounded: a runaway script fails with an out-of-memory error instead of
// taking the machine.
void* allocate(void* udata, duk_size_t size) {
    auto* run = static_cast<Run*>(udata);
    if (size == 0 || size > SubstitutorProducer::Scripts::kHeapLimit - run->used) {
        return nullptr;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory): duktape's
    // allocator
    auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (block == nullptr) {
        return nullptr;
    }
    block->size = size;
    run->used += size;
    return block + 1; // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic): past the header
}

void release(void* udata, void* pointer) {
    if (pointer == nullptr) {
        return;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): back to the header
    Block* block = static_cast<Block*>(pointer) - 1;
    static_cast<Run*>(udata)->used -= block->size;
    std::free(block); // NOLINT(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
}

void* reallocate(void* udata, void* pointer, duk_size_t size) {
    if (pointer == nullptr) {
        return allocate(udata, size);
    }
    if (size == 0) {
        release(udata, pointer);
        return nullptr;
    }
    auto* run = static_cast<Run*>(udata);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): back to the header
    Block* block = static_cast<Block*>(pointer) - 1;
    size_t old = block->size;
    if (size > old && size - old > SubstitutorProducer::Scripts::kHeapLimit - run->used) {
        return nullptr;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
    auto* moved = static_cast<Block*>(std::realloc(block, sizeof(Block) + size));
    if (moved == nullptr) {
        return nullptr;
    }
    moved->size = size;
    run->used = run->used - old + size;
    return moved + 1; // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic): past the header
}

// Only reached by an error outside every protected call, which the code below never makes.
[[noreturn]] void fatal(void*, const char* message) {
    std::fprintf(stderr, "Script engine failure: %s\n",
                 message); // NOLINT(cppcoreguidelines-pro-type-vararg)
    std::abort();
}

Run& runOf(duk_context* context) {
    duk_memory_functions functions{};
    duk_get_memory_functions(context, &functions);
    return *static_cast<Run*>(functions.udata);
}

void fail(Run& run, const std::string& message, std::exception_ptr error) noexcept {
    try {
        run.message = message;
    } catch (...) {
        run.message.clear();
    }
    run.pending = std::move(error);
}

void failWithCurrent(Run& run) noexcept {
    auto error = std::current_exception();
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        fail(run, e.what(), error);
    } catch (...) {
        fail(run, "unknown error", error);
    }
}

// The facade of that name or type, or -1 with the "No bean" failure left in the run.
int findFacade(Run& run, bool byType, const char* what) noexcept {
    try {
        std::string key(what);
        for (size_t i = 0; i < kFacades.size(); ++i) {
            const auto& facade = kFacades.at(i);
            if (key == (byType ? facade.type : facade.name) &&
                (!facade.needsCluster || run.facades->cluster.available())) {
                return static_cast<int>(i);
            }
        }
        std::string message =
            byType ? "No bean " + key + " found." : "No bean '" + key + "' found.";
        fail(run, message, std::make_exception_ptr(util::InvalidArgumentError(message)));
    } catch (...) {
        failWithCurrent(run);
    }
    return -1;
}

// Runs one facade function; false with the failure left in the run.
bool perform(Run& run, int operation, const char* argument) noexcept {
    try {
        run.text.reset();
        run.clusters.clear();
        switch (operation) {
        case GetValue:
            run.text = run.facades->config->getValue(argument);
            break;
        case GetNamespace:
            run.text = run.facades->cluster->kubernetesNamespace();
            break;
        case GetClusters:
            run.clusters = run.facades->cluster->clusters();
            break;
        default:
            break;
        }
        return true;
    } catch (...) {
        failWithCurrent(run);
        return false;
    }
}

// Throws the run's failure into the script, remembering the error object so that, when the
// script does not catch it, the program's own error is raised instead of the script's copy.
duk_ret_t raise(duk_context* context, Run& run) {
    // new Error(message), without the variadic push (the executable forwards no variadic call).
    duk_get_global_string(context, "Error");
    duk_push_lstring(context, run.message.data(), run.message.size());
    duk_new(context, 1);
    duk_push_global_stash(context);
    duk_dup(context, -2);
    duk_put_prop_string(context, -2, kPendingKey);
    duk_pop(context);
    return duk_throw(context);
}

duk_ret_t callFacade(duk_context* context) {
    int operation = duk_get_current_magic(context);
    const char* argument = operation == GetValue ? duk_require_string(context, 0) : nullptr;
    Run& run = runOf(context);
    if (!perform(run, operation, argument)) {
        return raise(context, run);
    }
    if (operation == GetClusters) {
        duk_push_array(context);
        for (size_t i = 0; i < run.clusters.size(); ++i) {
            duk_push_object(context);
            duk_push_lstring(context, run.clusters[i].name.data(), run.clusters[i].name.size());
            duk_put_prop_string(context, -2, "name");
            duk_push_lstring(context, run.clusters[i].server.data(), run.clusters[i].server.size());
            duk_put_prop_string(context, -2, "server");
            duk_put_prop_index(context, -2, static_cast<duk_uarridx_t>(i));
        }
        return 1;
    }
    if (!run.text) {
        return 0;
    }
    duk_push_lstring(context, run.text->data(), run.text->size());
    return 1;
}

duk_ret_t lookup(duk_context* context) {
    bool byType = duk_get_current_magic(context) == LookupByType;
    const char* what = duk_require_string(context, 0);
    Run& run = runOf(context);
    int index = findFacade(run, byType, what);
    if (index < 0) {
        return raise(context, run);
    }
    const Facade& facade = kFacades.at(static_cast<size_t>(index));
    duk_push_object(context);
    for (size_t i = 0; i < facade.functionCount; ++i) {
        const FacadeFunction& function = facade.functions.at(i);
        duk_push_c_function(context, callFacade, function.arguments);
        duk_set_magic(context, -1, function.operation);
        duk_put_prop_string(context, -2, function.name);
    }
    return 1;
}

// In a protected call: the bindings, the evaluation and the result's text.
duk_ret_t evaluate(duk_context* context, void* udata) {
    auto* run = static_cast<Run*>(udata);
    for (auto [name, operation] :
         {std::pair{"lookupByName", LookupByName}, std::pair{"lookupByType", LookupByType}}) {
        duk_push_c_function(context, lookup, 1);
        duk_set_magic(context, -1, operation);
        duk_put_global_string(context, name);
    }
    duk_eval_lstring(context, run->source->data(), run->source->size());
    if (duk_is_undefined(context, -1) || duk_is_null(context, -1)) {
        run->absent = true;
        return 0;
    }
    if (duk_is_object(context, -1) && !duk_is_function(context, -1)) {
        duk_json_encode(context, -1);
        if (!duk_is_string(context, -1)) {
            run->absent = true;
            return 0;
        }
    }
    duk_to_string(context, -1);
    return 1;
}

// In a protected call: whether the error (the argument) is the one raise() threw last.
duk_ret_t isPending(duk_context* context, void*) {
    duk_push_global_stash(context);
    duk_get_prop_string(context, -1, kPendingKey);
    duk_push_boolean(context, duk_strict_equals(context, -1, 0));
    return 1;
}

struct Heap {
    explicit Heap(Run& run)
        : context(duk_create_heap(allocate, reallocate, release, &run, fatal)) {}
    ~Heap() {
        if (context != nullptr) {
            duk_destroy_heap(context);
        }
    }
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;
    duk_context* context;
};

std::optional<std::string> evaluateJavaScript(const std::string& script,
                                              const SubstitutorProducer::Scripts::Facades& facades,
                                              std::chrono::milliseconds timeout) {
    Run run;
    run.facades = &facades;
    run.source = &script;
    run.deadline = std::chrono::steady_clock::now() + timeout;
    Heap heap(run);
    if (heap.context == nullptr) {
        throw util::InvalidStateError("Cannot create a script engine");
    }
    duk_context* context = heap.context;
    if (duk_safe_call(context, evaluate, &run, 0, 1) == DUK_EXEC_SUCCESS) {
        if (run.absent) {
            return std::nullopt;
        }
        duk_size_t length = 0;
        const char* text = duk_get_lstring(context, -1, &length);
        return text == nullptr ? std::nullopt : std::optional(std::string(text, length));
    }
    duk_dup(context, -1);
    bool programError = duk_safe_call(context, isPending, nullptr, 1, 1) == DUK_EXEC_SUCCESS &&
                        duk_get_boolean(context, -1) != 0;
    duk_pop(context);
    if (programError && run.pending) {
        std::rethrow_exception(run.pending);
    }
    std::string message = duk_safe_to_string(context, -1);
    auto cause = std::make_exception_ptr(ScriptError(message));
    logging::TavoroLoggers::getLogger(SubstitutorProducer::Scripts::kClassName)
        ->log(logging::Level::SEVERE, message, cause);
    if (run.interrupted) {
        throw util::InvalidStateError("The script was stopped: the run was interrupted", cause);
    }
    if (run.timedOut) {
        // The engine's own "RangeError: execution timeout" says neither how long nor where to
        // change it.
        throw util::InvalidStateError(
            "The script ran longer than " + std::to_string(timeout.count()) +
                " ms and was stopped (" + SubstitutorProducer::Scripts::kTimeoutKey + ")",
            cause);
    }
    throw util::InvalidStateError("The script failed: " + message, cause);
}

} // namespace

// Asked by the engine every few thousand instructions; once true it stays true, so the script
// cannot catch its way past it.
extern "C" int kelpforge_script_should_stop(void* udata) {
    auto* run = static_cast<Run*>(udata);
    if (!run->timedOut && !run->interrupted) {
        run->interrupted = util::StopRequest::signal() != 0;
        run->timedOut = !run->interrupted && std::chrono::steady_clock::now() >= run->deadline;
    }
    return run->timedOut || run->interrupted ? 1 : 0;
}

std::vector<SubstitutorProducer::Scripts::Engine> SubstitutorProducer::Scripts::engines() {
    return {Engine{
        {"js"},
        {"js", "javascript", "JavaScript", "ecmascript", "ECMAScript", "duktape"},
        {"application/javascript", "application/ecmascript", "text/javascript", "text/ecmascript"},
        evaluateJavaScript}};
}

const SubstitutorProducer::Scripts::Engine*
SubstitutorProducer::Scripts::findEngine(const std::vector<Engine>& engines,
                                         const std::string& language) {
    for (auto field : {&Engine::extensions, &Engine::names, &Engine::mimeTypes}) {
        for (const auto& engine : engines) {
            const auto& keys = engine.*field;
            if (std::find(keys.begin(), keys.end(), language) != keys.end()) {
                return &engine;
            }
        }
    }
    return nullptr;
}

std::string SubstitutorProducer::Scripts::guessLang(std::string_view script) {
    size_t from = 0;
    while (from <= script.size()) {
        size_t end = script.find('\n', from);
        std::string line =
            util::text::trim(script.substr(from, end == std::string_view::npos ? end : end - from));
        size_t marker = line.find(kMarker);
        if (marker != std::string::npos) {
            return util::text::trim(std::string_view(line).substr(marker + kMarker.size()));
        }
        if (end == std::string_view::npos) {
            break;
        }
        from = end + 1;
    }
    return "js";
}

std::optional<std::string>
SubstitutorProducer::Scripts::execute(const std::string& script, const std::string& language,
                                      const Facades& facades, std::chrono::milliseconds timeout) {
    auto available = engines();
    const Engine* engine = findEngine(available, language);
    if (engine == nullptr) {
        throw util::InvalidStateError(
            "No engine matching lang: '" + language +
            "', add a comment line with `kelpforge.language: <lang>` to refine the language or "
            "ensure your JSR223 implementation is in the classpath.");
    }
    return engine->evaluate(script, facades, timeout);
}

} // namespace kelpforge::core::lang::placeholder
