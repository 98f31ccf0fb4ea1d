// std::expected for the one compiler that lacks it: clang 14 (used only for the libFuzzer
// builds) with libstdc++ 12, whose <expected> needs language support clang 14 does not have.
// Provides the subset the project uses: construction from a value or std::unexpected,
// has_value/operator bool, operator*/->, value(), error(), value_or(). No monadic operations.
#pragma once

#include <expected>

#if !defined(__cpp_lib_expected)
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Wraps an error so that a std::expected can be built in its failed state.
template <class E>
class unexpected {
 public:
  template <class Err = E>
  constexpr explicit unexpected(Err&& e) : e_(std::forward<Err>(e)) {}
  constexpr const E& error() const& { return e_; }
  constexpr E& error() & { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_;
};
// The deduction guide lets std::unexpected(Error(...)) deduce E, as Fail relies on.
template <class E>
unexpected(E) -> unexpected<E>;

// Holds either the value (variant index 0) or the error (index 1). Reading the wrong side through
// std::get throws std::bad_variant_access.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  // Default construction value-initialises T and counts as success.
  constexpr expected() : v_(std::in_place_index<0>) {}
  // Excluding expected itself keeps this overload from hijacking copy and move construction.
  template <class U = T>
    requires(std::is_constructible_v<T, U> && !std::is_same_v<std::remove_cvref_t<U>, expected>)
  constexpr expected(U&& u) : v_(std::in_place_index<0>, std::forward<U>(u)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  constexpr T&& value() && { return std::get<0>(std::move(v_)); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  constexpr T value_or(U&& u) const& {
    // The fallback is converted to T and returned only when no value is held.
    return has_value() ? **this : static_cast<T>(std::forward<U>(u));
  }

 private:
  std::variant<T, E> v_;
};

// The void form keeps a success flag next to an error that is always constructed. E must therefore
// be default-constructible, and error() on success returns that default E.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : ok_(false), e_(u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : ok_(false), e_(std::move(u).error()) {}
  constexpr bool has_value() const { return ok_; }
  constexpr explicit operator bool() const { return ok_; }
  constexpr void value() const {}
  constexpr void operator*() const {}
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  bool ok_ = true;
  E e_{};
};

}  // namespace std
#endif
