// The compiled part of the fmt formatting library, built into the program instead of taken from its shared
// library. A program linked to any shared C++ library also loads the shared C++ run time, whose thousands of
// symbols the dynamic loader then resolves at every process start; with fmt compiled here (and the other
// libraries taken from their static archives) the program carries its C++ run time itself. The header below
// holds fmt's own definitions; the instantiations are those that fmt's headers declare but leave to the
// library.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;

template FMT_API locale_ref::locale_ref(const std::locale& loc);
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;

}  // namespace detail
FMT_END_NAMESPACE
