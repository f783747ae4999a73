// Redirects this process's standard error into a temporary file while the object lives.
#pragma once

#include <string>

namespace testing_support {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string Text() const;

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace testing_support
