// {fmt}'s compiled part, built into the program instead of loaded from the
// shared libfmt: the executable then needs no C++ shared library and carries
// its own C++ runtime (see apps/desktop/host/CMakeLists.txt). The headers are
// used with the shared build's definitions, so every file agrees on them.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
// Inlined into the two above in an optimised build, so kept out of line for the chrono formatters.
template FMT_API locale_ref::locale_ref(const std::locale& loc);
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;
}  // namespace detail
FMT_END_NAMESPACE
