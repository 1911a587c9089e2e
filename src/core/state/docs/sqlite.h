// A thin layer over SQLite's C interface: a connection and prepared statements with
// RAII, errors as values (a false return and the connection's message).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace quindle::sqlite {

class Statement;

class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (creating when missing) the database file. False with error() on failure.
  bool open(const std::filesystem::path& file, std::chrono::milliseconds busy_timeout);
  bool is_open() const { return db_ != nullptr; }
  void close();

  // Runs one or more statements without results.
  bool exec(std::string_view sql);
  std::int64_t last_insert_id() const;
  // SQLite's primary result code of the last failure (SQLITE_BUSY, SQLITE_CORRUPT, …).
  int error_code() const;
  std::string error() const;
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE … COMMIT, rolled back when it goes out of scope uncommitted.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool begun() const { return begun_; }
  bool commit();

 private:
  Database& db_;
  bool begun_ = false;
  bool done_ = false;
};

class Statement {
 public:
  Statement(Database& db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // Binds by 1-based index; returns *this so binds chain.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind_blob(int index, std::string_view bytes);
  Statement& bind_null(int index);
  // The next row: true while there is one. done() tells a clean end from an error.
  bool step();
  bool done() const { return done_; }
  // Runs a statement without rows to its end; false on error.
  bool run();
  // Ready for new bindings and another run.
  void reset();

  std::int64_t integer(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  bool is_null(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool done_ = false;
};

}  // namespace quindle::sqlite
