/*
 * Hangs a report store and the served folder on a content server as three routes. A POST body goes
 * straight to the store, which checks and keeps it. Both GET routes share one helper that reads
 * the folder and the store afresh for each request and merges them into JSON, which is then either
 * wrapped in the page or sent as it is.
 */
#include "exshell/reports/ReportRoutes.h"

#include <ctime>
#include <vector>

#include "exshell/reports/ReleaseHistory.h"
#include "exshell/reports/ReleasePage.h"

namespace exshell {

void RouteReports(ContentServer* server, ReportStore* store, const std::string& dir) {
    server->route("POST", kReportPath, [store](const std::string& body) {
        ContentServer::Reply reply;
        std::string why;
        if (store->add(body, static_cast<long long>(std::time(nullptr)), &why)) {
            reply.body = "stored\n";
        } else {
            reply.status = 400;
            reply.body = "report refused: " + why + "\n";
        }
        return reply;
    });
    // Fills `json` with the data, or with the reason when it returns false. `dir` is captured by
    // value because the handlers are called after this function's reference parameter is gone.
    auto history = [store, dir](std::string* json) {
        std::vector<Release> releases;
        std::vector<ReportStore::Count> counts;
        std::vector<ReportStore::Point> timeline;
        std::string why;
        if (!ReadReleases(dir, &releases, &why) || !store->counts(&counts, &why) ||
            !store->timeline(&timeline, &why)) {
            *json = why;
            return false;
        }
        AddCounts(counts, &releases);
        *json = ReleasesJson(releases, timeline);
        return true;
    };
    server->route("GET", kReleasePagePath, [history](const std::string&) {
        ContentServer::Reply reply;
        std::string json;
        if (!history(&json)) {
            reply.status = 500;
            reply.body = json + "\n";
            return reply;
        }
        reply.type = "text/html; charset=utf-8";
        reply.body = ReleasePage(json);
        return reply;
    });
    server->route("GET", kReleaseDataPath, [history](const std::string&) {
        ContentServer::Reply reply;
        // On failure the helper has already put the reason in the body.
        if (!history(&reply.body)) {
            reply.status = 500;
            return reply;
        }
        reply.type = "application/json";
        return reply;
    });
}

}  // namespace exshell
