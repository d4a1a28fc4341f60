/*
 * Turns posted JSON into rows of one SQLite table and reads them back as grouped counts. A report
 * is parsed and checked field by field before the lock is taken, so a malformed body never touches
 * the database. One connection, guarded by one mutex, serves the writes and both queries. open()
 * has to succeed first: until then the other calls fail with "no report file open".
 */
#include "exshell/reports/ReportStore.h"

#include <rapidjson/document.h>
#include <sqlite3.h>

#include <cstring>
#include <mutex>

#include "kiv/Json.h"

namespace exshell {

namespace {

// open() runs this each time, so both statements leave an existing table or index as it is. The
// `report` column holds the sender's id, and its UNIQUE constraint is what add() relies on to drop
// repeats.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS reports ("
    " id INTEGER PRIMARY KEY,"
    " report TEXT UNIQUE,"
    " received INTEGER NOT NULL,"
    " time INTEGER NOT NULL,"
    " outcome TEXT NOT NULL,"
    " reason TEXT NOT NULL,"
    " release TEXT NOT NULL,"
    " channel TEXT NOT NULL,"
    " shell INTEGER NOT NULL,"
    " device TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS reports_by_release ON reports(release, outcome);";

// Bounds of a report's texts, as a device writes them with room to spare.
constexpr size_t kMaxReason = 1024;
constexpr size_t kMaxName = 128;

// Returns false so that callers can fail in one `return` statement; a null `why` just loses the
// text.
bool Fail(std::string* why, const std::string& text) {
    if (why)
        *why = text;
    return false;
}

// Reads a required text member. `most` counts bytes, not characters: with 128, a text of 128 bytes
// passes and one of 129 is refused.
bool Text(const rapidjson::Value& root, const char* key, size_t most, std::string* out, std::string* why) {
    auto it = root.FindMember(key);
    if (it == root.MemberEnd() || !it->value.IsString())
        return Fail(why, std::string("\"") + key + "\" is not a text");
    if (it->value.GetStringLength() > most)
        return Fail(why, std::string("\"") + key + "\" is longer than " + std::to_string(most) + " bytes");
    out->assign(it->value.GetString(), it->value.GetStringLength());
    if (out->find('\0') != std::string::npos)
        return Fail(why, std::string("\"") + key + "\" holds a NUL");
    return true;
}

// Reads a required integer. A number written with a fraction, such as 1.0, or one beyond 64 bits
// does not count as whole.
bool Whole(const rapidjson::Value& root, const char* key, long long* out, std::string* why) {
    auto it = root.FindMember(key);
    if (it == root.MemberEnd() || !it->value.IsInt64())
        return Fail(why, std::string("\"") + key + "\" is not a whole number");
    *out = it->value.GetInt64();
    return true;
}

// Finalizes the statement on every path.
struct Statement {
    // Stays null when preparing fails, and finalizing null does nothing.
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

}  // namespace

// The mutex guards `db`, which is null while no file is open. Call error() with the mutex held:
// SQLite keeps the message per connection, so another thread's call could replace it.
struct ReportStore::State {
    std::mutex mutex;
    sqlite3* db = nullptr;
    ~State() { sqlite3_close(db); }
    bool error(std::string* why) const { return Fail(why, db ? sqlite3_errmsg(db) : "no report file open"); }
};

ReportStore::ReportStore() : state_(new State) {}
// Defined here because the unique_ptr can delete State only where its definition is known.
ReportStore::~ReportStore() = default;

bool ReportStore::open(const std::string& file, bool create, std::string* why) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Opening again replaces the former connection; closing null does nothing.
    sqlite3_close(state_->db);
    state_->db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    // SQLite usually hands back a handle even when opening fails. Its message has to be copied
    // before the close, and the close is still needed to release it.
    if (sqlite3_open_v2(file.c_str(), &state_->db, flags, nullptr) != SQLITE_OK) {
        const std::string text = state_->db ? sqlite3_errmsg(state_->db) : "out of memory";
        sqlite3_close(state_->db);
        state_->db = nullptr;
        return Fail(why, "cannot open the report file " + file + ": " + text);
    }
    // The page reads while the collector writes.
    sqlite3_busy_timeout(state_->db, 2000);
    char* message = nullptr;
    // SQLite reads the file's content only when a statement needs it, so a file that is not a
    // database gets through the open above and fails here.
    if (sqlite3_exec(state_->db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message ? message : "unknown error";
        sqlite3_free(message);
        sqlite3_close(state_->db);
        state_->db = nullptr;
        return Fail(why, file + " is not a report file: " + text);
    }
    return true;
}

bool ReportStore::add(const std::string& body, long long receivedAt, std::string* why) {
    rapidjson::Document doc;
    // Without recursion: a body of nothing but brackets must not exhaust a server thread's stack.
    Kiv::ParseJson(&doc, body.data(), body.size());
    if (doc.HasParseError() || !doc.IsObject())
        return Fail(why, "not a JSON object");
    // The version is checked before the other fields, so a report of another version is refused
    // for its version and not for a field it lacks.
    long long version = 0;
    if (!Whole(doc, "v", &version, why))
        return false;
    if (version != 1)
        return Fail(why, "report version " + std::to_string(version) + " is not known");
    std::string outcome, reason, release, channel, device, id;
    // The id may be missing, but one that is present must be a text within the limit. An empty one
    // counts as missing further down.
    if (doc.HasMember("id") && !Text(doc, "id", kMaxName, &id, why))
        return false;
    long long shell = 0, time = 0;
    if (!Text(doc, "outcome", kMaxName, &outcome, why) || !Text(doc, "reason", kMaxReason, &reason, why) ||
        !Text(doc, "release", kMaxName, &release, why) || !Text(doc, "channel", kMaxName, &channel, why) ||
        !Text(doc, "device", kMaxName, &device, why) || !Whole(doc, "shell", &shell, why) ||
        !Whole(doc, "time", &time, why))
        return false;
    if (outcome != "installed" && outcome != "rolled_back" && outcome != "offline_start" &&
        outcome != "refused")
        return Fail(why, "outcome \"" + outcome + "\" is not known");

    // Taken only now, so that parsing a large body does not hold up other threads.
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->db)
        return state_->error(why);
    // Declared after the lock and so destroyed before it: the statement is finalized while the
    // connection is still held.
    Statement s;
    if (sqlite3_prepare_v2(state_->db,
                           "INSERT OR IGNORE INTO reports"
                           " (received, time, outcome, reason, release, channel, shell, device, report)"
                           " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &s.stmt, nullptr) != SQLITE_OK)
        return state_->error(why);
    sqlite3_bind_int64(s.stmt, 1, receivedAt);
    sqlite3_bind_int64(s.stmt, 2, time);
    // The four texts take parameters 3 to 6 in the order of the column list above; shell, device
    // and id follow as 7, 8 and 9. A new column means renumbering these by hand.
    int column = 3;
    for (const std::string* text : {&outcome, &reason, &release, &channel})
        sqlite3_bind_text(s.stmt, column++, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s.stmt, 7, shell);
    sqlite3_bind_text(s.stmt, 8, device.data(), static_cast<int>(device.size()), SQLITE_TRANSIENT);
    // Without an id every report is kept (NULLs never clash).
    if (id.empty())
        sqlite3_bind_null(s.stmt, 9);
    else
        sqlite3_bind_text(s.stmt, 9, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    // A repeated id also ends in SQLITE_DONE, since OR IGNORE skips the row without an error; the
    // sender is told it was stored.
    if (sqlite3_step(s.stmt) != SQLITE_DONE)
        return state_->error(why);
    return true;
}

namespace {

// The text is fetched before its byte count, because fetching may convert the value and change its
// length. NULL becomes an empty string.
std::string Column(sqlite3_stmt* stmt, int i) {
    const unsigned char* text = sqlite3_column_text(stmt, i);
    return text ? std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(stmt, i)))
                : std::string();
}

}  // namespace

// Only combinations that have reports appear, so a missing one means zero. After a failure `out`
// may hold part of the rows.
bool ReportStore::counts(std::vector<Count>* out, std::string* why) const {
    out->clear();
    std::lock_guard<std::mutex> lock(state_->mutex);
    Statement s;
    if (!state_->db ||
        sqlite3_prepare_v2(state_->db,
                           "SELECT release, channel, outcome, COUNT(*) FROM reports"
                           " GROUP BY release, channel, outcome ORDER BY release, channel, outcome",
                           -1, &s.stmt, nullptr) != SQLITE_OK)
        return state_->error(why);
    int rc = 0;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW)
        out->push_back(
            {Column(s.stmt, 0), Column(s.stmt, 1), Column(s.stmt, 2), sqlite3_column_int64(s.stmt, 3)});
    return rc == SQLITE_DONE || state_->error(why);
}

// Groups by arrival time, not by the time the device wrote. The integer division cuts to the hour:
// 7384 / 3600 * 3600 is 2 * 3600 = 7200. Rows come oldest hour first.
bool ReportStore::timeline(std::vector<Point>* out, std::string* why) const {
    out->clear();
    std::lock_guard<std::mutex> lock(state_->mutex);
    Statement s;
    if (!state_->db ||
        sqlite3_prepare_v2(state_->db,
                           "SELECT release, outcome, received / 3600 * 3600 AS hour, COUNT(*) FROM reports"
                           " GROUP BY release, outcome, hour ORDER BY hour, release, outcome",
                           -1, &s.stmt, nullptr) != SQLITE_OK)
        return state_->error(why);
    int rc = 0;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW)
        out->push_back({Column(s.stmt, 0), Column(s.stmt, 1), sqlite3_column_int64(s.stmt, 2),
                        sqlite3_column_int64(s.stmt, 3)});
    return rc == SQLITE_DONE || state_->error(why);
}

}  // namespace exshell
