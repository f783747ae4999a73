// Start-up: module state, logging, the access key, the routes, and serving on 127.0.0.1:9770.
// Any failure that ends start-up, or that nothing handles later, ends the process with status 2.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "auth/key.hpp"
#include "errors/fatal.hpp"
#include "handlers/pipeline.hpp"
#include "handlers/routes.hpp"
#include "handlers/server.hpp"
#include "logger/log.hpp"
#include "platform/platform.hpp"

namespace {

constexpr const char* kAddress = "127.0.0.1";
constexpr unsigned short kPort = 9770;

[[noreturn]] void fail(const char* message, const errors::Error& error) {
  logger::LogError(message, error);
  errors::EndProcess(error ? error->Error() : std::string(message));
}

}  // namespace

int main() {
  try {
    platform::PrepareProcess();
    boost::asio::io_context io(1);

    logger::Init();

    handlers::Services services;
    if (auto error = auth::Init(services.key)) fail("main: Failed to init auth", error);

    handlers::Pipeline pipeline;
    handlers::Register(pipeline, services);

    handlers::Server server(io.get_executor(), pipeline);
    if (auto error = server.Listen(kAddress, kPort)) fail("main: Server error", error);
    errors::Error served;
    boost::asio::co_spawn(io, server.Serve(), [&](std::exception_ptr failure, errors::Error error) {
      if (failure) std::rethrow_exception(failure);
      served = std::move(error);
      io.stop();
    });
    io.run();
    fail("main: Server error", served);
  } catch (...) {
    errors::EndProcess(std::current_exception());
  }
}
