#include "local/database.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvo::local {

namespace {

const Error ErrClosed("sql: database is closed");

// Write-ahead logging keeps readers off the writer's path and commits with one
// sequential append; FULL syncs that append to the disk before a commit
// returns, so nothing acknowledged is lost even to a power cut.
constexpr const char* kPragmas =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;";
constexpr int kBusyTimeoutMs = 5000;

int sqlite_code(const std::exception& e) {
  if (const auto* se = dynamic_cast<const SQLite::Exception*>(&e)) return se->getErrorCode() & 0xFF;
  return SQLITE_ERROR;
}

// SQLite reads a damaged file with errors but still accepts writes into it,
// so a damaged file is refused before anything has been written.
Status CheckIntact(SQLite::Database& db, const std::string& path) {
  std::string problem;
  try {
    SQLite::Statement check(db, "PRAGMA quick_check(1)");
    if (check.executeStep() && check.getColumn(0).getString() != "ok") problem = check.getColumn(0).getString();
  } catch (const std::exception& e) {
    const int code = sqlite_code(e);
    if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) throw;
    problem = e.what();
  }
  if (problem.empty()) return {};
  return Fail(fmt::format("数据库文件 {} 已损坏，未作任何改动: {}", path, problem));
}

}  // namespace

bool Row::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int64_t Row::integer(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Row::text(int col) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return data ? std::string(data, static_cast<size_t>(n)) : std::string();
}

void Database::Finalize::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

sqlite3_stmt* Conn::prepare(std::string_view sql) {
  auto it = db_.statements_.find(sql);
  if (it != db_.statements_.end()) return it->second.get();
  sqlite3* h = db_.db_->getHandle();
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(h, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) throw SQLite::Exception(h, rc);
  return db_.statements_.emplace(std::string(sql), stmt).first->second.get();
}

namespace {

void bind_all(sqlite3_stmt* s, std::initializer_list<Arg> args) {
  int i = 0;
  for (const Arg& a : args) {
    ++i;
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<int64_t>(&a))
      rc = sqlite3_bind_int64(s, i, *n);
    else if (const auto* t = std::get_if<std::string_view>(&a))
      rc = sqlite3_bind_text64(s, i, t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
    else if (const auto* b = std::get_if<Blob>(&a))
      rc = sqlite3_bind_blob64(s, i, b->bytes.data(), b->bytes.size(), SQLITE_STATIC);
    else
      rc = sqlite3_bind_null(s, i);
    if (rc != SQLITE_OK) throw SQLite::Exception(sqlite3_db_handle(s), rc);
  }
}

// Leaves a cached statement ready for its next use, holding no pointers into
// the caller's memory.
void finish(sqlite3_stmt* s) {
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
}

// True while a row is ready, false when done; throws on failure.
bool step(sqlite3_stmt* s) {
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw SQLite::Exception(sqlite3_db_handle(s), rc);
}

}  // namespace

Result<int64_t> Conn::exec(std::string_view sql, std::initializer_list<Arg> args) {
  if (ctx_.Done()) return Fail(*ctx_.Err());
  const auto start = std::chrono::steady_clock::now();
  sqlite3_stmt* stmt = nullptr;
  try {
    stmt = prepare(sql);
    bind_all(stmt, args);
    while (step(stmt)) {
    }
    finish(stmt);
    check_slow(sql, start);
    return sqlite3_changes64(db_.db_->getHandle());
  } catch (const std::exception& e) {
    if (stmt) finish(stmt);
    return Fail(fail(sql, e, start));
  }
}

Status Conn::query(std::string_view sql, std::initializer_list<Arg> args, const std::function<void(const Row&)>& each) {
  if (ctx_.Done()) return Fail(*ctx_.Err());
  const auto start = std::chrono::steady_clock::now();
  sqlite3_stmt* stmt = nullptr;
  try {
    stmt = prepare(sql);
    bind_all(stmt, args);
    const Row row(stmt);
    while (step(stmt)) each(row);
    finish(stmt);
    check_slow(sql, start);
    return {};
  } catch (const std::exception& e) {
    if (stmt) finish(stmt);
    return Fail(fail(sql, e, start));
  }
}

Status Conn::script(std::string_view sql) {
  if (ctx_.Done()) return Fail(*ctx_.Err());
  const auto start = std::chrono::steady_clock::now();
  try {
    db_.db_->exec(std::string(sql));
    check_slow(sql, start);
    return {};
  } catch (const std::exception& e) {
    return Fail(fail(sql, e, start));
  }
}

Error Conn::fail(std::string_view sql, const std::exception& e, std::chrono::steady_clock::time_point start) {
  const Error err = sqlite_code(e) == SQLITE_INTERRUPT && ctx_.Done() ? *ctx_.Err() : Error(e.what());
  db_.logger().error("sql_error", {{"sql", sql}, {"error", err}, {"elapsed", std::chrono::steady_clock::now() - start}});
  return err;
}

void Conn::check_slow(std::string_view sql, std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed >= db_.options_.slow) db_.logger().warn("sql_slow", {{"sql", sql}, {"elapsed", elapsed}});
}

Database::Database(std::unique_ptr<SQLite::Database> db, Options options)
    : db_(std::move(db)), options_(std::move(options)) {}

Database::~Database() = default;

Result<std::shared_ptr<Database>> Database::Open(const std::string& path, Options options) {
  static const char* kPrefix = "打开本机数据库";
  // Created here first so that the file (and the log files SQLite gives the
  // same mode) is private from the start.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Wrap(Error("open " + path + ": " + std::strerror(errno)), kPrefix));
  const bool private_mode = ::fchmod(fd, 0600) == 0;
  const int chmod_errno = errno;
  ::close(fd);
  if (!private_mode) return Fail(Wrap(Error("chmod " + path + ": " + std::strerror(chmod_errno)), kPrefix));
  try {
    auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
    db->setBusyTimeout(kBusyTimeoutMs);
    if (Status intact = CheckIntact(*db, path); !intact) return Fail(Wrap(intact.error(), kPrefix));
    db->exec(kPragmas);
    return std::shared_ptr<Database>(new Database(std::move(db), std::move(options)));
  } catch (const std::exception& e) {
    return Fail(Wrap(Error(e.what()), kPrefix));
  }
}

log::Logger& Database::logger() const { return options_.logger ? *options_.logger : *log::Default(); }

Status Database::acquire(const Context& ctx) {
  // Declared before the lock so that it is undone after the lock is released.
  auto wake = ctx.OnDone([this] {
    absl::MutexLock lock(&mu_);
    cv_.SignalAll();
  });
  absl::MutexLock lock(&mu_);
  while (busy_ && !ctx.Done()) cv_.Wait(&mu_);
  if (ctx.Done()) return Fail(*ctx.Err());
  busy_ = true;
  return {};
}

void Database::release() {
  absl::MutexLock lock(&mu_);
  busy_ = false;
  cv_.SignalAll();  // a woken waiter may have given up; let every one look
}

namespace {
Status call(const std::function<Status(Conn&)>& fn, Conn& conn) {
  try {
    return fn(conn);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}
}  // namespace

Status Database::transact(const Context& ctx, const std::function<Status(Conn&)>& fn) {
  return hold(ctx, Mode::Transaction, fn);
}

Status Database::run(const Context& ctx, const std::function<Status(Conn&)>& fn) {
  return hold(ctx, Mode::Statement, fn);
}

Status Database::run_unflushed(const Context& ctx, const std::function<Status(Conn&)>& fn) {
  return hold(ctx, Mode::Unflushed, fn);
}

Status Database::hold(const Context& ctx, Mode mode, const std::function<Status(Conn&)>& fn) {
  TARVO_TRY(acquire(ctx));
  struct Release {
    Database& db;
    ~Release() { db.release(); }
  } release{*this};
  if (!db_) return Fail(ErrClosed);
  sqlite3* handle = db_->getHandle();
  auto interrupts = ctx.OnDone([handle] { sqlite3_interrupt(handle); });
  Conn conn(*this, ctx);
  if (mode == Mode::Unflushed) {
    // The write-ahead log is written in order, so the next flushed commit
    // takes these writes to the disk with it.
    if (sqlite3_exec(handle, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK)
      return call(fn, conn);
    Status st = call(fn, conn);
    interrupts.reset();
    if (sqlite3_exec(handle, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
      // Never leave the connection less durable than promised.
      logger().error("database_durability", {{"error", std::string(sqlite3_errmsg(handle))}});
      std::abort();
    }
    return st;
  }
  if (mode == Mode::Statement) return call(fn, conn);
  TARVO_TRY(conn.exec("BEGIN"));
  Status st = call(fn, conn);
  if (st && ctx.Done()) st = Fail(*ctx.Err());
  if (st) {
    auto committed = conn.exec("COMMIT");
    if (committed) return {};
    st = Fail(committed.error());
  }
  // No interrupt may hit the rollback itself.
  interrupts.reset();
  if (!sqlite3_get_autocommit(handle)) sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  return st;
}

void Database::Close() {
  if (!acquire(Context::Background())) return;
  statements_.clear();
  db_.reset();
  release();
}

}  // namespace tarvo::local
