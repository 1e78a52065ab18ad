// vorn_plain_import FILE DB: the baseline of the `vorn import tum` row, the least a program must do
// to bring a TUM trajectory into a recording's table.
//
// It reads the file whole, splits it into lines and fields, converts the numbers with
// std::from_chars, and writes one row per pose into the same transforms table a recording has,
// with the frame and sender ids known in advance: one transaction, one prepared statement, no
// journal (the file is new). Nothing is checked beyond what the conversion needs, no name is
// looked up, and nothing is held but the text. It exits 1 with a message when the file cannot
// be read or the database written.
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

int fail(const char* what, const char* detail) {
  std::fprintf(stderr, "vorn_plain_import: %s: %s\n", what, detail);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vorn_plain_import FILE DB\n");
    return 2;
  }
  std::ifstream stream(argv[1], std::ios::binary);
  if (!stream) return fail("cannot read", argv[1]);
  const std::string text((std::istreambuf_iterator<char>(stream)),
                         std::istreambuf_iterator<char>());

  sqlite3* db = nullptr;
  if (sqlite3_open(argv[2], &db) != SQLITE_OK) return fail("cannot open", argv[2]);
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_exec(db,
                   "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                   "CREATE TABLE transforms(batch INTEGER NOT NULL, receive_time_ns INTEGER NOT"
                   " NULL, sender INTEGER NOT NULL, is_static INTEGER NOT NULL, parent INTEGER"
                   " NOT NULL, child INTEGER NOT NULL, stamp_ns INTEGER NOT NULL, tx REAL NOT"
                   " NULL, ty REAL NOT NULL, tz REAL NOT NULL, qx REAL NOT NULL, qy REAL NOT"
                   " NULL, qz REAL NOT NULL, qw REAL NOT NULL); BEGIN",
                   nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "INSERT INTO transforms VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1,
                         &insert, nullptr) != SQLITE_OK)
    return fail("cannot write", sqlite3_errmsg(db));

  int64_t batch = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* line_end = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (!line_end) line_end = end;
    if (p != line_end && *p != '#') {
      double fields[8] = {};
      for (double& field : fields) {
        while (p < line_end && (*p == ' ' || *p == '\t')) ++p;
        p = std::from_chars(p, line_end, field).ptr;
      }
      const int64_t stamp_ns = std::llround(fields[0] * 1e9);
      const int64_t integers[7] = {++batch, stamp_ns, 1, 0, 1, 2, stamp_ns};
      for (int column = 0; column < 7; ++column)
        sqlite3_bind_int64(insert, column + 1, integers[column]);
      for (int column = 0; column < 7; ++column)
        sqlite3_bind_double(insert, column + 8, fields[column + 1]);
      if (sqlite3_step(insert) != SQLITE_DONE) return fail("cannot write", sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    p = line_end + 1;
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("cannot write", sqlite3_errmsg(db));
  sqlite3_close(db);
  return 0;
}
