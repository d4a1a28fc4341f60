/*
 * Finds a package's file name by parsing the descriptor's JSON. PublishedPackage reads the file
 * and hands its text to PackageIn, so a missing file, broken JSON and an absent member all end in
 * the same empty string.
 */
#include "support/PublishedTree.h"

#include <rapidjson/document.h>

#include <fstream>
#include <sstream>

#include "kiv/Json.h"
#include "update/ContentFormat.h"

namespace testing_support {

std::string PackageIn(const std::string& descriptor) {
    rapidjson::Document d;
    Kiv::ParseJson(&d, descriptor.data(), descriptor.size());
    // FindMember may only be called on an object, so an array or a bare number has to leave here.
    if (d.HasParseError() || !d.IsObject())
        return "";
    auto zip = d.FindMember(content_format::kDescriptorZip);
    if (zip == d.MemberEnd() || !zip->value.IsString())
        return "";
    return std::string(zip->value.GetString(), zip->value.GetStringLength());
}

std::string PublishedPackage(const std::string& versionFolder, const std::string& descriptor) {
    std::ifstream in(versionFolder + descriptor, std::ios::binary);
    if (!in)
        return "";
    std::ostringstream text;
    text << in.rdbuf();
    return PackageIn(text.str());
}

}  // namespace testing_support
