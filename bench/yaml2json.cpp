// YAML to JSON conversion of a generated multi-document Kubernetes text, beside a bare libfyaml
// parse of the same text, so the cost of typing and building JSON values shows.
#include "core/json/JsonProvider.hpp"
#include "core/yaml/YamlParser.hpp"

#include <benchmark/benchmark.h>
#include <libfyaml.h>

#include <string>

namespace {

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
    static const std::string generated = kubernetesText(1 << 20);
    return generated;
}

void BM_BareLibfyamlParse(benchmark::State& state) {
    const std::string& yaml = text();
    for (auto _ : state) {
        fy_parse_cfg config{};
        config.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_1);
        fy_parser* parser = fy_parser_create(&config);
        fy_parser_set_string(parser, yaml.data(), yaml.size());
        size_t documents = 0;
        while (fy_document* document = fy_parse_load_document(parser)) {
            benchmark::DoNotOptimize(fy_document_root(document));
            fy_parse_document_destroy(parser, document);
            ++documents;
        }
        fy_parser_destroy(parser);
        benchmark::DoNotOptimize(documents);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * yaml.size()));
}
BENCHMARK(BM_BareLibfyamlParse)->Unit(benchmark::kMillisecond);

void BM_YamlToJsonValues(benchmark::State& state) {
    const std::string& yaml = text();
    kelpforge::core::yaml::YamlParser parser;
    for (auto _ : state) {
        auto documents = parser.loadAll(yaml);
        benchmark::DoNotOptimize(documents.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * yaml.size()));
}
BENCHMARK(BM_YamlToJsonValues)->Unit(benchmark::kMillisecond);

void BM_YamlToJsonText(benchmark::State& state) {
    const std::string& yaml = text();
    kelpforge::core::yaml::YamlParser parser;
    kelpforge::core::json::JsonProvider provider;
    for (auto _ : state) {
        auto documents = parser.loadAll(yaml);
        kelpforge::core::json::Json array(std::move(documents));
        benchmark::DoNotOptimize(provider.write(array));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * yaml.size()));
}
BENCHMARK(BM_YamlToJsonText)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
