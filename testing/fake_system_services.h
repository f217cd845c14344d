#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/system_services.h"

namespace veltrisko {

// Records each call as "reload", "enable veltrisk.service", ... in order.
// `fail` makes the call of that text answer kIoError (still recorded);
// stop of a unit never enabled answers kNotFound, as the manager does for a
// unit it does not know.
class FakeSystemServices : public SystemServices {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> fail;
  std::vector<std::string> known;  // units enabled and not disabled since

  Status reload() override { return record("reload"); }
  Status enable(std::string_view unit) override {
    Status s = record("enable " + std::string(unit));
    if (s.isOk() && !isKnown(unit)) known.emplace_back(unit);
    return s;
  }
  Status disable(std::string_view unit) override {
    Status s = record("disable " + std::string(unit));
    std::erase(known, std::string(unit));
    return s;
  }
  Status restart(std::string_view unit) override { return record("restart " + std::string(unit)); }
  Status stop(std::string_view unit) override {
    Status s = record("stop " + std::string(unit));
    if (s.isOk() && !isKnown(unit)) return Status::notFound("no such unit");
    return s;
  }

 private:
  bool isKnown(std::string_view unit) const {
    for (const std::string& k : known)
      if (k == unit) return true;
    return false;
  }
  Status record(std::string call) {
    calls.push_back(call);
    for (const std::string& f : fail)
      if (f == call) return Status::ioError("failed: " + call);
    return Status::ok();
  }
};

}  // namespace veltrisko
