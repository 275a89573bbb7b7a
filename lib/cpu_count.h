// The CPUs a process may use, for the count of threads worth starting.
#pragma once

#include <string>
#include <string_view>

namespace korvex {

// The threads this process may run at once: the CPUs its affinity allows,
// fewer where a CPU quota of its control group allows less time; at least 1.
unsigned available_threads();
// The CPUs its affinity allows, without the quota (which takes reading
// files); at least 1.
unsigned affinity_cpus();

// The tightest CPU quota, in whole CPUs rounded up, that a process's control
// groups set: its own group's and those above it, for version 1 (the cpu
// controller's cpu.cfs_quota_us) and version 2 (cpu.max). `root` is where
// the cgroup file system is mounted (/sys/fs/cgroup) and `self_cgroup` the
// text of the process's /proc/self/cgroup. 0 where none is set.
unsigned cgroup_quota_threads(const std::string& root, std::string_view self_cgroup);

}  // namespace korvex
