#pragma once

// The processes of the machine: which run, what each runs, and ending one.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace veltrisko {

// The executable path of process `pid` as it was started. The kernel marks
// an executable that was removed or replaced while the process runs (a
// package upgrade) with " (deleted)"; that mark is dropped, so the process
// keeps its name. Nothing for pid 0, a process that is gone, or one whose
// executable may not be read (another user's). Called on: any thread.
std::optional<std::string> processImagePath(uint32_t pid);

// A table of the machine's processes. Called on: any thread.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // The ids of the processes there are now, in ascending order (a zombie
  // among them until it is reaped).
  virtual std::vector<pid_t> list() = 0;

  // The executable file name of a process: the part of its image path after
  // the last "/", or, when the image may not be read (another user's
  // process), that of its command's first word; "" when it is gone, a zombie
  // or a kernel thread.
  virtual std::string imageName(pid_t pid) = 0;

  // Whether the process exists and has not ended; a zombie has ended.
  virtual bool isRunning(pid_t pid) = 0;

  // Ends the process with SIGKILL and waits up to `wait` for it to end. ok
  // once it has ended; kNotFound when it was not running; kPermissionDenied
  // when it may not be signalled; kTimeout when it still runs after `wait`.
  virtual Status kill(pid_t pid, std::chrono::milliseconds wait) = 0;
};

// The table as /proc shows it.
class ProcFsProcessTable : public ProcessTable {
 public:
  std::vector<pid_t> list() override;
  std::string imageName(pid_t pid) override;
  bool isRunning(pid_t pid) override;
  Status kill(pid_t pid, std::chrono::milliseconds wait) override;
};

}  // namespace veltrisko
