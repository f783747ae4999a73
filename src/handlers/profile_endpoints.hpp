// GET, POST and DELETE /profile: list, start and stop profiles.
#pragma once

#include "handlers/pipeline.hpp"
#include "profile/module.hpp"

namespace handlers {

// 200 JSON: {"<id>": <profile>, ...} in byte order of the ids.
Handler ProfileGet(profile::Module& profiles);
// Reads the profile from the body and starts it: 200 JSON null, 500 when the start failed, 400
// when the body cannot be read.
Handler ProfilePost(profile::Module& profiles);
// Stops the registered profile with the body's Id: 200 JSON null also when there is none, 500 when
// stopping failed, 400 when the body cannot be read.
Handler ProfileDel(profile::Module& profiles);

}  // namespace handlers
