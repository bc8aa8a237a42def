/*
 * Checks how a tool call becomes an action, how an action is matched against an approval list, and
 * the decision that joins the two. Each test runs a table of cases through one loop, so a new rule
 * can often be covered by a new row. The decision test also builds modules with
 * mcpregistry::withDefaults, so a change to the registry's built-in approval tables can fail rows
 * here.
 */
#include "mcppolicy/policy.h"

#include <gtest/gtest.h>

namespace plr::mcppolicy {
namespace {

TEST(ActionForToolTest, Table) {
  struct Case {
    std::string tool, args, want;
  } cases[] = {
      {"delete_note", "", "delete_files"},
      {"Save_As", "", "write_files"},
      {"writeFile", "", "write_files"},
      {"remove_or_move", "", "write_files"},
      {"exec", "", "run_shell"},
      {"RunCommand", "", "run_shell"},
      {"open_shell", "", "run_shell"},
      {"sendMail", "", "send_message"},
      {"get_secret", "", "write_secret"},
      {"KEYBOX_LIST", "", "write_secret"},
      {"truncate", "", "run_workflow"},
      {"start_workflow", "", "run_workflow"},
      // The first row of the table that matches decides.
      {"delete_and_write", "", "delete_files"},
      {"write_shell", "", "write_files"},
      {"send_secret", "", "send_message"},
      {"run_secret_shell", "", "run_shell"},
      {"secret_run", "", "write_secret"},
      // Names are lower-cased like Unicode text: the Kelvin sign is a k and
      // the dotted capital I an i.
      {"\u212A"
       "eybox",
       "", "write_secret"},
      {"WR\u0130TE", "", "write_files"},
      {"d\u00e9lete", "", "mcp_call"},
      // Arguments decide only when the name says nothing.
      {"read", R"({"force": true})", "force_operation"},
      {"read", R"({"force": "true"})", "mcp_call"},
      {"read", R"({"force": 1})", "mcp_call"},
      {"read", R"({"force": false, "mode": "write"})", "write_files"},
      {"read", R"({"Force": true})", "mcp_call"},
      {"read", R"({"force": true, "mode": "write"})", "force_operation"},
      {"list", R"({"mode": "Overwrite"})", "write_files"},
      {"list", R"({"mode": "read"})", "mcp_call"},
      {"list", R"({"mode": ["write"]})", "mcp_call"},
      {"list", R"({"mode": "WR\u0130TE"})", "write_files"},
      {"list", R"({"Mode": "write"})", "mcp_call"},
      {"list", R"({"options": {"force": true}})", "mcp_call"},
      {"read", R"([{"force": true}])", "mcp_call"},
      {"read", R"("force")", "mcp_call"},
      {"read", R"({"force": true)", "mcp_call"},
      {"read", R"({"force": true} x)", "mcp_call"},
      {"read", "", "mcp_call"},
      {"read", "null", "mcp_call"},
      {"delete", R"({"force": true})", "delete_files"},
  };
  for (const Case& c : cases) {
    // All rows fail at the same source line, so the trace is what tells them apart.
    SCOPED_TRACE(c.tool + " " + c.args);
    EXPECT_EQ(actionForTool(c.tool, c.args), c.want);
  }
}

// Entries are compared exactly, with letter case, and an empty entry is no wildcard. The row with
// no entries and mcp_call yields true, which is why Decide tests for an empty list before it calls
// actionMatches.
TEST(ActionMatchesTest, Table) {
  using List = std::vector<std::string>;
  struct Case {
    List actions;
    std::string action;
    bool want;
  } cases[] = {
      {{"write_files"}, "write_files", true},
      {{"write_files"}, "delete_files", false},
      {{"write_files"}, "mcp_call", true},
      {{"*"}, "send_message", true},
      {{"send_message", "*"}, "run_shell", true},
      {{"Write_Files"}, "write_files", false},
      {{}, "mcp_call", true},
      {{}, "write_files", false},
      {{""}, "write_files", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(actionMatches(c.actions, c.action), c.want);
  }
}

// Skips withDefaults on purpose of the table: that function raises requiresApproval whenever the
// list is not empty, so a module with a list and a false flag, needed to test list matching by
// itself, can only be set up by hand.
mcpregistry::Module moduleWith(bool requiresApproval, std::vector<std::string> actions) {
  mcpregistry::Module m;
  m.name = "notes";
  m.requiresApproval = requiresApproval;
  m.approvalActions = std::move(actions);
  return m;
}

// The expected Decision is written as allowed, requiresApproval, action, reason, and all four are
// compared. Rows that use moduleWith reach the flag and the list separately, while rows with
// defaults show both working together.
TEST(DecideTest, Table) {
  const std::string reason(kApprovalReason);
  mcpregistry::Module keybox;
  keybox.name = "keybox";
  // The defaults give keybox two approval actions and so raise its flag. That flag is why even a
  // plain read, whose action is mcp_call, is expected to wait.
  keybox = mcpregistry::withDefaults(keybox);
  // The defaults follow the name without regard to letter case: a module
  // file named solvane-mcp-KeyBox is held like keybox, and so is any other
  // module the built-in tables name.
  auto defaultsOf = [](std::string name) {
    mcpregistry::Module m;
    m.name = std::move(name);
    // For a name in the tables the flag comes back raised and settles the decision whatever the
    // action is. KeyBox2 equals no table name as a whole, so its write_note call stays allowed.
    return mcpregistry::withDefaults(m);
  };
  struct Case {
    // Used only for the trace; Decide does not look at any module name.
    std::string name;
    mcpregistry::Module module;
    std::string tool, args;
    Decision want;
  } cases[] = {
      {"open module", moduleWith(false, {}), "delete_note", "", {true, false, "delete_files", ""}},
      {"open module, generic", moduleWith(false, {}), "get", "{}", {true, false, "mcp_call", ""}},
      {"listed action", moduleWith(false, {"write_files"}), "write_note", "", {false, true, "write_files", reason}},
      {"generic action is covered",
       moduleWith(false, {"write_files"}),
       "get_status",
       "",
       {false, true, "mcp_call", reason}},
      {"unlisted action", moduleWith(false, {"write_files"}), "send_mail", "", {true, false, "send_message", ""}},
      {"wildcard", moduleWith(false, {"*"}), "send_mail", "", {false, true, "send_message", reason}},
      {"module requires approval", moduleWith(true, {}), "read", "", {false, true, "mcp_call", reason}},
      {"requires approval beats list",
       moduleWith(true, {"write_files"}),
       "send",
       "",
       {false, true, "send_message", reason}},
      {"tool name trimmed",
       moduleWith(false, {"write_files"}),
       " \tlist\n",
       R"({"mode": "write"})",
       {false, true, "write_files", reason}},
      {"keybox defaults, read", keybox, "read", "", {false, true, "mcp_call", reason}},
      {"keybox defaults, write", keybox, "store", R"({"mode": "write"})", {false, true, "write_files", reason}},
      {"KeyBox defaults", defaultsOf("KeyBox"), "write_note", "", {false, true, "write_files", reason}},
      {"PTY defaults", defaultsOf("PTY"), "get", "", {false, true, "mcp_call", reason}},
      {"Fs-Actions defaults", defaultsOf("Fs-Actions"), "Delete_x", "", {false, true, "delete_files", reason}},
      {"a name the tables do not hold", defaultsOf("KeyBox2"), "write_note", "", {true, false, "write_files", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decide(c.tool, c.args, c.module), c.want);
  }
}

}  // namespace
}  // namespace plr::mcppolicy
