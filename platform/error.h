// Error values: every failure of morvak is returned, never thrown.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morvak {

// One failure: its full message, an optional kind (a domain such as
// "storage" and a value such as "absent", so callers can branch without
// reading text) and the cause it wraps, if any.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  const std::string& domain() const { return domain_; }
  const std::string& kind() const { return kind_; }
  // The wrapped cause, or null.
  const Error* cause() const { return cause_.get(); }
  // Where the failure is, when that is a number a caller acts on (the
  // generation a chain froze at): carried as a value, never read back from
  // the message.
  const std::optional<std::int64_t>& at() const { return at_; }

  // Returns a copy that carries domain and kind.
  Error WithKind(std::string domain, std::string kind) const&;
  Error WithKind(std::string domain, std::string kind) &&;
  // Returns a copy that wraps cause (kept whole, with its own chain).
  Error WithCause(Error cause) &&;
  // Returns a copy that carries at.
  Error WithAt(std::int64_t at) &&;

  // The first error in this chain (this one, then its causes) of the domain,
  // or null.
  const Error* Find(std::string_view domain) const;
  // True when some error in the chain has this domain and kind.
  bool Is(std::string_view domain, std::string_view kind) const;

  friend bool operator==(const Error& a, const Error& b) {
    return a.message_ == b.message_;
  }

 private:
  std::string message_;
  std::string domain_;
  std::string kind_;
  std::optional<std::int64_t> at_;
  std::shared_ptr<const Error> cause_;
};

// A value, or the Error that stands in its place: a std::expected, built
// the same ways, that must be used, since dropping one drops a failure.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // User-provided, so that `return {};` does not zero the whole object
  // before constructing it, as value-initialisation of a defaulted
  // constructor would: every success on the hot paths returns this way.
  Result() : std::expected<T, Error>() {}
  // From a plain std::expected, which the inherited constructors leave out.
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

// Success, or an Error.
using Status = Result<void>;

[[nodiscard]] inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace morvak

// Propagates a failed Status or Result<T> from the enclosing function, which
// must itself return some Result or Status.
#define MORVAK_TRY(expr)                                        \
  do {                                                          \
    if (auto morvak_try_r_ = (expr); !morvak_try_r_)            \
      return ::std::unexpected(std::move(morvak_try_r_).error()); \
  } while (0)

// Declares or assigns lhs from the value of a Result, or returns its error
// unchanged from the enclosing function (which returns some Result or
// Status):
//
//   MORVAK_ASSIGN_OR_RETURN(auto bytes, canonicalJSON(value));
//
// It expands to several statements, so it cannot be the body of an
// unbraced if or loop.
#define MORVAK_ASSIGN_OR_RETURN(lhs, ...) \
  MORVAK_ASSIGN_OR_RETURN_I_(MORVAK_ERROR_CAT_(morvak_assign_r_, __COUNTER__), lhs, __VA_ARGS__)
#define MORVAK_ASSIGN_OR_RETURN_I_(tmp, lhs, ...)             \
  auto tmp = (__VA_ARGS__);                                   \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  lhs = *std::move(tmp)
#define MORVAK_ERROR_CAT_(a, b) MORVAK_ERROR_CAT_I_(a, b)
#define MORVAK_ERROR_CAT_I_(a, b) a##b
