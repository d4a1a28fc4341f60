// The collector's routes on a content server: POST /_exshell/report into a report store, and the
// release page (/_exshell/releases) with its data (/_exshell/releases.json) for the served tree.
#pragma once

#include <string>

#include "exshell/ContentServer.h"
#include "exshell/reports/ReportStore.h"

namespace exshell {

constexpr char kReportPath[] = "/_exshell/report";
constexpr char kReleasePagePath[] = "/_exshell/releases";
constexpr char kReleaseDataPath[] = "/_exshell/releases.json";

// Before server->start(). `store` must outlive the server's requests; `dir` is the served tree.
void RouteReports(ContentServer* server, ReportStore* store, const std::string& dir);

}  // namespace exshell
