// The manual page: roff made from the command table that says what the
// table says, and the copy in docs/man kept equal to what the program writes.

#include "lumo/cli/manual.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "common/platform/env.hpp"
#include "support/lumo_cli.hpp"
#include "support/platform_facts.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::Ran;
using testing_support::run_lumo;

// Tests the manual page at three levels: the escaping of single strings, the page built from a
// small table written here, and the page the built program writes. The last is compared with the
// copy in docs/man and with the program's own help. roff_problems scans whole pages for anything
// roff would misread, while contains and line_before pick out the fragments to compare. In the
// expected strings a doubled backslash is one backslash of the page.
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// What in `page` roff would not read as this generator means it: a request
// line other than the man macros the page uses, a backslash that starts no
// escape the page uses, a hyphen not written \-, a byte outside printable
// ASCII. Empty for a page of plain roff.
std::vector<std::string> roff_problems(const std::string& page) {
  // A page that starts to use another macro needs it added here, or its lines are reported as
  // unknown requests.
  static const std::set<std::string> kRequests = {"TH", "SH", "SS", "TP", "PP", "PD", "RS", "RE",
                                                  "nf", "fi", "br", "nh", "ad", "B",  "I"};
  std::vector<std::string> problems;
  std::istringstream lines(page);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::string where = "line " + std::to_string(++number) + " \"" + line + "\": ";
    // Roff ignores the rest of a comment line, so the byte and hyphen checks are skipped for it as
    // well.
    if (line.starts_with(".\\\"")) continue;  // a comment
    // At the start of a line an apostrophe introduces a request just as a dot does; elsewhere it
    // is plain text.
    if (line.starts_with('\'')) problems.push_back(where + "starts with an apostrophe");
    // For ".SH NAME" the space is at 3, so two characters from position 1 give "SH". Without a
    // space the length becomes a huge number, which substr cuts to the rest of the line. A lone
    // dot gives an empty name and is reported.
    if (line.starts_with('.') && !kRequests.contains(line.substr(1, line.find(' ') - 1))) {
      problems.push_back(where + "an unknown request");
    }
    for (std::size_t i = 0; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      if (c < 0x20 || c > 0x7e) problems.push_back(where + "a byte outside printable ASCII");
      // A hyphen written \- does not reach this check, because the backslash branch below steps
      // over both characters.
      if (c == '-') problems.push_back(where + "a hyphen not written \\-");
      if (c != '\\') continue;
      // A backslash that ends the line gets NUL as its next character, which matches no branch and
      // is reported.
      const char next = i + 1 < line.size() ? line[i + 1] : '\0';
      // Font changes are \fB, \fI and \fR. The bound on i + 2 is tested first, so a line that ends
      // in \f is not read past its end.
      if (next == 'f' && i + 2 < line.size() && contains("BIR", std::string(1, line[i + 2]))) {
        // This lands on the last character of the escape, and the loop's own ++i then moves past
        // it; the other branches do the same.
        i += 2;
      } else if (next == '[' && line.compare(i + 2, 1, "u") == 0 && line.find(']', i) != std::string::npos) {
        // A character escape such as \[u00E9] is skipped up to its closing bracket. The compare
        // above cannot throw: a next character exists, so i + 2 is at most the line's size, which
        // compare accepts.
        i = line.find(']', i);
      } else if (next == 'e' || next == '-' || next == '&') {
        // \e prints a backslash, \- a minus sign and \& nothing; the last keeps a leading dot or
        // apostrophe from being taken as a request.
        i += 1;
      } else {
        problems.push_back(where + "a backslash that starts no known escape");
      }
    }
  }
  return problems;
}

TEST(RoffText, WritesWhatRoffWouldReadAsMarkupAsText) {
  struct Case {
    std::string_view text;
    std::string line;      // roff_line
    std::string synopsis;  // roff_synopsis
  };
  // In a synopsis literal words are bold, upper-case placeholders such as ID italic, and brackets,
  // bars, "=" and "..." stay in the plain font. A leading dot needs \& only in roff_line, since a
  // synopsis line begins with \fB instead. A character outside ASCII becomes \[uXXXX], while a
  // control or invalid byte is spelled out as visible text: 0xff becomes \exff, which prints as
  // \xff.
  const Case cases[] = {
      {"plain words", "plain words", "\\fBplain\\fR \\fBwords\\fR"},
      {"back\\slash", "back\\eslash", "\\fBback\\eslash\\fR"},
      {".starts like a request", "\\&.starts like a request",
       "\\fB.starts\\fR \\fBlike\\fR \\fBa\\fR \\fBrequest\\fR"},
      {"'starts like one too", "\\&'starts like one too",
       "\\fB'starts\\fR \\fBlike\\fR \\fBone\\fR \\fBtoo\\fR"},
      {"it's mid.line", "it's mid.line", "\\fBit's\\fR \\fBmid.line\\fR"},
      {"--json -V", "\\-\\-json \\-V", "\\fB\\-\\-json\\fR \\fB\\-V\\fR"},
      {"caf\u00e9 \U0001F600", "caf\\[u00E9] \\[u1F600]", "\\fBcaf\\[u00E9]\\fR \\fB\\[u1F600]\\fR"},
      {"\x1b[2J\xff", "\\ex1b[2J\\exff", "\\fB\\ex1b\\fR[\\fB2J\\exff\\fR"},
      {"send [--from ID] [--] ID [WORDS...]", "send [\\-\\-from ID] [\\-\\-] ID [WORDS...]",
       "\\fBsend\\fR [\\fB\\-\\-from\\fR \\fIID\\fR] [\\fB\\-\\-\\fR] \\fIID\\fR [\\fIWORDS\\fR...]"},
      {"lumo beta ...", "lumo beta ...", "\\fBlumo\\fR \\fBbeta\\fR ..."},
      {"(bash | zsh), --color=auto", "(bash | zsh), \\-\\-color=auto",
       "(\\fBbash\\fR | \\fBzsh\\fR), \\fB\\-\\-color\\fR=\\fBauto\\fR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(roff_line(c.text), c.line);
    EXPECT_EQ(roff_synopsis(c.text), c.synopsis);
  }
}

// Three commands in the shapes the table has: full help, purpose only, and
// variables two commands share.
std::vector<HelpEntry> sample_entries() {
  // The texts of an entry are, in order, purpose, usage, arguments, examples, variables and exit
  // status. In alpha's usage an indented line continues the form above it unless it begins with
  // "lumo", which starts a new form. LUMO means the same for alpha and delta but not for gamma, so
  // both the joining and the splitting of meanings are exercised.
  return {
      {"alpha",
       {"do the first thing",
        "alpha [--json] [--] ID [WORDS...]\n"
        "       [--more]\n"
        "       lumo alpha --other",
        "  ID       the target\n"
        "  --json   print JSON, wrapped\n"
        "           onto a second line\n"
        "  (nothing else)\n",
        "  lumo alpha x\n"
        "  lumo alpha --json y\n",
        "  LUMO   the default perch\n",
        "  0  done\n  2  usage error\n"},
       {"--json", "--more", "--other"}},
      {"beta", {"do the second thing"}},
      {"gamma",
       {"check", "gamma [--json]", "  --json   print JSON\n", "", "  LUMO, LIVE   checked\n", "  0  fine\n"},
       {"--json"}},
      {"delta", {"read", "delta", "", "", "  LUMO   the default perch\n", ""}},
  };
}

TEST(ManualPage, LaysOutEachEntryFromItsHelp) {
  const std::string page = manual_page(sample_entries());
  // The tag width comes from the column of the help's descriptions, less the indent of two:
  // "--json" and three spaces make 9n, and "0" and two spaces make 3n. The purpose gains a capital
  // and a full stop. "LUMO, LIVE" in gamma's help yields a paragraph for both variables with the
  // same text.
  const std::string pieces[] = {
      // usage forms: a continuation filled on, a second form on a line of its own; then the purpose
      ".SS alpha\n"
      "\\fBlumo\\fR \\fBalpha\\fR [\\fB\\-\\-json\\fR] [\\fB\\-\\-\\fR] \\fIID\\fR [\\fIWORDS\\fR...]\n"
      "[\\fB\\-\\-more\\fR]\n"
      ".br\n"
      "\\fBlumo\\fR \\fBalpha\\fR \\fB\\-\\-other\\fR\n"
      ".PP\n"
      "Do the first thing.\n",
      // arguments: one tagged paragraph per entry, the description at the help's column,
      // continuation lines kept, a bare line as a paragraph
      ".PP\nArguments:\n.RS\n.PD 0\n.TP 9n\n\\fIID\\fR\nthe target\n"
      ".TP 9n\n\\fB\\-\\-json\\fR\nprint JSON, wrapped\nonto a second line\n"
      ".PP\n(nothing else)\n.PD\n.RE\n",
      ".PP\nExamples:\n.RS\n.nf\nlumo alpha x\nlumo alpha \\-\\-json y\n.fi\n.RE\n",
      ".PP\nExit status:\n.RS\n.PD 0\n.TP 3n\n\\fB0\\fR\ndone\n.TP 3n\n\\fB2\\fR\nusage error\n.PD\n.RE\n",
      // a row that gives only its purpose
      ".SS beta\n\\fBlumo\\fR \\fBbeta\\fR ...\n.PP\nDo the second thing.\n.SS gamma\n",
      "\\fBalpha\\fR and \\fBgamma\\fR take \\fB\\-\\-json\\fR to print their outcome as JSON;\n",
      // the variables of the rows, each with the commands that read it, equal meanings together
      ".TP\n\\fBLUMO\\fR\n\\fBalpha\\fR and \\fBdelta\\fR: the default perch\n.br\n\\fBgamma\\fR: checked\n"
      ".TP\n\\fBLIVE\\fR\n\\fBgamma\\fR: checked\n.TP\n",
  };
  for (const std::string& piece : pieces) {
    EXPECT_TRUE(contains(page, piece)) << piece << "\nnot in:\n" << page;
  }
  // delta is the last entry, so its purpose must be followed directly by the next heading. It
  // gives a usage of its own and therefore has no "..." after its name, unlike beta.
  EXPECT_TRUE(contains(page, ".SS delta\n\\fBlumo\\fR \\fBdelta\\fR\n.PP\nRead.\n.SH ENVIRONMENT\n"))
      << "empty sections are left out";
  for (const char* heading :
       {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "ENVIRONMENT", "FILES", "EXIT STATUS", "SEE ALSO"}) {
    EXPECT_TRUE(contains(page, std::string("\n.SH ") + heading + "\n")) << heading;
  }
  // The page is compared byte for byte with a committed copy, so it must not depend on anything
  // but its input.
  EXPECT_EQ(page, manual_page(sample_entries())) << "the same entries give the same page";
}

TEST(ManualPage, StaysPlainRoffWhateverTheHelpHolds) {
  std::vector<HelpEntry> entries = sample_entries();
  // The fields hold the things roff would misread: a leading dot or apostrophe, backslashes at the
  // end of a line or before a letter, bare hyphens, an escape byte and a character beyond ASCII.
  // The three bytes e2 80 ae are U+202E, which reverses the direction of text.
  entries.push_back({"odd",
                     {".a purpose \\ like a request",
                      "odd [--flag] ID\n       'quoted \\n",
                      "  --flag   .dot-led description\n"
                      "           'apostrophe-led continuation\n"
                      "  ID       caf\u00e9 \x1b[2J \xe2\x80\xae\n",
                      "  .hidden example\n  'another\n  lumo odd \\\\n\n",
                      "  ODD_VAR   'x-y \\\n",
                      "  0  -\n"},
                     {"--flag"}});
  const std::string page = manual_page(entries);
  // Comparing with an empty list, rather than asking whether it is empty, prints the problems when
  // the test fails.
  EXPECT_EQ(roff_problems(page), std::vector<std::string>{});
  const char* const kept[] = {
      "\\&.a purpose \\e like a request.\n",
      "\\&.dot\\-led description\n",
      "\\&'apostrophe\\-led continuation\n",
      "caf\\[u00E9] \\ex1b[2J \\eu202e\n",
      "\\&.hidden example\n\\&'another\nlumo odd \\e\\en\n",
      "\\fBodd\\fR: 'x\\-y \\e\n",
  };
  for (const char* text : kept) {
    EXPECT_TRUE(contains(page, text)) << text;
  }
}

// For the tests that run the program, which needs a home; the tests above call the library
// directly.
class Manual : public testing_support::ScratchHome {};

// Writes a command or option name as the page does: "--json" becomes "\-\-json". Hyphens are the
// only characters it escapes.
std::string roff_name(std::string_view name) {
  std::string out;
  for (const char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

// The default home is named as the system the page is for names it: the
// rule of another system gives that system's words, from the rule alone.
TEST(ManualPage, NamesTheDefaultHomeOfTheRuleItIsGiven) {
  // The rule is plain data passed in, so the Windows wording can be checked on whatever system
  // runs the tests.
  const platform::DataHomeRule windows{"LOCALAPPDATA",
                                       "zet",
                                       false,
                                       "USERPROFILE",
                                       "AppData/Local/zet",
                                       "LOCALAPPDATA or USERPROFILE must be set on Windows",
                                       "%LOCALAPPDATA%\\zet",
                                       "%USERPROFILE%\\AppData\\Local\\zet"};
  const std::string page = manual_page(sample_entries(), windows);
  EXPECT_EQ(roff_problems(page), std::vector<std::string>{});
  EXPECT_TRUE(contains(page,
                       "When unset or empty: \\fB%LOCALAPPDATA%\\ezet\\fR when \\fBLOCALAPPDATA\\fR is set "
                       "and not empty,\nelse \\fB%USERPROFILE%\\eAppData\\eLocal\\ezet\\fR.\n"))
      << page;
  // A trace of XDG would mean that the rule of the running system had leaked into the page.
  EXPECT_FALSE(contains(page, "XDG")) << page;

  std::ostringstream help;
  // The sample help does not mention ZET_HOME, so the line looked for below is added by
  // print_command_help from the rule. This text is for a person and not for roff, so its
  // backslashes stay single.
  print_command_help(help, "init", sample_entries().front().help, windows);
  EXPECT_TRUE(contains(help.str(),
                       "  ZET_HOME   the zet home; when unset or empty, %LOCALAPPDATA%\\zet, else "
                       "%USERPROFILE%\\AppData\\Local\\zet\n"))
      << help.str();
  EXPECT_FALSE(contains(help.str(), "XDG")) << help.str();
}

TEST_F(Manual, CommittedCopyIsWhatTheProgramWrites) {
  if (!testing_support::default_home_uses_xdg()) {
    GTEST_SKIP() << "the committed page names the default home as Linux does; this system names it otherwise";
  }
  const Ran run = run_lumo({"help", "--man"});
  // Stopping here keeps a failed run from being reported below as an outdated copy.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(roff_problems(run.out), std::vector<std::string>{});
  // Binary mode keeps line endings as they are in the file. If the file cannot be opened the text
  // stays empty, and the comparison fails with the advice to write it again.
  std::ifstream in(LUMO_SOURCE_DIR "/docs/man/lumo.1", std::ios::binary);
  std::ostringstream committed;
  committed << in.rdbuf();
  // EXPECT_TRUE is used on the comparison so that a mismatch does not print both pages in full.
  EXPECT_TRUE(committed.str() == run.out)
      << "docs/man/lumo.1 differs from what `lumo help --man` writes; write it again:\n"
         "  build/release/lumo help --man > docs/man/lumo.1";
}

TEST_F(Manual, HasASectionForEveryCommandOfTheHelp) {
  const std::string page = run_lumo({"help", "--man"}).out;
  const std::vector<std::string> names = testing_support::listed_commands();
  const auto options = testing_support::completed_options();
  // help and version are listed as commands but have no entry in the options, hence the two extra.
  // The check also keeps the loop below from passing on an empty list.
  ASSERT_GE(names.size(), options.size() + 2) << "the table's commands, help and version";
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The newline on both sides makes this match a whole heading, so a name that begins another
    // name is not mistaken for it.
    const auto start = page.find("\n.SS " + roff_name(name) + "\n");
    ASSERT_NE(start, std::string::npos);
    // "\n.S" finds the next .SS or .SH, whichever comes first, and starting at start + 1 skips the
    // section's own heading. With no later heading the length is larger than what is left, and
    // substr stops at the end of the page.
    const std::string section = page.substr(start, page.find("\n.S", start + 1) - start);
    EXPECT_TRUE(contains(section, "\n\\fBlumo\\fR \\fB" + roff_name(name) + "\\fR")) << "its usage";
    const Ran help = run_lumo({"help", name});
    EXPECT_EQ(help.status, 0) << "the page sends the reader to `lumo help " << name << "`";
    EXPECT_TRUE(contains(help.out, "\nUsage: lumo " + name)) << help.out;
    // Names without completed options end here, since at() would throw for them.
    if (!options.contains(name)) continue;
    for (const std::string& option : options.at(name)) {
      EXPECT_TRUE(contains(section, "\\fB" + roff_name(option) + "\\fR")) << option;
    }
  }
  std::size_t sections = 0;
  for (auto at = page.find("\n.SS "); at != std::string::npos; at = page.find("\n.SS ", at + 1)) ++sections;
  // The loop showed that the listed names have sections; equal counts show that the page has no
  // section beyond them.
  EXPECT_EQ(sections, names.size());
}

// The start of the line that holds `marker`, up to the marker; empty when none does.
std::string line_before(const std::string& text, std::string_view marker) {
  const auto at = text.find(marker);
  if (at == std::string::npos) return "";
  const auto start = text.rfind('\n', at) + 1;  // npos + 1 is 0: the first line
  return text.substr(start, at - start);
}

TEST_F(Manual, SaysWhichCommandsTakeJsonAndWhichDoNot) {
  const auto options = testing_support::completed_options();
  // at() throws for an unknown name, so the assertion below first makes sure that both names it
  // asks about are present.
  const auto takes_json = [&](const std::string& name) {
    return std::ranges::find(options.at(name), "--json") != options.at(name).end();
  };
  ASSERT_TRUE(options.contains("send") && options.contains("init"));
  // One command known to take the option and one known not to keep the final loop from passing
  // when all the answers are the same.
  ASSERT_TRUE(takes_json("send"));
  ASSERT_FALSE(takes_json("init"));

  const std::string page = run_lumo({"help", "--man"}).out;
  // Leaving off the first letter matches the phrase with either "Every" or "every".
  EXPECT_FALSE(contains(page, "very command takes"));
  const std::string man_line = line_before(page, " take \\fB\\-\\-json\\fR");
  ASSERT_FALSE(man_line.empty());
  std::string usage_line = line_before(run_lumo({"help"}).out, " take --json");
  ASSERT_FALSE(usage_line.empty());
  // With the commas gone, "a, b and c" splits into bare words. "and" lands in the set too, which
  // does no harm because only command names are looked up.
  std::ranges::replace(usage_line, ',', ' ');
  std::istringstream usage_words(usage_line);
  const std::set<std::string> usage_names{std::istream_iterator<std::string>(usage_words), {}};

  // Both directions are tested: a command that takes the option must be named in both sentences,
  // and one that does not must be in neither. The font marks around a name in the page keep a
  // shorter name from matching inside a longer one.
  for (const auto& [name, taken] : options) {
    SCOPED_TRACE(name);
    EXPECT_EQ(contains(man_line, "\\fB" + roff_name(name) + "\\fR"), takes_json(name)) << man_line;
    EXPECT_EQ(usage_names.contains(name), takes_json(name)) << usage_line;
  }
}

}  // namespace
}  // namespace lumo
