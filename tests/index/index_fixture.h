// Shared by the event index tests: reading an index file as it is on disk, with the
// plain SQLite library (not through the daemon's own code).
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace ix {

// An index file opened read-only; closed when the object goes.
struct Db {
    sqlite3* db = nullptr;
    explicit Db(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            db = nullptr;
        }
    }
    ~Db() { sqlite3_close(db); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // The rows of `sql`, each a list of column texts ("NULL" for null); a failed query
    // gives one row holding "ERROR: ..." (so that a test shows it).
    std::vector<std::vector<std::string>> rows(const std::string& sql) const
    {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* st = nullptr;
        if (!db || sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            out.push_back({std::string("ERROR: ") + (db ? sqlite3_errmsg(db) : "not open")});
            return out;
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); i++) {
                const unsigned char* t = sqlite3_column_text(st, i);
                row.push_back(t ? (const char*)t : "NULL");
            }
            out.push_back(row);
        }
        if (rc != SQLITE_DONE)
            out.push_back({std::string("ERROR: ") + sqlite3_errmsg(db)});
        sqlite3_finalize(st);
        return out;
    }
    // The first column of the first row, or "" when there is none.
    std::string value(const std::string& sql) const
    {
        auto r = rows(sql);
        return r.empty() || r[0].empty() ? "" : r[0][0];
    }
    // The value as a number; -1 when it is none (no file yet, no row, null).
    long long number(const std::string& sql) const
    {
        std::string v = value(sql);
        char* end = nullptr;
        long long n = strtoll(v.c_str(), &end, 10);
        return v.empty() || *end ? -1 : n;
    }
};

// Runs SQL on a file (made when missing) with the plain library; "" or the error.
inline std::string exec(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        std::string e = sqlite3_errmsg(db);
        sqlite3_close(db);
        return e;
    }
    char* msg = nullptr;
    std::string out;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK)
        out = msg ? msg : "error";
    sqlite3_free(msg);
    sqlite3_close(db);
    return out;
}

} // namespace ix
