/*
 * Points file descriptor 2 at a new mkstemp file while the object lives and restores the saved
 * descriptor afterwards, then deletes the file. stdio's stderr is flushed before each switch and
 * before each read, so no buffered text goes to the wrong place.
 */
#include "support/stderr_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/test_support.hpp"

namespace testing_support {

StderrCapture::StderrCapture() {
  std::string pattern = "/tmp/skerrivane-stderr-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = pattern;
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::unlink(path_.c_str());
}

std::string StderrCapture::Text() const {
  std::fflush(stderr);
  return ReadAll(path_);
}

}  // namespace testing_support
