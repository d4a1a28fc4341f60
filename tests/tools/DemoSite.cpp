/*
 * Sets up a runnable copy of the demo in one work folder and runs the host program on it.
 * prepare() starts the content server, publishes the demo's content into the folder it serves and
 * points the copied app package at it; run() needs all of that in place. Data stays in the work
 * folder between runs, so a second run() continues from what the first one installed.
 */
#include "DemoSite.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "exshell/FileIo.h"
#include "exshell/Publisher.h"

namespace fs = std::filesystem;

namespace demo_test {

DemoSite::DemoSite()
#if EXSHELL_HAVE_GAMESERVER
    : server_(gameserver::Options{})
#endif
{
}

void DemoSite::prepare() {
    const std::string demo = testing_support::SourceDir() + "/examples/demo/";
    std::string error;
    fs::create_directories(work_.path() + "public");
    // Started on a still empty folder, because publishing needs the url and the port is known only
    // now.
    ASSERT_TRUE(content_.start(work_.path() + "public", "127.0.0.1", 0, nullptr, &error)) << error;
    const std::string url = "http://127.0.0.1:" + std::to_string(content_.port());

    exshell::PublishOptions options;
    options.projectFile = demo + "content/content.json";
    options.outDir = work_.path() + "public";
    options.url = url;
    exshell::PublishReport report;
    ASSERT_TRUE(exshell::Publish(options, &report)) << report.error;

    fs::copy(demo + "app", work_.path() + "app", fs::copy_options::recursive);
    std::string init;
    ASSERT_TRUE(exshell::ReadWholeFile(work_.path() + "app/init/init.json", &init));
    const std::string published = "http://127.0.0.1:8080";
    size_t at = init.find(published);
    // Without this address in the file the copy would keep its own url and never reach the server
    // above.
    ASSERT_NE(at, std::string::npos);
    work_.write("app/init/init.json", init.replace(at, published.size(), url));

#if EXSHELL_HAVE_GAMESERVER
    std::string why;
    ASSERT_TRUE(server_.start(&why)) << why;
    work_.write("app/ex/server.lua", "return \"" + server_.address() + "\"\n");
#endif
}

testing_support::ProcessResult DemoSite::run(const std::vector<std::string>& env) const {
    return testing_support::RunProcess(testing_support::ExshellPath(),
                                       {"run", work_.path() + "app", "--data", work_.path() + "data",
                                        "--fast", "--seconds", "120", "--device-id", "demo-device"},
                                       90, env);
}

}  // namespace demo_test
