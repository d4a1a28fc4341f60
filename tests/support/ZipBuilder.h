// Builds zip archives in memory for tests, with libzip as the writer.
#pragma once

#include <zip.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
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

// A package of 500 script files (20 folders of 25 scripts, a few KiB of Lua each, deflated as a
// packaging tool would), written as "package.zip" into a fresh temporary folder named after
// `prefix`, which goes with its contents at destruction. Aborts when the folder cannot be made.
struct ScriptPackageFile {
    static constexpr int kScripts = 500;
    std::string root;  // ends in "/"
    std::string zip;   // the package's path

    explicit ScriptPackageFile(const std::string& prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        root = pattern + "/";
        ZipBuilder builder;
        for (int d = 0; d < 20; ++d) {
            std::string folder = "ex/module" + std::to_string(d) + "/";
            if (d == 0)
                builder.folder("ex/");
            builder.folder(folder);
            for (int f = 0; f < 25; ++f) {
                std::string text;
                for (int line = 0; line < 60 + (f * 7) % 40; ++line)
                    text += "local value_" + std::to_string(line) + " = helper.compute(" +
                            std::to_string(d * f + line) + ", \"" + folder + "\")\n";
                builder.add(folder + "script" + std::to_string(f) + ".lua", text);
            }
        }
        zip = root + "package.zip";
        std::ofstream(zip, std::ios::binary) << builder.build();
    }
    ~ScriptPackageFile() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    ScriptPackageFile(const ScriptPackageFile&) = delete;
    ScriptPackageFile& operator=(const ScriptPackageFile&) = delete;
};

}  // namespace testing_support
