// What a large configuration document costs, in the same run, for N
// perspectives and N motion scenarios each using its own perspective (the
// shape that once made the parse copy every scenario per perspective):
//   parse:    ConfigParser::parse of the decoded document, beside jansson's
//             decode of the same text (work linear in the text);
//   upgrade:  the start-up's upgrader chain with its parse-back check, beside
//             one nlohmann parse and dump of the same text (what each pass
//             does at least once).
// Prints each ratio (ours / baseline) per N, and how the ratio grows from
// the smallest N to the largest: about 1 while the cost stays linear in the
// document, N-fold where it turns quadratic.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/json/Json.h"
#include "bench/RateKeeper.h"
#include "config/ConfigParser.h"
#include "config/ConfigUpgrader.h"
#include "config/FuzzParser.h"

namespace {

using nlohmann::json;

const int kSizes[] = {100, 800};

std::string document(int n) {
  json doc = {{"devices", json::parse(R"([{"id": 1, "type": "camera", "rotation": 90}])")},
              {"scenarios", json::array()},
              {"perspectives", json::array()}};
  for (int i = 1; i <= n; ++i) {
    json entry = json::parse(R"({"name": "Area", "type": "motion", "devices": [{"id": 1}], "filters": [],
      "objectClassifications": [{"type": "human"}],
      "triggers": [{"type": "includeArea", "vertices": [[-0.5, -0.5], [-0.5, 0.5], [0.5, 0.5], [0.5, -0.5]]}]})");
    entry["id"] = i;
    entry["perspectives"] = {i};
    doc["scenarios"].push_back(entry);
    json perspective = json::parse(R"({"bars": [{"height": 180, "points": [[0, -0.5], [0, -0.1]]},
        {"height": 180, "points": [[0.1, 0.1], [0.1, 0.5]]}]})");
    perspective["id"] = i;
    doc["perspectives"].push_back(perspective);
  }
  return doc.dump();
}

const std::string& documentOf(int n) {
  static std::map<int, std::string> documents;
  auto found = documents.find(n);
  if (found == documents.end()) found = documents.emplace(n, document(n)).first;
  return found->second;
}

// A two-camera product with every capability on: every entry is read.
const scw::ConfigParser& parser() {
  static const scw::ConfigParser instance = scw::makeFuzzParser();
  return instance;
}

// Runs the work on the document of the benchmark's size, counting scenarios.
template <typename Work>
void overDocument(benchmark::State& state, Work work) {
  const int n = static_cast<int>(state.range(0));
  const std::string& text = documentOf(n);
  for (auto _ : state) work(text);
  state.SetItemsProcessed(state.iterations() * n);
}

scw::ConfigParseResult parse(const std::string& text) {
  return parser().parse(Json::decode(text.c_str()).get(), scw::Config::Parser::Findings::Quiet);
}

void BM_Parse(benchmark::State& state) {
  const Json::Ptr decoded = Json::decode(documentOf(static_cast<int>(state.range(0))).c_str());
  overDocument(state, [&](const std::string&) {
    benchmark::DoNotOptimize(parser().parse(decoded.get(), scw::Config::Parser::Findings::Quiet));
  });
}

void BM_Decode(benchmark::State& state) {
  overDocument(state, [](const std::string& text) { benchmark::DoNotOptimize(Json::decode(text.c_str())); });
}

void BM_Upgrade(benchmark::State& state) {
  const scw::ConfigParseResult first = parse(documentOf(static_cast<int>(state.range(0))));
  overDocument(state, [&](const std::string& stored) {
    scw::CompositeUpgrader upgrader;
    upgrader.addUpgrader(std::make_unique<scw::PerspectiveRotationUpgrader>());
    upgrader.addUpgrader(std::make_unique<scw::ScenarioRotationUpgrader>(true));
    upgrader.addUpgrader(std::make_unique<scw::NoFisheyeToFisheyeUpgrader>(false));
    upgrader.setParseBackCheck([](const std::string& upgraded) { return scw::runsAsStored(parse(upgraded)); });
    std::string text = stored;
    upgrader.upgrade(text, first.configuration);
    benchmark::DoNotOptimize(text);
  });
}

void BM_RoundTrip(benchmark::State& state) {
  overDocument(state, [](const std::string& text) { benchmark::DoNotOptimize(json::parse(text).dump()); });
}

void sizes(benchmark::internal::Benchmark* bench) {
  bench->ArgName("scenarios")->Unit(benchmark::kMillisecond);
  for (int n : kSizes) bench->Arg(n);
}

BENCHMARK(BM_Parse)->Apply(sizes);
BENCHMARK(BM_Decode)->Apply(sizes);
BENCHMARK(BM_Upgrade)->Apply(sizes);
BENCHMARK(BM_RoundTrip)->Apply(sizes);

// Ours against the baseline per size (how many times slower), and that
// ratio's growth from the smallest size to the largest.
void printRatios(const RateKeeper& reporter, const char* name, const std::string& ours, const std::string& baseline) {
  double first = 0;
  double last = 0;
  for (int n : kSizes) {
    const std::string args = "scenarios:" + std::to_string(n);
    const auto mine = reporter.rate(ours, args);
    const auto plain = reporter.rate(baseline, args);
    if (!mine || !plain) return;
    last = *plain / *mine;
    if (first == 0) first = last;
    std::printf("%s/baseline %s: %.2f\n", name, args.c_str(), last);
  }
  std::printf("%s growth from %d to %d scenarios: %.2f (linear: 1, quadratic: %d)\n", name, kSizes[0],
              kSizes[std::size(kSizes) - 1], last / first, kSizes[std::size(kSizes) - 1] / kSizes[0]);
}

}  // namespace

int main(int argc, char** argv) {
  return runAndReport(argc, argv, [](const RateKeeper& reporter) {
    printRatios(reporter, "parse", "BM_Parse", "BM_Decode");
    printRatios(reporter, "upgrade", "BM_Upgrade", "BM_RoundTrip");
  });
}
