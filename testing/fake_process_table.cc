/*
 * Processes are kept in a map by pid under one mutex. end() and a kEnds kill only clear `running`,
 * so the pid stays in list() while imageName is "" and isRunning is false.
 */
#include "testing/fake_process_table.h"

namespace veltrisko {

// This replaces any earlier entry of the same pid, running again.
void FakeProcessTable::add(pid_t pid, std::string image_name, OnKill on_kill) {
  std::lock_guard lock(mutex_);
  processes_[pid] = {std::move(image_name), on_kill, true};
}

void FakeProcessTable::end(pid_t pid) {
  std::lock_guard lock(mutex_);
  // An unknown pid gets an entry with an empty name.
  processes_[pid].running = false;
}

std::vector<pid_t> FakeProcessTable::list() {
  std::lock_guard lock(mutex_);
  std::vector<pid_t> pids;
  // The pids come in ascending order, ended ones included.
  for (const auto& [pid, process] : processes_) pids.push_back(pid);
  return pids;
}

std::string FakeProcessTable::imageName(pid_t pid) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  return it != processes_.end() && it->second.running ? it->second.image_name : std::string();
}

bool FakeProcessTable::isRunning(pid_t pid) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  return it != processes_.end() && it->second.running;
}

Status FakeProcessTable::kill(pid_t pid, std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  // The pid is recorded before the checks, so calls on absent or ended pids appear in kills() too.
  kills_.push_back(pid);
  auto it = processes_.find(pid);
  if (it == processes_.end() || !it->second.running) return Status::notFound("not running");
  switch (it->second.on_kill) {
    case OnKill::kEnds:
      it->second.running = false;
      return Status::ok();
    case OnKill::kOutlives:
      return Status::timeout("still runs");
    case OnKill::kRefuses:
      return Status::permissionDenied("not ours");
  }
  // This is reached only with an OnKill value outside the three listed.
  return Status::internal("unknown kill behaviour");
}

std::vector<pid_t> FakeProcessTable::kills() const {
  std::lock_guard lock(mutex_);
  return kills_;
}

}  // namespace veltrisko
