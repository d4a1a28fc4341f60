#include "exshell/KeyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "exshell/FileIo.h"
#include "update/Signature.h"

namespace exshell {

bool WriteNewKeyPair(const std::string& path, std::string* publicBase64, std::string* error) {
    std::string publicKey, secretKey;
    if (!content_signature::GenerateKeyPair(&publicKey, &secretKey)) {
        *error = "cannot initialise the signing library";
        return false;
    }
    // O_EXCL: an existing key is never overwritten, and a file planted there in advance (perhaps
    // readable by others) is never reused. The mode applies from the moment the file exists.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        int err = errno;
        *error = err == EEXIST ? "'" + path + "' exists already: a key is never overwritten"
                               : "cannot create '" + path + "': " + std::generic_category().message(err);
        return false;
    }
    std::string text = content_signature::ToBase64(secretKey.data(), secretKey.size()) + "\n";
    // The umask may only narrow the mode, but the file must be exactly owner-only.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && WriteAllTo(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        int err = errno;
        *error = "cannot write '" + path + "': " + std::generic_category().message(err);
        ::unlink(path.c_str());
        return false;
    }
    *publicBase64 = content_signature::ToBase64(publicKey.data(), publicKey.size());
    if (!WriteWholeFile(path + ".pub", *publicBase64 + "\n")) {
        *error = "cannot write '" + path + ".pub'";
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

bool ReadSecretKey(const std::string& path, std::string* secretKey, std::string* publicBase64,
                   std::string* error) {
    std::string text, publicKey;
    if (!ReadWholeFile(path, &text)) {
        *error = "cannot read the signing key '" + path + "'";
        return false;
    }
    if (!content_signature::FromBase64(text, content_signature::kSecretKeyBytes, secretKey) ||
        !content_signature::PublicKeyOf(*secretKey, &publicKey)) {
        *error = "'" + path + "' is not a private key written by 'exshell keygen'";
        return false;
    }
    *publicBase64 = content_signature::ToBase64(publicKey.data(), publicKey.size());
    return true;
}

}  // namespace exshell
