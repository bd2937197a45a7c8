// Large answers kept as they were deflated, by what they were made from: an answer that comes
// again from the same source (the history of an unchanged file) is sent as it was written the
// time before, without deflating it again. One is kept for each command; an answer from another
// source drops it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "talvero/platform/shell/invoke.h"

namespace talvero::platform::shell::gtk {

class KeptAnswers {
 public:
  using Pieces = std::shared_ptr<const std::vector<std::string>>;

  // The deflated pieces kept for `source`; nullptr when there are none, and then whatever was
  // kept for its command is dropped.
  Pieces find(const InvokeAnswer::Source& source) {
    std::lock_guard lock(mu_);
    auto it = by_command_.find(source.family);
    if (it == by_command_.end()) return nullptr;
    if (!source.identity.empty() && it->second.identity == source.identity) {
      return it->second.pieces;
    }
    by_command_.erase(it);
    return nullptr;
  }

  void keep(const InvokeAnswer::Source& source, std::vector<std::string> pieces) {
    if (source.identity.empty()) return;
    std::lock_guard lock(mu_);
    by_command_[source.family] = {
        source.identity, std::make_shared<const std::vector<std::string>>(std::move(pieces))};
  }

 private:
  struct Kept {
    std::string identity;
    Pieces pieces;
  };
  std::mutex mu_;
  std::map<std::string, Kept> by_command_;
};

}  // namespace talvero::platform::shell::gtk
