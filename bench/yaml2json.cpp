// YAML to JSON conversion of a generated multi-document Kubernetes text, beside a bare libyaml
// parse of the same text (every event read and dropped), so the cost of typing and building JSON
// values shows.
#include "core/json/JsonProvider.hpp"
#include "core/yaml/YamlParser.hpp"

#include <benchmark/benchmark.h>
#include <yaml.h>

#include <string>

namespace {

// Appends a Deployment and a ConfigMap per turn until the target is reached, so the result may run
// over by part of a pair but never ends inside a document. The text mixes anchors, an alias, a
// merge key, hexadecimal, quoted and plain scalars, flow collections and a block scalar, to put
// scalar typing and node building to work. The day is i % 9 + 1, which stays a single digit after
// the leading 0: i = 8 gives 09 and i = 9 gives 01 again.
std::string kubernetesText(size_t targetBytes) {
    std::string text;
    for (int i = 0; text.size() < targetBytes; ++i) {
        std::string n = std::to_string(i);
        text += "---\n"
                "apiVersion: apps/v1\n"
                "kind: Deployment\n"
                "metadata:\n"
                "  name: app-" +
                n +
                "\n"
                "  namespace: default\n"
                "  labels: &labels\n"
                "    app: app-" +
                n +
                "\n"
                "    tier: \"backend\"\n"
                "    managed: yes\n"
                "spec:\n"
                "  replicas: 3\n"
                "  revisionHistoryLimit: 0x0A\n"
                "  selector:\n"
                "    matchLabels: *labels\n"
                "  template:\n"
                "    metadata:\n"
                "      labels:\n"
                "        <<: *labels\n"
                "        version: '1.2." +
                n +
                "'\n"
                "    spec:\n"
                "      containers:\n"
                "        - name: main\n"
                "          image: registry.example.com/app:1." +
                n +
                "\n"
                "          ports: [{containerPort: 8080, protocol: TCP}]\n"
                "          env:\n"
                "            - {name: RATIO, value: \"0.75\"}\n"
                "            - {name: ENABLED, value: 'true'}\n"
                "          resources:\n"
                "            limits: {cpu: 500m, memory: 256Mi}\n"
                "          readinessProbe:\n"
                "            httpGet: {path: /health, port: 8080}\n"
                "            periodSeconds: 10\n"
                "            timeoutSeconds: 1.5\n"
                "---\n"
                "apiVersion: v1\n"
                "kind: ConfigMap\n"
                "metadata:\n"
                "  name: config-" +
                n +
                "\n"
                "data:\n"
                "  application.properties: |\n"
                "    server.port=8080\n"
                "    feature.flag=on\n"
                "  created: 2024-01-0" +
                std::to_string(i % 9 + 1) +
                "\n"
                "  empty: ~\n";
    }
    return text;
}

const std::string& text() {
    // 1 << 20 is 1,048,576 bytes. The text is built on the first call, which the benchmarks make
    // before their loops, and all of them read this one copy.
    static const std::string generated = kubernetesText(1 << 20);
    return generated;
}

void BM_BareLibyamlParse(benchmark::State& state) {
    const std::string& yaml = text();
    for (auto _ : state) {
        yaml_parser_t parser;
        yaml_parser_initialize(&parser);
        // libyaml keeps the pointer and doesn't copy the input, so the text has to outlive the
        // parser; the static string does.
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(yaml.data()),
                                     yaml.size());
        size_t events = 0;
        bool more = true;
        while (more) {
            yaml_event_t event;
            // A return of 0 is a parse error. No event is produced then, so the loop ends with
            // nothing to delete.
            if (yaml_parser_parse(&parser, &event) == 0) {
                break;
            }
            // The type has to be read before yaml_event_delete, which clears the event. Read
            // afterwards, it would never equal the stream end and the loop would not finish.
            more = event.type != YAML_STREAM_END_EVENT;
            yaml_event_delete(&event);
            ++events;
        }
        yaml_parser_delete(&parser);
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * yaml.size()));
}
BENCHMARK(BM_BareLibyamlParse)->Unit(benchmark::kMillisecond);

// libyaml's own document loader, which builds its node tree (anchors resolved) like the
// converter builds JSON values.
void BM_BareLibyamlDocuments(benchmark::State& state) {
    const std::string& yaml = text();
    for (auto _ : state) {
        yaml_parser_t parser;
        yaml_parser_initialize(&parser);
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(yaml.data()),
                                     yaml.size());
        size_t documents = 0;
        while (true) {
            yaml_document_t document;
            // At the end of the stream the load still succeeds but gives a document without a root
            // node, so the end is recognised by the missing root and 0 is left for errors.
            if (yaml_parser_load(&parser, &document) == 0) {
                break;
            }
            bool empty = yaml_document_get_root_node(&document) == nullptr;
            // Even the empty end document is deleted, so the root is tested before this call and
            // the loop is left after it.
            yaml_document_delete(&document);
            if (empty) {
                break;
            }
            ++documents;
        }
        yaml_parser_delete(&parser);
        benchmark::DoNotOptimize(documents);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * yaml.size()));
}
BENCHMARK(BM_BareLibyamlDocuments)->Unit(benchmark::kMillisecond);

// The parser is created once and reused, while the resulting documents are destroyed in each
// iteration. Building and freeing the values are therefore both measured, as they are for
// libyaml's node trees above.
void BM_YamlToJsonValues(benchmark::State& state) {
    const std::string& yaml = text();
    kelpforge::core::yaml::YamlParser parser;
    for (auto _ : state) {
        auto documents = parser.loadAll(yaml);
        benchmark::DoNotOptimize(documents.data());
    }
    // Each benchmark here reports bytes of the same YAML input, so their throughput figures
    // compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * yaml.size()));
}
BENCHMARK(BM_YamlToJsonValues)->Unit(benchmark::kMillisecond);

// Does the same parse as BM_YamlToJsonValues and then writes the result as one JSON array, so the
// difference between the two is the cost of wrapping and serialising.
void BM_YamlToJsonText(benchmark::State& state) {
    const std::string& yaml = text();
    kelpforge::core::yaml::YamlParser parser;
    kelpforge::core::json::JsonProvider provider;
    for (auto _ : state) {
        auto documents = parser.loadAll(yaml);
        // Moved because the vector isn't used again; a copy of the whole tree would distort the
        // time.
        kelpforge::core::json::Json array(std::move(documents));
        benchmark::DoNotOptimize(provider.write(array));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * yaml.size()));
}
BENCHMARK(BM_YamlToJsonText)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
