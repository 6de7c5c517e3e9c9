// The process families, read from /proc at every scrape.
#pragma once

#include <string>
#include <vector>

#include "internal/metrics/metric.h"

namespace kavri::metrics {

// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_resident_memory_bytes, process_start_time_seconds,
// process_network_receive_bytes_total, process_network_transmit_bytes_total.
// A file that cannot be read or parsed leaves out the families it feeds and
// reports an error; the others are still gathered.
class ProcessCollector : public Collector {
 public:
  // procSelf: the process's /proc directory; procStat: the system-wide
  // /proc/stat (for the boot time). Tests point them at fixtures.
  explicit ProcessCollector(std::string procSelf = "/proc/self", std::string procStat = "/proc/stat");

  std::vector<Desc> Describe() const override;
  base::Status Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::string self_;
  std::string stat_;
};

}  // namespace kavri::metrics
