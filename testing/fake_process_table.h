#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace veltrisko {

// A ProcessTable for tests: processes are what the test adds, and each one
// ends on kill() as the test says. Records every kill.
class FakeProcessTable : public ProcessTable {
 public:
  // What kill() does to a process.
  enum class OnKill {
    kEnds,      // it ends at once (a zombie until reaped, as a real child)
    kOutlives,  // it is still running when the wait is over
    kRefuses,   // the signal may not be sent
  };

  void add(pid_t pid, std::string image_name, OnKill on_kill = OnKill::kEnds);
  // Makes the process a zombie: listed, named "", not running.
  void end(pid_t pid);

  std::vector<pid_t> list() override;
  std::string imageName(pid_t pid) override;
  bool isRunning(pid_t pid) override;
  Status kill(pid_t pid, std::chrono::milliseconds wait) override;

  // The pids kill() was called for, in order.
  std::vector<pid_t> kills() const;

 private:
  struct Process {
    std::string image_name;
    OnKill on_kill = OnKill::kEnds;
    bool running = true;
  };
  mutable std::mutex mutex_;
  std::map<pid_t, Process> processes_;
  std::vector<pid_t> kills_;
};

}  // namespace veltrisko
