// Error values: every failure of morvak is returned, never thrown.
#pragma once

#include <expected>
#include <memory>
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

  // Returns a copy that carries domain and kind.
  Error WithKind(std::string domain, std::string kind) const&;
  Error WithKind(std::string domain, std::string kind) &&;
  // Returns a copy that wraps cause (kept whole, with its own chain).
  Error WithCause(Error cause) &&;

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
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace morvak

// Propagates a failed Status or Result<T> from the enclosing function, which
// must itself return some Result or Status.
#define MORVAK_TRY(expr)                                        \
  do {                                                          \
    if (auto morvak_try_r_ = (expr); !morvak_try_r_)            \
      return ::std::unexpected(std::move(morvak_try_r_).error()); \
  } while (0)
