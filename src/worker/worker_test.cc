/*
 * Checks the keyword functions against a table of tasks, and the worker against a real event store
 * in a temporary directory. The fixture creates a run, lets a worker built from the current policy
 * advance it, and reads the log back as one string per event. The tests compare those strings, so
 * type, module, message, payload and order are checked together. Failure cases also check the
 * error text, and one compares a damaged log byte for byte.
 */
#include "worker/worker.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/platform.h"
#include "runs/service.h"

namespace plr::worker {
namespace {

// Both functions are checked on each task because they can disagree: "check the vps disk" goes to
// ssh but is no deployment. Several cases pin substring matching, such as "sub" in "Submit" and
// "deploy" in "REDEPLOYMENT".
TEST(ModuleForTaskTest, KeywordTable) {
  struct Case {
    std::string task, module;
    bool deploy;
  } cases[] = {
      {"Deploy the site to the VPS", "ssh", true},
      {"check the vps disk", "ssh", false},
      {"REDEPLOYMENT plan", "ssh", true},
      {"Refactor the code", "workforce-pro", false},
      {"decode the file", "workforce-pro", false},
      {"Update the WIKI", "wiki", false},
      {"run the Workflow", "workflow", false},
      {"Submit the report", "subcli", false},
      {"整理文件", "wiki", false},
      {"部署网站", "ssh", true},
      {"重构代码", "workforce-pro", false},
      {"建立索引", "wiki", false},
      {"自动化任务", "workflow", false},
      {"启动子代理", "subcli", false},
      {"", "project", false},
      {"plan the week", "project", false},
      // Unicode lower-casing first: the Kelvin sign becomes an ASCII k.
      {"WI\u212aI page", "wiki", false},
      // The first matching row wins: "code" before "wiki".
      {"wiki code", "workforce-pro", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    EXPECT_EQ(moduleForTask(c.task), c.module);
    EXPECT_EQ(isDeploymentTask(c.task), c.deploy);
  }
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::makeTempDir("plr-worker-").value();
    store_ = std::make_shared<const events::Store>(*events::Store::New(root_));
    (void)platform::setEnv("SOLVANE_OS_V3_NO_HOST_MCP", "1");
    (void)platform::unsetEnv("SOLVANE_OS_PORTABLE_ROOT");
    (void)platform::unsetEnv("SOLVANE_OS_MODULE_REGISTRY");
    // Differs from the built-in fallback "main-orchestrator", so the agent checks show that the
    // policy's id was used.
    policy_.MainAgent.ID = "main-x";
  }
  void TearDown() override { (void)platform::removeAll(root_); }

  // Copies policy_ on each call, so a change to it reaches only workers made afterwards. The
  // approval service gets the same store, which puts its events in the same log as the worker's.
  Worker worker() const {
    return New(store_, std::make_shared<const models::Policy>(policy_), approvals::NewService(store_));
  }
  std::string createRun(const std::string& task) {
    return *runs::NewService(store_, nullptr).Create(task, "cli");
  }
  // "type|module|message|payload" for each event after the first three.
  std::vector<std::string> workerEvents(const std::string& runId) {
    std::vector<std::string> out;
    auto l = store_->List(runId);
    EXPECT_TRUE(l.ok());
    // Creating a run writes three events, so the worker's own start at index 3. A shorter log
    // gives an empty result.
    for (size_t i = 3; i < l.events.size(); ++i) {
      const events::Event& e = l.events[i];
      // The approval event does not carry the worker's agent id: it holds "main-orchestrator" even
      // though the policy names "main-x".
      EXPECT_EQ(e.agentId, e.type == "approval.required" ? "main-orchestrator" : "main-x");
      // Payload keys come out in alphabetical order, not in the order the worker sets them:
      // "react_phase" precedes "task" in the expected text although it is assigned second.
      out.push_back(e.type + "|" + e.moduleId + "|" + e.message + "|" + base::encodeCompact(e.payload));
    }
    return out;
  }

  std::string root_;
  std::shared_ptr<const events::Store> store_;
  models::Policy policy_;
};

TEST_F(WorkerTest, MissingModuleCompletesTheRun) {
  const std::string id = createRun("plan the week");
  // The blanks around the id check that it is trimmed before the lookup.
  ASSERT_TRUE(worker().Once("  " + id + " ").has_value());
  EXPECT_EQ(workerEvents(id),
            (std::vector<std::string>{
                R"(agent.thinking||Planning next deterministic step before model-backed ReAct is wired.|{"react_phase":"thought","task":"plan the week"})",
                R"(tool.call|project|Select MCP module for the next step.|{"selected_mcp":"project","tool":"mcp.route"})",
                R"(tool.result|project|MCP module is not installed; run cannot execute real tools yet.|{"missing":"project"})",
                R"(tool.result|event-store|Run history loaded.|{"event_count":3})",
                R"(step.completed||Deterministic worker step completed.|{})",
                R"(run.completed||Run completed by deterministic worker placeholder.|{})",
            }));
}

TEST_F(WorkerTest, InstalledModuleIsReportedWithItsPath) {
  // The file name ends in the module's name, and "decode the file" selects workforce-pro through
  // the "code" inside "decode".
  const std::string bin = platform::joinPath({root_, "bin", "solvane-mcp-workforce-pro"});
  ASSERT_TRUE(platform::mkdirAll(root_ + "/bin", 0755).has_value());
  ASSERT_TRUE(platform::writeFile(bin, "#!/bin/sh\n", 0755).has_value());
  const std::string id = createRun("decode the file");
  ASSERT_TRUE(worker().Once(id).has_value());
  auto ev = workerEvents(id);
  ASSERT_EQ(ev.size(), 6u);
  std::string binJson;  // the path inside a JSON string: backslashes escaped
  for (char c : bin) binJson += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_EQ(ev[2], "tool.result|workforce-pro|MCP module is installed and available.|{\"binary_path\":\"" + binJson + "\"}");
  // Running again appends the whole sequence again, counting the new events.
  ASSERT_TRUE(worker().Once(id).has_value());
  ev = workerEvents(id);
  ASSERT_EQ(ev.size(), 12u);
  // The second pass starts at index 6 and its history event is the fourth, hence ev[9]. It counts
  // 9 events: three from creation and six from the first pass.
  EXPECT_EQ(ev[9], R"(tool.result|event-store|Run history loaded.|{"event_count":9})");
}

TEST_F(WorkerTest, DeploymentAsksForApprovalAndLeavesTheRunOpen) {
  const std::string id = createRun("Deploy the site to the VPS");
  ASSERT_TRUE(worker().Once(id).has_value());
  auto ev = workerEvents(id);
  // Four step events and the approval request; neither step.completed nor run.completed follows.
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[1], R"(tool.call|ssh|Select MCP module for the next step.|{"selected_mcp":"ssh","tool":"mcp.route"})");
  EXPECT_EQ(ev[4],
            "approval.required|approval-gate|Deployment-like task detected. Human approval is required before "
            "mutating a remote machine.|{\"action\":\"deploy_with_approval\",\"status\":\"pending\"}");
  auto l = store_->List(id);
  EXPECT_EQ(l.events.back().approvalId, "apr_" + id + "_111");
}

// The first two errors are the worker's own. The third comes from the store, which refuses the
// slash in the id, and the worker passes its text on unchanged.
TEST_F(WorkerTest, BadRunsAppendNothing) {
  struct Case {
    std::string runId, error;
  } cases[] = {
      {"   ", "worker: empty run id"},
      {"run_nosuch", "worker: run not found"},
      {"a/b", "events: invalid run id \"a/b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runId);
    auto st = worker().Once(c.runId);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
  }
  ASSERT_TRUE(platform::mkdirAll(store_->runsDir() + "/run_bad", 0755).has_value());
  // The first line is valid and the second is not, so the read fails after one good event. The log
  // must still be unchanged, because the worker appends only after a full read.
  ASSERT_TRUE(platform::writeFile(store_->logPath("run_bad"), "{\"message\":\"x\"}\n{oops\n", 0644).has_value());
  auto st = worker().Once("run_bad");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("invalid JSON"));
  EXPECT_EQ(*platform::readFile(store_->logPath("run_bad")), "{\"message\":\"x\"}\n{oops\n");
  // A run whose first event has no message works on an empty task.
  ASSERT_TRUE(store_->Append({.runId = "run_quiet", .type = "run.created"}).has_value());
  // An empty task matches no keyword, so the module is "project", no approval is requested and the
  // run completes.
  ASSERT_TRUE(worker().Once("run_quiet").has_value());
  EXPECT_EQ(store_->List("run_quiet").events.back().type, "run.completed");
}

}  // namespace
}  // namespace plr::worker
