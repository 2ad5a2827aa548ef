// The error every decoder of the developer tunnel path throws for input it refuses.
#pragma once

#include <stdexcept>

namespace pexora::devtunnel {

class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace pexora::devtunnel
