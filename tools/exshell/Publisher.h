// Turns a content project into the tree a content server serves: the script package and its
// descriptor, the resource catalogue and per resource directory its "version", "lists" and files.
// The project format and the output layout are described in docs/content-server.md.
// Plain file work on the calling thread; nothing is shared.
#pragma once

#include <string>
#include <vector>

namespace exshell {

struct PublishOptions {
    std::string projectFile;  // the content project's JSON file
    std::string outDir;       // the served folder; VERSION/ goes below it
    std::string url;          // the server's base address as devices reach it ("url" in init.json)
    bool encrypt = false;     // encrypt the scripts even if the project does not ask for it
    std::string key;          // key for encrypted scripts; empty: the build's key
    std::string signKey;      // private key file of `exshell keygen`; empty: publish unsigned
};

struct PublishReport {
    std::vector<std::string> lines;     // what was written, one line per file or directory
    std::vector<std::string> warnings;  // things a device would do differently than expected
    std::string error;                  // why nothing was published
};

// Validates the whole project first and writes only when it is sound. False with report->error
// set (naming the file at fault) when the project is refused.
bool Publish(const PublishOptions& options, PublishReport* report);

}  // namespace exshell
