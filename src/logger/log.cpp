#include "logger/log.hpp"

#include <memory>
#include <mutex>

#include "logger/dispatch.hpp"
#include "logger/file_sender.hpp"

namespace logger {
namespace {

// The logger, the dispatch queue and the one file sink. The dispatcher and the writer run until
// the process ends, so this is never destroyed: no static destructor may race their threads.
struct Module {
  Logger logger;
  Dispatch dispatch{{std::make_shared<fileSender>()}};
  std::once_flag initialised;
};

Module& module() {
  static Module* const instance = new Module;
  return *instance;
}

}  // namespace

void Init() {
  Module& m = module();
  std::call_once(m.initialised, [&m] {
    m.dispatch.initSender();
    m.logger.SetFormatter(std::make_shared<formatter>());
    m.logger.AddHook(m.dispatch.NewHook());
    m.logger.SetOutput(StandardError());
    m.logger.SetLevel(Level::Info);
  });
}

void LogError(std::string_view message, errors::Error error) {
  module().logger.Log(Level::Error, std::string(message), {{"error", std::move(error)}});
}

Logger& Default() {
  return module().logger;
}

}  // namespace logger
