// A file that a look keeps open, closed when its owner goes: while it is
// held, its inode number cannot pass to a newer file under the same name.
#pragma once

#include <cstdint>
#include <utility>

namespace taskdrop::tool {

class HeldFile {
  public:
    // How the folder system that opened the handle closes it.
    using Close = void (*)(std::intptr_t handle);

    HeldFile() = default;
    HeldFile(std::intptr_t handle, Close close) noexcept
        : handle_(handle), close_(close) {}
    HeldFile(HeldFile &&other) noexcept
        : handle_(std::exchange(other.handle_, kNone)), close_(other.close_) {}
    HeldFile &operator=(HeldFile &&other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, kNone);
            close_ = other.close_;
        }
        return *this;
    }
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;
    ~HeldFile() { reset(); }

    // Closes the file now, if one is held.
    void reset() noexcept {
        if (handle_ != kNone) close_(std::exchange(handle_, kNone));
    }
    bool held() const { return handle_ != kNone; }
    std::intptr_t handle() const { return handle_; }

  private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;
    Close close_ = nullptr;
};

} // namespace taskdrop::tool
