// The script update by the file against a real content server on loopback: the script update's
// fixture with releases published as a package, a store of files and their manifest, written with
// the same writer the publisher uses (update/FileManifest.h). Main thread only.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/BootConfig.h"
#include "support/ScriptUpdateFixture.h"
#include "support/ZipBuilder.h"
#include "update/ContentFormat.h"
#include "update/FileManifest.h"
#include "update/Signature.h"

namespace testing_support {

using Tree = std::map<std::string, std::string>;

inline std::string Sha(const std::string& bytes) {
    return content_signature::Sha256Hex(bytes.data(), bytes.size());
}

// The files below `root` (no folders), without the manifest a device keeps beside them.
inline Tree FilesIn(const std::string& root) {
    Tree out;
    for (const auto& [name, bytes] : ReadContents(root)) {
        if (name.back() != '/' && name != file_manifest::kInstalledName)
            out[name] = bytes;
    }
    return out;
}

class ScriptFilesFixture : public ScriptUpdateFixture {
  protected:
    void SetUp() override {
        ScriptUpdateFixture::SetUp();
        one_ = {{"ex/main.lua", "print('one')"},
                {"ex/ui/menu.lua", "return {1}"},
                {"ex/data.lua", std::string(2000, 'd')}};
        two_ = one_;
        two_["ex/ui/menu.lua"] = "return {2}";
    }

    // `publicKey` raw; empty: unsigned.
    struct Init {
        bool files;
        bool rollback;
        bool offline;
        std::string publicKey;
    };
    void init(bool files = true, bool rollback = false, bool offline = false,
              const std::string& publicKey = "") {
        const Init i{files, rollback, offline, publicKey};
        std::string json = "{\"url\":\"" + server_->url() +
                           "\",\"version\":\"v1\",\"lua_config\":\"lua.json\",\"lua_hot\":true";
        json += std::string(",\"lua_files\":") + (i.files ? "true" : "false");
        json += std::string(",\"lua_rollback\":") + (i.rollback ? "true" : "false");
        json += std::string(",\"lua_offline\":") + (i.offline ? "true" : "false");
        if (!i.publicKey.empty())
            json += ",\"content_pubkey\":\"" +
                    content_signature::ToBase64(i.publicKey.data(), i.publicKey.size()) + "\"";
        package_.write("init/init.json", json + "}");
        ASSERT_TRUE(ConfigureFromInit());
    }

    struct Published {
        std::string manifestSha;
        std::map<std::string, std::string> storeOf;  // path -> store name below v1/
    };
    // Publishes `tree` as the package, the store and the manifest; `zipSize` and `filesSize` stand
    // for the descriptor's sizes when not 0; `withFiles` false leaves the members out, as an older
    // publisher did.
    Published publishTree(const Tree& tree, bool withFiles = true, unsigned long long zipSize = 0,
                          unsigned long long filesSize = 0) {
        ZipBuilder zip;
        std::set<std::string> folders;
        std::vector<file_manifest::Entry> entries;
        Published out;
        unsigned long long stored = 0;
        for (const auto& [path, bytes] : tree) {
            for (size_t s = path.find('/'); s != std::string::npos; s = path.find('/', s + 1)) {
                if (folders.insert(path.substr(0, s + 1)).second)
                    zip.folder(path.substr(0, s + 1));
            }
            zip.add(path, bytes);
            std::string z;
            EXPECT_TRUE(file_manifest::Compress(bytes.data(), bytes.size(), &z));
            const std::string name = file_manifest::StoreName(Sha(bytes));
            served_.write("v1/" + name, z);
            out.storeOf[path] = name;
            stored += z.size();
            entries.push_back({path, bytes.size(), Sha(bytes), z.size()});
        }
        const std::string package = zip.build();
        const std::string manifest = file_manifest::WriteManifest(entries);
        out.manifestSha = Sha(manifest);
        served_.write("v1/" + file_manifest::ManifestName(out.manifestSha), manifest);
        served_.write("v1/game.zip", package);
        content_format::FilesMembers m;
        if (withFiles) {
            m.manifest = file_manifest::ManifestName(out.manifestSha);
            m.sha256 = out.manifestSha;
            m.filesSize = filesSize ? filesSize : stored + manifest.size();
            m.zipSize = zipSize ? zipSize : package.size();
            m.parallel = 4;
        }
        const std::string descriptor = content_format::WriteDescriptor(
            "game.zip", Md5Of(package), secret_.empty() ? "" : Sha(package), 0, 0, 0, {}, "", m);
        served_.write("v1/lua.json", descriptor);
        if (!secret_.empty())
            served_.write("v1/lua.json.sig",
                          content_signature::SignatureFile(secret_, descriptor.data(), descriptor.size()));
        return out;
    }

    int storeRequests() const {
        int n = 0;
        for (const std::string& t : server_->targets())
            n += t.rfind("/v1/files/", 0) == 0;
        return n;
    }

    Tree one_, two_;
    std::string secret_;
};

}  // namespace testing_support
