// SPDX-License-Identifier: MIT
// What the benchmarks share: the built binary run as a child whose wall time
// is taken at its exit (a blocking wait, no polling steps) and whose CPU time
// comes from the kernel's account of it.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace bench {

// The kernel's account of this process (RUSAGE_SELF), of the calling thread
// (RUSAGE_THREAD) or of the waited-for children.
inline rusage usage(int who) {
    rusage u{};
    getrusage(who, &u);
    return u;
}

// User plus system time of an account, in seconds.
inline double cpuSeconds(const rusage& u) {
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Child {
    int exitCode = -1;
    double wallSeconds = 0;
    double cpuSeconds = 0;  // user + system of the child
};

// Runs the built binary with args in dir, standard input and output on
// /dev/null; its standard error is shown only when it fails.
inline Child runMeasured(const std::vector<std::string>& args, const std::filesystem::path& dir) {
    std::vector<std::string> store{QUENDA_BINARY};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child c;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        // Standard error to a file: each run's summary lines would bury the
        // figures; it is shown when the run fails.
        if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout) ||
            !freopen(".bench-stderr", "w", stderr))
            _exit(126);
        execv(QUENDA_BINARY, argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return c;
    c.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    c.cpuSeconds = cpuSeconds(usage);
    c.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const std::filesystem::path errors = dir / ".bench-stderr";
    if (c.exitCode != 0) {
        std::ifstream in(errors);
        std::cerr << in.rdbuf();
    }
    std::error_code ignored;
    std::filesystem::remove(errors, ignored);
    return c;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace bench
