// The one SQLite connection of the process, used by one caller at a time.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace SQLite {
class Database;
}  // namespace SQLite
struct sqlite3_stmt;

namespace tarvo::local {

// Bytes bound as a BLOB rather than as text.
struct Blob {
  std::string_view bytes;
};
using Arg = std::variant<std::nullptr_t, int64_t, std::string_view, Blob>;

// One result row, valid only inside the callback that receives it.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  bool is_null(int col) const;
  int64_t integer(int col) const;
  // Text or blob, byte for byte.
  std::string text(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

// The connection while its caller holds it. Every statement is logged when it
// fails or is slow, with its placeholders and never its values.
class Conn {
 public:
  // Runs one statement; returns the number of rows it changed.
  Result<int64_t> exec(std::string_view sql, std::initializer_list<Arg> args = {});
  // Runs one statement and calls each for every row.
  Status query(std::string_view sql, std::initializer_list<Arg> args, const std::function<void(const Row&)>& each);
  // Runs several statements separated by semicolons, without parameters.
  Status script(std::string_view sql);

 private:
  friend class Database;
  explicit Conn(class Database& db, const Context& ctx) : db_(db), ctx_(ctx) {}
  // Logs the failed statement; the error to return.
  Error fail(std::string_view sql, const std::exception& e, std::chrono::steady_clock::time_point start);
  void check_slow(std::string_view sql, std::chrono::steady_clock::time_point start);
  // A prepared statement for sql, kept for the next use of the same text.
  sqlite3_stmt* prepare(std::string_view sql);

  class Database& db_;
  const Context& ctx_;
};

// The store's and the journal's one way to the file. Safe for concurrent
// use: callers take turns holding the connection.
class Database {
 public:
  struct Options {
    std::shared_ptr<log::Logger> logger;  // null: the process default
    std::chrono::milliseconds slow = std::chrono::milliseconds(200);
  };

  // Opens (creating when missing) the database file, readable by its owner
  // only, in write-ahead-log mode. Errors: "打开本机数据库: <cause>"; a file
  // that fails SQLite's quick check is refused, naming it, and left as it was.
  static Result<std::shared_ptr<Database>> Open(const std::string& path, Options options);
  static Result<std::shared_ptr<Database>> Open(const std::string& path) { return Open(path, Options()); }
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs fn inside one transaction bound to ctx: committed when fn succeeds,
  // rolled back on any error, including ctx ending before the commit.
  Status transact(const Context& ctx, const std::function<Status(Conn&)>& fn);
  // Runs fn with the connection; each of its statements stands alone.
  Status run(const Context& ctx, const std::function<Status(Conn&)>& fn);
  // Like run(), but its writes are not flushed to the disk before it
  // returns: they survive a killed process and reach the disk with the next
  // flushed commit. For records a power cut may take (a chat run's frames),
  // written too often to pay a disk flush each.
  Status run_unflushed(const Context& ctx, const std::function<Status(Conn&)>& fn);

  // Later calls fail with "sql: database is closed".
  void Close();

 private:
  friend class Conn;
  Database(std::unique_ptr<SQLite::Database> db, Options options);
  // Waits for the connection, honouring ctx.
  Status acquire(const Context& ctx);
  void release();
  enum class Mode { Statement, Transaction, Unflushed };
  Status hold(const Context& ctx, Mode mode, const std::function<Status(Conn&)>& fn);
  log::Logger& logger() const;

  absl::Mutex mu_;
  absl::CondVar cv_;
  bool busy_ ABSL_GUARDED_BY(mu_) = false;

  // Guarded by busy_: used only by the caller that set it.
  std::unique_ptr<SQLite::Database> db_;
  struct SqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Finalize {
    void operator()(sqlite3_stmt* s) const;
  };
  std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, Finalize>, SqlHash, std::equal_to<>> statements_;
  Options options_;
};

}  // namespace tarvo::local
