// A log sink fed by the dispatcher.
#pragma once

#include "logger/entry.hpp"

namespace logger {

class sender {
 public:
  virtual ~sender() = default;
  // Prepares the sink and starts its threads; called once before the first Parse.
  virtual void Init() = 0;
  // Offers one entry; called on the dispatcher thread and must not wait.
  virtual void Parse(const EntryPtr& entry) = 0;
};

}  // namespace logger
