/*
 * Checks the way of an agent definition to disk and back: a name becomes a slug, the fields become
 * front matter and body, and the file is read again by three readers. parse_agent_md serves
 * listings, parse_md_config is the laxest, and read_agent_config takes a directory and a name.
 * They differ on purpose in quotes, markers and the source of the prompt, so a change to one must
 * not be carried over to the others unseen. The remaining tests cover prompt files and the old
 * lines that survive a rewrite.
 */
#include "agents/storage.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace velkor::agents {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::TempDir;
using test::write_text_file;

TEST(NameToSlug, Table) {
  struct Case {
    const char* name;
    const char* slug;
  };
  // Runs of other characters become one dash, and dashes at the ends are dropped. Only ASCII
  // letters are lowered: Ä stays as it is, and letters and digits of other scripts are kept. Dots
  // and slashes go as well, so "../../etc" gives "etc" and a slug cannot name another directory. A
  // name without a usable character gives an empty slug.
  for (const Case& c :
       {Case{"My Agent", "my-agent"}, Case{"  Hello, World!  ", "hello-world"}, Case{"--x--", "x"},
        Case{"a__b", "a-b"}, Case{"Ärger 2", "Ärger-2"}, Case{"!!!", ""}, Case{"", ""},
        Case{"x٣ y", "x٣-y"}, Case{"../../etc", "etc"}, Case{"ABC", "abc"}}) {
    EXPECT_EQ(name_to_slug(c.name), c.slug) << c.name;
  }
}

TEST(BuildAgentMd, MinimalAndFull) {
  // The prompt is trimmed and follows an empty line; no line break is added at the end.
  EXPECT_EQ(build_agent_md({.name = "A", .system_prompt = "  Hi \n"}), "---\nname: A\n---\n\nHi");
  // A blank prompt still leaves the empty line after the closing marker, while an unset one, as in
  // the next case, ends the text at the marker.
  EXPECT_EQ(build_agent_md({.name = "A", .system_prompt = "   "}), "---\nname: A\n---\n\n");
  // The lines have a fixed order that is not the order of the fields: system_prompt_mode comes
  // last. The empty web_search writes no line.
  EXPECT_EQ(build_agent_md({.name = "N",
                            .description = "d",
                            .model = "m",
                            .system_prompt_mode = "replace",
                            .bin_name = "gemini",
                            .provider = "p",
                            .web_search = ""}),
            "---\nname: N\ndescription: d\nmodel: m\nbin_name: gemini\nprovider: p\n"
            "system_prompt_mode: replace\n---");
}

TEST(BuildAgentMd, LineBreakInValueCannotAddAKey) {
  // A line break inside a value becomes one space, and so does the pair \r\n. Written as it is,
  // the second half would be read back as a key of its own and set bin_name or the role.
  std::string text = build_agent_md(
      {.name = "x\nbin_name: evil", .description = "d\r\nrole: coordinator", .model = "m"});
  EXPECT_EQ(text, "---\nname: x bin_name: evil\ndescription: d role: coordinator\nmodel: m\n---");
  TempDir dir;
  write_text_file(dir / "a.md", text);
  auto agent = parse_agent_md(dir / "a.md", "project");
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->bin_name, std::nullopt);
  EXPECT_EQ(agent->name, "x bin_name: evil");
  // Checked with a second reader, since each of them parses the front matter with its own rules.
  auto full = read_agent_config(dir.path(), "a");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->bin_name, std::nullopt);
}

TEST(WriteAgent, WritesSlugFileAndRoundTrips) {
  TempDir base;
  auto slug = write_agent(base.path(), {.name = "Code Reviewer",
                                        .description = "\"Reviews code\"",
                                        .model = "sonnet",
                                        .system_prompt = "\n Be strict. \n",
                                        .system_prompt_mode = "append",
                                        .bin_name = "claude-agent-acp",
                                        .provider = "anthropic",
                                        .web_search = "brave"});
  ASSERT_TRUE(slug) << slug.error();
  EXPECT_EQ(*slug, "code-reviewer");
  fs::path file = base / ".claude/agents/code-reviewer.md";
  auto agent = parse_agent_md(file, "global");
  ASSERT_TRUE(agent);
  // The id comes from the file name and the source from the argument of the reader. Comparing the
  // whole struct catches a field that is written but not read back. The description has lost its
  // quotes and the prompt its outer blanks.
  AgentInfo want{.id = "code-reviewer",
                 .name = "Code Reviewer",
                 .description = "Reviews code",
                 .model = "sonnet",
                 .system_prompt = "Be strict.",
                 .source = "global",
                 .system_prompt_mode = "append",
                 .bin_name = "claude-agent-acp",
                 .provider = "anthropic",
                 .web_search = "brave",
                 .skills = {}};
  EXPECT_EQ(*agent, want);
  auto config = parse_md_config(file);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->system_prompt, "Be strict.");
  EXPECT_EQ(config->provider, "anthropic");
  auto full = read_agent_config(file.parent_path(), "code-reviewer");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (AgentFullConfig{
                       "sonnet", "Be strict.", "claude-agent-acp", "anthropic", "brave", {}}));
}

TEST(WriteAgent, EmptySlugCreatesNothingAndAnExistingFileIsKept) {
  TempDir base;
  auto failed = write_agent(base.path(), {.name = "!!!"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Agent name produces an empty slug");
  // The slug is checked before any directory is made, so a refused name leaves no trace.
  EXPECT_FALSE(fs::exists(base / ".claude"));

  ASSERT_TRUE(write_agent(base.path(), {.name = "A", .description = "one"}));
  // "A" and "a" give the same slug and so the same file. The second write is refused, and the
  // first content stays.
  auto again = write_agent(base.path(), {.name = "a", .description = "two"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "An agent with id 'a' already exists");
  EXPECT_EQ(read_text_file(base / ".claude/agents/a.md"), "---\nname: A\ndescription: one\n---");
}

TEST(AgentsDir, CreationFailure) {
  TempDir base;
  write_text_file(base / ".claude", "a file in the way");
  // The second argument asks for the directory to be created, which fails because .claude is a
  // plain file.
  auto dir = open_agents_dir(base.path(), true);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "Failed to create agents dir: Not a directory");
}

// One file text read by the three readers.
struct Readings {
  // Two of the readers answer with nothing when they refuse a file, hence the optionals.
  // parse_md_config reports an error instead, which read_all checks at once.
  std::optional<AgentInfo> info;
  MdConfig md;
  std::optional<AgentFullConfig> full;
};

Readings read_all(const std::string& text) {
  TempDir dir;
  // The file name matters: a reader that finds no name in the text falls back to "agent".
  write_text_file(dir / "agent.md", text);
  Readings r;
  r.info = parse_agent_md(dir / "agent.md", "project");
  auto md = parse_md_config(dir / "agent.md");
  EXPECT_TRUE(md);
  // The expectation above does not stop the function, so the value is read only if there is one;
  // otherwise md stays empty.
  if (md) r.md = *md;
  r.full = read_agent_config(dir.path(), "agent");
  return r;
}

TEST(Readers, DialectTable) {
  {  // no front matter
    Readings r = read_all("  Just a prompt.\n");
    // Without front matter only parse_md_config takes the text as the prompt, trimmed. The other
    // two leave it out, and the name comes from the file.
    ASSERT_TRUE(r.info);
    EXPECT_EQ(r.info->name, "agent");
    EXPECT_EQ(r.info->system_prompt, "");
    EXPECT_EQ(r.md.system_prompt, "Just a prompt.");
    EXPECT_EQ(*r.full, AgentFullConfig{});
  }
  {  // empty front matter: only the lax reader sees it
    Readings r = read_all("---\n---\nBody");
    EXPECT_EQ(r.md.system_prompt, "Body");
    EXPECT_EQ(r.info->system_prompt, "");
    EXPECT_EQ(r.full->system_prompt, "");
  }
  {  // "--- " opening
    // The blank after the opening dashes is accepted by parse_md_config only; for the other two
    // the file has no front matter.
    Readings r = read_all("--- \nprovider: p\n---\nBody");
    EXPECT_EQ(r.md.provider, "p");
    EXPECT_EQ(r.md.system_prompt, "Body");
    EXPECT_EQ(r.info->provider, std::nullopt);
    EXPECT_EQ(r.full->provider, std::nullopt);
  }
  {  // lists, blank line ending a list, a key line between list and item, inline list
    // The empty line ends allowed_tools, so "- Write" belongs to no list. The model line closes
    // skills before "- a", which is dropped too. The indented skills key opens the list again and
    // takes s1 without its blanks. "-\tno" is no item, because the dash needs a space after it,
    // and the inline list gives no items.
    Readings r = read_all(
        "---\nallowed_tools:\n- Read\n\n- Write\nskills:\nmodel: x\n- a\n"
        "auto_approve_tools: [Bash]\n  skills:\n   -  s1 \n-\tno\n---\n");
    EXPECT_EQ(r.info->allowed_tools, std::vector<std::string>{"Read"});
    EXPECT_EQ(r.info->skills, std::vector<std::string>{"s1"});
    EXPECT_EQ(r.info->auto_approve_tools, std::vector<std::string>{});
    EXPECT_EQ(r.md.allowed_tools, std::vector<std::string>{"Read"});
    EXPECT_EQ(r.md.skills, std::vector<std::string>{"s1"});
    EXPECT_EQ(r.full->skills, std::vector<std::string>{"s1"});
    EXPECT_EQ(r.full->model, "x");
    EXPECT_EQ(r.md.system_prompt, std::nullopt);
  }
  {  // quotes
    // parse_agent_md removes a pair of double quotes, keeps the blanks inside, and leaves single
    // quotes alone. parse_md_config removes single quotes too, even inside double ones, so
    // "'both'" becomes both.
    Readings r = read_all(
        "---\ndescription: \" spaced \"\nprovider: 'single'\nweb_search: \"'both'\"\n---\n");
    EXPECT_EQ(r.info->description, " spaced ");
    EXPECT_EQ(r.info->provider, "'single'");
    EXPECT_EQ(r.md.provider, "single");
    EXPECT_EQ(r.md.web_search, "both");
    EXPECT_EQ(r.full->provider, "'single'");
  }
  {  // a system_prompt line against the body; later lines replace earlier ones
    // For two readers the system_prompt line wins over the body. read_agent_config ignores it and
    // takes the body, without the leading line breaks but otherwise untrimmed.
    Readings r = read_all("---\nmodel: a\nsystem_prompt: from line\nmodel: b\n---\n\n\n  body \n");
    EXPECT_EQ(r.info->system_prompt, "from line");
    EXPECT_EQ(r.md.system_prompt, "from line");
    EXPECT_EQ(r.full->system_prompt, "  body \n");
    EXPECT_EQ(r.full->model, "b");
  }
  {  // a closing "----" makes the body begin with "-"
    // The marker ends after three dashes, wherever the line goes on, so the fourth dash already
    // belongs to the body.
    Readings r = read_all("---\nname: n\n----\nrest");
    EXPECT_EQ(r.info->system_prompt, "-\nrest");
    EXPECT_EQ(r.info->name, "n");
  }
  {  // opening without closing
    // Without a closing marker there is no front matter, so the name line does not count.
    // parse_md_config then takes the whole text, markers included, as the prompt.
    Readings r = read_all("---\nname: n\nbody");
    EXPECT_EQ(r.info->name, "agent");
    EXPECT_EQ(r.md.system_prompt, "---\nname: n\nbody");
  }
}

TEST(Readers, CrLfReadsLikeLf) {
  std::string lf =
      "---\nname: N\nmodel: m\nskills:\n- a\nallowed_tools:\n- T\n---\n\nPrompt\nline 2";
  std::string crlf;
  for (char c : lf) {
    // Puts a \r before each \n, so both texts differ in nothing but their line ends. The last
    // check shows that the \r also disappears inside the body, not only from the front matter.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  Readings a = read_all(lf);
  Readings b = read_all(crlf);
  EXPECT_EQ(a.info, b.info);
  EXPECT_EQ(a.md, b.md);
  EXPECT_EQ(a.full, b.full);
  EXPECT_EQ(b.info->system_prompt, "Prompt\nline 2");
}

TEST(ParseAgentMd, CoordinatorsAndUnreadable) {
  TempDir dir;
  write_text_file(dir / "co-ordinator.md", "---\nname: c\n---\n");
  write_text_file(dir / "boss.md", "---\nrole: coordinator\n---\n");
  // The role is compared with its case, so "Coordinator" does not hide an agent.
  write_text_file(dir / "Boss.md", "---\nrole: Coordinator\n---\n");
  // The byte 0xff cannot occur in UTF-8, so the file exists but is not readable as text; it is
  // treated like a missing one.
  write_text_file(dir / "bad.md", std::string("---\nname: \xff\n---\n"));
  EXPECT_FALSE(parse_agent_md(dir / "co-ordinator.md", "p"));
  EXPECT_FALSE(parse_agent_md(dir / "boss.md", "p"));
  EXPECT_TRUE(parse_agent_md(dir / "Boss.md", "p"));
  EXPECT_FALSE(parse_agent_md(dir / "bad.md", "p"));
  EXPECT_FALSE(parse_agent_md(dir / "missing.md", "p"));
  // Hiding applies to parse_agent_md only; the configuration of a coordinator can still be read by
  // its name.
  EXPECT_TRUE(read_agent_config(dir.path(), "co-ordinator"));
}

TEST(ParseMdConfig, MissingFileMessage) {
  TempDir dir;
  auto config = parse_md_config(dir / "nope.md");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(),
            "Failed to read " + (dir / "nope.md").string() + ": No such file or directory");
}

TEST(ReadAgentConfig, RefusesNamesThatAreNotOneFileName) {
  TempDir dir;
  write_text_file(dir / "inner/x.md", "---\nmodel: m\n---\n");
  write_text_file(dir / "x.md", "---\nmodel: outer\n---\n");
  // From the inner directory, "../x" would lead to the existing outer x.md, so its refusal is not
  // just a missing file. The empty name, the dot names and the backslash are refused as well.
  for (const char* name : {"../x", "inner/x", "..", ".", "", "a\\b"}) {
    EXPECT_FALSE(read_agent_config(dir / "inner", name)) << name;
  }
  EXPECT_EQ(read_agent_config(dir / "inner", "x")->model, "m");
}

TEST(PreprocessSystemPrompt, FileOrText) {
  TempDir dir;
  write_text_file(dir / "prompt.txt", "\n  From file. \n");
  // The argument is trimmed before it is tried as a path, and the content of the file is trimmed
  // too.
  EXPECT_EQ(preprocess_system_prompt("  " + (dir / "prompt.txt").string() + " \n"), "From file.");
  // A path without a file is not an error: the trimmed argument is itself the prompt. The same
  // holds for a directory, below.
  EXPECT_EQ(preprocess_system_prompt("  " + (dir / "none.txt").string()),
            (dir / "none.txt").string());
  EXPECT_EQ(preprocess_system_prompt(" \n\t"), "");
  EXPECT_EQ(preprocess_system_prompt(dir.path().string()), dir.path().string());
}

TEST(PreprocessSystemPrompt, FilesOnlyInsideTheAllowedBasesAndUnderTheCap) {
  TempDir dir;
  write_text_file(dir / "outside.txt", "secret");
  write_text_file(dir / "allowed/p.txt", " inside ");
  // The cap used below is 64 bytes and includes its limit: this file is read, the next one with 65
  // is refused.
  write_text_file(dir / "allowed/full.txt", std::string(64, 'x'));
  write_text_file(dir / "allowed/big.txt", std::string(65, 'x'));
  // The name begins with the same letters as the allowed directory. A comparison of plain path
  // strings would let it in; the check has to go by whole path components.
  write_text_file(dir / "allowed-not/p.txt", "sibling");
  fs::create_directories(dir / "allowed/sub");
  // One link leads out of the allowed directory and the next stays inside. The link's target
  // decides, not the place of the link.
  fs::create_symlink(dir / "outside.txt", dir / "allowed/link.txt");
  fs::create_symlink(dir / "allowed/p.txt", dir / "allowed/inner-link.txt");
  fs::create_symlink(dir / "allowed", dir / "base-link");
  // The base itself reached through a symbolic link.
  PromptFileRules rules{{dir / "base-link"}, 64};

  // What is read, or nothing when the file is refused and the argument
  // itself stays the prompt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"allowed/p.txt", "inside"},
      {"allowed/sub/../p.txt", "inside"},
      {"allowed/inner-link.txt", "inside"},
      {"allowed/full.txt", std::string(64, 'x')},
      {"allowed/../outside.txt", std::nullopt},
      {"allowed/link.txt", std::nullopt},
      {"allowed-not/p.txt", std::nullopt},
      {"allowed/big.txt", std::nullopt},
  };
  for (const auto& [name, read] : cases) {
    const std::string arg = (dir / name).string();
    // A refused file yields the argument unchanged, so a caller sees no error, only a path as the
    // prompt.
    EXPECT_EQ(preprocess_system_prompt(arg, &rules), read.value_or(arg)) << name;
  }
}

TEST(FrontMatterLinesToKeep, KeepsWhatTheWriterDoesNotWrite) {
  // The keys name, model and system_prompt are written anew, so their old lines go, together with
  // the items below them, "- lost" and "- orphan". Other keys, their lists and the comment stay in
  // order. The \r of each line and the empty line are dropped.
  std::string old =
      "---\r\nname: Old\r\nrole: reviewer\r\nskills:\r\n- s1\r\n- s2\r\nmodel:\r\n- lost\r\n"
      "# a comment\r\nallowed_tools:\r\n- Read\r\nsystem_prompt: old prompt\r\n- orphan\r\n"
      "custom: 1\r\nauto_approve_tools:\r\n- Grep\r\n\r\n---\r\nbody";
  EXPECT_EQ(front_matter_lines_to_keep(old),
            (std::vector<std::string>{"role: reviewer", "skills:", "- s1", "- s2", "# a comment",
                                      "allowed_tools:", "- Read", "custom: 1",
                                      "auto_approve_tools:", "- Grep"}));
  // Removing a written key line never hands its items to the list above it.
  EXPECT_EQ(front_matter_lines_to_keep("---\nskills:\nmodel: x\n- a\n---\n"),
            (std::vector<std::string>{"skills:"}));
  EXPECT_TRUE(front_matter_lines_to_keep("no front matter").empty());
  // The line "---x: y" directly after the opening does not end the front matter, so the role line
  // is still found. It is not kept itself: after another line it would be read as the closing
  // marker, as "----" is in the dialect table.
  EXPECT_EQ(front_matter_lines_to_keep("---\n---x: y\nrole: r\n---\n"),
            (std::vector<std::string>{"role: r"}));
}

}  // namespace
}  // namespace velkor::agents
