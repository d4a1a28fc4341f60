/*
 * Reads a zip archive through libzip, from a memory buffer or a file, one entry at a time. Both
 * openers reject empty input, log the reason for a failure and return null; on success they hand
 * the open archive to a State, which also holds the entry count and a cursor. The name calls move
 * that cursor, and the size and read calls work on the entry it stands on, so a name call has to
 * come first. Content is streamed in chunks to a callback, and the read into a vector is built on
 * that.
 */
#include "platform/zip/ZipReader.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>

#include "platform/log/LogSink.h"

namespace host {

struct ZipReader::State {
    // A negative count from libzip becomes 0, which puts every index out of range.
    explicit State(zip_t* opened)
        : archive(opened), count(std::max<zip_int64_t>(zip_get_num_entries(opened, 0), 0)) {}
    zip_t* archive;
    zip_int64_t count;
    // Before the first entry: nextName() then gives entry 0, while a read fails.
    zip_int64_t current = -1;

    // Moves the cursor even when the index is out of range, so once the names run out reads fail
    // and sizes are 0. With 3 entries, the fourth name call sets the cursor to 3 and returns an
    // empty string.
    std::string nameAt(zip_int64_t index) {
        current = index;
        if (index < 0 || index >= count)
            return "";
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(index), 0);
        return name ? name : "";
    }
};

std::unique_ptr<ZipReader> ZipReader::OpenFromBuffer(const void* data, size_t size) {
    // libzip opens an empty buffer as an archive without entries; it is no archive.
    if (!data || size == 0) {
        EngineLog("zip: cannot open archive: empty buffer");
        return nullptr;
    }
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. It is not copied either, so the caller must keep
    // the data alive and unchanged as long as the reader.
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
    if (!source) {
        EngineLog("zip: cannot open archive: %s", zip_error_strerror(&error));
        zip_error_fini(&error);
        return nullptr;
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        // The source stays ours when the open fails.
        zip_source_free(source);
        EngineLog("zip: cannot open archive: %s", zip_error_strerror(&error));
        zip_error_fini(&error);
        return nullptr;
    }
    zip_error_fini(&error);
    std::unique_ptr<ZipReader> reader(new ZipReader());
    reader->state_ = new State(archive);
    return reader;
}

std::unique_ptr<ZipReader> ZipReader::OpenFile(const std::string& path) {
    // As for a buffer, an empty file is no archive (libzip would open one without entries).
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        EngineLog("zip: cannot open archive: %s: not a file", path.c_str());
        return nullptr;
    }
    if (st.st_size == 0) {
        EngineLog("zip: cannot open archive: %s: empty file", path.c_str());
        return nullptr;
    }
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!archive) {
        // zip_open() reports a bare code; an error object is built from it to get the text.
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        EngineLog("zip: cannot open archive: %s", zip_error_strerror(&error));
        zip_error_fini(&error);
        return nullptr;
    }
    std::unique_ptr<ZipReader> reader(new ZipReader());
    reader->state_ = new State(archive);
    return reader;
}

ZipReader::~ZipReader() {
    if (state_) {
        // Closes the archive without writing anything. This comes before the delete because the
        // State holds the archive pointer.
        zip_discard(state_->archive);
        delete state_;
    }
}

std::string ZipReader::firstName() {
    return state_->nameAt(0);
}

std::string ZipReader::nextName() {
    return state_->nameAt(state_->current + 1);
}

// Collects the chunks of the streaming read. An entry that declares 1 GiB reserves only 64 MiB at
// first, and the vector grows beyond that as bytes arrive. After a failure the vector is empty
// rather than partly filled.
bool ZipReader::readCurrent(std::vector<uint8_t>& out) {
    out.clear();
    // The declared size is only a hint (capped): the bytes that arrive decide.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(declaredSize(), 64u << 20)));
    const bool ok = readCurrent([&out](const uint8_t* data, size_t size) {
        out.insert(out.end(), data, data + size);
        return true;
    });
    if (!ok)
        out.clear();
    return ok;
}

// Also 0 when no entry is current or libzip does not know the size, so 0 does not prove that the
// entry is empty.
uint64_t ZipReader::declaredSize() const {
    const zip_int64_t index = state_->current;
    zip_stat_t st;
    if (index < 0 || index >= state_->count ||
        zip_stat_index(state_->archive, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE))
        return 0;
    return st.size;
}

uint64_t ZipReader::compressedSize() const {
    const zip_int64_t index = state_->current;
    zip_stat_t st;
    if (index < 0 || index >= state_->count ||
        zip_stat_index(state_->archive, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_COMP_SIZE))
        return 0;
    return st.comp_size;
}

// Hands the entry to the callback in pieces of at most 64 KiB. The buffer is reused, so the
// callback must copy whatever it wants to keep.
bool ZipReader::readCurrent(const std::function<bool(const uint8_t*, size_t)>& each) {
    zip_int64_t index = state_->current;
    if (index < 0 || index >= state_->count)
        return false;
    zip_file_t* file = zip_fopen_index(state_->archive, static_cast<zip_uint64_t>(index), 0);
    if (!file) {
        EngineLog("zip: cannot read entry %lld: %s", static_cast<long long>(index),
                  zip_strerror(state_->archive));
        return false;
    }
    bool ok = true;
    bool stopped = false;
    std::vector<uint8_t> chunk(64 * 1024);
    for (;;) {
        zip_int64_t n = zip_fread(file, chunk.data(), chunk.size());
        if (n < 0) {
            EngineLog("zip: cannot read entry %lld: %s", static_cast<long long>(index),
                      zip_file_strerror(file));
            ok = false;
            break;
        }
        if (n == 0)
            break;
        // A callback that returns false makes the whole read fail, without a log line.
        if (!each(chunk.data(), static_cast<size_t>(n))) {
            ok = false;
            stopped = true;
            break;
        }
    }
    // A CRC mismatch of a stored entry is reported only here.
    int closed = zip_fclose(file);
    // The close result counts only after a read that reached the end; an earlier failure or stop
    // has already decided the outcome.
    if (ok && !stopped && closed != 0) {
        zip_error_t error;
        zip_error_init_with_code(&error, closed);
        EngineLog("zip: cannot read entry %lld: %s", static_cast<long long>(index),
                  zip_error_strerror(&error));
        zip_error_fini(&error);
        ok = false;
    }
    return ok;
}

size_t ZipReader::entryCount() const {
    return static_cast<size_t>(state_->count);
}

}  // namespace host
