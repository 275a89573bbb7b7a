// Runs one command and prints its wall time, peak resident memory and exit
// status, for the command-line benchmark.
//
// The peak comes from wait4, which also counts the memory of the process
// that forked the command until the command replaces it: a small program
// like this one forks, so that the figure is the command's own and not that
// of the benchmark script holding large files in memory.
//
// Usage: korvex_measure [--cpu N] OUTFILE PROGRAM [ARG ...]
// The command's standard output goes to OUTFILE ("-" for none), its
// standard input is /dev/null. Prints "SECONDS PEAK_BYTES STATUS".
// With --cpu, the command runs held to processor N, as under taskset, but
// without the time of starting taskset itself (about a millisecond here),
// which belongs to neither the command nor what it is compared with.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    bool pin = false;
    std::size_t cpu = 0;
    if (argc >= 3 && std::strcmp(argv[1], "--cpu") == 0) {
        pin = true;
        cpu = std::strtoul(argv[2], nullptr, 10);
        argc -= 2;
        argv += 2;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: korvex_measure [--cpu N] OUTFILE PROGRAM [ARG ...]\n");
        return 2;
    }
    const char* outfile = std::strcmp(argv[1], "-") == 0 ? "/dev/null" : argv[1];
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("korvex_measure: fork");
        return 2;
    }
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outfile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0) {
            ::_exit(127);
        }
        ::close(in);
        ::close(out);
        if (pin) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            if (::sched_setaffinity(0, sizeof one, &one) != 0) {
                ::_exit(127);
            }
        }
        ::execv(argv[2], argv + 2);
        ::_exit(127);
    }
    int wstatus = 0;
    struct rusage usage {};
    if (::wait4(pid, &wstatus, 0, &usage) != pid) {
        std::perror("korvex_measure: wait4");
        return 2;
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    // ru_maxrss is in kilobytes on Linux.
    std::printf("%.6f %ld %d\n", wall.count(), usage.ru_maxrss * 1024L, status);
    return 0;
}
