// Runs a scope under the default floating-point environment (round to
// nearest, every exception masked) and gives the caller's environment back,
// flags included, when the scope ends.
#pragma once

#include <cfenv>

namespace taskdrop {

class FloatDefaults {
  public:
    FloatDefaults() noexcept {
        std::feholdexcept(&saved_);
        std::fesetround(FE_TONEAREST);
    }
    ~FloatDefaults() { std::fesetenv(&saved_); }
    FloatDefaults(const FloatDefaults &) = delete;
    FloatDefaults &operator=(const FloatDefaults &) = delete;

  private:
    std::fenv_t saved_;
};

} // namespace taskdrop
