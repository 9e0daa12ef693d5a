#include "service_manager.hpp"

namespace taskdrop::tool {
namespace {

class Nobody final : public ServiceManager {
  public:
    void ready() override {}
    void status(const std::string &) override {}
    std::int64_t watchdogIntervalMs() const override { return 0; }
    void watchdog() override {}
    void reloading() override {}
    void stopping() override {}
};

} // namespace

std::unique_ptr<ServiceManager> NoServiceManager() {
    return std::make_unique<Nobody>();
}

} // namespace taskdrop::tool
