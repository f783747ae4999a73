// Start-up: module state, logging, the access key, the routes, the sleep/wake detector, and
// serving on 127.0.0.1:9770 for the life of the process. A failure that ends start-up, or that
// nothing handles later, ends the process with status 2.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "app/service.hpp"
#include "errors/fatal.hpp"
#include "logger/log.hpp"
#include "platform/platform.hpp"

namespace {

[[noreturn]] void fail(const char* message, const errors::Error& error) {
  logger::LogError(message, error);
  errors::EndProcess(error ? error->Error() : std::string(message));
}

}  // namespace

int main() {
  try {
    platform::PrepareProcess();
    boost::asio::io_context io(1);
    app::Service service(io);

    logger::Init();
    if (auto error = service.InitAuth()) fail("main: Failed to init auth", error);
    if (auto error = service.Listen()) fail("main: Server error", error);

    errors::Error served;
    boost::asio::co_spawn(io, service.Serve(),
                          [&](std::exception_ptr failure, errors::Error error) {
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
