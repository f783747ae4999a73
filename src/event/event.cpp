/*
 * Renders an event as compact JSON text, either into a new string or appended to one the caller
 * reuses.
 */
#include "event/event.hpp"

#include <boost/json/object.hpp>

#include "json/writer.hpp"

namespace event {

std::string Event::Json() const {
  std::string out;
  AppendJson(out);
  return out;
}

void Event::AppendJson(std::string& out) const {
  boost::json::object object;
  // Room for the three members emplaced below.
  object.reserve(3);
  object.emplace("id", Id);
  object.emplace("type", Type);
  object.emplace("data", Data ? Data->ToJson() : boost::json::value(nullptr));
  json::AppendTo(out, object);
}

}  // namespace event
