// One message that the service sends to the UI on its own initiative, and the payload it carries.
#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <string>

namespace event {

// Anything an event can carry. Its JSON form is taken when the event is written out, not when it
// is published, so a live record shows its fields as they are at that moment. Implementations
// whose fields change after publishing guard them themselves: ToJson may run on any thread.
class Payload {
 public:
  virtual ~Payload() = default;
  virtual boost::json::value ToJson() const = 0;
};

struct Event {
  std::string Id;    // 32 lower-case hex characters, given by the bus when it is published
  std::string Type;  // "update", "connected", "disconnected", "auth_error", "timeout_error", ...
  std::shared_ptr<const Payload> Data;  // none for types without payload

  // The compact JSON object {"id":...,"type":...,"data":...} in that order, "data" null when
  // there is no payload, escaped by the service's JSON rules (json/writer.hpp).
  std::string Json() const;
  // Appends the same text to `out`.
  void AppendJson(std::string& out) const;
};

// A published event: shared, unchanged, by every listener it reached.
using EventPtr = std::shared_ptr<const Event>;

}  // namespace event
