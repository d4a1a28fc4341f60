// The script update against a real content server on loopback: a served folder for the descriptor
// and the package, a fresh package root and writable path, and ExInit pointed at the server.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "support/HttpTestServer.h"
#include "support/TestSupport.h"

namespace testing_support {

// The MD5 digest of `bytes` in lower-case hexadecimal, as a descriptor carries it.
std::string Md5Of(const std::string& bytes);

// What a folder holds, relative to it: folders (ending in "/") with no content, files with theirs.
using Contents = std::map<std::string, std::string>;
Contents ReadContents(const std::string& root);

// Main thread only. The fixture owns its server and folders; each test gets fresh ones.
class ScriptUpdateFixture : public ::testing::Test {
  protected:
    // With `keepAlive` false every response closes its connection, so runs stay independent.
    explicit ScriptUpdateFixture(bool keepAlive = false) : keepAlive_(keepAlive) {}
    void SetUp() override;
    // Nothing may still be on its way into the next test.
    void TearDown() override;

    // Points the boot configuration at `url` (version v1, descriptor lua.json) and reads it.
    void configure(const std::string& url);
    // Serves `descriptor` as v1/lua.json and, when not empty, `zip` as v1/`name`.
    void serve(const std::string& descriptor, const std::string& zip = "",
               const std::string& name = "game.zip");
    // Serves `zip` as v1/game.zip with a descriptor carrying its digest.
    void publish(const std::string& zip);
    // One run to its callback, whose flag it returns. The callback is checked to come exactly
    // once, later than tryUpdate, on this (the main) thread, with no request left in flight.
    bool update();

    std::string scripts() const { return writable_.path() + ".lua/"; }
    std::string kept() const { return writable_.path() + ".lua.zip"; }

    TempDir served_, package_, writable_;
    std::unique_ptr<HttpTestServer> server_;

  private:
    bool keepAlive_;
};

}  // namespace testing_support
