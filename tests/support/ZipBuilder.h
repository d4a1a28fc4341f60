// Builds zip archives in memory for tests, with libzip as the writer.
#pragma once

#include <zip.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

class ZipBuilder {
  public:
    // A file entry (a name ending in "/" makes a folder entry of it).
    ZipBuilder& add(const std::string& name, const std::string& content, bool deflate = true) {
        entries_.push_back({name, content, deflate});
        return *this;
    }
    ZipBuilder& folder(const std::string& name) { return add(name, "", false); }

    std::string build() const {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
        zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
        if (!archive)
            throw std::runtime_error("zip_open_from_source failed");
        zip_source_keep(out);
        for (const Entry& e : entries_) {
            zip_int64_t index;
            if (!e.name.empty() && e.name.back() == '/') {
                index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
            } else {
                zip_source_t* s = zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
                index = zip_file_add(archive, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
                if (index < 0)
                    zip_source_free(s);
                else
                    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                             e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
            }
            if (index < 0)
                throw std::runtime_error("cannot add " + e.name + ": " + zip_strerror(archive));
        }
        if (zip_close(archive) != 0)
            throw std::runtime_error("zip_close failed");
        std::string bytes;
        if (zip_source_open(out) == 0) {
            char buf[65536];
            zip_int64_t n;
            while ((n = zip_source_read(out, buf, sizeof buf)) > 0)
                bytes.append(buf, static_cast<size_t>(n));
            zip_source_close(out);
        }
        zip_source_free(out);
        zip_error_fini(&error);
        return bytes;
    }

  private:
    struct Entry {
        std::string name;
        std::string content;
        bool deflate;
    };
    std::deque<Entry> entries_;
};

}  // namespace testing_support
