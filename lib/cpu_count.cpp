// How many threads this process may run at once: its CPU affinity, and the
// CPU quota of its control groups, which a container's limit is.
#include "lib/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

namespace korvex {

namespace {

// The CPUs a quota of `quota` microseconds in each `period` buys, rounded up.
unsigned quota_threads(long long quota, long long period) {
    if (quota <= 0 || period <= 0) {
        return 0;
    }
    return static_cast<unsigned>(std::max<long long>(1, (quota + period - 1) / period));
}

// The CPU quota set in the folder `dir` of a control group, in whole CPUs;
// 0 where none is set or the folder is not there. `v2` tells the version,
// whose files differ.
unsigned group_quota(const std::string& dir, bool v2) {
    long long quota = 0;
    long long period = 0;
    if (v2) {
        // "quota period", or "max period" where the group sets none.
        std::ifstream max(dir + "/cpu.max");
        std::string text;
        if (max >> text >> period && text != "max") {
            quota = std::strtoll(text.c_str(), nullptr, 10);
        }
    } else {
        // A quota of -1 sets none.
        std::ifstream(dir + "/cpu.cfs_quota_us") >> quota;
        std::ifstream(dir + "/cpu.cfs_period_us") >> period;
    }
    return quota_threads(quota, period);
}

// Whether the comma-separated `controllers` of a version 1 line name the
// cpu controller itself (cpuset and cpuacct are others).
bool names_cpu(std::string_view controllers) {
    for (std::size_t at = 0; at <= controllers.size();) {
        const std::size_t comma = std::min(controllers.find(',', at), controllers.size());
        if (controllers.substr(at, comma - at) == "cpu") {
            return true;
        }
        at = comma + 1;
    }
    return false;
}

unsigned cgroup_threads() {
    std::ifstream file("/proc/self/cgroup");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return cgroup_quota_threads("/sys/fs/cgroup", text);
}

}  // namespace

unsigned cgroup_quota_threads(const std::string& root, std::string_view self_cgroup) {
    unsigned least = 0;
    while (!self_cgroup.empty()) {
        const std::size_t end = std::min(self_cgroup.find('\n'), self_cgroup.size());
        const std::string_view line = self_cgroup.substr(0, end);
        self_cgroup.remove_prefix(std::min(end + 1, self_cgroup.size()));
        // "id:controllers:path"; version 2 has the id 0 and no controllers.
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const bool v2 = line.substr(0, first) == "0" && controllers.empty();
        if (!v2 && !names_cpu(controllers)) {
            continue;
        }
        // Version 1 mounts the controller in a folder named by the line's
        // list of controllers, or by "cpu" alone where they are apart.
        std::string base = root;
        if (!v2) {
            base = root + "/" + std::string(controllers);
            if (std::ifstream(base + "/cpu.cfs_period_us").fail()) {
                base = root + "/cpu";
            }
        }
        // The process's own group and every one above it, up to the mount's
        // root: a group named in the file that this mount does not show (a
        // container sees its own group as the root) is skipped.
        std::string path(line.substr(second + 1));
        for (;;) {
            const unsigned n = group_quota(base + (path == "/" ? "" : path), v2);
            if (n != 0 && (least == 0 || n < least)) {
                least = n;
            }
            if (path.empty() || path == "/") {
                break;
            }
            path = path.substr(0, path.find_last_of('/'));
        }
    }
    return least;
}

unsigned affinity_cpus() {
    unsigned n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        n = static_cast<unsigned>(CPU_COUNT(&set));
    }
    return n != 0 ? n : std::max(1u, std::thread::hardware_concurrency());
}

unsigned available_threads() {
    const unsigned n = affinity_cpus();
    const unsigned quota = cgroup_threads();
    return quota != 0 ? std::min(n, quota) : n;
}

}  // namespace korvex
