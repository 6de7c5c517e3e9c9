/*
 * Turns the kernel's text files about a process into metric families at each scrape. Describe
 * announces a fixed table of families at registration without reading anything; Collect then goes
 * through stat, fd, limits and net/netstat in turn. These steps do not depend on each other: one
 * that fails adds to a common error list and the next still runs, so a failed status can come with
 * families already appended. No values are kept between calls.
 */
#include "internal/metrics/process.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/text.h"

namespace kavri::metrics {

namespace {

// Name, help and type are kept in one place so that what Describe announces and what Collect emits
// cannot differ.
struct Family {
  const char* name;
  const char* help;
  MetricType type;
};

constexpr Family kCPU{"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                      MetricType::kCounter};
constexpr Family kOpenFDs{"process_open_fds", "Number of open file descriptors.", MetricType::kGauge};
constexpr Family kMaxFDs{"process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge};
constexpr Family kVsize{"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge};
constexpr Family kMaxVsize{"process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
                           MetricType::kGauge};
constexpr Family kRSS{"process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge};
constexpr Family kStart{"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                        MetricType::kGauge};
constexpr Family kNetIn{"process_network_receive_bytes_total",
                        "Number of bytes received by the process over the network.", MetricType::kCounter};
constexpr Family kNetOut{"process_network_transmit_bytes_total",
                         "Number of bytes sent by the process over the network.", MetricType::kCounter};
// A family that Collect emits has to be listed here as well: the registry checks for duplicates
// only against what Describe returns.
constexpr Family kAll[] = {kCPU, kOpenFDs, kMaxFDs, kVsize, kMaxVsize, kRSS, kStart, kNetIn, kNetOut};

// Appends one family with a single unlabelled value. The vector may already hold families of other
// collectors, so it is only added to.
void Emit(std::vector<MetricFamily>& out, const Family& f, double v) {
  MetricFamily mf{f.name, f.help, f.type, {}};
  mf.metrics.push_back(Metric{.value = v});
  out.push_back(std::move(mf));
}

// Takes decimal digits only, and the whole of the text: an empty string, a sign, a blank, trailing
// characters or an overflow give false. For "12x" v is already 12 when false is returned, so use v
// only on true.
bool ParseU64(std::string_view s, uint64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// A limit of /proc/<pid>/limits; "unlimited" reads as the largest uint64,
// as the kernel's RLIM_INFINITY.
bool ParseLimit(std::string_view s, uint64_t& v) {
  if (s == "unlimited") {
    v = UINT64_MAX;
    return true;
  }
  return ParseU64(s, v);
}

// For a file that was read but lacks an expected value; read failures keep their own error.
base::Error Malformed(const std::string& path) { return base::Errorf("metrics: malformed {}", path); }

}  // namespace

ProcessCollector::ProcessCollector(std::string procSelf, std::string procStat)
    : self_(std::move(procSelf)), stat_(std::move(procStat)) {}

// Works from the table alone, so the names are reserved even where /proc cannot be read.
std::vector<Desc> ProcessCollector::Describe() const {
  std::vector<Desc> out;
  for (const auto& f : kAll) out.push_back(Desc{.fqName = f.name, .help = f.help, .type = f.type});
  return out;
}

base::Status ProcessCollector::Collect(std::vector<MetricFamily>& out) const {
  std::vector<base::Error> errs;
  // Factors for stat, which counts CPU time in clock ticks and resident memory in pages.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));

  // /proc/<pid>/stat: the fields after the command name (which may hold
  // blanks and parentheses) start with field 3, the state.
  const std::string statPath = self_ + "/stat";
  if (auto data = base::ReadFile(statPath); !data) {
    errs.push_back(data.error());
  } else {
    // The last ')' ends the command name. For "(kavri agent) x) S 1" the first one would leave
    // "x)" as an extra field and shift the rest by one. With no ')' the list stays empty and the
    // size check below rejects the file.
    size_t close = data->rfind(')');
    std::vector<std::string_view> f = close == std::string::npos
                                          ? std::vector<std::string_view>{}
                                          : base::Fields(std::string_view(*data).substr(close + 1));
    // Set by the parse chain below, which tests the size first so that f[21] exists; they are read
    // only when all five succeeded.
    uint64_t utime, stime, start, vsize, rss;
    // Field n of the file is f[n - 3].
    if (f.size() < 22 || !ParseU64(f[11], utime) || !ParseU64(f[12], stime) || !ParseU64(f[19], start) ||
        !ParseU64(f[20], vsize) || !ParseU64(f[21], rss)) {
      errs.push_back(Malformed(statPath));
    } else {
      Emit(out, kCPU, static_cast<double>(utime + stime) / ticks);
      Emit(out, kVsize, static_cast<double>(vsize));
      // For example, 300 pages of 4096 bytes give 1228800.
      Emit(out, kRSS, static_cast<double>(rss) * page);
      // Start time = boot time + the start in clock ticks since boot.
      uint64_t btime = 0;
      bool found = false;
      // A failure from here on costs the start time alone, as the three families above are already
      // emitted.
      if (auto sys = base::ReadFile(stat_); !sys) {
        errs.push_back(sys.error());
      } else {
        for (size_t pos = 0; pos < sys->size();) {
          size_t eol = sys->find('\n', pos);
          // The last line may lack a newline; it then ends with the data.
          if (eol == std::string::npos) eol = sys->size();
          std::string_view line(sys->data() + pos, eol - pos);
          if (line.starts_with("btime ")) found = ParseU64(line.substr(6), btime);
          pos = eol + 1;
        }
        if (!found) {
          errs.push_back(Malformed(stat_));
        } else {
          // With btime 1700000000, a start of 5000 ticks and 100 ticks a second this gives
          // 1700000050.
          Emit(out, kStart, static_cast<double>(btime) + static_cast<double>(start) / ticks);
        }
      }
    }
  }

  // Open descriptors: the entries of /proc/<pid>/fd (the one reading the
  // directory included).
  const std::string fdDir = self_ + "/fd";
  if (DIR* d = ::opendir(fdDir.c_str()); d == nullptr) {
    errs.push_back(base::PathError("open", fdDir, errno));
  } else {
    int n = 0;
    while (dirent* e = ::readdir(d)) {
      // "." and ".." are directory entries but not descriptors.
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) n++;
    }
    ::closedir(d);
    Emit(out, kOpenFDs, n);
  }

  // Soft limits of open files and address space.
  const std::string limitsPath = self_ + "/limits";
  if (auto data = base::ReadFile(limitsPath); !data) {
    errs.push_back(data.error());
  } else {
    uint64_t files = 0, as = 0;
    bool haveFiles = false, haveAS = false;
    for (size_t pos = 0; pos < data->size();) {
      size_t eol = data->find('\n', pos);
      if (eol == std::string::npos) eol = data->size();
      std::string_view line(data->data() + pos, eol - pos);
      pos = eol + 1;
      // "Max open files            1024                 1048576              files"
      for (auto [prefix, dst, have] : {std::tuple{std::string_view("Max open files"), &files, &haveFiles},
                                       std::tuple{std::string_view("Max address space"), &as, &haveAS}}) {
        if (!line.starts_with(prefix)) continue;
        // The prefix contains blanks itself, so it is cut off before splitting; f[0] is then the
        // soft limit and f[1] the hard one.
        auto f = base::Fields(line.substr(prefix.size()));
        *have = !f.empty() && ParseLimit(f[0], *dst);
      }
    }
    // Both limits or neither: one missing row leaves out both families.
    if (!haveFiles || !haveAS) {
      errs.push_back(Malformed(limitsPath));
    } else {
      Emit(out, kMaxFDs, static_cast<double>(files));
      Emit(out, kMaxVsize, static_cast<double>(as));
    }
  }

  // Bytes in and out of the process's network namespace: InOctets and
  // OutOctets of the "IpExt:" lines (a header line, then a value line).
  const std::string netstatPath = self_ + "/net/netstat";
  if (auto data = base::ReadFile(netstatPath); !data) {
    errs.push_back(data.error());
  } else {
    std::vector<std::string_view> names, values;
    for (size_t pos = 0; pos < data->size();) {
      size_t eol = data->find('\n', pos);
      if (eol == std::string::npos) eol = data->size();
      std::string_view line(data->data() + pos, eol - pos);
      pos = eol + 1;
      // The first IpExt: line lands in names because that is still empty, the next one in values.
      if (!line.starts_with("IpExt:")) continue;
      (names.empty() ? names : values) = base::Fields(line.substr(6));
    }
    uint64_t in = 0, outb = 0;
    bool haveIn = false, haveOut = false;
    // Columns are matched by position: with InOctets at index 1, its number is values[1]. Stopping
    // at the shorter list keeps both indices in range.
    for (size_t i = 0; i < names.size() && i < values.size(); i++) {
      if (names[i] == "InOctets") haveIn = ParseU64(values[i], in);
      if (names[i] == "OutOctets") haveOut = ParseU64(values[i], outb);
    }
    if (!haveIn || !haveOut) {
      errs.push_back(Malformed(netstatPath));
    } else {
      Emit(out, kNetIn, static_cast<double>(in));
      Emit(out, kNetOut, static_cast<double>(outb));
    }
  }

  // The status covers the whole call; families emitted before or after a failed step stay in out.
  if (errs.empty()) return base::Ok();
  return base::Fail(base::Error::JoinWith(errs, "; "));
}

}  // namespace kavri::metrics
