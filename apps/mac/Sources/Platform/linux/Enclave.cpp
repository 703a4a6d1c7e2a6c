/*
 * Answers for a machine without a hardware key store: one shared backend reports itself
 * unavailable, restores every key as null and throws when asked to create one.
 */
#include "Platform/Enclave.hpp"

#include <stdexcept>

namespace vesk::platform {
namespace {

class NoEnclave final : public EnclaveBackend {
 public:
  bool isAvailable() const override { return false; }
  std::shared_ptr<EnclaveKey> restore(std::string_view) const override { return nullptr; }
  std::shared_ptr<EnclaveKey> create() const override {
    throw std::runtime_error("this machine has no hardware key store");
  }
};

}  // namespace

const EnclaveBackend& EnclaveBackend::system() {
  static const NoEnclave backend;
  return backend;
}

}  // namespace vesk::platform
