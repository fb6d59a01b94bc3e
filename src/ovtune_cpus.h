// Private to the library: how many CPUs this process may use, for sizing the
// runtime's intra-operator pools, and when the transformer's pool spins. The runtime's default sizes each pool by the
// machine's cores, which oversubscribes a process held to fewer CPUs by its
// affinity mask or its cgroup's CPU quota.
#ifndef OVTUNE_CPUS_H
#define OVTUNE_CPUS_H

#include <cstdint>

// Whole CPUs a cgroup quota grants, rounded up; 0 when the text sets no limit
// or is not one. cpu_max is the text of a v2 "cpu.max"; quota and period the
// texts of v1 "cpu.cfs_quota_us" and "cpu.cfs_period_us".
int32_t ov_quota_cpus_v2(const char *cpu_max);
int32_t ov_quota_cpus_v1(const char *quota, const char *period);

// The tightest CPU quota on this process's cgroups and their ancestors, from
// root + "/proc/self/cgroup" and the hierarchies under root + "/sys/fs/cgroup"
// (root is "" on a live system); 0 when none is set or none can be read.
int32_t ov_cgroup_quota_cpus(const char *root);

// CPUs the calling thread may run on; 0 when that cannot be read.
int32_t ov_affinity_cpus(void);

// The intra-operator thread count for a process that may run on `affinity`
// CPUs under a quota of `quota` CPUs (0: none) on a machine with `online`
// CPUs: the smaller of the two when it is below `online`, otherwise 0, the
// runtime's default.
int32_t ov_pool_threads(int32_t affinity, int32_t quota, int32_t online);

// ov_pool_threads for the calling thread of this process.
int32_t ov_intra_op_threads(void);

// The size from which a transformer's file makes its pool spin within runs
// (create_session in ovtune_core.cpp says why).
constexpr int64_t kOvSpinningModelBytes = int64_t{64} << 20;

#endif
