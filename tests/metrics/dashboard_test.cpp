// The Grafana dashboard shipped in dist/grafana: every metric its queries
// name is one the collector exports, every panel asks the chosen data
// source for the chosen instances, and the panels an operator looks for
// first are there. (JSON is YAML; yaml-cpp reads it. The strict JSON
// check is a test of its own, python3 -m json.tool.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "metrics/collector.h"
#include "metrics/counters.h"

namespace tallowgate::metrics {
namespace {

// Every family the collector can export: one interface, one server of each
// family, every sample given.
std::set<std::string> ExportedNames() {
  auto counters =
      std::make_shared<Counters>(std::vector<std::string>{"eth1"}, std::vector<IPAddr>{*IPAddr::Parse("192.0.2.1")},
                                 std::vector<IPAddr>{*IPAddr::Parse("2001:db8::1")});
  const auto zero = [] { return uint64_t{0}; };
  Collector collector(counters, "test", Samples{zero, [](size_t) { return uint64_t{0}; }, zero, zero});
  std::set<std::string> names;
  for (const auto& family : collector.Collect()) names.insert(family.name);
  return names;
}

struct Query {
  std::string where;  // panel title and refId, or the variable's name
  std::string expr;
};

void CollectPanels(const YAML::Node& panels, std::vector<YAML::Node>& out) {
  for (const YAML::Node& panel : panels) {
    out.push_back(panel);
    if (panel["panels"]) CollectPanels(panel["panels"], out);  // a collapsed row holds its panels
  }
}

const std::regex kMetricName(R"(\btallowgate_[a-z0-9_]+)");
const std::string kInstanceSelector = R"({instance=~"$instance"})";

TEST(DashboardTest, QueriesOnlyExportedMetricsOfTheChosenInstances) {
  const std::string path = std::string(TALLOWGATE_SOURCE_DIR) + "/dist/grafana/tallowgate.json";
  YAML::Node dashboard;
  ASSERT_NO_THROW(dashboard = YAML::LoadFile(path)) << path;
  EXPECT_EQ(dashboard["uid"].as<std::string>(""), "tallowgate");
  EXPECT_FALSE(dashboard["title"].as<std::string>("").empty());
  EXPECT_GT(dashboard["schemaVersion"].as<int>(0), 0);
  EXPECT_TRUE(dashboard["id"].IsNull()) << "a dashboard to import carries no database id";

  std::set<std::string> variables;
  std::vector<Query> queries;
  for (const YAML::Node& variable : dashboard["templating"]["list"]) {
    const std::string name = variable["name"].as<std::string>();
    variables.insert(name);
    if (variable["type"].as<std::string>() == "query")
      queries.push_back({"variable " + name, variable["query"]["query"].as<std::string>()});
  }
  EXPECT_EQ(variables, (std::set<std::string>{"datasource", "instance"}));

  std::vector<YAML::Node> panels;
  CollectPanels(dashboard["panels"], panels);
  std::set<int> ids;
  size_t graphs = 0;
  for (const YAML::Node& panel : panels) {
    const std::string title = panel["title"].as<std::string>("");
    SCOPED_TRACE(title);
    EXPECT_TRUE(ids.insert(panel["id"].as<int>(-1)).second) << "panel ids are unique";
    for (const char* key : {"h", "w", "x", "y"}) EXPECT_TRUE(panel["gridPos"][key].IsScalar()) << key;
    if (panel["type"].as<std::string>() == "row") continue;
    ++graphs;
    EXPECT_FALSE(title.empty());
    EXPECT_EQ(panel["datasource"]["uid"].as<std::string>(""), "${datasource}");
    ASSERT_TRUE(panel["targets"].IsSequence() && panel["targets"].size() > 0);
    std::set<std::string> refIds;
    for (const YAML::Node& target : panel["targets"]) {
      const std::string refId = target["refId"].as<std::string>("");
      EXPECT_TRUE(refIds.insert(refId).second) << "refIds are unique in a panel";
      queries.push_back({title + " " + refId, target["expr"].as<std::string>("")});
      // A panel's queries select the chosen instances, nothing more.
      const std::string& expr = queries.back().expr;
      for (std::sregex_iterator it(expr.begin(), expr.end(), kMetricName), end; it != end; ++it)
        EXPECT_EQ(expr.compare(it->position() + it->length(), kInstanceSelector.size(), kInstanceSelector), 0)
            << "in " << title << " " << refId << ": " << expr;
    }
  }
  EXPECT_GT(graphs, 0u);

  const std::set<std::string> exported = ExportedNames();
  std::set<std::string> used;
  for (const Query& q : queries) {
    SCOPED_TRACE(q.where + ": " + q.expr);
    std::sregex_iterator it(q.expr.begin(), q.expr.end(), kMetricName), end;
    EXPECT_NE(it, end) << "a query names no tallowgate metric";
    for (; it != end; ++it) {
      EXPECT_TRUE(exported.contains(it->str())) << it->str() << " is not exported";
      used.insert(it->str());
    }
  }
  // What an operator opens it for: traffic per family, drops by reason,
  // routes held, failed and removed, the capture falling behind.
  for (const char* name :
       {"tallowgate_messages_relayed_total", "tallowgate_replies_received_total", "tallowgate_frames_not_relayed_total",
        "tallowgate_replies_dropped_total", "tallowgate_routes", "tallowgate_routes_failed_total",
        "tallowgate_routes_removed_total", "tallowgate_capture_kernel_drops_total"})
    EXPECT_TRUE(used.contains(name)) << name << " has no panel";
}

}  // namespace
}  // namespace tallowgate::metrics
