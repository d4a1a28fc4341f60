// The serials and bindings `exshell publish` writes into a signed tree: raised over the tree's last
// serial when a file changes, kept with its bytes when nothing does, an expiry that renews, an
// unsigned tree without any of it, and StampTree re-stamping a copied tree above another's serial.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exshell/KeyFile.h"
#include "exshell/Publisher.h"
#include "support/Process.h"
#include "support/TestSupport.h"
#include "update/ContentFormat.h"
#include "update/Signature.h"

namespace {

class Published {
  public:
    Published() {
        std::string error;
        EXPECT_TRUE(exshell::WriteNewKeyPair(keys.path() + "content.key", &publicKey, &error)) << error;
        file = dir.write("content.json", R"({
  "version": "1",
  "scripts": {"folder": "scripts"},
  "resources": {"directories": [{"name": "ui", "folder": "res/ui"}, {"name": "hud", "folder": "res/hud"}],
                "games": [["ui", "hud"]]}
})");
        dir.write("scripts/ex/main.lua", "return 0\n");
        dir.write("res/ui/logo.png", "logo");
        dir.write("res/hud/bar.png", "bar");
    }
    exshell::PublishReport publish(bool sign = true, long long expiresIn = 0, long long now = 0) {
        exshell::PublishOptions o;
        o.projectFile = file;
        o.outDir = dir.path() + "out";
        o.url = "http://127.0.0.1:9/";
        o.signKey = sign ? keys.path() + "content.key" : "";
        o.allowUnsigned = !sign;
        o.expiresIn = expiresIn;
        o.now = now;
        exshell::PublishReport report;
        EXPECT_TRUE(exshell::Publish(o, &report)) << report.error;
        return report;
    }
    std::string read(const std::string& rel) const { return dir.read("out/1/" + rel); }
    long long serial(const std::string& rel) const {
        const std::string bytes = read(rel);
        return content_format::ReadFreshness(bytes.data(), bytes.size()).serial;
    }
    content_format::Catalogue catalogue() const {
        const std::string bytes = read("res_config.json");
        content_format::Catalogue c;
        EXPECT_TRUE(content_format::ReadCatalogue(bytes.data(), bytes.size(), &c, nullptr, nullptr));
        return c;
    }
    bool verifies(const std::string& rel) const {
        const std::string bytes = read(rel), sig = read(rel + ".sig");
        std::string raw;
        EXPECT_TRUE(content_signature::FromBase64(publicKey, content_signature::kPublicKeyBytes, &raw));
        return content_signature::Verify(raw, bytes.data(), bytes.size(), sig.data(), sig.size()) ==
               content_signature::Check::kOk;
    }

    testing_support::TempDir dir, keys;
    std::string file, publicKey;
};

const std::vector<std::string> kSigned = {"lua_config.json", "res_config.json", "res/ui/lists.json",
                                          "res/hud/lists.json"};

TEST(PublishSerial, AChangeRaisesTheSerialOverTheTreesLastAndNoChangeKeepsTheBytes) {
    Published p;
    p.publish();
    for (const std::string& f : kSigned) {
        EXPECT_EQ(p.serial(f), 1) << f;
        EXPECT_TRUE(p.verifies(f)) << f;
    }
    // The catalogue binds both directories' lists and tables, the descriptor the catalogue.
    const content_format::Catalogue c = p.catalogue();
    ASSERT_EQ(c.dirs.size(), 2u);
    for (const content_format::DirectoryBinding& b : c.dirs) {
        const std::string lists = p.read("res/" + b.name + "/lists");
        const std::string table = p.read("res/" + b.name + "/lists.json");
        EXPECT_EQ(b.listsSha256, content_signature::Sha256Hex(lists.data(), lists.size()));
        EXPECT_EQ(b.filesSha256, content_signature::Sha256Hex(table.data(), table.size()));
        EXPECT_EQ(b.version, content_format::LeadingInt(lists.data(), lists.size()));
    }
    const std::string catalogue = p.read("res_config.json");
    content_format::Descriptor d;
    const std::string descriptor = p.read("lua_config.json");
    ASSERT_TRUE(content_format::ReadDescriptor(descriptor.data(), descriptor.size(), &d, nullptr, nullptr));
    EXPECT_EQ(d.catalogueSha256, content_signature::Sha256Hex(catalogue.data(), catalogue.size()));

    // Nothing changed: every byte kept.
    std::vector<std::string> before;
    before.reserve(kSigned.size());
    for (const std::string& f : kSigned)
        before.push_back(p.read(f) + p.read(f + ".sig"));
    const exshell::PublishReport again = p.publish();
    EXPECT_TRUE(again.written.empty()) << again.written.front();
    for (size_t i = 0; i < kSigned.size(); ++i)
        EXPECT_EQ(p.read(kSigned[i]) + p.read(kSigned[i] + ".sig"), before[i]) << kSigned[i];

    // One directory changed: its table, the catalogue and the descriptor above it go to 2; the other
    // directory's table keeps 1. A second change goes over the tree's last serial (3).
    p.dir.write("res/hud/bar.png", "another bar");
    p.publish();
    EXPECT_EQ(p.serial("res/hud/lists.json"), 2);
    EXPECT_EQ(p.serial("res_config.json"), 2);
    EXPECT_EQ(p.serial("lua_config.json"), 2);
    EXPECT_EQ(p.serial("res/ui/lists.json"), 1);
    p.dir.write("res/ui/logo.png", "another logo");
    p.publish();
    EXPECT_EQ(p.serial("res/ui/lists.json"), 3);
    EXPECT_EQ(p.serial("res/hud/lists.json"), 2);
    EXPECT_EQ(p.serial("lua_config.json"), 3);
}

TEST(PublishSerial, AnExpiryIsStampedAndRenewingItIsAChange) {
    Published p;
    const long long now = 1767225600;  // 2026-01-01T00:00:00Z
    p.publish(true, 30 * 86400, now);
    for (const std::string& f : kSigned) {
        const std::string bytes = p.read(f);
        EXPECT_EQ(content_format::ReadFreshness(bytes.data(), bytes.size()).expires, "2026-01-31T00:00:00Z")
            << f;
    }
    p.publish(true, 30 * 86400, now + 86400);
    for (const std::string& f : kSigned)
        EXPECT_EQ(p.serial(f), 2) << f;
    // Without --expires the expiry goes, which is a change too.
    p.publish();
    for (const std::string& f : kSigned) {
        EXPECT_EQ(p.read(f).find("expires"), std::string::npos) << f;
        EXPECT_EQ(p.serial(f), 3) << f;
    }
}

// Unsigned trees stay as devices built before serials know them: no serial, no binding, no table.
TEST(PublishSerial, AnUnsignedTreeCarriesNoneOfIt) {
    Published p;
    p.publish();
    p.publish(false);
    for (const char* f : {"lua_config.json", "res_config.json"}) {
        for (const char* member : {"serial", "catalogue_sha256", "dirs"})
            EXPECT_EQ(p.read(f).find(member), std::string::npos) << f << " " << member;
    }
    EXPECT_FALSE(std::filesystem::exists(p.dir.path() + "out/1/res/ui/lists.json"));
    EXPECT_FALSE(std::filesystem::exists(p.dir.path() + "out/1/res/ui/lists.json.sig"));
}

// What promoting a tree over another's needs: every signed file above the other's serial, each
// binding the new bytes below it and signed again.
TEST(PublishSerial, StampTreeRaisesEveryFileAboveAGivenSerialAndKeepsTheBindings) {
    Published p;
    p.publish();
    std::string secret, pub, error;
    ASSERT_TRUE(exshell::ReadSecretKey(p.keys.path() + "content.key", &secret, &pub, &error)) << error;
    ASSERT_TRUE(exshell::StampTree(p.dir.path() + "out/1", "lua_config.json", "res_config.json", secret, 41,
                                   86400, 1767225600, &error))
        << error;
    EXPECT_EQ(exshell::TreeSerial(p.dir.path() + "out/1"), 42);
    for (const std::string& f : kSigned) {
        EXPECT_EQ(p.serial(f), 42) << f;
        EXPECT_TRUE(p.verifies(f)) << f;
        EXPECT_NE(p.read(f).find("\"expires\":\"2026-01-02T00:00:00Z\""), std::string::npos) << f;
    }
    for (const content_format::DirectoryBinding& b : p.catalogue().dirs) {
        const std::string table = p.read("res/" + b.name + "/lists.json");
        EXPECT_EQ(b.filesSha256, content_signature::Sha256Hex(table.data(), table.size())) << b.name;
    }
    const std::string catalogue = p.read("res_config.json");
    EXPECT_NE(
        p.read("lua_config.json").find(content_signature::Sha256Hex(catalogue.data(), catalogue.size())),
        std::string::npos);
    // A publish over it with the same expiry changes nothing: the stamped files read as current.
    const exshell::PublishReport again = p.publish(true, 86400, 1767225600);
    EXPECT_TRUE(again.written.empty()) << again.written.front();
}

TEST(PublishSerial, DurationsForExpires) {
    struct Case {
        const char* text;
        long long seconds;  // -1: refused
    };
    for (const Case& c : {Case{"90s", 90}, Case{"15m", 900}, Case{"12h", 43200}, Case{"30d", 2592000},
                          Case{"2w", 1209600}, Case{"0d", -1}, Case{"d", -1}, Case{"30", -1}, Case{"-1d", -1},
                          Case{"1.5d", -1}, Case{"99999999999w", -1}, Case{"", -1}}) {
        long long seconds = -1;
        const bool ok = exshell::ParseDuration(c.text, &seconds);
        EXPECT_EQ(ok, c.seconds >= 0) << c.text;
        if (ok) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
    // The command line: --expires needs a key and a duration.
    EXPECT_EQ(testing_support::RunProcess(testing_support::ExshellPath(),
                                          {"publish", "p.json", "--out", "o", "--expires", "30d"}, 30)
                  .exitCode,
              2);
    EXPECT_EQ(testing_support::RunProcess(
                  testing_support::ExshellPath(),
                  {"publish", "p.json", "--out", "o", "--sign-key", "k", "--expires", "soon"}, 30)
                  .exitCode,
              2);
}

}  // namespace
