// A command's output on watch's standard error, each line prefixed by the
// task's name, so that the lines of commands running at once stay readable;
// and the last 4 KiB of its standard error, kept for the failed task's
// record.
#pragma once

#include "os/command.hpp"

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace taskdrop::tool {

constexpr std::size_t kErrorTailBytes = 4096;

class PrefixedOutput final : public CommandOutput {
  public:
    explicit PrefixedOutput(std::string prefix) : prefix_(std::move(prefix)) {}
    void out(std::string_view bytes) override;
    void err(std::string_view bytes) override;
    // Passes on what is left of a line without its end.
    void finish();
    std::string errorTail() const;

  private:
    void add(std::string &partial, std::string_view bytes);
    void emit(std::string_view line);

    std::string prefix_;
    mutable std::mutex lock_; // out and err may come from two threads
    std::string outLine_, errLine_, tail_;
};

} // namespace taskdrop::tool
