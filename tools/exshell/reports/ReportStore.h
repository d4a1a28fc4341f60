// The collector's side of field reports: the POSTed JSON objects, checked and kept in one SQLite
// file, and what the release history and its page read back. Every method is safe from any
// thread (one connection, behind a mutex). The schema is documented in docs/deploying.md.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace exshell {

class ReportStore {
  public:
    ReportStore();
    ~ReportStore();
    ReportStore(const ReportStore&) = delete;
    ReportStore& operator=(const ReportStore&) = delete;

    // Opens the file, made with its schema when `create` is set and it does not exist. False with
    // the reason in `why` (may be null).
    bool open(const std::string& file, bool create, std::string* why);

    // Takes one report body as a device posts it, stamped with `receivedAt` (Unix seconds); a
    // report whose "id" is already kept is taken again without a second row. False
    // with the reason in `why` (may be null) when the body is not a report or cannot be kept.
    bool add(const std::string& body, long long receivedAt, std::string* why);

    // Reports per release, channel and outcome.
    struct Count {
        std::string release, channel, outcome;
        long long count = 0;
    };
    // Reports per release, outcome and hour of arrival (Unix seconds of the hour's start).
    struct Point {
        std::string release, outcome;
        long long hour = 0;
        long long count = 0;
    };
    bool counts(std::vector<Count>* out, std::string* why) const;
    bool timeline(std::vector<Point>* out, std::string* why) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace exshell
