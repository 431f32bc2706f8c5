// Every table and column the store names in its SQL exists in the schema
// the store creates. The store's statements are read from its source: each
// string literal (adjacent literals joined) that is a whole statement is
// prepared by SQLite against a freshly created database, which fails for an
// unknown table or column. Literals that are only pieces of a statement
// fail to parse and are left out; the tables' own statements are built
// from the field tables of manager/record_fields.h.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "managerd/store.h"
#include "testlib/testlib.h"

namespace holt::managerd {
namespace {

// The string literals of C++ source, adjacent ones joined as the compiler
// joins them. Escapes other than \" and \\ are kept as written.
std::vector<std::string> stringLiterals(std::string_view src) {
  std::vector<std::string> out;
  bool joining = false;
  size_t i = 0;
  while (i < src.size()) {
    char c = src[i];
    if (src.substr(i, 2) == "//") {
      i = src.find('\n', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (src.substr(i, 2) == "/*") {
      i = src.find("*/", i);
      if (i == std::string_view::npos) break;
      i += 2;
      continue;
    }
    if (c == '\'') {  // a character literal
      i += src.substr(i, 2) == "'\\" ? 4 : 3;
      joining = false;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == 'R' && src.substr(i, 2) == "R\"") {
      size_t open = src.find('(', i);
      std::string close = ")" + std::string(src.substr(i + 2, open - i - 2)) + "\"";
      size_t end = src.find(close, open);
      if (end == std::string_view::npos) break;
      std::string text(src.substr(open + 1, end - open - 1));
      if (joining) {
        out.back() += text;
      } else {
        out.push_back(text);
      }
      joining = true;
      i = end + close.size();
      continue;
    }
    if (c == '"') {
      std::string text;
      size_t j = i + 1;
      while (j < src.size() && src[j] != '"') {
        if (src[j] == '\\' && j + 1 < src.size()) {
          char next = src[j + 1];
          if (next == '"' || next == '\\') {
            text += next;
          } else {
            text += src.substr(j, 2);
          }
          j += 2;
          continue;
        }
        text += src[j++];
      }
      if (joining) {
        out.back() += text;
      } else {
        out.push_back(text);
      }
      joining = true;
      i = j + 1;
      continue;
    }
    joining = false;
    ++i;
  }
  return out;
}

bool isStatement(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  for (std::string_view verb : {"SELECT ", "INSERT ", "UPDATE ", "DELETE ", "WITH "}) {
    if (s.starts_with(verb)) return true;
  }
  return false;
}

struct scan {
  std::vector<std::string> prepared;  // statements SQLite accepted
  std::vector<std::string> unknown;   // "statement: error" for unknown names
};

// Prepares each whole statement of `source` on the database at `dbPath`.
scan checkNames(std::string_view source, const std::string& dbPath) {
  scan out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << dbPath << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  for (const auto& sql : stringLiterals(source)) {
    if (!isStatement(sql)) continue;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    std::string error = rc == SQLITE_OK ? "" : sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    if (rc == SQLITE_OK) {
      out.prepared.push_back(sql);
    } else if (error.find("no such") != std::string::npos) {
      out.unknown.push_back(sql + ": " + error);
    }
  }
  sqlite3_close(db);
  return out;
}

class StoreNames : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Store::open(path);
    ASSERT_TRUE(store) << store.error().text;
  }
  holt::test::tempDir tmp;
  std::string path = tmp.file("holt-manager.db");
};

TEST_F(StoreNames, EveryTableAndColumnTheStoreNamesExists) {
  std::string source = holt::test::readFile(std::string(HOLT_SOURCE_DIR) + "/managerd/store.cpp");
  ASSERT_FALSE(source.empty());
  scan s = checkNames(source, path);
  EXPECT_FALSE(s.prepared.empty()) << "no whole statement found in managerd/store.cpp";
  for (const auto& u : s.unknown) ADD_FAILURE() << u;
}

// The check itself: statements naming what the schema lacks are caught,
// whole statements are found across adjacent literals and comments, and
// pieces of statements are left alone.
TEST_F(StoreNames, TheCheckCatchesUnknownNames) {
  struct {
    const char* what;
    std::string source;
    size_t prepared, unknown;
  } cases[] = {
      {"a known column", R"(run("SELECT name FROM devices WHERE id = ?", {id});)", 1, 0},
      {"an unknown column", R"(run("SELECT nickname FROM devices WHERE id = ?", {id});)", 0, 1},
      {"an unknown table", R"(run("DELETE FROM gadgets WHERE id = ?", {id});)", 0, 1},
      {"adjacent literals",
       "run(\"UPDATE devices SET revoked_at = ? \"\n  // why\n"
       "  \"WHERE no_such_id = ?\", {now, id});",
       0, 1},
      {"a piece of a statement", R"(return "SELECT " + columns(t) + " FROM " + name;)", 0, 0},
      {"a quoted identifier", R"(run("SELECT \"name\" FROM devices");)", 1, 0},
  };
  for (const auto& c : cases) {
    scan s = checkNames(c.source, path);
    EXPECT_EQ(s.prepared.size(), c.prepared) << c.what;
    EXPECT_EQ(s.unknown.size(), c.unknown) << c.what;
  }
}

}  // namespace
}  // namespace holt::managerd
