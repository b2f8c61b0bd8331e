// The operation table as the protocol documents list it, written out by hand
// and independently of src/proto/op_list.inc, so the table in the code is
// checked against it rather than against itself.
//
// One line per operation: index, name, mirrored command ("-" for none),
// then for an operation with arguments "|" and its arguments in order as
// name:kind. Kinds: string, string? (optional), u16, u32?, usize, bool,
// bool?, strings, strings?, json? (any JSON value or null), json[] (array
// of JSON values), limits, tasks.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::test {

// The literal opens with a line feed, so its first line is empty and fixture_ops() has to skip it.
// Fields are parted by blanks alone, so no name or kind may contain one. Position matters as well
// as the number: the table test expects the first operation to carry 0, the next 1 and so on, so a
// line put in the middle shifts the later ones away from their index. Command and arguments are
// independent: AcpListInstalledBinaries has a command but no arguments, DeleteDir an argument but
// no command.
inline constexpr std::string_view kOpFixture = R"(
0 Ping -
1 Shutdown -
2 EnvGetAll env_get_all
3 EnvSet env_set | key:string value:string
4 EnvDelete env_delete | key:string
5 ReadDirTree read_dir_tree | path:string
6 ReadFileContent read_file_content | path:string allowed_base:string?
7 WriteFileContent write_file_content | path:string content:string allowed_base:string?
8 GitInit git_init | cwd:string initial_branch:string?
9 GitClone git_clone | url:string cwd:string
10 GitGetWorktrees git_get_worktrees | repo_path:string
11 GitGetCommits git_get_commits | repo_path:string count:usize
12 GitGetAllBranches git_get_all_branches | repo_path:string
13 GitGetCommitGraph git_get_commit_graph | repo_path:string max_count:usize
14 GitGetDiffStats git_get_diff_stats | worktree_path:string
15 GitGetConflictVersions git_get_conflict_versions | worktree_path:string file_path:string
16 GitGetAheadBehind git_get_ahead_behind | repo_path:string local:string upstream:string
17 GitResolveConflict git_resolve_conflict | worktree_path:string file_path:string resolution:string
18 ListGitBranches list_git_branches | cwd:string
19 SelectGitBranch select_git_branch | cwd:string branch:string
20 GitMergeBase git_merge_base | cwd:string a:string b:string
21 GitRepoState git_repo_state | cwd:string
22 GitGetDirtyFiles git_get_dirty_files | cwd:string
23 RunGit run_git | args:strings cwd:string
24 ReadAgents read_agents | project_path:string
25 AgentDelete agent_delete | id:string source:string project_path:string
26 AgentUpdate agent_update | id:string source:string name:string description:string? model:string bin_name:string? system_prompt:string? system_prompt_mode:string? project_path:string provider:string? web_search:string?
27 AgentCreate agent_create | name:string description:string? model:string bin_name:string? system_prompt:string? system_prompt_mode:string? project_path:string scope:string? provider:string? web_search:string?
28 AcpCancel acp_cancel | session_key:string
29 AcpSetMode acp_set_mode | session_key:string mode_id:string
30 AcpSetSessionModel acp_set_session_model | session_key:string config_id:string value:string
31 AcpSendPrompt acp_send_prompt | session_key:string message:string
32 AcpIsActive acp_is_active | session_key:string
33 AcpShutdown acp_shutdown | session_key:string
34 AcpAnswerPermission acp_answer_permission | session_key:string option_id:string
35 AcpSetModeAll acp_set_mode_all | window_prefix:string mode_id:string
36 AcpGetAnySessionModes acp_get_any_session_modes | window_prefix:string
37 AcpGetSessionModes acp_get_session_modes | session_key:string
38 AcpGetSessionMeta acp_get_session_meta | session_key:string
39 AcpSetConfig acp_set_config | session_key:string config_id:string value:string
40 AcpListSessions acp_list_sessions | session_key:string cwd:string
41 AcpLoadSession acp_load_session | session_key:string target_session_id:string cwd:string
42 AcpReadLastTurn acp_read_last_turn | agent_id:string cwd:string
43 AcpCanResume acp_can_resume | session_key:string
44 AcpResetOrchestration acp_reset_orchestration | window_label:string
45 AcpFindLatestSession acp_find_latest_session | session_key:string cwd:string
46 AcpOnAgentUpdated acp_on_agent_updated | agent_id:string
47 AcpStopOrchestration acp_stop_orchestration | window_label:string
48 AcpInitialize acp_initialize | window_label:string session_key:string? model:string? cwd:string? system_prompt:string? bin_name:string? allowed_tools:strings? auto_approve_tools:strings? system_prompt_mode:string? config_md:string? provider:string? web_search:string?
49 AcpInitCoordinator acp_init_coordinator | window_label:string cwd:string bin_name:string? model:string?
50 AcpRefinePrompt acp_refine_prompt | input:string project_path:string
51 StartPlanExecution start_plan_execution | plan_execution_id:string
52 PausePlanExecution pause_plan_execution | plan_execution_id:string
53 StopPlanExecution stop_plan_execution | plan_execution_id:string
54 GetPlanExecutionStatus get_plan_execution_status | plan_execution_id:string
55 CleanupPlanArtifacts cleanup_plan_artifacts | plan_execution_id:string
56 PauseTask pause_task | execution_id:string task_id:string
57 ResumeTask resume_task | execution_id:string task_id:string
58 RetryTask retry_task | execution_id:string task_id:string
59 StopTask stop_task | execution_id:string task_id:string
60 PauseAllTasks pause_all_tasks | execution_id:string
61 ResumeAllTasks resume_all_tasks | execution_id:string
62 GetTaskOverview get_task_overview | execution_id:string
63 GetExecutionStatus get_execution_status | execution_id:string
64 GetCompactAgentCards get_compact_agent_cards | execution_id:string task_id:string
65 GetDetailedAgentWorkflow get_detailed_agent_workflow | execution_id:string task_id:string
66 CreateWorkflowExecution create_workflow_execution | plan_path:string cwd:string limits:limits
67 StartWorkflowExecution start_workflow_execution | execution_id:string
68 PauseWorkflowExecution pause_workflow_execution | execution_id:string
69 ResumeWorkflowExecution resume_workflow_execution | execution_id:string
70 MergePlanToBaseCmd merge_plan_to_base_cmd | plan_execution_id:string
71 MergePlanBranches merge_plan_branches | cwd:string plan_branch:string base_branch:string plan_folder:string?
72 CreatePlanPr create_plan_pr | plan_execution_id:string title:string? description:string? is_draft:bool? base_branch_override:string?
73 CreatePlanExecution create_plan_execution | plan_path:string tasks:tasks cwd:string limits:limits base_branch:string? start_point:string?
74 ResumePlanExecution resume_plan_execution | plan_execution_id:string
75 RerunPlanExecutionFromStart rerun_plan_execution_from_start | plan_execution_id:string
76 PtySpawn pty_spawn | shell:string cols:u16 rows:u16 cwd:string
77 PtyWrite pty_write | id:string data:string
78 PtyResize pty_resize | id:string cols:u16 rows:u16
79 PtyKill pty_kill | id:string
80 SavePlanSessionId save_plan_session_id | plan_folder:string session_id:string
81 SaveLangfuseSessionId save_langfuse_session_id | plan_folder:string session_id:string
82 SaveLangfuseState save_langfuse_state | plan_folder:string summary_trace_id:string? attempt_count:u32? task_attempts:json?
83 PersistPlanStatusCmd persist_plan_status_cmd | plan_folder_path:string status:string
84 PersistPlanPrStatus persist_plan_pr_status | plan_folder_path:string pr_url:string
85 ReadAgentSessionJsonl read_agent_session_jsonl | worktree_path:string session_id:string
86 GetTaskAgentSession get_task_agent_session | plan_path:string task_id:string agent_name:string cwd:string
87 CreatePlanPrByBranches create_plan_pr_by_branches | cwd:string plan_branch:string base_branch:string plan_title:string title:string? description:string? is_draft:bool
88 CheckPlanPrStatus check_plan_pr_status | pr_url:string cwd:string
89 InstallNpmPackage install_npm_package | package:string
90 SnapshotPlanState -
91 RunInteractiveWithCoordinator run_interactive_with_coordinator | message:string cwd:string agent_slugs:strings source_agent_id:string? window_label:string default_bin_name:string? default_model_id:string?
92 AcpRouteNext acp_route_next | window_label:string completed_agent_id:string original_intent:string available_agents:json[] auto_accept:bool
93 AcpParseMdConfig acp_parse_md_config | path:string
94 AcpListInstalledBinaries acp_list_installed_binaries
95 McpCount mcp_count | cwd:string
96 EnsureVelkordromConfig ensure_velkordrom_config | cwd:string
97 DeleteDir - | path:string
98 PtyResume - | id:string from:usize
99 AcpResume - | session_key:string from:usize
)";

// One name:kind word, split at the colon. The kind stays plain text because the tests use it as a
// key: they compare it with kind_word(), pick a sample value by it and look up the expected fault
// text with it.
struct FixtureArg {
  std::string name;
  std::string kind;  // as written above
  // The question mark is the last character of an optional kind, so "u32?" gives true while "u16"
  // and "json[]" give false. The empty check comes first because back() on an empty string is
  // undefined.
  bool optional() const { return !kind.empty() && kind.back() == '?'; }
};

// One parsed line. The defaults describe an operation without arguments, and fixture_ops() changes
// them just when the line goes on after the command.
struct FixtureOp {
  // Taken from the line itself and not counted while parsing, so the table test can hold it
  // against the position and notice a line that was skipped, repeated or moved.
  std::size_t index = 0;
  std::string name;
  std::string command;  // empty for "-"
  // True when the line ends after the command. Such an operation is written without an "args" key,
  // which is why request_text() and several tests branch on this flag.
  bool unit = true;
  // Kept in the order of the line. That order is a rule of the format: the tests expect the table
  // to list the arguments this way and the writer to emit them this way.
  std::vector<FixtureArg> args;
};

// Parses the literal afresh on each call and returns an independent vector, so a test may keep or
// change its copy. The parser reports no errors itself; a mistyped line shows up as a mismatch
// when the table test compares names, kinds and counts.
inline std::vector<FixtureOp> fixture_ops() {
  std::vector<FixtureOp> ops;
  // The outer braces matter: with parentheses in their place the line would declare a function
  // instead of a stream. The string_view has to be copied into a string because the stream does
  // not take a view implicitly.
  std::istringstream lines{std::string(kOpFixture)};
  std::string line;
  while (std::getline(lines, line)) {
    // Drops the empty line that follows the opening of the raw literal; without this it would be
    // stored as a nameless operation at position 0 and push the real ones back by one.
    if (line.empty()) continue;
    std::istringstream words(line);
    FixtureOp op;
    std::string command;
    // Extraction skips runs of blanks, so the columns need no alignment. For "79 PtyKill pty_kill
    // | id:string" this takes 79, PtyKill and pty_kill, and leaves the bar and the argument in the
    // stream.
    words >> op.index >> op.name >> command;
    // The dash keeps the third column filled, so that for "97 DeleteDir - | path:string" the bar
    // is not read as the command. It becomes an empty string to match how the table expresses an
    // operation without a command.
    op.command = command == "-" ? "" : command;
    std::string word;
    // A fourth word is enough to mark an operation with arguments; the word itself is consumed and
    // dropped, so that the loop below starts at the first argument.
    if (words >> word) {  // "|"
      op.unit = false;
      while (words >> word) {
        // The first colon splits the word: "allowed_base:string?" gives the name allowed_base and
        // the kind string?. For a word without a colon, find() returns npos and npos + 1 wraps to
        // 0, so the whole word would land in both fields and fail the comparison with the table.
        auto colon = word.find(':');
        op.args.push_back({word.substr(0, colon), word.substr(colon + 1)});
      }
    }
    // The operation is declared inside the loop, so moving it out here is harmless: the next line
    // starts with a new one, with no arguments carried over.
    ops.push_back(std::move(op));
  }
  return ops;
}

}  // namespace velkor::test
