#include "update/ExLuaSource.h"

#include <rapidjson/document.h>
#include <strings.h>

#include <vector>

#include "boot/ExInit.h"
#include "kiv/Json.h"
#include "kiv/Log.h"
#include "kiv/MD5Util.h"
#include "platform/files/Files.h"
#include "platform/zip/ZipReader.h"
#include "update/ContentFormat.h"
#include "update/ExUtil.h"
#include "update/FreeSpace.h"
#include "update/Signature.h"

namespace {

void Fail(int code, const ExLuaSource::Callback& callback) {
    Kiv::Log::Verbose(KIV_TAG, "Found local game.zip, compare md5 error.............%d", code);
    callback(false);
}

// A refused signed file fails its step as a missing body does, then names the file and the fault.
void Fail(int code, const ExLuaSource::Callback& callback, const std::string& url, const char* what) {
    Kiv::Log::Verbose(KIV_TAG, "Found local game.zip, compare md5 error.............%d", code);
    ExSignature::FailureLine(url, what);
    callback(false);
}

bool Signed() {
    return !ExInit::Get()->contentKey.empty();
}

// With signed content the package must also have the SHA-256 the signed descriptor names.
bool Sha256Matches(const void* data, size_t size, const ExLuaSource::Descriptor& d) {
    return !Signed() || ExSignature::Sha256Hex(data, size) == d.sha256;
}

// Unpacks a package held in memory; true when the script directory now holds all of it.
bool Install(const void* data, size_t size) {
    std::unique_ptr<host::ZipReader> archive = host::ZipReader::OpenFromBuffer(data, size);
    return !ExUtil::Get()->unzip(archive.get(), ExInit::Get()->luaDir);
}

// Keeps the package for the next start, which then needs only the descriptor. The unpacked
// scripts do not depend on it, so a failure costs a download and is only reported.
void Keep(const std::string& path, const char* data, size_t size) {
    host::Files& files = host::Files::Get();
    size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    // The durability barrier: what the script folder's unpacking wrote without a sync of its own
    // reaches the disk before the record changes. The package itself is synced before its rename.
    files.syncFileSystem(folder);
    if (!files.writeBytes(path, data, size)) {
        Kiv::Log::Error(KIV_TAG, "cannot keep the script package %s: %s", path.c_str(),
                        files.lastWriteError().c_str());
        return;
    }
    // The rename is the record that the package is whole; without the folder's sync a power loss
    // could undo it.
    files.syncDirectory(folder);
}

}  // namespace

ExLuaSource* ExLuaSource::Get() {
    static ExLuaSource* instance = new ExLuaSource();
    return instance;
}

ExLuaSource::Descriptor ExLuaSource::ParseDescriptor(const char* data, size_t size) {
    Descriptor d;
    if (!data || size == 0) {
        d.code = 1;
        return d;
    }
    std::string text(data, size);
    rapidjson::Document doc;
    Kiv::ParseJson(&doc, text.c_str());
    if (doc.HasParseError()) {
        d.code = 2;
        return d;
    }
    // A root that is not an object has neither member.
    if (!doc.IsObject()) {
        d.code = 3;
        return d;
    }
    auto zip = doc.FindMember(ExContent::kDescriptorZip);
    auto md5 = doc.FindMember(ExContent::kDescriptorMd5);
    if (zip == doc.MemberEnd() || !zip->value.IsString() || md5 == doc.MemberEnd() ||
        !md5->value.IsString()) {
        d.code = 3;
        return d;
    }
    d.zip = zip->value.GetString();
    d.md5 = md5->value.GetString();
    auto sha256 = doc.FindMember(ExContent::kDescriptorSha256);
    if (sha256 != doc.MemberEnd() && sha256->value.IsString())
        d.sha256 = sha256->value.GetString();
    if (d.md5.empty())
        d.code = 5;
    return d;
}

void ExLuaSource::tryUpdate(Callback callback) {
    const ExInit* init = ExInit::Get();
    std::string url = init->baseURL + init->luaConfig;
    Kiv::Log::Verbose(KIV_TAG, "Found local game.zip, compare md5.............%s", url.c_str());
    // Only the digest the same server publishes vouches for the scripts; over plain http anyone on
    // the path can replace both.
    if (init->baseURL.size() >= 7 && strncasecmp(init->baseURL.c_str(), "http://", 7) == 0)
        Kiv::Log::Verbose(KIV_TAG,
                          "script package over plain http: downloaded scripts are not protected in transit");
    ExUtil::Get()->requestURL(url, [this, url, callback](const char* data, size_t size) {
        if (!Signed() || size == 0)
            return onDescriptor(data, size, callback);
        ExSignature::FetchAndVerify(url, std::string(data, size),
                                    [this, url, callback](ExSignature::Check check, const std::string& body) {
                                        if (check != ExSignature::Check::kOk)
                                            return Fail(1, callback, url, ExSignature::Describe(check));
                                        onDescriptor(body.data(), body.size(), callback);
                                    });
    });
}

void ExLuaSource::onDescriptor(const char* data, size_t size, const Callback& callback) {
    Descriptor d = ParseDescriptor(data, size);
    if (d.code != 0)
        return Fail(d.code, callback);

    const ExInit* init = ExInit::Get();
    // A start killed while keeping a package left its temporary file beside the kept one.
    const size_t slash = init->luaZipPath.rfind('/');
    if (slash != std::string::npos)
        host::Files::Get().removeStaleTemporaries(init->luaZipPath.substr(0, slash + 1));
    std::vector<uint8_t> local = host::Files::Get().readBytes(init->luaZipPath);
    if (!local.empty()) {
        Kiv::Log::Verbose(KIV_TAG, "Found local game.zip, compare md5.............");
        std::string digest = Kiv::MD5Util::Encode(local.data(), local.size());
        // A kept package that matches the MD5 alone is downloaded again under signed content.
        bool sameSha256 = Sha256Matches(local.data(), local.size(), d);
        if (digest == d.md5 && !sameSha256)
            ExSignature::FailureLine(init->luaZipPath, ExSignature::kSha256Differs);
        if (digest == d.md5 && sameSha256) {
            callback(Install(local.data(), local.size()));
            Kiv::Log::Verbose(KIV_TAG, "local game.zip, same md5.");
            return;
        }
        Kiv::Log::Verbose(KIV_TAG, "local game.zip, different md5.(%s %s) download....", digest.c_str(),
                          d.md5.c_str());
    }
    std::string url = init->baseURL + d.zip;
    ExUtil::Get()->requestURL(url, [this, d, url, callback](const char* body, size_t bodySize) {
        onPackage(body, bodySize, d, url, callback);
    });
}

void ExLuaSource::onPackage(const char* data, size_t size, const Descriptor& d, const std::string& url,
                            const Callback& callback) {
    if (!data || size == 0)
        return Fail(6, callback);
    if (Kiv::MD5Util::Encode(data, size) != d.md5)
        return Fail(6, callback);
    if (!Sha256Matches(data, size, d))
        return Fail(6, callback, url, ExSignature::kSha256Differs);
    // Nothing installed is touched when the package would not fit.
    if (ExFreeSpace::Room room = ExFreeSpace::Check(size); !room.enough) {
        ExFreeSpace::Report(ExInit::Get()->luaZipPath, room);
        callback(false);
        return;
    }
    Keep(ExInit::Get()->luaZipPath, data, size);
    callback(Install(data, size));
}
