/*
 * Wraps an SQLite connection, a transaction and a prepared statement so that destructors release
 * the handles and roll back unfinished work. A Database is opened first and must outlive a
 * Transaction, which reaches back to it on destruction. Failures come back as false, and the
 * Database then holds the code and message. A Statement goes through bind, step and column reads,
 * then reset before new bindings.
 */
#include "core/state/docs/sqlite.h"

#include "core/base/text.h"

#include <sqlite3.h>

#include <utility>

namespace quindle::sqlite {

Database::~Database() { close(); }

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

bool Database::open(const std::filesystem::path& file, std::chrono::milliseconds busy_timeout) {
  close();
  const std::string name = text::from_path(file);
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use one
  // Database at the same time.
  const int rc = sqlite3_open_v2(name.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) return false;  // db_ stays set so error() can say why; close() frees it
  sqlite3_extended_result_codes(db_, 0);
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
  return true;
}

void Database::close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool Database::exec(std::string_view sql) {
  if (!db_) return false;
  const std::string owned(sql);
  return sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::int64_t Database::last_insert_id() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

// The low byte is the primary code: SQLITE_IOERR_READ, 266, becomes 10, SQLITE_IOERR.
int Database::error_code() const { return db_ ? sqlite3_errcode(db_) & 0xff : SQLITE_CANTOPEN; }

std::string Database::error() const { return db_ ? sqlite3_errmsg(db_) : "database not open"; }

// IMMEDIATE takes the write lock here, so a busy database shows up as begun() == false and not at
// the first write.
Transaction::Transaction(Database& db) : db_(db) { begun_ = db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (begun_ && !done_) db_.exec("ROLLBACK");
}

bool Transaction::commit() {
  if (!begun_ || done_) return false;
  // A COMMIT that fails leaves done_ false, so the destructor still rolls back.
  done_ = db_.exec("COMMIT");
  return done_;
}

Statement::Statement(Database& db, std::string_view sql) {
  if (!db.handle()) return;
  if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    stmt_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::int64_t value) {
  if (stmt_) sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (stmt_) sqlite3_bind_double(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end before step() runs.
  if (stmt_) sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  if (stmt_) sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (stmt_) sqlite3_bind_null(stmt_, index);
  return *this;
}

bool Statement::step() {
  if (!stmt_) return false;
  const int rc = sqlite3_step(stmt_);
  done_ = rc == SQLITE_DONE;
  return rc == SQLITE_ROW;
}

bool Statement::run() {
  step();
  // Saved before reset() clears it. A statement that yields a row counts as failed, since step()
  // then leaves done_ false.
  const bool ok = done_;
  reset();
  return ok;
}

void Statement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps old bindings; without this an index left unbound would reuse the last
  // run's value instead of NULL.
  sqlite3_clear_bindings(stmt_);
  done_ = false;
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::text(int column) const {
  // The pointer is fetched before the size, the order SQLite asks for. NULL and zero-length values
  // give a null pointer and so an empty string.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return bytes ? std::string(bytes, static_cast<std::size_t>(size)) : std::string();
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

}  // namespace quindle::sqlite
