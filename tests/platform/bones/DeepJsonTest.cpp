// Skeleton and atlas files nested far deeper than a recursive parse survives: each loads nothing
// and says why, as a short broken file does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bones/Factory.h"
#include "platform/files/Files.h"
#include "simulator/log/LogCapture.h"
#include "support/DeepJson.h"
#include "support/TestSupport.h"

namespace {

using namespace host::bones;

TEST(DeepJson, DeepFilesLoadNothingAndSayWhy) {
    testing_support::TempDir dir;
    host::Files::Get().setPackageRoot(dir.path());
    Factory::DestroyInstance();
    Factory* factory = Factory::CreateInstance();

    const struct {
        const char* what;  // as the log line names it
        const char* key;
        const char* missing;  // the reason a complete object without the key gets
        bool (*load)(Factory*, const std::string&);
    } loaders[] = {
        {"skeleton data", "armature", "no \"armature\" array",
         [](Factory* f, const std::string& file) { return f->loadDragonBonesData(file) != nullptr; }},
        {"texture atlas", "imagePath", "no \"imagePath\"",
         [](Factory* f, const std::string& file) { return f->loadTextureAtlasData(file) != nullptr; }},
    };
    for (const auto& loader : loaders) {
        for (const auto& deep : testing_support::DeepTexts(loader.key)) {
            SCOPED_TRACE(std::string(loader.what) + ", " + deep.what);
            const std::string file = "deep/" + std::string(loader.key) + ".json";
            dir.write(file, deep.text);
            const std::string why = !deep.closed     ? "not JSON"
                                    : !deep.isObject ? "not a JSON object"
                                                     : loader.missing;
            host::LogCapture log;
            EXPECT_FALSE(loader.load(factory, file));
            EXPECT_EQ(log.texts("engine"),
                      (std::vector<std::string>{"bones: cannot load " + std::string(loader.what) + " " +
                                                file + ": " + why}));
        }
    }
    EXPECT_TRUE(factory->dataNames().empty());
    EXPECT_TRUE(factory->atlasNames().empty());
    Factory::DestroyInstance();
}

}  // namespace
