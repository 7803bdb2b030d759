// The id table (tests/data/perch_ids.txt) through the built program: which
// ids the one rule takes, and which two ids the one case fold makes one
// perch. The same table runs natively and, in the Windows stage, with the
// Windows build under wine, where the file system folds names itself: a row
// passes there only when the rule and the fold agree with it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/platform/process.hpp"
#include "support/lumo_cli.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

namespace stdfs = std::filesystem;
using namespace testing_support;

// Drives the built program with rows read from a tab-separated table, where the first field is a
// verdict and the rest are ids. Rows marked "ok" or "refused" go to the first test and those
// marked "same" or "apart" to the second; both skip other verdicts. Each row gets an empty home,
// joins its ids there, and is judged by the exit status, the error text and the directory names
// then found on disk.
struct Row {
  int line = 0;
  std::string verdict;
  std::vector<std::string> ids;
};

// "\xHH" is a byte, "\\" a backslash, "\t" a tab; everything else as it is.
std::string unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash that ends the field has nothing to escape and is copied; testing this first
    // keeps field[i + 1] in range below.
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
    } else if (field[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (field[i + 1] == 't') {
      out += '\t';
      ++i;
    } else if (field[i + 1] == 'x' && i + 3 < field.size()) {
      // For "\xc3" the two digits give 195, stored as one byte; adding 3 here and 1 in the loop
      // passes all four characters.
      out += static_cast<char>(std::stoi(field.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      // An unknown or cut-off escape keeps its backslash, and the next turn copies what follows,
      // so "\q" stays "\q".
      out += field[i];
    }
  }
  return out;
}

std::vector<Row> table() {
  // Binary mode keeps the bytes untranslated on Windows. If the file cannot be opened, the result
  // is empty, which the row counts at the end of both tests catch.
  std::ifstream in(LUMO_SOURCE_DIR "/tests/data/perch_ids.txt", std::ios::binary);
  std::vector<Row> rows;
  std::string line;
  // Skipped lines are counted too, so the number matches the line in the table.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line.starts_with('#')) continue;
    Row row{number, {}, {}};
    std::size_t start = 0;
    // Splitting comes before unescaping, so an escaped tab stays inside its id. "same\ta\tb" with
    // real tabs gives "same", "a" and "b"; the last field, where no tab is found, ends the loop.
    for (std::size_t tab = line.find('\t'); ; tab = line.find('\t', start)) {
      const std::string field = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      if (row.verdict.empty()) {
        row.verdict = field;
      } else {
        row.ids.push_back(unescaped(field));
      }
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The names of every directory below the lumery, two levels of `nested` deep.
std::vector<std::string> perch_names(const stdfs::path& lumery) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code forms do not throw when the lumery does not exist: the list is then empty, as a
  // refused join expects.
  for (auto it = stdfs::recursive_directory_iterator(lumery, error); !error && it != stdfs::recursive_directory_iterator();
       it.increment(error)) {
    // Depth counts from 0: a/nested/b has depth 2 and is listed, while anything deeper is neither
    // listed nor entered.
    if (it.depth() > 2) {
      it.disable_recursion_pending();
      continue;
    }
    // UTF-8 on every platform, so names compare byte for byte with the table's ids.
    const std::u8string name = it->path().filename().u8string();
    if (it->is_directory() && name != u8"nested" && name != u8"inbox") names.emplace_back(name.begin(), name.end());
  }
  return names;
}

class IdTable : public ScratchHome {
 protected:
  // A home of its own for each row.
  stdfs::path fresh_home(int line) {
    // The line number is unique within the table, so no row meets a perch left by another.
    const stdfs::path home = root() / ("row-" + std::to_string(line));
    set_env("ZET_HOME", home.string());
    set_env("LUMO", std::nullopt);
    return home / "lumery";
  }
};

TEST_F(IdTable, TheRuleTakesAndRefusesEachIdAsTheTableSays) {
  const std::string me = std::to_string(platform::current_pid());
  int rows = 0;
  for (const Row& row : table()) {
    if (row.verdict != "ok" && row.verdict != "refused") continue;
    ++rows;
    ASSERT_EQ(row.ids.size(), 1u) << "line " << row.line;
    const std::string& id = row.ids[0];
    SCOPED_TRACE("tests/data/perch_ids.txt:" + std::to_string(row.line) + " [" + id + "]");
    const stdfs::path lumery = fresh_home(row.line);
    const Ran joined = run_lumo({"join", id, "--pid", me});
    if (row.verdict == "refused") {
      EXPECT_EQ(joined.status, 2) << joined.out << joined.err;
      EXPECT_NE(joined.err.find("is not a perch id: "), std::string::npos) << joined.err;
      // A refusal must also leave no perch directory behind.
      EXPECT_EQ(perch_names(lumery), std::vector<std::string>{});
    } else {
      EXPECT_EQ(joined.status, 0) << joined.out << joined.err;
      const auto names = perch_names(lumery);
      EXPECT_NE(std::ranges::find(names, id), names.end()) << "the perch's directory is not named by its id";
    }
  }
  // Without this floor, an empty table would pass with no row checked.
  EXPECT_GT(rows, 80) << "the table was not read";
}

TEST_F(IdTable, IdsTheFoldMakesOneNameOnePerchAndNoOthers) {
  int rows = 0;
  for (const Row& row : table()) {
    if (row.verdict != "same" && row.verdict != "apart") continue;
    ++rows;
    ASSERT_EQ(row.ids.size(), 2u) << "line " << row.line;
    const std::string& first = row.ids[0];
    const std::string& second = row.ids[1];
    SCOPED_TRACE("tests/data/perch_ids.txt:" + std::to_string(row.line) + " [" + first + "] [" + second + "]");
    const stdfs::path lumery = fresh_home(row.line);
    // Runs until the row ends, so the first perch is still held by a live process, with a pid
    // other than the test's, when the second join comes.
    LiveChild holder;
    const Ran took = run_lumo({"join", first, "--pid", std::to_string(holder.pid())});
    ASSERT_EQ(took.status, 0) << took.out << took.err;
    const auto before = perch_names(lumery);
    ASSERT_NE(std::ranges::find(before, first), before.end());
    const Ran joined = run_lumo({"join", second, "--pid", std::to_string(platform::current_pid())});
    // Holds for both verdicts: the second id reaches either the first one's perch or its own.
    const Ran peeked = run_lumo({"inbox", "--peek", "--json", second});
    EXPECT_EQ(peeked.status, 0) << "the second id names no perch: " << peeked.err;
    if (row.verdict == "same") {
      EXPECT_EQ(joined.status, 1) << "the second id took a perch of its own: " << joined.out << joined.err;
      EXPECT_NE(joined.err.find("is held by running process"), std::string::npos) << joined.err;
      EXPECT_EQ(perch_names(lumery), before) << "the perch keeps the id first written";
    } else {
      EXPECT_EQ(joined.status, 0) << "the second id is the first one's perch: " << joined.out << joined.err;
      const auto after = perch_names(lumery);
      EXPECT_NE(std::ranges::find(after, first), after.end());
      EXPECT_NE(std::ranges::find(after, second), after.end());
    }
  }
  EXPECT_GT(rows, 20) << "the table was not read";
}

}  // namespace
}  // namespace lumo
