// A PostgreSQL cluster of the test's own: initdb and pg_ctl of PostgreSQL
// 15 in a fresh directory under /tmp, run as the unprivileged uid/gid 65534
// when the test runs as root (the server refuses to run as root), listening
// only on a Unix socket in that directory, with trust authentication for
// the role "holt". Stopped and removed when the program ends.
#pragma once

#include <string>

namespace holt::test {

class postgresCluster {
 public:
  // The cluster of this test program, started on first use. Null when it
  // cannot run here; `whyNot` then says why (for GTEST_SKIP).
  static postgresCluster* shared(std::string& whyNot);

  // A fresh, empty database and its URL ("postgresql:///NAME?host=DIR&user=holt").
  std::string newDatabase();
  // The socket directory (libpq's host) and the database role.
  const std::string& socketDir() const { return dir_; }
  static constexpr const char* role = "holt";
  // Stops the server (fast: every connection is closed) and starts it again;
  // returns why it failed, empty on success.
  std::string restart();
  // Stops the server (fast) and starts it again, for a test of what a
  // manager does while its database is away; each returns why it failed,
  // empty on success.
  std::string stop();
  std::string startAgain();
  // Runs one SQL statement with psql on the database of `url`; its output
  // (unaligned, tuples only).
  std::string sql(const std::string& url, const std::string& statement);

  ~postgresCluster();
  postgresCluster(const postgresCluster&) = delete;
  postgresCluster& operator=(const postgresCluster&) = delete;

 private:
  postgresCluster() = default;
  std::string start();  // "" or why it failed
  std::string dir_;
  bool running_ = false;
  int databases_ = 0;
};

}  // namespace holt::test
