// Peak memory of `exshell publish` for one big resource file, against `cp` and `md5sum` of the
// same file (the least any publish does: copy it and digest it). Each run is a child process whose
// own peak resident size (wait4) is reported as the counter max_rss_MiB. The file is 16 MiB, or
// EXSHELL_BENCH_PUBLISH_MIB MiB (1024 for the figure in docs/content-server.md).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

size_t FileMiB() {
    const char* v = std::getenv("EXSHELL_BENCH_PUBLISH_MIB");
    const long n = v ? std::atol(v) : 0;
    return n > 0 ? static_cast<size_t>(n) : 16;
}

// A project with one resource directory holding one file of FileMiB() MiB, made once.
struct BigProject {
    fs::path root, project, file, out;
    BigProject() {
        root = fs::temp_directory_path() / ("exshell-bench-publish-" + std::to_string(getpid()));
        fs::create_directories(root / "res");
        project = root / "content.json";
        file = root / "res" / "big.bin";
        out = root / "out";
        std::ofstream(project) << R"({"version": "1", "url": "http://127.0.0.1:9",
 "resources": {"directories": [{"name": "big", "folder": "res"}]}})";
        std::ofstream data(file, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (size_t mb = 0; mb < FileMiB(); ++mb) {
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<char>((i * 131 + mb * 7) >> 3);
            data.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    ~BigProject() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

BigProject& Project() {
    static BigProject p;
    return p;
}

// Runs `args` (output discarded) and returns its peak resident size in MiB, or -1 when it failed.
double PeakMiB(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        freopen("/dev/null", "w", stdout);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

std::string Exshell() {
    return (fs::read_symlink("/proc/self/exe").parent_path() / "tools" / "exshell").string();
}

void Report(benchmark::State& state, double peak) {
    if (peak < 0)
        state.SkipWithError("the program failed");
    state.counters["max_rss_MiB"] = peak;
    state.counters["file_MiB"] = static_cast<double>(FileMiB());
}

void BM_PublishBigFile(benchmark::State& state) {
    BigProject& p = Project();
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(p.out);
        state.ResumeTiming();
        peak = std::max(peak, PeakMiB({Exshell(), "publish", p.project.string(), "--out", p.out.string()}));
    }
    Report(state, peak);
}
BENCHMARK(BM_PublishBigFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: copy the file and digest the copy.
void BM_CpAndMd5sumBigFile(benchmark::State& state) {
    BigProject& p = Project();
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(p.out);
        fs::create_directories(p.out);
        state.ResumeTiming();
        const std::string copy = (p.out / "big.bin").string();
        const double cp = PeakMiB({"cp", p.file.string(), copy});
        const double md5 = PeakMiB({"md5sum", copy});
        peak = std::max(peak, cp < 0 || md5 < 0 ? -1 : std::max(cp, md5));
    }
    Report(state, peak);
}
BENCHMARK(BM_CpAndMd5sumBigFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
