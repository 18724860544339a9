#include "update/install_gate.hpp"

namespace kelvane::update {

void InstallGate::hold(bool held) {
  {
    std::lock_guard lock(mutex_);
    held_ = held;
  }
  if (!held) open_.notify_all();
}

bool InstallGate::held() {
  std::lock_guard lock(mutex_);
  return held_;
}

InstallGate& install_gate() {
  static InstallGate gate;
  return gate;
}

}  // namespace kelvane::update
